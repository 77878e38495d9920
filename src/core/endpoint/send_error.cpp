// Texts of SendError.
#include "core/endpoint/send_error.hpp"

namespace tavrin::endpoint {

std::string SendError::text() const {
  switch (kind_) {
    case SendErrorKind::MissingField: return "no " + std::string(name_);
    case SendErrorKind::UnknownTransport: return "no such transport";
    case SendErrorKind::Build: return "cannot build the request: " + build_.text();
    case SendErrorKind::NotKeyable: return "cannot key the transaction: " + header_.text();
    case SendErrorKind::NeedsStreamTransport: return "too large for a datagram and no stream transport is open";
    case SendErrorKind::NoSuchDialog: return "no such dialog";
    case SendErrorKind::Dialog: return "the dialog refused it: " + dialog_.text();
    case SendErrorKind::WrongMethod: return "that method does not go out on this call";
    case SendErrorKind::InviteInProgress: return "an INVITE is already in progress in this dialog";
    case SendErrorKind::LimitReached:
      return "this end is at its limit on calls held at once (" + std::to_string(limit_) + ")";
    case SendErrorKind::SipsNeedsTls:
      return "a sips: request goes over TLS only, and the transport it was given is not TLS";
  }
  return "send error";
}

}  // namespace tavrin::endpoint
