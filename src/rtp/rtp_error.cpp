// Display sentences of the RTP and RTCP wire errors.
#include "rtp/rtp_error.hpp"

#include "util/text.hpp"

namespace tavrin::rtp {

std::string RtpError::message() const {
  switch (kind) {
    case RtpErrorKind::BufferTooSmall:
      return util::format("RTP buffer too small: {} bytes needed, {} available", {needed, capacity});
    case RtpErrorKind::PayloadTypeTooLarge:
      return util::format("RTP payload type {} is above 127", {value});
    case RtpErrorKind::TooManyCsrcs:
      return util::format("{} contributing sources, at most 15 fit an RTP header", {value});
    case RtpErrorKind::BadExtensionLength:
      return util::format("RTP header extension of {} bytes is not a multiple of 4 below 262144", {value});
    case RtpErrorKind::VolumeTooLarge:
      return util::format("telephone-event volume {} is above 63", {value});
    case RtpErrorKind::AwaitingKeys:
      return "SRTP keys have not been agreed yet";
    case RtpErrorKind::Srtp:
      return util::format("SRTP protection failed (refusal {})", {static_cast<size_t>(srtp.kind)});
  }
  return "RTP write error";
}

std::string RtpParseError::message() const {
  switch (kind) {
    case RtpParseErrorKind::Truncated:
      return util::format("RTP packet of {} bytes is shorter than its header", {first});
    case RtpParseErrorKind::BadVersion:
      return util::format("RTP version {} is not 2", {first});
    case RtpParseErrorKind::CsrcOverrun:
      return util::format("RTP contributing sources ({} bytes) run past the packet", {first});
    case RtpParseErrorKind::ExtensionOverrun:
      return util::format("RTP header extension ({} bytes) runs past the packet", {first});
    case RtpParseErrorKind::BadPadding:
      return util::format("RTP padding count {} does not fit the {} bytes left", {first, second});
  }
  return "RTP parse error";
}

std::string RtcpError::message() const {
  switch (kind) {
    case RtcpErrorKind::BufferTooSmall:
      return util::format("RTCP buffer too small: {} bytes needed, {} available", {needed, capacity});
    case RtcpErrorKind::TooManyReportBlocks:
      return util::format("{} report blocks, at most 31 fit one report", {value});
    case RtcpErrorKind::TooManySdesChunks:
      return util::format("{} SDES chunks, at most 31 fit one packet", {value});
    case RtcpErrorKind::TooManyByeSources:
      return util::format("{} BYE sources, at most 31 fit one packet", {value});
    case RtcpErrorKind::SdesItemTooLong:
      return util::format("SDES item text of {} bytes is longer than 255", {value});
    case RtcpErrorKind::ByeReasonTooLong:
      return util::format("BYE reason of {} bytes is longer than 255", {value});
    case RtcpErrorKind::NoCname:
      return "RTCP compound without a CNAME item";
    case RtcpErrorKind::NackBufferTooSmall:
      return util::format("NACK buffer too small: {} bytes needed, {} available", {needed, capacity});
    case RtcpErrorKind::EmptyNack:
      return "NACK without entries";
    case RtcpErrorKind::NackTooLong:
      return util::format("NACK of {} entries does not fit one RTCP packet", {value});
    case RtcpErrorKind::AwaitingKeys:
      return "SRTCP keys have not been agreed yet";
    case RtcpErrorKind::Srtp:
      return util::format("SRTCP protection failed (refusal {})", {static_cast<size_t>(srtp.kind)});
  }
  return "RTCP write error";
}

std::string RtcpParseError::message() const {
  switch (kind) {
    case RtcpParseErrorKind::Truncated:
      return util::format("RTCP packet of {} bytes is truncated", {first});
    case RtcpParseErrorKind::BadVersion:
      return util::format("RTCP version {} is not 2", {first});
    case RtcpParseErrorKind::Overrun:
      return util::format("RTCP packet of {} bytes runs past the {} bytes left", {first, second});
    case RtcpParseErrorKind::FirstNotReport:
      return util::format("RTCP compound begins with packet type {}, not a report", {first});
    case RtcpParseErrorKind::PaddingNotLast:
      return "RTCP padding on a packet that is not the last";
    case RtcpParseErrorKind::BadPadding:
      return util::format("RTCP padding count {} does not fit the {} bytes left", {first, second});
    case RtcpParseErrorKind::ReportBlocksOverrun:
      return "RTCP report blocks run past the packet";
    case RtcpParseErrorKind::BadSdes:
      return util::format("SDES packet of {} chunks runs past its end", {first});
    case RtcpParseErrorKind::ByeOverrun:
      return "BYE sources run past the packet";
    case RtcpParseErrorKind::ByeReasonOverrun:
      return "BYE reason runs past the packet";
    case RtcpParseErrorKind::XrTruncated:
      return "XR packet without its sender SSRC";
    case RtcpParseErrorKind::XrBlockTruncated:
      return "XR report block header is truncated";
    case RtcpParseErrorKind::XrBlockOverrun:
      return "XR report block runs past the packet";
    case RtcpParseErrorKind::LengthMismatch:
      return util::format("RTCP datagram of {} bytes holds packets of {} bytes", {first, second});
    case RtcpParseErrorKind::NoCname:
      return "RTCP compound without a CNAME item";
  }
  return "RTCP parse error";
}

std::string ReducedSizeError::message() const {
  switch (kind) {
    case ReducedSizeErrorKind::Truncated:
      return util::format("RTCP packet of {} bytes is truncated", {first});
    case ReducedSizeErrorKind::BadVersion:
      return util::format("RTCP version {} is not 2", {first});
    case ReducedSizeErrorKind::Overrun:
      return util::format("RTCP packet of {} bytes runs past the {} bytes left", {first, second});
    case ReducedSizeErrorKind::Compound:
      return "RTCP compound refused: " + compound.message();
    case ReducedSizeErrorKind::NotAgreed:
      return "reduced-size RTCP was not agreed";
    case ReducedSizeErrorKind::PaddingNotLast:
      return "RTCP padding on a packet that is not the last";
    case ReducedSizeErrorKind::BadPadding:
      return util::format("RTCP feedback padding count {} does not fit the {} bytes left", {first, second});
    case ReducedSizeErrorKind::FeedbackTooShort:
      return "RTCP feedback message shorter than its two SSRCs";
    case ReducedSizeErrorKind::BadNackLength:
      return "generic NACK without whole entries";
  }
  return "reduced-size RTCP error";
}

}  // namespace tavrin::rtp
