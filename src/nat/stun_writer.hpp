// Writing one STUN message: the header's length is kept current after every
// attribute, and the integrity and fingerprint attributes close a message in
// their order (MESSAGE-INTEGRITY, then MESSAGE-INTEGRITY-SHA256, then
// FINGERPRINT). A refused call leaves the bytes as they were.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "nat/stun_message.hpp"

namespace tavrin::nat {

struct StunWriteError {
  enum class Kind : uint8_t {
    AttributeOutOfOrder,  // a = the type refused
    ValueTooLong,         // a = type, b = length
    MessageTooLong,       // a = the message length it would reach
    BadErrorCode,         // a = the code
  };
  Kind kind;
  uint64_t a = 0;
  uint64_t b = 0;
  friend bool operator==(const StunWriteError&, const StunWriteError&) = default;
};

enum class StunWriterState : uint8_t { Open = 0, AfterIntegrity = 1, AfterIntegritySha256 = 2, Sealed = 3 };

using StunWritten = std::expected<void, StunWriteError>;

class StunWriter {
 public:
  StunWriter(StunClass stun_class, uint16_t method, const StunTransactionId& transaction_id);

  StunWritten add_attribute(uint16_t type, std::span<const uint8_t> value);
  StunWritten add_xor_address(uint16_t type, const util::SocketAddress& address);
  StunWritten add_error_code(uint16_t code, std::string_view reason);
  StunWritten add_unknown_attributes(std::span<const uint16_t> types);
  StunWritten add_message_integrity(std::span<const uint8_t> key);
  StunWritten add_message_integrity(const crypto::HmacSha1Key& key);
  StunWritten add_message_integrity_sha256(std::span<const uint8_t> key);
  StunWritten add_message_integrity_sha256(const crypto::HmacSha256Key& key);
  StunWritten add_fingerprint();

  // The byte that pads values to a multiple of four, zero unless set.
  // Receivers ignore padding, so every message the library sends pads with
  // zeros; another byte serves only to rebuild, byte for byte, a message
  // whose writer padded differently (the integrity and fingerprint cover
  // the padding).
  void set_padding(uint8_t byte) { padding_ = byte; }

  StunWriterState state() const { return state_; }
  const std::vector<uint8_t>& bytes() const { return buffer_; }
  // The finished message.
  std::vector<uint8_t> take() && { return std::move(buffer_); }

 private:
  StunWritten order_check(uint16_t type) const;
  StunWritten append(uint16_t type, std::span<const uint8_t> value);
  void set_length(uint64_t length);

  std::vector<uint8_t> buffer_;
  StunTransactionId transaction_id_;
  StunWriterState state_ = StunWriterState::Open;
  uint8_t padding_ = 0;
};


}  // namespace tavrin::nat
