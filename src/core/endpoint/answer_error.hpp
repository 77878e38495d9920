// AnswerError: why a challenged request could not be sent again with
// credentials: a send error, or one of the three refusals of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/endpoint/send_error.hpp"

namespace tavrin::endpoint {

class AnswerError {
 public:
  enum Kind : uint8_t {
    Send,           // the send path refused the request (send_error())
    NotChallenged,  // no pending challenge, or nothing resendable kept
    NoCredentials,  // nothing to answer with
    DialogRefused,  // the dialog would not give a new request
  };

  AnswerError(Kind kind) : kind_(kind) {}
  AnswerError(SendError error) : kind_(Send), send_(error) {}

  Kind kind() const { return kind_; }
  const std::optional<SendError>& send_error() const { return send_; }
  std::string text() const;

  friend bool operator==(const AnswerError&, const AnswerError&) = default;

 private:
  Kind kind_;
  std::optional<SendError> send_;
};

}  // namespace tavrin::endpoint
