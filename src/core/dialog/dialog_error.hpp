// DialogError: the error of building or changing a dialog, with the sentence
// text() gives. Field and Uri wrap the header or URI error that caused them.
#pragma once

#include <cstdint>
#include <string>

#include "core/sip/header_error.hpp"
#include "core/sip/uri_error.hpp"

namespace tavrin::dialog {

class DialogError {
 public:
  enum Kind : uint8_t {
    Field = 0,              // "dialog field: " + the header error's text
    Uri = 1,                // "dialog URI: " + the URI error's text
    MissingTag = 2,         // "no tag on our side of the dialog"
    WrongKind = 3,          // "request where a response was expected, or the reverse"
    NotDialogCreating = 4,  // "response does not establish a dialog"
    NoRemoteTarget = 5,     // "no Contact to take the remote target from"
    NotItsOwnRequest = 6,   // "ACK and CANCEL are built from the request they answer"
    SequenceExhausted = 7,  // "local sequence number exhausted"
    NoSuchDialog = 8,       // "no dialog of that name here"
  };

  constexpr DialogError(Kind kind) : kind_(kind) {}
  static constexpr DialogError field(sip::HeaderError error) {
    DialogError out(Field);
    out.field_ = error;
    return out;
  }
  static constexpr DialogError uri(sip::UriError error) {
    DialogError out(Uri);
    out.uri_ = error;
    return out;
  }

  constexpr Kind kind() const { return kind_; }
  // The wrapped errors; meaningful only for Field and Uri.
  constexpr const sip::HeaderError& header_error() const { return field_; }
  constexpr sip::UriError uri_error() const { return uri_; }

  std::string text() const;
  // The variant name, with the wrapped error for Field and Uri.
  std::string debug_text() const;

  friend constexpr bool operator==(const DialogError& a, const DialogError& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Field) return a.field_ == b.field_;
    if (a.kind_ == Uri) return a.uri_ == b.uri_;
    return true;
  }

 private:
  Kind kind_;
  sip::HeaderError field_ = sip::HeaderError::Missing;
  sip::UriError uri_ = sip::UriError::MalformedScheme;
};

}  // namespace tavrin::dialog
