// The RTP header writer and reader.
#include "rtp/rtp_header.hpp"

#include <cstring>

#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {
constexpr size_t kFixedHeader = 12;
constexpr size_t kMaxCsrcs = 15;
constexpr size_t kExtensionLimit = 0x40000;
}  // namespace

uint32_t CsrcList::operator[](size_t index) const {
  if (index >= count_) return 0;
  return values_ ? values_[index] : util::load_be32(wire_ + 4 * index);
}

size_t RtpHeader::encoded_len() const {
  size_t len = kFixedHeader + 4 * csrcs.size() + payload.size();
  if (extension) len += 4 + extension->data.size();
  return len;
}

std::expected<size_t, RtpError> RtpHeader::write(std::span<uint8_t> out) const {
  if (payload_type > 127) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::PayloadTypeTooLarge, .value = payload_type});
  }
  if (csrcs.size() > kMaxCsrcs) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::TooManyCsrcs, .value = csrcs.size()});
  }
  if (extension && (extension->data.size() % 4 != 0 || extension->data.size() >= kExtensionLimit)) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::BadExtensionLength, .value = extension->data.size()});
  }
  const size_t needed = encoded_len();
  if (needed > out.size()) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  // The payload goes first: a caller may have placed it in the buffer already.
  const size_t payload_at = needed - payload.size();
  if (!payload.empty()) std::memmove(out.data() + payload_at, payload.data(), payload.size());

  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs.size());
  p[1] = static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0));
  util::store_be16(p + 2, sequence);
  util::store_be32(p + 4, timestamp);
  util::store_be32(p + 8, ssrc);
  size_t at = kFixedHeader;
  for (size_t i = 0; i < csrcs.size(); ++i, at += 4) util::store_be32(p + at, csrcs[i]);
  if (extension) {
    util::store_be16(p + at, extension->profile);
    util::store_be16(p + at + 2, static_cast<uint16_t>(extension->data.size() / 4));
    at += 4;
    if (!extension->data.empty()) std::memmove(p + at, extension->data.data(), extension->data.size());
  }
  return needed;
}

std::expected<RtpHeader, RtpParseError> RtpHeader::parse(std::span<const uint8_t> datagram) {
  const size_t size = datagram.size();
  if (size < kFixedHeader) {
    return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::Truncated, .first = size});
  }
  const uint8_t* p = datagram.data();
  const uint8_t version = p[0] >> 6;
  if (version != 2) {
    return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::BadVersion, .first = version});
  }
  const bool padding = (p[0] & 0x20) != 0;
  const bool has_extension = (p[0] & 0x10) != 0;
  const size_t csrc_bytes = 4 * size_t{p[0] & 0x0fu};

  size_t at = kFixedHeader;
  if (size - at < csrc_bytes) {
    return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::CsrcOverrun, .first = csrc_bytes});
  }
  at += csrc_bytes;

  size_t extension_length = 0;
  if (has_extension) {
    if (size - at < 4) {
      return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::ExtensionOverrun, .first = 4});
    }
    extension_length = 4 * size_t{util::load_be16(p + at + 2)};
    if (size - at - 4 < extension_length) {
      return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::ExtensionOverrun, .first = 4 + extension_length});
    }
    at += 4 + extension_length;
  }

  size_t left = size - at;
  if (padding) {
    // The count sits in the datagram's last byte, whoever that byte belongs to.
    const size_t count = p[size - 1];
    if (count == 0 || count > left) {
      return std::unexpected(RtpParseError{.kind = RtpParseErrorKind::BadPadding, .first = count, .second = left});
    }
    left -= count;
  }
  // The header is built in place, every field from its own expression: one
  // zeroed first and filled in after, or built beside and copied, costs more
  // than the checks above.
  const auto header = [&](auto extension) {
    return std::expected<RtpHeader, RtpParseError>(
        std::in_place, CsrcList::from_wire(datagram.subspan(kFixedHeader, csrc_bytes)), datagram.subspan(at, left),
        extension, util::load_be32(p + 4), util::load_be32(p + 8), util::load_be16(p + 2),
        static_cast<uint8_t>(p[1] & 0x7f), (p[1] & 0x80) != 0);
  };
  if (!has_extension) return header(std::nullopt);
  const size_t extension_at = kFixedHeader + csrc_bytes;
  return header(RtpExtension{.profile = util::load_be16(p + extension_at),
                             .data = datagram.subspan(extension_at + 4, extension_length)});
}

}  // namespace tavrin::rtp
