// The sentences of AnswerError.
#include "core/endpoint/answer_error.hpp"

namespace tavrin::endpoint {

std::string AnswerError::text() const {
  switch (kind_) {
    case Send: return send_ ? send_->text() : std::string();
    case NotChallenged: return "the request has no challenge to answer";
    case NoCredentials: return "no credentials answer the challenge";
    case DialogRefused: return "the dialog gives no new request";
  }
  return {};
}

}  // namespace tavrin::endpoint
