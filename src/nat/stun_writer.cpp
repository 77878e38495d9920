// Writing STUN messages.
#include "nat/stun_writer.hpp"

#include <algorithm>

#include "crypto/crc32.hpp"
#include "crypto/hmac.hpp"

namespace tavrin::nat {

namespace {

// Builds a STUN message in one growing byte buffer. The constructor lays down the header, each add
// method checks that its attribute may still follow what is already there, and append or
// put_attribute writes it at the end. state_ moves only forward, and only the integrity and
// fingerprint methods move it, so ordinary attributes have to be added before the first of those.
// Lengths must stay below this limit because the header stores them in 16 bits.
constexpr uint64_t kMaxMessageLength = 65536;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 2);
}

// An attribute's header, its type and value length, written at `at`.
void write_header(uint8_t* at, uint16_t type, uint16_t length) {
  at[0] = static_cast<uint8_t>(type >> 8);
  at[1] = static_cast<uint8_t>(type);
  at[2] = static_cast<uint8_t>(length >> 8);
  at[3] = static_cast<uint8_t>(length);
}

// Appends an attribute whose value needs no padding.
void put_attribute(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  const size_t at = out.size();
  out.resize(at + 4 + value.size());
  write_header(out.data() + at, type, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

std::unexpected<StunWriteError> out_of_order(uint16_t type) {
  return std::unexpected(StunWriteError{StunWriteError::Kind::AttributeOutOfOrder, type});
}

}  // namespace

StunWriter::StunWriter(StunClass stun_class, uint16_t method, const StunTransactionId& transaction_id)
    : transaction_id_(transaction_id) {
  buffer_.reserve(84);
  buffer_.resize(kStunHeaderSize);
  // The message header opens with the same pair of big-endian 16-bit fields as an attribute, so
  // write_header serves both. The length starts at 0 because it does not count the header itself.
  write_header(buffer_.data(), stun_message_type(stun_class, method), 0);
  write_header(buffer_.data() + 4, static_cast<uint16_t>(kStunMagicCookie >> 16),
               static_cast<uint16_t>(kStunMagicCookie));
  std::copy(transaction_id.begin(), transaction_id.end(), buffer_.begin() + 8);
}

// Overwrites bytes 2 and 3 of the header, high byte first. Callers check that length is below
// 65536 beforehand, so the casts drop nothing.
void StunWriter::set_length(uint64_t length) {
  buffer_[2] = static_cast<uint8_t>(length >> 8);
  buffer_[3] = static_cast<uint8_t>(length);
}

StunWritten StunWriter::order_check(uint16_t type) const {
  switch (state_) {
    case StunWriterState::Open:
      return {};
    case StunWriterState::AfterIntegrity:
      if (type == stun_attr::MessageIntegritySha256 || type == stun_attr::Fingerprint) return {};
      break;
    case StunWriterState::AfterIntegritySha256:
      if (type == stun_attr::Fingerprint) return {};
      break;
    case StunWriterState::Sealed:
      break;
  }
  return out_of_order(type);
}

StunWritten StunWriter::append(uint16_t type, std::span<const uint8_t> value) {
  // Tested first so that the rounding below cannot overflow and the attribute's 16-bit length
  // field can hold the size.
  if (value.size() >= kMaxMessageLength) {
    return std::unexpected(StunWriteError{StunWriteError::Kind::ValueTooLong, type, value.size()});
  }
  // Rounds up to a multiple of four: a 5-byte value takes 8 bytes, 12 with its header, while its
  // own length field still says 5.
  const uint64_t padded = (value.size() + 3) & ~uint64_t{3};
  const uint64_t length = (buffer_.size() - kStunHeaderSize) + 4 + padded;
  if (length >= kMaxMessageLength) return std::unexpected(StunWriteError{StunWriteError::Kind::MessageTooLong, length});
  const size_t at = buffer_.size();
  // Fills the whole new region with padding_; the header and value then overwrite everything but
  // the tail, which stays as padding.
  buffer_.resize(at + 4 + padded, padding_);
  write_header(buffer_.data() + at, type, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at + 4));
  set_length(length);
  return {};
}

StunWritten StunWriter::add_attribute(uint16_t type, std::span<const uint8_t> value) {
  if (auto ok = order_check(type); !ok) return ok;
  return append(type, value);
}

StunWritten StunWriter::add_xor_address(uint16_t type, const util::SocketAddress& address) {
  if (auto ok = order_check(type); !ok) return ok;
  std::array<uint8_t, 20> value{};
  const bool v4 = address.ip.is_v4();
  value[1] = v4 ? 1 : 2;
  // The port is XORed with the high half of the magic cookie: 3478 is 0x0D96 and goes out as
  // 0x2C84.
  const uint16_t port = address.port ^ 0x2112;
  value[2] = static_cast<uint8_t>(port >> 8);
  value[3] = static_cast<uint8_t>(port);
  // The mask is the cookie followed by the transaction id. An IPv6 address uses all 16 bytes, an
  // IPv4 address only the cookie.
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction_id_.begin(), transaction_id_.end(), mask.begin() + 4);
  const size_t size = address.ip.size();
  for (size_t i = 0; i < size; ++i) value[4 + i] = static_cast<uint8_t>(address.ip.octets()[i] ^ mask[i]);
  return append(type, std::span<const uint8_t>(value).first(4 + size));
}

StunWritten StunWriter::add_error_code(uint16_t code, std::string_view reason) {
  // Accepts 300 to 699. The code is stored as hundreds and remainder, so 438 becomes 4 and 38.
  if (code / 100 < 3 || code / 100 > 6) return std::unexpected(StunWriteError{StunWriteError::Kind::BadErrorCode, code});
  if (state_ != StunWriterState::Open) return out_of_order(stun_attr::ErrorCode);
  std::vector<uint8_t> value{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  value.insert(value.end(), reason.begin(), reason.end());
  return append(stun_attr::ErrorCode, value);
}

StunWritten StunWriter::add_unknown_attributes(std::span<const uint16_t> types) {
  if (state_ != StunWriterState::Open) return out_of_order(stun_attr::UnknownAttributes);
  std::vector<uint8_t> value;
  // Three types give a value of 6 bytes, which append pads to 8.
  for (uint16_t type : types) put16(value, type);
  return append(stun_attr::UnknownAttributes, value);
}

StunWritten StunWriter::add_message_integrity(std::span<const uint8_t> key) {
  return add_message_integrity(crypto::HmacSha1Key(key));
}

StunWritten StunWriter::add_message_integrity(const crypto::HmacSha1Key& key) {
  if (state_ != StunWriterState::Open) return out_of_order(stun_attr::MessageIntegrity);
  // 24 is the 4-byte attribute header plus a 20-byte SHA-1 MAC. As the 20-byte message header is
  // not counted, the new length is the buffer size plus 4, and this bound refuses sizes that would
  // bring it to 65536.
  if (buffer_.size() >= kMaxMessageLength - 4) {
    return std::unexpected(StunWriteError{StunWriteError::Kind::MessageTooLong, buffer_.size() + 24 - kStunHeaderSize});
  }
  // The MAC covers a header whose length already counts this attribute, so the length is set
  // before the MAC is computed and the attribute is appended after it.
  set_length(buffer_.size() + 24 - kStunHeaderSize);
  const auto mac = key.mac(buffer_);
  put_attribute(buffer_, stun_attr::MessageIntegrity, mac);
  state_ = StunWriterState::AfterIntegrity;
  return {};
}

StunWritten StunWriter::add_message_integrity_sha256(std::span<const uint8_t> key) {
  return add_message_integrity_sha256(crypto::HmacSha256Key(key));
}

StunWritten StunWriter::add_message_integrity_sha256(const crypto::HmacSha256Key& key) {
  // Open is accepted as well as AfterIntegrity: the SHA-256 attribute may stand alone or follow
  // the SHA-1 one.
  if (state_ == StunWriterState::AfterIntegritySha256 || state_ == StunWriterState::Sealed) {
    return out_of_order(stun_attr::MessageIntegritySha256);
  }
  // The same reckoning with a 32-byte MAC: 36 bytes are added, so the new length is the buffer
  // size plus 16.
  if (buffer_.size() >= kMaxMessageLength - 16) {
    return std::unexpected(StunWriteError{StunWriteError::Kind::MessageTooLong, buffer_.size() + 36 - kStunHeaderSize});
  }
  set_length(buffer_.size() + 36 - kStunHeaderSize);
  const auto mac = key.mac(buffer_);
  put_attribute(buffer_, stun_attr::MessageIntegritySha256, mac);
  state_ = StunWriterState::AfterIntegritySha256;
  return {};
}

StunWritten StunWriter::add_fingerprint() {
  if (state_ == StunWriterState::Sealed) return out_of_order(stun_attr::Fingerprint);
  const uint64_t length = buffer_.size() + 8 - kStunHeaderSize;
  if (length >= kMaxMessageLength) return std::unexpected(StunWriteError{StunWriteError::Kind::MessageTooLong, length});
  // The CRC, like the MACs, is taken over a length that already includes the attribute, here 4
  // bytes of header and 4 of value.
  set_length(length);
  const uint32_t crc = crypto::crc32(buffer_) ^ kStunFingerprintXor;
  const uint8_t value[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  put_attribute(buffer_, stun_attr::Fingerprint, value);
  state_ = StunWriterState::Sealed;
  return {};
}

}  // namespace tavrin::nat
