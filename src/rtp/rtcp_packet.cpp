// The single-packet RTCP reader.
#include "rtp/rtcp_packet.hpp"

#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

std::unexpected<RtcpParseError> fail(RtcpParseErrorKind kind, size_t first = 0, size_t second = 0) {
  return std::unexpected(RtcpParseError{.kind = kind, .first = first, .second = second});
}

// Walks SC chunks over the body (the packet after its 4-byte header, padding
// removed); answers the bytes the chunks take, or nothing when one runs past.
std::optional<size_t> walk_sdes(std::span<const uint8_t> body, size_t chunk_count) {
  size_t at = 0;
  for (size_t chunk = 0; chunk < chunk_count; ++chunk) {
    if (body.size() - at < 5) return std::nullopt;
    at += 4;
    for (;;) {
      if (at >= body.size()) return std::nullopt;
      const uint8_t type = body[at];
      if (type == 0) {
        ++at;
        break;
      }
      if (body.size() - at < 2) return std::nullopt;
      const size_t len = body[at + 1];
      if (body.size() - at - 2 < len) return std::nullopt;
      at += 2 + len;
    }
    const size_t aligned = (at + 3) & ~size_t{3};
    if (aligned > body.size()) return std::nullopt;
    at = aligned;
  }
  return at;
}

}  // namespace

std::expected<RtcpPacket, RtcpParseError> RtcpPacket::parse(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return fail(RtcpParseErrorKind::Truncated, packet.size());
  const uint8_t* p = packet.data();
  const size_t count = p[0] & 0x1f;
  const uint8_t type = p[1];
  size_t end = packet.size();
  if ((p[0] & 0x20) != 0) {
    const size_t padding = p[end - 1];
    if (padding == 0 || padding > end - 4) return fail(RtcpParseErrorKind::BadPadding, padding, end - 4);
    end -= padding;
  }
  const std::span<const uint8_t> body = packet.subspan(4, end - 4);

  switch (type) {
    case kRtcpSenderReport: {
      if (body.size() < 24) return fail(RtcpParseErrorKind::Truncated, packet.size());
      if (body.size() - 24 < 24 * count) return fail(RtcpParseErrorKind::ReportBlocksOverrun);
      const uint8_t* b = body.data();
      return RtcpPacket{SenderReport{.ssrc = util::load_be32(b),
                                     .ntp_timestamp = util::load_be64(b + 4),
                                     .rtp_timestamp = util::load_be32(b + 12),
                                     .packet_count = util::load_be32(b + 16),
                                     .octet_count = util::load_be32(b + 20),
                                     .report_blocks = body.subspan(24, 24 * count)}};
    }
    case kRtcpReceiverReport: {
      if (body.size() < 4) return fail(RtcpParseErrorKind::Truncated, packet.size());
      if (body.size() - 4 < 24 * count) return fail(RtcpParseErrorKind::ReportBlocksOverrun);
      return RtcpPacket{ReceiverReport{.ssrc = util::load_be32(body.data()), .report_blocks = body.subspan(4, 24 * count)}};
    }
    case kRtcpSdes: {
      const auto walked = walk_sdes(body, count);
      if (!walked) return fail(RtcpParseErrorKind::BadSdes, count);
      return RtcpPacket{Sdes{.chunks = body.first(*walked), .chunk_count = static_cast<uint8_t>(count)}};
    }
    case kRtcpBye: {
      if (body.size() < 4 * count) return fail(RtcpParseErrorKind::ByeOverrun);
      Bye bye{.sources = body.first(4 * count), .reason = std::nullopt};
      const size_t at = 4 * count;
      if (body.size() > at) {
        const size_t len = body[at];
        if (body.size() - at - 1 < len) return fail(RtcpParseErrorKind::ByeReasonOverrun);
        bye.reason = std::string_view(reinterpret_cast<const char*>(body.data() + at + 1), len);
      }
      return RtcpPacket{bye};
    }
    case kRtcpExtendedReport: {
      if (body.size() < 4) return fail(RtcpParseErrorKind::XrTruncated);
      const std::span<const uint8_t> blocks = body.subspan(4);
      size_t at = 0;
      while (at < blocks.size()) {
        if (blocks.size() - at < 4) return fail(RtcpParseErrorKind::XrBlockTruncated);
        const size_t len = 4 * size_t{util::load_be16(blocks.data() + at + 2)};
        if (blocks.size() - at - 4 < len) return fail(RtcpParseErrorKind::XrBlockOverrun);
        at += 4 + len;
      }
      return RtcpPacket{ExtendedReport{.ssrc = util::load_be32(body.data()), .blocks = blocks}};
    }
    default:
      return RtcpPacket{OtherRtcp{.packet_type = type}};
  }
}

}  // namespace tavrin::rtp
