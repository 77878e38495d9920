// The STUN message codec (RFC 8489, with the attributes of RFC 8445 and RFC
// 8656). StunMessage is a read-only view over received bytes: it checks the
// header and the attribute layout once, remembers where the first integrity
// attribute ends, and answers look-ups and integrity checks without copying.
// Attributes after the first integrity attribute are not seen, except
// FINGERPRINT and a MESSAGE-INTEGRITY-SHA256 that follows MESSAGE-INTEGRITY.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "util/ip_address.hpp"

namespace tavrin::crypto {
class HmacSha1Key;
class HmacSha256Key;
}  // namespace tavrin::crypto

namespace tavrin::nat {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;
inline constexpr size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<uint8_t, 12>;

enum class StunClass : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

namespace stun_method {
inline constexpr uint16_t Binding = 0x001;
inline constexpr uint16_t Allocate = 0x003;
inline constexpr uint16_t Refresh = 0x004;
inline constexpr uint16_t Send = 0x006;
inline constexpr uint16_t Data = 0x007;
inline constexpr uint16_t CreatePermission = 0x008;
inline constexpr uint16_t ChannelBind = 0x009;
}  // namespace stun_method

namespace stun_attr {
inline constexpr uint16_t MappedAddress = 0x0001;
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t UnknownAttributes = 0x000A;
inline constexpr uint16_t ChannelNumber = 0x000C;
inline constexpr uint16_t Lifetime = 0x000D;
inline constexpr uint16_t XorPeerAddress = 0x0012;
inline constexpr uint16_t Data = 0x0013;
inline constexpr uint16_t Realm = 0x0014;
inline constexpr uint16_t Nonce = 0x0015;
inline constexpr uint16_t XorRelayedAddress = 0x0016;
inline constexpr uint16_t RequestedAddressFamily = 0x0017;
inline constexpr uint16_t EvenPort = 0x0018;
inline constexpr uint16_t RequestedTransport = 0x0019;
inline constexpr uint16_t DontFragment = 0x001A;
inline constexpr uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr uint16_t PasswordAlgorithm = 0x001D;
inline constexpr uint16_t XorMappedAddress = 0x0020;
inline constexpr uint16_t ReservationToken = 0x0022;
inline constexpr uint16_t Priority = 0x0024;
inline constexpr uint16_t UseCandidate = 0x0025;
inline constexpr uint16_t AdditionalAddressFamily = 0x8000;
inline constexpr uint16_t AddressErrorCode = 0x8001;
inline constexpr uint16_t PasswordAlgorithms = 0x8002;
inline constexpr uint16_t Icmp = 0x8004;
inline constexpr uint16_t Software = 0x8022;
inline constexpr uint16_t AlternateServer = 0x8023;
inline constexpr uint16_t Fingerprint = 0x8028;
inline constexpr uint16_t IceControlled = 0x8029;
inline constexpr uint16_t IceControlling = 0x802A;
}  // namespace stun_attr

// The message type of a method and class, and back.
constexpr uint16_t stun_message_type(StunClass stun_class, uint16_t m) {
  const auto c = static_cast<uint16_t>(stun_class);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                               ((c & 2) << 7));
}
constexpr uint16_t stun_type_method(uint16_t t) {
  return static_cast<uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
}
constexpr StunClass stun_type_class(uint16_t t) { return static_cast<StunClass>(((t >> 4) & 1) | ((t >> 7) & 2)); }

enum class StunIntegrityKind : uint8_t { Sha256 = 0, Sha1 = 1, None = 2 };
enum class IntegrityCheck : uint8_t { Absent = 0, Valid = 1, Failed = 2 };

struct StunParseError {
  enum class Kind : uint8_t {
    TooShort,            // a = the input length
    NotStun,
    BadCookie,           // a = the value found
    Truncated,           // a = the length promised, b = the length present
    LengthNotAligned,    // a = the header's length
    AttributeOverrun,    // a = offset, b = bytes needed, c = bytes left
    BadAttributeLength,  // a = type, b = length
    BadAddress,          // a = type
    BadErrorCode,        // a = class, b = number
  };
  Kind kind;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  friend bool operator==(const StunParseError&, const StunParseError&) = default;
};

struct StunErrorCode {
  uint16_t code;                       // class * 100 + number
  std::span<const uint8_t> reason;     // the reason phrase bytes
};

struct UnknownRequiredAttributes {
  std::vector<uint16_t> types;  // at most 8, in message order
  bool more = false;            // more than 8 were present
};

class StunMessage {
  // The mark of a message about to be read: its fields are left for the
  // reader, which sets every one before the message is handed out.
  struct Unread {
    explicit Unread() = default;
  };

 public:
  explicit StunMessage(Unread) {}

  // Checks the header and every attribute; bytes after the message are
  // ignored.
  static std::expected<StunMessage, StunParseError> parse(std::span<const uint8_t> bytes);
  // As parse, and Truncated when the input holds more than the message.
  static std::expected<StunMessage, StunParseError> parse_exact(std::span<const uint8_t> bytes);

  const StunTransactionId& transaction_id() const { return transaction_id_; }
  uint16_t method() const { return method_; }
  StunClass stun_class() const { return class_; }
  // 20 plus the header's length.
  uint64_t length() const { return length_; }
  StunIntegrityKind first_integrity() const { return first_integrity_; }
  std::span<const uint8_t> bytes() const { return bytes_.first(static_cast<size_t>(length_)); }

  // The value of the first seen attribute of the type.
  std::optional<std::span<const uint8_t>> attribute(uint16_t type) const;
  std::optional<StunErrorCode> error_code() const;
  std::optional<std::span<const uint8_t>> username() const {
    if (const auto found = tracked_attribute(kUsername)) return found->value;
    return std::nullopt;
  }
  // The USERNAME's value, empty when there is none: for a caller to whom an
  // empty USERNAME and none mean the same, without an optional in between.
  std::span<const uint8_t> username_or_empty() const {
    const uint32_t offset = tracked_offset_[kUsername];
    if (offset == 0) return {};
    return bytes_.subspan(offset + 4, static_cast<size_t>(bytes_[offset + 2] << 8 | bytes_[offset + 3]));
  }
  bool has_use_candidate() const;
  bool has_integrity() const;
  bool has_integrity_sha256() const { return tracked_offset_[kIntegritySha256] != 0; }
  std::optional<util::SocketAddress> mapped_address() const;
  std::optional<util::SocketAddress> alternate_server() const;
  std::optional<util::SocketAddress> xor_mapped_address() const;
  // Every seen attribute of the type that decodes as an XOR address, in order.
  std::vector<util::SocketAddress> xor_addresses(uint16_t type) const;
  // Asked of every request a responder checks: the common answer, none, is
  // known from the walk without a call.
  std::optional<UnknownRequiredAttributes> unknown_comprehension_required() const {
    if (!unknown_required_) return std::nullopt;
    return list_unknown_required();
  }

  // The key bytes are prepared for this one check; a caller that checks
  // many messages under one key prepares it once and passes the prepared key.
  IntegrityCheck verify_message_integrity(std::span<const uint8_t> key) const;
  IntegrityCheck verify_message_integrity(const crypto::HmacSha1Key& key) const;
  IntegrityCheck verify_message_integrity_sha256(std::span<const uint8_t> key) const;
  IntegrityCheck verify_message_integrity_sha256(const crypto::HmacSha256Key& key) const;
  IntegrityCheck verify_fingerprint() const;
  // What verify_message_integrity(key) and verify_fingerprint() answer, in
  // one call that computes the checksum while the digest's blocks are still
  // being compressed.
  struct IntegrityAndFingerprint {
    IntegrityCheck integrity;
    IntegrityCheck fingerprint;
  };
  IntegrityAndFingerprint verify_message_integrity_and_fingerprint(const crypto::HmacSha1Key& key) const;
  // What a 20-byte MESSAGE-INTEGRITY covers, as the two pieces its MAC is
  // computed over (the first 16 bytes with the header's length ending the
  // message after the attribute, then the bytes from there up to the
  // attribute), and the MAC it carries; none without one. For a caller that
  // computes the MAC beside other work. The first piece is written as one
  // 16-byte store, which the digest's first load is served from. Filled in
  // the caller's record, field by field: a record built here and copied out
  // whole would be read back by wide loads from narrower stores, which wait
  // for the stores to land.
  struct IntegrityInput {
    alignas(16) std::array<uint8_t, 16> head;
    std::span<const uint8_t> rest;
    std::span<const uint8_t> mac;
  };
  // Whether there is such an attribute; `input` is set only when there is.
  bool message_integrity_input(IntegrityInput& input) const;
  // Whether `computed` is the MAC the input carries, compared in constant
  // time.
  static IntegrityCheck compare_message_integrity(const IntegrityInput& input,
                                                  const std::array<uint8_t, 20>& computed);
  // A long-term key (16 bytes MD5, 32 bytes SHA-256): MESSAGE-INTEGRITY-SHA256
  // decides when present, else MESSAGE-INTEGRITY; with neither, false.
  bool verify_long_term(std::span<const uint8_t> key) const;
  // An error response with ERROR-CODE 400 and no integrity attribute.
  bool is_unauthenticated_bad_request() const;

  // One attribute: its type, the offset of its header and its value.
  struct Attribute {
    uint16_t type;
    size_t offset;
    std::span<const uint8_t> value;
  };
  // Calls `visit` for every seen attribute in message order until it
  // answers false.
  template <typename Visit>
  void for_each_seen(Visit visit) const {
    size_t at = kStunHeaderSize;
    while (at < length_) {
      const Attribute attribute = attribute_at(at);
      if (seen(attribute) && !visit(attribute)) return;
      at += 4 + ((attribute.value.size() + 3) & ~size_t{3});
    }
  }

 private:
  // Checks the header and every attribute of bytes into message; the fault
  // found, if any.
  static std::optional<StunParseError> read(StunMessage& message, std::span<const uint8_t> bytes);
  Attribute attribute_at(size_t at) const {
    const uint8_t* header = bytes_.data() + at;
    const auto type = static_cast<uint16_t>(header[0] << 8 | header[1]);
    const auto length = static_cast<size_t>(header[2] << 8 | header[3]);
    return {type, at, bytes_.subspan(at + 4, length)};
  }
  std::optional<UnknownRequiredAttributes> list_unknown_required() const;
  bool seen(const Attribute& attribute) const;
  // The first seen attribute of the type, with the header whose length
  // ends the message right after it.
  std::optional<Attribute> find_seen(uint16_t type) const;

  // The attributes every check looks up, found once while parsing: the
  // offset of the first seen attribute of each type, 0 when there is none.
  enum Tracked : uint8_t { kUsername, kIntegrity, kIntegritySha256, kFingerprint, kTrackedCount };
  static std::optional<Tracked> tracked(uint16_t type);

  // The first seen attribute of a tracked type.
  std::optional<Attribute> tracked_attribute(Tracked slot) const {
    const uint32_t offset = tracked_offset_[slot];
    if (offset == 0) return std::nullopt;
    return attribute_at(offset);
  }
  static std::expected<StunMessage, StunParseError> parse_as(std::span<const uint8_t> bytes, bool exact);

  // Set by the reader (no initialisers: a message is only ever made by it).
  std::span<const uint8_t> bytes_;
  std::array<uint32_t, kTrackedCount> tracked_offset_;
  bool unknown_required_;  // a seen comprehension-required type is not understood
  uint64_t length_;
  uint64_t integrity_limit_;
  StunIntegrityKind first_integrity_;
  StunTransactionId transaction_id_;
  uint16_t method_;
  StunClass class_;
};

// Decodes an address value (plain, or XOR form with the transaction id).
std::optional<util::SocketAddress> decode_stun_address(std::span<const uint8_t> value, bool xor_form,
                                                       const StunTransactionId& transaction_id);

}  // namespace tavrin::nat
