// The errors of cancelling an INVITE and of acknowledging a reliable
// provisional response with PRACK.
#pragma once

#include <cstdint>
#include <string>

#include "core/endpoint/send_error.hpp"
#include "core/sip/build_error.hpp"

namespace tavrin::endpoint {

// Why a CANCEL was not sent. Build displays as its BuildError.
class CancelError {
 public:
  enum Kind : uint8_t { Build = 0, NoSuchTransaction = 1, TooLate = 2 };

  constexpr CancelError(Kind kind) : kind_(kind) {}
  static constexpr CancelError build(sip::BuildError error) {
    CancelError out(Build);
    out.build_ = error;
    return out;
  }
  constexpr Kind kind() const { return kind_; }
  constexpr const sip::BuildError& build_error() const { return build_; }
  // The BuildError's sentence for Build; "NoSuchTransaction" or "TooLate" otherwise.
  std::string debug_text() const {
    switch (kind_) {
      case Build: return build_.text();
      case NoSuchTransaction: return "NoSuchTransaction";
      case TooLate: return "TooLate";
    }
    return "";
  }
  friend constexpr bool operator==(const CancelError& a, const CancelError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Build || a.build_ == b.build_);
  }

 private:
  Kind kind_;
  sip::BuildError build_ = sip::BuildError::missing_field("");
};

// Why a PRACK was not sent: a send error (never NoSuchDialog), a handle that
// names no record, or a record whose dialog is gone.
class PrackError {
 public:
  enum Kind : uint8_t { Send = 0, NoSuchProvisional = 1, NoSuchDialog = 2 };

  constexpr PrackError(Kind kind) : kind_(kind) {}
  static constexpr PrackError send(SendError error) {
    PrackError out(Send);
    out.send_ = error;
    return out;
  }
  constexpr Kind kind() const { return kind_; }
  constexpr const SendError& send_error() const { return send_; }
  std::string debug_text() const {
    switch (kind_) {
      case Send: return "Send(" + send_.text() + ")";
      case NoSuchProvisional: return "NoSuchProvisional";
      case NoSuchDialog: return "NoSuchDialog";
    }
    return "";
  }

 private:
  Kind kind_;
  SendError send_ = SendErrorKind::NoSuchDialog;
};

}  // namespace tavrin::endpoint
