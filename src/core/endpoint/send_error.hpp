// SendError: why a request could not be sent, with the sentence text()
// gives (it becomes the application's last-error text). The order of the
// kinds is fixed: the user agent and the C interface map them by kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dialog/dialog_error.hpp"
#include "core/sip/build_error.hpp"
#include "core/sip/header_error.hpp"

namespace tavrin::endpoint {

enum class SendErrorKind : uint8_t {
  MissingField = 0,          // "no {name}"
  UnknownTransport = 1,      // "no such transport"
  Build = 2,                 // "cannot build the request: " + the build error
  NotKeyable = 3,            // "cannot key the transaction: " + the header error
  NeedsStreamTransport = 4,  // "too large for a datagram and no stream transport is open"
  NoSuchDialog = 5,          // "no such dialog"
  Dialog = 6,                // "the dialog refused it: " + the dialog error
  WrongMethod = 7,           // "that method does not go out on this call"
  InviteInProgress = 8,      // "an INVITE is already in progress in this dialog"
  LimitReached = 9,          // "this end is at its limit on calls held at once ({limit})"
  SipsNeedsTls = 10,         // "a sips: request goes over TLS only, and the transport it was given is not TLS"
};

class SendError {
 public:
  constexpr SendError(SendErrorKind kind) : kind_(kind) {}
  // `name` is a literal or a header name from the kind table: not copied.
  static constexpr SendError missing_field(std::string_view name) {
    SendError out(SendErrorKind::MissingField);
    out.name_ = name;
    return out;
  }
  static constexpr SendError build(sip::BuildError error) {
    SendError out(SendErrorKind::Build);
    out.build_ = error;
    return out;
  }
  static constexpr SendError not_keyable(sip::HeaderError error) {
    SendError out(SendErrorKind::NotKeyable);
    out.header_ = error;
    return out;
  }
  static constexpr SendError dialog(dialog::DialogError error) {
    SendError out(SendErrorKind::Dialog);
    out.dialog_ = error;
    return out;
  }
  static constexpr SendError limit_reached(uint64_t limit) {
    SendError out(SendErrorKind::LimitReached);
    out.limit_ = limit;
    return out;
  }

  constexpr SendErrorKind kind() const { return kind_; }
  constexpr std::string_view field_name() const { return name_; }
  constexpr const sip::BuildError& build_error() const { return build_; }
  constexpr const sip::HeaderError& header_error() const { return header_; }
  constexpr const dialog::DialogError& dialog_error() const { return dialog_; }
  constexpr uint64_t limit() const { return limit_; }

  std::string text() const;

  friend bool operator==(const SendError& a, const SendError& b) { return a.kind_ == b.kind_ && a.text() == b.text(); }

 private:
  SendErrorKind kind_;
  std::string_view name_;
  sip::BuildError build_ = sip::BuildError::missing_field("");
  sip::HeaderError header_ = sip::HeaderError::Missing;
  dialog::DialogError dialog_ = dialog::DialogError::NoSuchDialog;
  uint64_t limit_ = 0;
};

}  // namespace tavrin::endpoint
