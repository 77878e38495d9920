// Reading STUN messages: the header and layout checks, the visibility rule,
// look-ups and the integrity and fingerprint checks.
#include "nat/stun_message.hpp"

#include <emmintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/crc32.hpp"
#include "crypto/hmac.hpp"
#include "util/bytes.hpp"

namespace tavrin::nat {

namespace {

uint16_t read16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t read32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// What the reader does with a seen attribute of a type: the value rule it
// checks, and whether it is one of the tracked types. One switch maps every
// type the library knows to its rule, so the reader and the look-up of
// unknown comprehension-required types agree on what is understood.
enum class Rule : uint8_t {
  NotUnderstood,     // comprehension-required and not known here
  Free,              // known, with no rule on its value
  Address,           // family 1 with 8 bytes, or family 2 with 20
  Username,          // free, tracked
  Integrity,         // 20 bytes, tracked
  IntegritySha256,   // 16 to 32 bytes in steps of four, tracked
  Fingerprint,       // 4 bytes, tracked
  ErrorCode,         // class 3 to 6, number below 100
  EvenLength,
  Length0,
  Length1,
  Length4,
  Length8,
  AtLeast4,
};

constexpr Rule rule_of(uint16_t type) {
  using namespace stun_attr;
  switch (type) {
    case MappedAddress:
    case XorPeerAddress:
    case XorRelayedAddress:
    case XorMappedAddress:
    case AlternateServer:
      return Rule::Address;
    case Username:
      return Rule::Username;
    case MessageIntegrity:
      return Rule::Integrity;
    case MessageIntegritySha256:
      return Rule::IntegritySha256;
    case Fingerprint:
      return Rule::Fingerprint;
    case ErrorCode:
      return Rule::ErrorCode;
    case UnknownAttributes:
      return Rule::EvenLength;
    case ChannelNumber:
    case Lifetime:
    case RequestedAddressFamily:
    case RequestedTransport:
    case Priority:
    case AdditionalAddressFamily:
      return Rule::Length4;
    case EvenPort:
      return Rule::Length1;
    case DontFragment:
    case UseCandidate:
      return Rule::Length0;
    case PasswordAlgorithm:
    case AddressErrorCode:
      return Rule::AtLeast4;
    case ReservationToken:
    case Icmp:
    case IceControlled:
    case IceControlling:
      return Rule::Length8;
    case Data:
    case Realm:
    case Nonce:
      return Rule::Free;
    default:
      return type < 0x8000 ? Rule::NotUnderstood : Rule::Free;
  }
}

bool understood_required(uint16_t type) { return rule_of(type) != Rule::NotUnderstood; }

bool sha256_length_ok(size_t n) { return n >= 16 && n <= 32 && n % 4 == 0; }

}  // namespace

std::optional<util::SocketAddress> decode_stun_address(std::span<const uint8_t> value, bool xor_form,
                                                       const StunTransactionId& transaction_id) {
  if (value.size() < 2) return std::nullopt;
  const uint8_t family = value[1];
  if (!((family == 1 && value.size() == 8) || (family == 2 && value.size() == 20))) return std::nullopt;
  util::SocketAddress address;
  address.port = read16(value, 2);
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction_id.begin(), transaction_id.end(), mask.begin() + 4);
  if (xor_form) address.port ^= 0x2112;
  if (family == 1) {
    std::array<uint8_t, 4> octets{};
    for (size_t i = 0; i < 4; ++i) octets[i] = static_cast<uint8_t>(value[4 + i] ^ (xor_form ? mask[i] : 0));
    address.ip = util::IpAddress::v4(octets);
  } else {
    std::array<uint8_t, 16> octets{};
    for (size_t i = 0; i < 16; ++i) octets[i] = static_cast<uint8_t>(value[4 + i] ^ (xor_form ? mask[i] : 0));
    address.ip = util::IpAddress::v6(octets);
  }
  return address;
}

namespace {

// The connectivity check as ICE agents commonly lay it out: USERNAME first,
// then PRIORITY, USE-CANDIDATE when nominating, ICE-CONTROLLED or
// ICE-CONTROLLING, MESSAGE-INTEGRITY and FINGERPRINT last. Whether the `total`
// bytes at `data` are laid out so. Each header is read where the layout puts
// it, all at once rather than each after the one before, and the chain of
// lengths from the first header is checked to land on every one of them, so
// the walk would meet exactly these attributes, each with a valid length. The
// positions are counted back from the end: FINGERPRINT 8 bytes before it,
// MESSAGE-INTEGRITY 32, the role attribute 44, USE-CANDIDATE 48 and PRIORITY
// 56 (52 without USE-CANDIDATE); USERNAME starts right after the header.
bool common_check_layout(const uint8_t* data, uint64_t total) {
  constexpr uint64_t kSmallest = kStunHeaderSize + 4 + 8 + 12 + 24 + 8;
  if (total < kSmallest) return false;
  const auto header = [&](uint64_t at) { return util::load_be32(data + at); };
  const uint32_t role = header(total - 44);
  const bool nominates = header(total - 48) == 0x00250000;
  const uint64_t priority = total - (nominates ? 56 : 52);
  const uint32_t username = header(kStunHeaderSize);
  const uint64_t after_username = (kStunHeaderSize + (username & 0xFFFF) + 7) & ~uint64_t{3};
  return (header(total - 8) == 0x80280004) & (header(total - 32) == 0x00080014) &
         ((role == 0x802A0008) | (role == 0x80290008)) & (header(priority) == 0x00240004) &
         (username >> 16 == stun_attr::Username) & (after_username == priority);
}

static_assert(stun_attr::Fingerprint == 0x8028 && stun_attr::MessageIntegrity == 0x0008 &&
              stun_attr::IceControlling == 0x802A && stun_attr::IceControlled == 0x8029 &&
              stun_attr::UseCandidate == 0x0025 && stun_attr::Priority == 0x0024);

}  // namespace

bool StunMessage::seen(const Attribute& attribute) const {
  if (first_integrity_ == StunIntegrityKind::None) return true;
  if (attribute.offset < integrity_limit_) return true;
  if (attribute.type == stun_attr::Fingerprint) return true;
  return attribute.type == stun_attr::MessageIntegritySha256 && first_integrity_ == StunIntegrityKind::Sha1;
}

std::optional<StunParseError> StunMessage::read(StunMessage& message, std::span<const uint8_t> bytes) {
  using Kind = StunParseError::Kind;
  if (bytes.size() < kStunHeaderSize) return StunParseError{Kind::TooShort, bytes.size()};
  const uint16_t type = read16(bytes, 0);
  if (type > 0x3FFF) return StunParseError{Kind::NotStun};
  const uint32_t cookie = read32(bytes, 4);
  if (cookie != kStunMagicCookie) return StunParseError{Kind::BadCookie, cookie};
  const uint16_t length = read16(bytes, 2);
  if (length % 4 != 0) return StunParseError{Kind::LengthNotAligned, length};
  const uint64_t total = kStunHeaderSize + uint64_t{length};
  if (total > bytes.size()) return StunParseError{Kind::Truncated, total, bytes.size()};

  message.bytes_ = bytes;
  message.length_ = total;
  std::memcpy(message.transaction_id_.data(), bytes.data() + 8, message.transaction_id_.size());
  message.method_ = stun_type_method(type);
  message.class_ = stun_type_class(type);

  // One walk: the layout of every attribute, and the value rule of each seen
  // one. The first integrity attribute met is the first to end, so the walk
  // has two stretches: up to and including that attribute every attribute is
  // seen; after it only FINGERPRINT and, behind MESSAGE-INTEGRITY, a
  // MESSAGE-INTEGRITY-SHA256 are, and the rest is checked for layout alone.
  // A layout fault anywhere is reported before a value fault. What the walk
  // finds is kept in locals and stored once at the end (stores into the
  // message could alias the bytes being read, which would then be reloaded on
  // every attribute); the first value fault is kept as a plain value and
  // returned apart from the common case, since an optional filled piecemeal
  // and copied out whole stalls on its own stores.
  const uint8_t* data = bytes.data();
  if (common_check_layout(data, total)) {
    // What the walk finds in it: every type understood and every length
    // valid, MESSAGE-INTEGRITY the first integrity attribute.
    message.first_integrity_ = StunIntegrityKind::Sha1;
    message.integrity_limit_ = total - 8;
    message.tracked_offset_ = {static_cast<uint32_t>(kStunHeaderSize), static_cast<uint32_t>(total - 32), 0,
                               static_cast<uint32_t>(total - 8)};
    message.unknown_required_ = false;
    return std::nullopt;
  }
  StunIntegrityKind first_integrity = StunIntegrityKind::None;
  uint64_t integrity_limit = 0;
  std::array<uint32_t, kTrackedCount> tracked_offset{};
  bool unknown_required = false;
  StunParseError value_fault{};
  bool faulted = false;
  // A seen attribute: its value rule, and its offset when it is the first of
  // a tracked type; `see` answers which integrity attribute it is, if it is
  // one. Only the first value fault is kept; what is tracked after it no
  // longer matters, as the message is refused.
  const auto fault = [&](StunParseError found) {
    if (!faulted) value_fault = found;
    faulted = true;
  };
  const auto see = [&](uint16_t type, size_t at, size_t n) -> StunIntegrityKind {
    const uint8_t* v = data + at + 4;
    const auto track = [&](Tracked slot) {
      if (tracked_offset[slot] == 0) tracked_offset[slot] = static_cast<uint32_t>(at);
    };
    bool ok = true;
    StunIntegrityKind integrity = StunIntegrityKind::None;
    switch (rule_of(type)) {
      case Rule::NotUnderstood:
        unknown_required = true;
        break;
      case Rule::Free:
        break;
      case Rule::Address:
        if (n < 2 || !((v[1] == 1 && n == 8) || (v[1] == 2 && n == 20))) {
          fault(StunParseError{Kind::BadAddress, type});
          return StunIntegrityKind::None;
        }
        break;
      case Rule::Username:
        track(kUsername);
        break;
      case Rule::Integrity:
        ok = n == 20;
        track(kIntegrity);
        integrity = StunIntegrityKind::Sha1;
        break;
      case Rule::IntegritySha256:
        ok = sha256_length_ok(n);
        track(kIntegritySha256);
        integrity = StunIntegrityKind::Sha256;
        break;
      case Rule::Fingerprint:
        ok = n == 4;
        track(kFingerprint);
        break;
      case Rule::ErrorCode: {
        if (n < 4) {
          ok = false;
          break;
        }
        const uint8_t code_class = v[2] & 7;
        if (code_class < 3 || code_class > 6 || v[3] > 99) {
          fault(StunParseError{Kind::BadErrorCode, code_class, v[3]});
          return StunIntegrityKind::None;
        }
        break;
      }
      case Rule::EvenLength:
        ok = n % 2 == 0;
        break;
      case Rule::Length0:
        ok = n == 0;
        break;
      case Rule::Length1:
        ok = n == 1;
        break;
      case Rule::Length4:
        ok = n == 4;
        break;
      case Rule::Length8:
        ok = n == 8;
        break;
      case Rule::AtLeast4:
        ok = n >= 4;
        break;
    }
    if (!ok) fault(StunParseError{Kind::BadAttributeLength, type, n});
    return integrity;
  };
  // The layout of the attribute at `at`: its type, value length and where
  // the next one starts after its padding, or the overrun. As `at` is a
  // multiple of four, the next start is at + 4 + length rounded up to four,
  // that is at + length + 7 rounded down: two steps on the chain from one
  // attribute's header to the next. The header itself always fits: `total`
  // and every `at` are multiples of four, so an `at` below `total` leaves at
  // least four bytes.
  uint16_t attribute_type = 0;
  size_t value_length = 0;
  size_t next = 0;
  std::optional<StunParseError> overrun;
  const auto lay_out = [&](size_t at) {
    const uint32_t header = util::load_be32(data + at);
    attribute_type = static_cast<uint16_t>(header >> 16);
    value_length = header & 0xFFFF;
    next = (at + value_length + 7) & ~size_t{3};
    if (next > total) {
      overrun = StunParseError{Kind::AttributeOverrun, at, next - at, total - at};
      return false;
    }
    return true;
  };
  size_t at = kStunHeaderSize;
  while (at < total) {
    if (!lay_out(at)) return overrun;
    const StunIntegrityKind integrity = see(attribute_type, at, value_length);
    at = next;
    if (integrity != StunIntegrityKind::None) {
      first_integrity = integrity;
      integrity_limit = at;
      break;
    }
  }
  while (at < total) {
    if (!lay_out(at)) return overrun;
    // The visibility rule of `seen` past the first integrity attribute.
    if (attribute_type == stun_attr::Fingerprint ||
        (attribute_type == stun_attr::MessageIntegritySha256 && first_integrity == StunIntegrityKind::Sha1)) {
      see(attribute_type, at, value_length);
    }
    at = next;
  }
  message.first_integrity_ = first_integrity;
  message.integrity_limit_ = integrity_limit;
  message.tracked_offset_ = tracked_offset;
  message.unknown_required_ = unknown_required;
  if (faulted) return value_fault;
  return std::nullopt;
}

// The message is read straight into the result, which every path returns by
// name: one built beside it and copied in costs about as much as the reading,
// and so would clearing its fields before the reader sets them.
std::expected<StunMessage, StunParseError> StunMessage::parse_as(std::span<const uint8_t> bytes, bool exact) {
  std::expected<StunMessage, StunParseError> result(std::in_place, Unread{});
  if (const std::optional<StunParseError> failure = read(*result, bytes)) {
    result = std::unexpected(*failure);
  } else if (exact && result->length_ != bytes.size()) {
    result = std::unexpected(StunParseError{StunParseError::Kind::Truncated, result->length_, bytes.size()});
  }
  return result;
}

std::expected<StunMessage, StunParseError> StunMessage::parse(std::span<const uint8_t> bytes) {
  return parse_as(bytes, false);
}

std::expected<StunMessage, StunParseError> StunMessage::parse_exact(std::span<const uint8_t> bytes) {
  return parse_as(bytes, true);
}

std::optional<StunMessage::Tracked> StunMessage::tracked(uint16_t type) {
  switch (type) {
    case stun_attr::Username:
      return kUsername;
    case stun_attr::MessageIntegrity:
      return kIntegrity;
    case stun_attr::MessageIntegritySha256:
      return kIntegritySha256;
    case stun_attr::Fingerprint:
      return kFingerprint;
    default:
      return std::nullopt;
  }
}

std::optional<std::span<const uint8_t>> StunMessage::attribute(uint16_t type) const {
  if (const auto found = find_seen(type)) return found->value;
  return std::nullopt;
}

std::optional<StunErrorCode> StunMessage::error_code() const {
  const auto value = attribute(stun_attr::ErrorCode);
  if (!value || value->size() < 4) return std::nullopt;
  return StunErrorCode{static_cast<uint16_t>(((*value)[2] & 7) * 100 + (*value)[3]), value->subspan(4)};
}


bool StunMessage::has_use_candidate() const { return attribute(stun_attr::UseCandidate).has_value(); }

bool StunMessage::has_integrity() const {
  return tracked_offset_[kIntegrity] != 0 || tracked_offset_[kIntegritySha256] != 0;
}

std::optional<util::SocketAddress> StunMessage::mapped_address() const {
  const auto value = attribute(stun_attr::MappedAddress);
  return value ? decode_stun_address(*value, false, transaction_id_) : std::nullopt;
}

std::optional<util::SocketAddress> StunMessage::alternate_server() const {
  const auto value = attribute(stun_attr::AlternateServer);
  return value ? decode_stun_address(*value, false, transaction_id_) : std::nullopt;
}

std::optional<util::SocketAddress> StunMessage::xor_mapped_address() const {
  const auto value = attribute(stun_attr::XorMappedAddress);
  return value ? decode_stun_address(*value, true, transaction_id_) : std::nullopt;
}

std::vector<util::SocketAddress> StunMessage::xor_addresses(uint16_t type) const {
  std::vector<util::SocketAddress> out;
  for_each_seen([&](const Attribute& a) {
    if (a.type == type) {
      if (auto address = decode_stun_address(a.value, true, transaction_id_)) out.push_back(*address);
    }
    return true;
  });
  return out;
}

std::optional<UnknownRequiredAttributes> StunMessage::list_unknown_required() const {
  UnknownRequiredAttributes unknown;
  for_each_seen([&](const Attribute& a) {
    if (a.type < 0x8000 && !understood_required(a.type)) {
      if (unknown.types.size() < 8) {
        unknown.types.push_back(a.type);
      } else {
        unknown.more = true;
      }
    }
    return true;
  });
  if (unknown.types.empty()) return std::nullopt;
  return unknown;
}

namespace {

// The header with its length adjusted to end the message at `end`.
std::array<uint8_t, 4> adjusted_header(std::span<const uint8_t> bytes, uint64_t end) {
  const uint64_t length = end - kStunHeaderSize;
  return {bytes[0], bytes[1], static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

}  // namespace

std::optional<StunMessage::Attribute> StunMessage::find_seen(uint16_t type) const {
  if (const auto slot = tracked(type)) return tracked_attribute(*slot);
  std::optional<Attribute> found;
  for_each_seen([&](const Attribute& a) {
    if (a.type != type) return true;
    found = a;
    return false;
  });
  return found;
}

namespace {

// Feeds the HMAC input of an integrity attribute: the type bytes, the length
// that ends the message after the attribute, then everything from the cookie
// up to the attribute's header.
template <typename Hmac>
void feed_covered(Hmac& hmac, std::span<const uint8_t> bytes, const StunMessage::Attribute& a) {
  const uint64_t end = a.offset + 4 + ((a.value.size() + 3) & ~size_t{3});
  hmac.update(adjusted_header(bytes, end));
  hmac.update(bytes.subspan(4, a.offset - 4));
}

// A MESSAGE-INTEGRITY value against the MAC computed. The first 16 bytes and
// the last 16 are two comparisons, both always made, that overlap in the
// middle: libcrypto compares 16 bytes as two words, and any other length a
// byte at a time.
IntegrityCheck compare_sha1_mac(const crypto::Sha1Digest& mac, std::span<const uint8_t> value) {
  const int differs =
      CRYPTO_memcmp(mac.data(), value.data(), 16) | CRYPTO_memcmp(mac.data() + 4, value.data() + 4, 16);
  return differs == 0 ? IntegrityCheck::Valid : IntegrityCheck::Failed;
}

}  // namespace

IntegrityCheck StunMessage::verify_message_integrity(const crypto::HmacSha1Key& key) const {
  const auto found = tracked_attribute(kIntegrity);
  if (!found) return IntegrityCheck::Absent;
  if (found->value.size() != 20) return IntegrityCheck::Failed;
  const uint64_t end = found->offset + 4 + 20;
  return compare_sha1_mac(key.mac(adjusted_header(bytes_, end), bytes_.subspan(4, found->offset - 4)), found->value);
}

StunMessage::IntegrityAndFingerprint StunMessage::verify_message_integrity_and_fingerprint(
    const crypto::HmacSha1Key& key) const {
  const auto found = tracked_attribute(kIntegrity);
  if (!found || found->value.size() != 20) return {verify_message_integrity(key), verify_fingerprint()};
  const uint64_t end = found->offset + 4 + 20;
  // The checksum goes between the inner digest and the outer block, where it
  // overlaps the compression of both.
  const crypto::HmacSha1Inner inner = key.inner(adjusted_header(bytes_, end), bytes_.subspan(4, found->offset - 4));
  const IntegrityCheck fingerprint = verify_fingerprint();
  return {compare_sha1_mac(key.outer(inner), found->value), fingerprint};
}

bool StunMessage::message_integrity_input(IntegrityInput& input) const {
  const uint32_t offset = tracked_offset_[kIntegrity];
  if (offset == 0 || (bytes_[offset + 2] << 8 | bytes_[offset + 3]) != 20) return false;
  // The attribute follows the header, so the first 16 bytes are all there.
  const auto length = static_cast<uint16_t>(offset + 4 + 20 - kStunHeaderSize);
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_.data()));
  _mm_store_si128(reinterpret_cast<__m128i*>(input.head.data()), _mm_insert_epi16(first, __builtin_bswap16(length), 1));
  input.rest = bytes_.subspan(16, offset - 16);
  input.mac = bytes_.subspan(offset + 4, 20);
  return true;
}

IntegrityCheck StunMessage::compare_message_integrity(const IntegrityInput& input,
                                                      const std::array<uint8_t, 20>& computed) {
  return compare_sha1_mac(computed, input.mac);
}

IntegrityCheck StunMessage::verify_message_integrity_sha256(const crypto::HmacSha256Key& key) const {
  const auto found = tracked_attribute(kIntegritySha256);
  if (!found) return IntegrityCheck::Absent;
  if (!sha256_length_ok(found->value.size())) return IntegrityCheck::Failed;
  auto hmac = key.start();
  feed_covered(hmac, bytes_, *found);
  const auto mac = hmac.finish();
  return CRYPTO_memcmp(mac.data(), found->value.data(), found->value.size()) == 0 ? IntegrityCheck::Valid
                                                                                  : IntegrityCheck::Failed;
}

IntegrityCheck StunMessage::verify_message_integrity(std::span<const uint8_t> key) const {
  if (tracked_offset_[kIntegrity] == 0) return IntegrityCheck::Absent;
  return verify_message_integrity(crypto::HmacSha1Key(key));
}

IntegrityCheck StunMessage::verify_message_integrity_sha256(std::span<const uint8_t> key) const {
  if (tracked_offset_[kIntegritySha256] == 0) return IntegrityCheck::Absent;
  return verify_message_integrity_sha256(crypto::HmacSha256Key(key));
}

IntegrityCheck StunMessage::verify_fingerprint() const {
  const auto found = tracked_attribute(kFingerprint);
  if (!found) return IntegrityCheck::Absent;
  if (found->value.size() != 4) return IntegrityCheck::Failed;
  uint32_t reg = crypto::kCrc32Start;
  if (found->offset + 8 == length_) {
    // The usual place, last: the header's length already ends the message
    // right after it.
    reg = crypto::crc32_update(reg, bytes_.first(found->offset));
  } else {
    reg = crypto::crc32_update(reg, adjusted_header(bytes_, found->offset + 8));
    reg = crypto::crc32_update(reg, bytes_.subspan(4, found->offset - 4));
  }
  const uint32_t expected = crypto::crc32_finish(reg) ^ kStunFingerprintXor;
  return read32(found->value, 0) == expected ? IntegrityCheck::Valid : IntegrityCheck::Failed;
}

bool StunMessage::verify_long_term(std::span<const uint8_t> key) const {
  const IntegrityCheck sha256 = verify_message_integrity_sha256(key);
  if (sha256 != IntegrityCheck::Absent) return sha256 == IntegrityCheck::Valid;
  return verify_message_integrity(key) == IntegrityCheck::Valid;
}

bool StunMessage::is_unauthenticated_bad_request() const {
  if (class_ != StunClass::ErrorResponse || has_integrity()) return false;
  const auto code = error_code();
  return code && code->code == 400;
}

}  // namespace tavrin::nat
