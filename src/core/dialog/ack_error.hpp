// AckError and RespondError: the errors of acknowledging a dialog's 2xx and
// of answering a received request, each variant with its fixed sentence.
// RespondError::Build wraps the serialiser's BuildError; its text is the
// prefix followed directly by the inner error's.
#pragma once

#include <cstdint>
#include <string>

#include "core/sip/build_error.hpp"

namespace tavrin::dialog {

// The ACK's routing failure (a send error) joins these variants with the
// send path that produces it.
class AckError {
 public:
  enum Kind : uint8_t {
    NoSuchDialog = 0,         // "no such dialog"
    NotOurCall = 1,           // "this end did not place the call"
    NotAnswered = 2,          // "nothing to acknowledge yet"
    AlreadyAcknowledged = 3,  // "already acknowledged"
  };

  constexpr AckError(Kind kind) : kind_(kind) {}
  constexpr Kind kind() const { return kind_; }
  std::string text() const;
  std::string debug_text() const;
  friend constexpr bool operator==(const AckError&, const AckError&) = default;

 private:
  Kind kind_;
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
