// Texts of the acknowledgement and response errors.
#include "core/dialog/ack_error.hpp"

namespace tavrin::dialog {

// The sentences are fixed except for Build, which appends the wrapped send error. In the other
// kinds send_ only holds its initial value and is not read.
std::string AckError::text() const {
  switch (kind_) {
    case NoSuchDialog: return "no such dialog";
    case NotOurCall: return "this end did not place the call";
    case NotAnswered: return "nothing to acknowledge yet";
    case AlreadyAcknowledged: return "already acknowledged";
    case Build: return "cannot build the ACK: " + send_.text();
  }
  // Reached only if kind_ holds a value outside the enumerators; the same holds for the final
  // return of the other three functions here.
  return "";
}

// Gives the enumerator's name instead of a sentence, so a new kind needs a case both here and in
// text().
std::string AckError::debug_text() const {
  switch (kind_) {
    case NoSuchDialog: return "NoSuchDialog";
    case NotOurCall: return "NotOurCall";
    case NotAnswered: return "NotAnswered";
    case AlreadyAcknowledged: return "AlreadyAcknowledged";
    case Build: return "Build(" + send_.text() + ")";
  }
  return "";
}

std::string RespondError::text() const {
  switch (kind_) {
    case NoSuchTransaction: return "no such transaction";
    // build_ carries a real error only when the object came from RespondError::build; one
    // constructed directly from the Build kind would print the initial missing-field error.
    case Build: return "cannot build the response: " + build_.text();
    case TooLate: return "the transaction has already answered";
    case MustBeReliable: return "this INVITE requires 100rel";
    case NotProvisional: return "only 101 to 199 may be sent reliably";
    case NotOffered: return "the far end did not offer 100rel";
    case StillUnacknowledged: return "the previous reliable response is unacknowledged";
  }
  return "";
}

std::string RespondError::debug_text() const {
  switch (kind_) {
    case NoSuchTransaction: return "NoSuchTransaction";
    // Nests the inner error's debug form, so names rather than sentences appear at both levels.
    case Build: return "Build(" + build_.debug_text() + ")";
    case TooLate: return "TooLate";
    case MustBeReliable: return "MustBeReliable";
    case NotProvisional: return "NotProvisional";
    case NotOffered: return "NotOffered";
    case StillUnacknowledged: return "StillUnacknowledged";
  }
  return "";
}

}  // namespace tavrin::dialog
