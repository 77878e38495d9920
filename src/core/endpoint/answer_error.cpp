// The sentences of AnswerError.
#include "core/endpoint/answer_error.hpp"

namespace tavrin::endpoint {

std::string AnswerError::text() const {
  switch (kind_) {
    case NotChallenged: return "the request has no challenge to answer";
    case NoCredentials: return "no credentials answer the challenge";
    case DialogRefused: return "the dialog gives no new request";
    case UnknownTransport: return "unknown transport";
    // Only build() carries a BuildError; of(Build) leaves it empty and gets the general sentence.
    case Build: return build_ ? build_->text() : std::string("the request cannot be built");
  }
  // Reached only when kind_ holds none of the enumerators.
  return {};
}

}  // namespace tavrin::endpoint
