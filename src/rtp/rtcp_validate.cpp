// The compound and reduced-size RTCP validators.
#include "rtp/rtcp_validate.hpp"

#include "rtp/rtcp_packet.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

struct PacketHeader {
  uint8_t version;
  bool padding;
  uint8_t count;
  uint8_t type;
  size_t length;  // in bytes: 4 x (length field + 1)
};

PacketHeader read_header(const uint8_t* p) {
  return PacketHeader{.version = static_cast<uint8_t>(p[0] >> 6),
                      .padding = (p[0] & 0x20) != 0,
                      .count = static_cast<uint8_t>(p[0] & 0x1f),
                      .type = p[1],
                      .length = 4 * (size_t{util::load_be16(p + 2)} + 1)};
}

std::unexpected<RtcpParseError> fail(RtcpParseErrorKind kind, size_t first = 0, size_t second = 0) {
  return std::unexpected(RtcpParseError{.kind = kind, .first = first, .second = second});
}

std::unexpected<ReducedSizeError> fail_reduced(ReducedSizeErrorKind kind, size_t first = 0, size_t second = 0) {
  return std::unexpected(ReducedSizeError{.kind = kind, .first = first, .second = second});
}

// Whether the first chunk of a well-formed SDES packet holds a CNAME item.
bool first_chunk_has_cname(std::span<const uint8_t> packet) {
  size_t at = 8;
  while (at + 1 < packet.size()) {
    const uint8_t type = packet[at];
    if (type == 0) return false;
    if (type == kSdesCname) return true;
    at += 2 + size_t{packet[at + 1]};
  }
  return false;
}

bool is_report(uint8_t type) { return type == kRtcpSenderReport || type == kRtcpReceiverReport; }

}  // namespace

std::expected<void, RtcpParseError> rtcp_validate_compound(std::span<const uint8_t> datagram) {
  const size_t size = datagram.size();
  if (size < 4) return fail(RtcpParseErrorKind::Truncated, size);
  const PacketHeader first = read_header(datagram.data());
  if (first.version != 2) return fail(RtcpParseErrorKind::BadVersion, first.version);
  if (first.length > size) return fail(RtcpParseErrorKind::Overrun, first.length, size);
  if (!is_report(first.type)) return fail(RtcpParseErrorKind::FirstNotReport, first.type);

  bool cname = false;
  size_t at = 0;
  while (size - at >= 4) {
    const PacketHeader header = read_header(datagram.data() + at);
    const size_t left = size - at;
    if (header.version != 2) return fail(RtcpParseErrorKind::BadVersion, header.version);
    if (header.length > left) return fail(RtcpParseErrorKind::Overrun, header.length, left);
    if (header.padding && header.length != left) return fail(RtcpParseErrorKind::PaddingNotLast);
    const std::span<const uint8_t> packet = datagram.subspan(at, header.length);
    const auto parsed = RtcpPacket::parse(packet);
    if (!parsed) return std::unexpected(parsed.error());
    if (header.type == kRtcpSdes && header.count > 0 && first_chunk_has_cname(packet)) cname = true;
    at += header.length;
  }
  // A tail too short for a packet header leaves the lengths short of the datagram.
  if (at != size) return fail(RtcpParseErrorKind::LengthMismatch, size, at);
  if (!cname) return fail(RtcpParseErrorKind::NoCname);
  return {};
}

std::expected<bool, ReducedSizeError> rtcp_validate_reduced_size(std::span<const uint8_t> datagram,
                                                                  bool reduced_size_agreed) {
  const size_t size = datagram.size();
  if (size < 4) return fail_reduced(ReducedSizeErrorKind::Truncated, size);
  const PacketHeader first = read_header(datagram.data());
  if (first.version != 2) return fail_reduced(ReducedSizeErrorKind::BadVersion, first.version);
  if (first.length > size) return fail_reduced(ReducedSizeErrorKind::Overrun, first.length, size);

  bool reduced = false;
  if (is_report(first.type)) {
    const auto compound = rtcp_validate_compound(datagram);
    if (!compound) {
      return std::unexpected(ReducedSizeError{.kind = ReducedSizeErrorKind::Compound, .compound = compound.error()});
    }
  } else {
    if (!reduced_size_agreed) return fail_reduced(ReducedSizeErrorKind::NotAgreed);
    reduced = true;
  }

  size_t at = 0;
  while (at < size) {
    const size_t left = size - at;
    if (left < 4) return fail_reduced(ReducedSizeErrorKind::Truncated, left);
    const PacketHeader header = read_header(datagram.data() + at);
    if (header.version != 2) return fail_reduced(ReducedSizeErrorKind::BadVersion, header.version);
    if (header.length > left) return fail_reduced(ReducedSizeErrorKind::Overrun, header.length, left);
    if (header.padding && header.length != left) return fail_reduced(ReducedSizeErrorKind::PaddingNotLast);
    if (header.type == kRtcpTransportFeedback || header.type == kRtcpPayloadFeedback) {
      const size_t payload = header.length - 4;
      size_t message = payload;
      if (header.padding) {
        const size_t count = datagram[at + header.length - 1];
        if (count == 0 || count > payload) return fail_reduced(ReducedSizeErrorKind::BadPadding, count, payload);
        message -= count;
      }
      if (message < 8) return fail_reduced(ReducedSizeErrorKind::FeedbackTooShort);
      const size_t fci = message - 8;
      if (header.type == kRtcpTransportFeedback && header.count == 1 && (fci == 0 || fci % 4 != 0)) {
        return fail_reduced(ReducedSizeErrorKind::BadNackLength);
      }
    }
    at += header.length;
  }
  return reduced;
}

}  // namespace tavrin::rtp
