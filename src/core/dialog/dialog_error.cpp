// Texts of DialogError.
#include "core/dialog/dialog_error.hpp"

#include "core/sip/sip_error_debug.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::dialog {

std::string DialogError::text() const {
  switch (kind_) {
    case Field: return "dialog field: " + field_.text();
    case Uri: return "dialog URI: " + std::string(sip::uri_error_text(uri_));
    case MissingTag: return "no tag on our side of the dialog";
    case WrongKind: return "request where a response was expected, or the reverse";
    case NotDialogCreating: return "response does not establish a dialog";
    case NoRemoteTarget: return "no Contact to take the remote target from";
    case NotItsOwnRequest: return "ACK and CANCEL are built from the request they answer";
    case SequenceExhausted: return "local sequence number exhausted";
    case NoSuchDialog: return "no dialog of that name here";
  }
  return "dialog error";
}

std::string DialogError::debug_text() const {
  switch (kind_) {
    case Field: return "Field(" + field_.debug_text() + ")";
    case Uri: {
      std::string out;
      util::debug_tuple(out, "Uri", uri_);
      return out;
    }
    case MissingTag: return "MissingTag";
    case WrongKind: return "WrongKind";
    case NotDialogCreating: return "NotDialogCreating";
    case NoRemoteTarget: return "NoRemoteTarget";
    case NotItsOwnRequest: return "NotItsOwnRequest";
    case SequenceExhausted: return "SequenceExhausted";
    case NoSuchDialog: return "NoSuchDialog";
  }
  return "DialogError";
}

}  // namespace tavrin::dialog
