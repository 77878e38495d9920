// AckError and RespondError: the errors of acknowledging a dialog's 2xx and
// of answering a received request, each variant with its fixed sentence.
// RespondError::Build wraps the serialiser's BuildError; its text is the
// prefix followed directly by the inner error's.
#pragma once

#include <cstdint>
#include <string>

#include "core/endpoint/send_error.hpp"
#include "core/sip/build_error.hpp"

namespace tavrin::dialog {

class AckError {
 public:
  enum Kind : uint8_t {
    NoSuchDialog = 0,         // "no such dialog"
    NotOurCall = 1,           // "this end did not place the call"
    NotAnswered = 2,          // "nothing to acknowledge yet"
    AlreadyAcknowledged = 3,  // "already acknowledged"
    Build = 4,                // "cannot build the ACK: " + the send error
  };

  constexpr AckError(Kind kind) : kind_(kind) {}
  // Routing the ACK to the dialog's next hop failed.
  static constexpr AckError build(endpoint::SendError error) {
    AckError out(Build);
    out.send_ = error;
    return out;
  }
  constexpr Kind kind() const { return kind_; }
  // The wrapped error of Build.
  constexpr const endpoint::SendError& send_error() const { return send_; }
  std::string text() const;
  std::string debug_text() const;
  friend bool operator==(const AckError& a, const AckError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Build || a.send_ == b.send_);
  }

 private:
  Kind kind_;
  endpoint::SendError send_ = endpoint::SendErrorKind::NoSuchDialog;
};

class RespondError {
 public:
  enum Kind : uint8_t {
    NoSuchTransaction = 0,    // "no such transaction"
    Build = 1,                // "cannot build the response: " + the build error
    TooLate = 2,              // "the transaction has already answered"
    MustBeReliable = 3,       // "this INVITE requires 100rel"
    NotProvisional = 4,       // "only 101 to 199 may be sent reliably"
    NotOffered = 5,           // "the far end did not offer 100rel"
    StillUnacknowledged = 6,  // "the previous reliable response is unacknowledged"
  };

  constexpr RespondError(Kind kind) : kind_(kind) {}
  static constexpr RespondError build(sip::BuildError error) {
    RespondError out(Build);
    out.build_ = error;
    return out;
  }
  constexpr Kind kind() const { return kind_; }
  // The wrapped error of Build.
  constexpr const sip::BuildError& build_error() const { return build_; }
  std::string text() const;
  std::string debug_text() const;

 private:
  Kind kind_;
  sip::BuildError build_ = sip::BuildError::missing_field("");
};

}  // namespace tavrin::dialog
