// AnswerError: why a challenged request could not be sent again with
// credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sip/build_error.hpp"

namespace tavrin::endpoint {

class AnswerError {
 public:
  enum Kind : uint8_t {
    NotChallenged,     // no pending challenge, or nothing resendable kept
    NoCredentials,     // nothing to answer with
    DialogRefused,     // the dialog would not give a new request
    UnknownTransport,  // the challenged request's transport is gone
    Build,             // the request could not be written again
  };

  static AnswerError of(Kind kind) { return AnswerError(kind, std::nullopt); }
  static AnswerError build(sip::BuildError error) { return AnswerError(Build, error); }

  Kind kind() const { return kind_; }
  const std::optional<sip::BuildError>& build_error() const { return build_; }
  std::string text() const;

  friend bool operator==(const AnswerError&, const AnswerError&) = default;

 private:
  AnswerError(Kind kind, std::optional<sip::BuildError> build) : kind_(kind), build_(build) {}
  Kind kind_;
  std::optional<sip::BuildError> build_;
};

}  // namespace tavrin::endpoint
