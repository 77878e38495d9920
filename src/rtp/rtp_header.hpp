// RtpHeader: one RTP header (RFC 3550 5.1), the same record for writing and
// for reading. The reader borrows the payload, the extension and the CSRC bytes
// from the datagram; the writer writes straight into the caller's buffer. Neither
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "rtp/rtp_error.hpp"

namespace tavrin::rtp {

// The contributing sources of a header: numbers given by a writer, or the raw
// big-endian bytes that follow a received fixed header.
class CsrcList {
 public:
  constexpr CsrcList() = default;
  static constexpr CsrcList from_values(std::span<const uint32_t> values) {
    CsrcList list;
    list.values_ = values.data();
    list.count_ = values.size();
    return list;
  }
  // Whole 4-byte groups of the bytes only.
  static constexpr CsrcList from_wire(std::span<const uint8_t> bytes) {
    CsrcList list;
    list.wire_ = bytes.data();
    list.count_ = bytes.size() / 4;
    return list;
  }

  constexpr size_t size() const { return count_; }
  constexpr bool empty() const { return count_ == 0; }
  uint32_t operator[](size_t index) const;
  // The received bytes (4 per source, big-endian); empty for a written list.
  std::span<const uint8_t> wire_bytes() const {
    return wire_ ? std::span<const uint8_t>(wire_, count_ * 4) : std::span<const uint8_t>();
  }

 private:
  const uint32_t* values_ = nullptr;
  const uint8_t* wire_ = nullptr;
  size_t count_ = 0;
};

struct RtpExtension {
  uint16_t profile = 0;
  // The extension data, a multiple of 4 bytes.
  std::span<const uint8_t> data{};
};

struct RtpHeader {
  CsrcList csrcs{};
  // When read: with the padding already removed.
  std::span<const uint8_t> payload{};
  std::optional<RtpExtension> extension{};
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;

  // 12 + 4 x CSRCs + (4 + extension length) + payload length.
  size_t encoded_len() const;

  // Writes the header and payload into out. Checks, in order: payload type,
  // CSRC count, extension length, capacity; nothing is relied on in out after a
  // failure. The payload may overlap out (it is moved, not copied).
  std::expected<size_t, RtpError> write(std::span<uint8_t> out) const;

  // Reads one RTP datagram, borrowing from it.
  static std::expected<RtpHeader, RtpParseError> parse(std::span<const uint8_t> datagram);
};

}  // namespace tavrin::rtp
