// DTLS handshake fragments (RFC 6347 section 4.2.3): the 12-byte handshake
// header, the reader of the fragments a handshake record carries, the cutting
// of an outgoing message into fragments that fit a datagram budget, and the
// running transcript hash over whole messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/sha256.hpp"
#include "dtls/dtls_error.hpp"

namespace tavrin::dtls {

inline constexpr size_t kHandshakeHeaderSize = 12;
inline constexpr uint32_t kMaxHandshakeLength = (uint32_t{1} << 24) - 1;

struct HandshakeFragment {
  uint8_t msg_type = 0;
  uint32_t length = 0;  // of the whole body
  uint16_t message_seq = 0;
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;
  std::span<const uint8_t> data;
};

// Appends the 12 header bytes of `fragment` (its data is not written);
// TooLarge when a 24-bit field does not fit.
std::expected<void, DtlsError> write_handshake_header(const HandshakeFragment& fragment, std::vector<uint8_t>& out);

// The fragments of one handshake record in order. Stops quietly at fewer than
// 12 bytes left, or at a header whose fragment does not fit its message or
// runs past the record.
class HandshakeFragmentReader {
 public:
  explicit HandshakeFragmentReader(std::span<const uint8_t> record) : rest_(record) {}
  std::optional<HandshakeFragment> next();

 private:
  std::span<const uint8_t> rest_;
};

// Cuts a message into fragments of at most `budget` bytes each, header
// included (data per fragment: budget - 12, at most 16372). TooLarge for a
// body of 2^24 bytes or more, DatagramTooSmall for a budget of 12 or less.
std::expected<std::vector<std::vector<uint8_t>>, DtlsError> fragment_handshake_message(uint8_t msg_type,
                                                                                      uint16_t message_seq,
                                                                                      std::span<const uint8_t> body,
                                                                                      size_t budget);

// SHA-256 over the handshake messages, each as if sent unfragmented.
class HandshakeTranscript {
 public:
  void reset() { state_ = crypto::Sha256State(); }
  std::expected<void, DtlsError> add_message(uint8_t msg_type, uint16_t message_seq, std::span<const uint8_t> body);
  // The hash of everything added so far; the running state goes on.
  crypto::Sha256Digest current() const;

 private:
  crypto::Sha256State state_;
};

}  // namespace tavrin::dtls
