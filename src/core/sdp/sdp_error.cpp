// Display sentences of SdpError.
#include "core/sdp/sdp_error.hpp"

#include "util/text.hpp"

namespace tavrin::sdp {

std::string SdpError::fmt() const {
  using util::format;
  switch (kind) {
    case SdpErrorKind::NotUtf8:
      return "not UTF-8";
    case SdpErrorKind::Empty:
      return "empty session description";
    case SdpErrorKind::NotTypeValue:
      return format("line {} is not type=value", {first});
    case SdpErrorKind::UnknownType: {
      const char quoted[3] = {'\'', letter, '\''};
      return format("unknown type letter {} on line {}", {std::string_view(quoted, 3), first});
    }
    case SdpErrorKind::OutOfOrder:
      return format("{}= out of order on line {}", {std::string_view(&letter, 1), first});
    case SdpErrorKind::BadVersion:
      return "only SDP version 0 exists";
    case SdpErrorKind::MissingLine: {
      const char type[2] = {letter, '='};
      return format("no {} line", {std::string_view(type, 2)});
    }
    case SdpErrorKind::BadNumber:
      return format("malformed number on line {}", {first});
    case SdpErrorKind::MissingFields:
      return format("line {} is missing sub-fields", {first});
    case SdpErrorKind::StreamCountMismatch:
      return format("the offer has {} streams and the answer {}", {first, second});
    case SdpErrorKind::NoOfferedFormat:
      return format("stream {} was accepted with no offered format", {first});
    case SdpErrorKind::BodyTooLarge:
      return format("body exceeds {} bytes", {first});
    case SdpErrorKind::LineTooLong:
      return format("line {} exceeds {} bytes", {first, second});
    case SdpErrorKind::TooManyMedia:
      return format("more than {} media descriptions", {first});
    case SdpErrorKind::TooManyAttributes:
      return format("more than {} attributes", {first});
    case SdpErrorKind::TooManySectionAttributes:
      return format("more than {} attributes in one section", {first});
    case SdpErrorKind::TooManyFormats:
      return format("more than {} formats on one m= line", {first});
    case SdpErrorKind::NoSuchStream:
      return format("there is no stream {}", {first});
    case SdpErrorKind::StreamCountDiffers:
      return format("we describe {} streams and the peer {}", {first, second});
    case SdpErrorKind::NoConnectionAddress:
      return format("stream {} has no connection address", {first});
    case SdpErrorKind::NoCodec:
      return format("stream {} settled on no codec", {first});
    case SdpErrorKind::UnofferedKeys:
      return format("stream {} names keys that were never offered", {first});
    case SdpErrorKind::SecuredWithoutKeys:
      return format("stream {} is secured and has no keys", {first});
    case SdpErrorKind::KeyReused:
      return format("stream {} came back with a key we sent", {first});
  }
  return "unknown session description error";
}

}  // namespace tavrin::sdp
