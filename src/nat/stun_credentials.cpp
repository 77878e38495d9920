// Short-term checks and responses, ICE role conflicts, check requests,
// keep-alives, the long-term key and the nonce cookie.
#include "nat/stun_credentials.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "crypto/crc32.hpp"
#include "crypto/md5.hpp"
#include "crypto/sha256.hpp"
#include "nat/stun_writer.hpp"
#include "util/bytes.hpp"

namespace tavrin::nat {

namespace {

// A Binding error response without integrity: ERROR-CODE, the optional
// UNKNOWN-ATTRIBUTES, FINGERPRINT.
std::vector<uint8_t> plain_error(const StunMessage& request, uint16_t code, std::string_view reason,
                                 std::span<const uint16_t> unknown = {}) {
  StunWriter w(StunClass::ErrorResponse, stun_method::Binding, request.transaction_id());
  // A fixed phrase and at most eight types always fit.
  (void)w.add_error_code(code, reason);
  if (!unknown.empty()) (void)w.add_unknown_attributes(unknown);
  (void)w.add_fingerprint();
  return std::move(w).take();
}

StunAuthResult respond(std::vector<uint8_t> bytes) {
  StunAuthResult result;
  result.kind = StunAuthResult::Kind::Respond;
  result.response = std::move(bytes);
  return result;
}

StunWritten add_integrity(StunWriter& w, const StunPreparedKey& key, bool use_sha256) {
  return use_sha256 ? w.add_message_integrity_sha256(key.sha256()) : w.add_message_integrity(key.sha1());
}

void put64(std::array<uint8_t, 8>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t read64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t byte : b) v = v << 8 | byte;
  return v;
}

}  // namespace

bool stun_username_names(std::span<const uint8_t> username, std::span<const uint8_t> local_ufrag) {
  const size_t n = local_ufrag.size();
  if (username.size() <= n || username[n] != ':') return false;
  // A ufrag is a few bytes, compared in place rather than by a library call.
  for (size_t i = 0; i < n; ++i) {
    if (username[i] != local_ufrag[i]) return false;
  }
  return true;
}

bool stun_request_matches_ufrag(std::span<const uint8_t> datagram, std::string_view local_ufrag) {
  const auto message = StunMessage::parse(datagram);
  if (!message || message->method() != stun_method::Binding || message->stun_class() != StunClass::Request) {
    return false;
  }
  const auto username = message->username();
  const std::span<const uint8_t> ufrag(reinterpret_cast<const uint8_t*>(local_ufrag.data()), local_ufrag.size());
  return username && stun_username_names(*username, ufrag);
}

namespace {

// The checks of a Binding request, with the MESSAGE-INTEGRITY and FINGERPRINT
// checks of a request that names this side made by `verify_sha1` (a call
// answering StunMessage::IntegrityAndFingerprint).
template <typename VerifySha1>
StunAuthResult authenticate(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                            const StunPreparedKey& local_key, VerifySha1&& verify_sha1) {
  if (request.method() != stun_method::Binding || request.stun_class() != StunClass::Request) return {};
  // The integrity check of a request that names this side is made together
  // with the fingerprint check, so that the checksum runs while the digest's
  // blocks are still in flight; the outcomes are then looked at in their
  // order of precedence (fingerprint, unknown attributes, username,
  // integrity).
  const auto username = request.username();
  const bool named = username && stun_username_names(*username, local_ufrag);
  const auto unknown = request.unknown_comprehension_required();
  IntegrityCheck check = IntegrityCheck::Absent;
  std::optional<IntegrityCheck> fingerprint;
  bool sha256 = false;
  if (named && !unknown) {
    // MESSAGE-INTEGRITY-SHA256 decides when present, else MESSAGE-INTEGRITY.
    check = request.verify_message_integrity_sha256(local_key.sha256());
    sha256 = check != IntegrityCheck::Absent;
    if (!sha256) {
      const StunMessage::IntegrityAndFingerprint both = verify_sha1();
      check = both.integrity;
      fingerprint = both.fingerprint;
    }
  }
  if (!fingerprint) fingerprint = request.verify_fingerprint();
  if (*fingerprint == IntegrityCheck::Failed) return {};
  if (unknown) return respond(plain_error(request, 420, "unknown attribute", unknown->types));
  if (username) {
    if (!named) return respond(plain_error(request, 401, "unknown username"));
    if (check != IntegrityCheck::Valid) return respond(plain_error(request, 401, "integrity check failed"));
    StunAuthResult result;
    result.kind = StunAuthResult::Kind::Authenticated;
    result.remote_ufrag = username->subspan(local_ufrag.size() + 1);
    result.used_sha256 = sha256;
    return result;
  }
  if (request.has_integrity()) return respond(plain_error(request, 401, "missing username"));
  return respond(plain_error(request, 400, "missing credentials"));
}

}  // namespace

StunAuthResult stun_authenticate_request(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                                         const StunPreparedKey& local_key) {
  return authenticate(request, local_ufrag, local_key,
                      [&] { return request.verify_message_integrity_and_fingerprint(local_key.sha1()); });
}

namespace {

// The header of a Binding success response with `length`, and its
// XOR-MAPPED-ADDRESS of an IPv4 address (the port under the cookie's top
// half, the address under the cookie), as two 16-byte stores.
void write_v4_head(uint8_t* p, const StunTransactionId& id, const util::SocketAddress& mapped, uint16_t length) {
  const auto be16 = [](uint16_t v) { return uint64_t{__builtin_bswap16(v)}; };
  const uint64_t cookie = __builtin_bswap32(kStunMagicCookie);
  uint64_t id_first;
  uint32_t id_last, address;
  std::memcpy(&id_first, id.data(), sizeof id_first);
  std::memcpy(&id_last, id.data() + 8, sizeof id_last);
  std::memcpy(&address, mapped.ip.octets(), sizeof address);
  const uint64_t type = be16(stun_message_type(StunClass::SuccessResponse, stun_method::Binding));
  const uint64_t attribute = be16(stun_attr::XorMappedAddress) | be16(8) << 16;
  const uint64_t port = be16(static_cast<uint16_t>(mapped.port ^ (kStunMagicCookie >> 16)));
  const uint64_t value = be16(1) | port << 16 | uint64_t{address ^ static_cast<uint32_t>(cookie)} << 32;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_set_epi64x(static_cast<long long>(id_first),
                                  static_cast<long long>(type | be16(length) << 16 | cookie << 32)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                   _mm_set_epi64x(static_cast<long long>(value), static_cast<long long>(id_last | attribute << 32)));
}

// The sizes of a Binding success response to an IPv4 address with
// MESSAGE-INTEGRITY: where its integrity attribute starts and ends, and its
// whole size with FINGERPRINT.
constexpr size_t kV4Sha1AddressEnd = kStunHeaderSize + 8 + 4;
constexpr size_t kV4Sha1IntegrityEnd = kV4Sha1AddressEnd + 4 + crypto::kSha1DigestSize;
constexpr size_t kV4Sha1Size = kV4Sha1IntegrityEnd + 8;

// The rest of a Binding success response to an IPv4 address with
// MESSAGE-INTEGRITY, once `mac` over its first 32 bytes (written by
// write_v4_head) is known: the integrity attribute, the header's final length
// and FINGERPRINT.
void finish_v4_sha1_response(uint8_t* p, const crypto::Sha1Digest& mac) {
  uint8_t* integrity = p + kV4Sha1AddressEnd;
  // The attribute header and the MAC's first 12 bytes as one 16-byte store,
  // its last 8 as one 8-byte store: the fingerprint reads them back whole.
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mac.data()));
  const uint32_t header = uint32_t{__builtin_bswap16(stun_attr::MessageIntegrity)} |
                          uint32_t{__builtin_bswap16(static_cast<uint16_t>(crypto::kSha1DigestSize))} << 16;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(integrity),
                   _mm_or_si128(_mm_slli_si128(first, 4), _mm_cvtsi32_si128(static_cast<int>(header))));
  // The MAC's bytes 12 to 15 from the register, 16 to 19 from its own
  // 4-byte store: a load across both stores would wait for them to land.
  uint32_t mac_end;
  std::memcpy(&mac_end, mac.data() + 16, sizeof mac_end);
  const uint64_t last = uint64_t{static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(first, 12)))} |
                        uint64_t{mac_end} << 32;
  std::memcpy(integrity + 16, &last, sizeof last);
  // The first 16 bytes again with the final length, as one store, for the
  // fingerprint's first load.
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_insert_epi16(head, __builtin_bswap16(static_cast<uint16_t>(kV4Sha1Size - kStunHeaderSize)), 1));
  uint8_t* fingerprint = p + kV4Sha1IntegrityEnd;
  util::store_be16(fingerprint, stun_attr::Fingerprint);
  util::store_be16(fingerprint + 2, 4);
  util::store_be32(fingerprint + 4,
                   crypto::crc32(std::span<const uint8_t>(p, kV4Sha1IntegrityEnd)) ^ kStunFingerprintXor);
}

// Answering a check is the responder's hot path, so the success response is
// written in one go straight into the response handed out, with nothing on
// the heap: the bytes StunWriter would write (XOR-MAPPED-ADDRESS, the
// integrity attribute, FINGERPRINT, zero padding), without growing a vector
// attribute by attribute. Each address family and integrity attribute has its
// own copy, so that every size is a constant.
template <bool kV4, bool kSha256>
void write_success_response(StunInlineResponse& response, const StunTransactionId& id,
                            const util::SocketAddress& mapped, const StunPreparedKey& key) {
  constexpr size_t kAddressSize = kV4 ? 4 : 16;
  constexpr size_t kMacSize = kSha256 ? crypto::kSha256DigestSize : crypto::kSha1DigestSize;
  constexpr size_t kAddressEnd = kStunHeaderSize + 8 + kAddressSize;
  constexpr size_t kIntegrityEnd = kAddressEnd + 4 + kMacSize;
  constexpr size_t kSize = kIntegrityEnd + 8;
  static_assert(kSize <= StunInlineResponse::kCapacity);
  uint8_t* p = response.fill(kSize);
  if constexpr (kV4) {
    // The first 32 bytes (header and XOR-MAPPED-ADDRESS) as two 16-byte
    // stores, which the digests then read back straight from the stores.
    write_v4_head(p, id, mapped, static_cast<uint16_t>(kIntegrityEnd - kStunHeaderSize));
  } else {
    util::store_be16(p, stun_message_type(StunClass::SuccessResponse, stun_method::Binding));
    util::store_be16(p + 2, static_cast<uint16_t>(kIntegrityEnd - kStunHeaderSize));
    util::store_be32(p + 4, kStunMagicCookie);
    std::memcpy(p + 8, id.data(), id.size());
    // XOR-MAPPED-ADDRESS: the port under the cookie's top half, the address
    // under the cookie and then the transaction id, which now sit at p + 4.
    uint8_t* address = p + kStunHeaderSize;
    util::store_be16(address, stun_attr::XorMappedAddress);
    util::store_be16(address + 2, static_cast<uint16_t>(4 + kAddressSize));
    util::store_be16(address + 4, 2);
    util::store_be16(address + 6, static_cast<uint16_t>(mapped.port ^ (kStunMagicCookie >> 16)));
    const uint8_t* octets = mapped.ip.octets();
    for (size_t i = 0; i < kAddressSize; ++i) address[8 + i] = static_cast<uint8_t>(octets[i] ^ p[4 + i]);
  }

  uint8_t* integrity = p + kAddressEnd;
  const std::span<const uint8_t> covered(p, kAddressEnd);
  const uint16_t integrity_type = kSha256 ? stun_attr::MessageIntegritySha256 : stun_attr::MessageIntegrity;
  if constexpr (kV4 && !kSha256) {
    static_assert(kAddressEnd == kV4Sha1AddressEnd && kSize == kV4Sha1Size);
    finish_v4_sha1_response(p, key.sha1().mac(covered));
  } else {
    util::store_be16(integrity, integrity_type);
    util::store_be16(integrity + 2, static_cast<uint16_t>(kMacSize));
    if constexpr (kSha256) {
      const auto mac = key.sha256().mac(covered);
      std::memcpy(integrity + 4, mac.data(), mac.size());
    } else {
      const auto mac = key.sha1().mac(covered);
      std::memcpy(integrity + 4, mac.data(), mac.size());
    }
    if constexpr (kV4) {
      write_v4_head(p, id, mapped, static_cast<uint16_t>(kSize - kStunHeaderSize));
    } else {
      util::store_be16(p + 2, static_cast<uint16_t>(kSize - kStunHeaderSize));
    }
    uint8_t* fingerprint = p + kIntegrityEnd;
    util::store_be16(fingerprint, stun_attr::Fingerprint);
    util::store_be16(fingerprint + 2, 4);
    util::store_be32(fingerprint + 4,
                     crypto::crc32(std::span<const uint8_t>(p, kIntegrityEnd)) ^ kStunFingerprintXor);
  }
}

}  // namespace

std::optional<StunInlineResponse> stun_success_response(const StunMessage& request, const util::SocketAddress& mapped,
                                                        const StunPreparedKey& key, bool use_sha256) {
  const StunTransactionId& id = request.transaction_id();
  std::optional<StunInlineResponse> response(std::in_place);
  if (mapped.ip.is_v4()) {
    use_sha256 ? write_success_response<true, true>(*response, id, mapped, key)
               : write_success_response<true, false>(*response, id, mapped, key);
  } else {
    use_sha256 ? write_success_response<false, true>(*response, id, mapped, key)
               : write_success_response<false, false>(*response, id, mapped, key);
  }
  return response;
}

namespace {

// The response being answered with, finished as soon as its MAC is known,
// and the request's fingerprint check, made while the MACs are computed.
struct PendingResponse {
  uint8_t* bytes;
  const StunMessage* request;
  IntegrityCheck fingerprint;
};

void finish_pending_response(void* context, const crypto::Sha1Digest& mac) {
  const auto* pending = static_cast<const PendingResponse*>(context);
  finish_v4_sha1_response(pending->bytes, mac);
}

void check_pending_fingerprint(void* context) {
  auto* pending = static_cast<PendingResponse*>(context);
  pending->fingerprint = pending->request->verify_fingerprint();
}

}  // namespace

namespace {

StunBindingAnswer answer_by_parts(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                                  const StunPreparedKey& local_key, const util::SocketAddress& mapped) {
  StunBindingAnswer answer;
  answer.auth = stun_authenticate_request(request, local_ufrag, local_key);
  if (answer.auth.kind == StunAuthResult::Kind::Authenticated) {
    answer.success = stun_success_response(request, mapped, local_key, answer.auth.used_sha256);
  }
  return answer;
}

// The answer to an IPv4 address from a request already known to be a
// Binding request that names this side, with every comprehension-required
// attribute understood and MESSAGE-INTEGRITY (20 bytes) as its only
// integrity attribute: the request's MAC and the response's are computed side
// by side. The response's first 32 bytes are written before them, with the
// length its MAC covers, and the rest of it while the request's last block is
// compressed. A request that fails its checks is answered as the checks one
// by one answer it.
StunBindingAnswer answer_v4_sha1(const StunMessage& request, std::span<const uint8_t> username,
                                 const StunMessage::IntegrityInput& input, std::span<const uint8_t> local_ufrag,
                                 const StunPreparedKey& local_key, const util::SocketAddress& mapped) {
  StunBindingAnswer answer;
  PendingResponse pending{answer.success.emplace().fill(kV4Sha1Size), &request, IntegrityCheck::Absent};
  write_v4_head(pending.bytes, request.transaction_id(), mapped,
                static_cast<uint16_t>(kV4Sha1IntegrityEnd - kStunHeaderSize));
  // The checksum runs while the first blocks are compressed.
  const auto macs = local_key.sha1().mac_pair(input.head, input.rest,
                                              std::span<const uint8_t>(pending.bytes, kV4Sha1AddressEnd), {},
                                              finish_pending_response, &pending, check_pending_fingerprint);
  if (pending.fingerprint == IntegrityCheck::Failed ||
      StunMessage::compare_message_integrity(input, macs.first) != IntegrityCheck::Valid) {
    answer = answer_by_parts(request, local_ufrag, local_key, mapped);
    return answer;
  }
  answer.auth.kind = StunAuthResult::Kind::Authenticated;
  answer.auth.remote_ufrag = username.subspan(local_ufrag.size() + 1);
  return answer;
}

// The answer to an IPv4 address: the common request by answer_v4_sha1, any
// other by its checks one by one.
StunBindingAnswer answer_v4(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                            const StunPreparedKey& local_key, const util::SocketAddress& mapped) {
  // An empty or absent USERNAME names no one, and is answered by parts.
  const std::span<const uint8_t> username = request.username_or_empty();
  if (request.method() == stun_method::Binding && request.stun_class() == StunClass::Request &&
      stun_username_names(username, local_ufrag) && !request.unknown_comprehension_required() &&
      !request.has_integrity_sha256()) {
    StunMessage::IntegrityInput input;
    if (request.message_integrity_input(input)) {
      return answer_v4_sha1(request, username, input, local_ufrag, local_key, mapped);
    }
  }
  return answer_by_parts(request, local_ufrag, local_key, mapped);
}

}  // namespace

StunBindingAnswer stun_answer_request(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                                      const StunPreparedKey& local_key, const util::SocketAddress& mapped) {
  return mapped.ip.is_v4() ? answer_v4(request, local_ufrag, local_key, mapped)
                           : answer_by_parts(request, local_ufrag, local_key, mapped);
}

std::optional<std::vector<uint8_t>> stun_error_response(const StunMessage& request, uint16_t code,
                                                        std::string_view reason, const StunPreparedKey& key,
                                                        bool use_sha256) {
  StunWriter w(StunClass::ErrorResponse, stun_method::Binding, request.transaction_id());
  if (!w.add_error_code(code, reason) || !add_integrity(w, key, use_sha256) || !w.add_fingerprint()) {
    return std::nullopt;
  }
  return std::move(w).take();
}

bool stun_check_role_conflict(IceRole& role, uint64_t tie_breaker, const StunMessage& request, bool stay_controlled) {
  if (const auto controlling = request.attribute(stun_attr::IceControlling); controlling && controlling->size() == 8) {
    if (role != IceRole::Controlling) return false;
    if (stay_controlled || tie_breaker < read64(*controlling)) {
      role = IceRole::Controlled;
      return false;
    }
    return true;
  }
  if (const auto controlled = request.attribute(stun_attr::IceControlled); controlled && controlled->size() == 8) {
    if (role != IceRole::Controlled) return false;
    if (!stay_controlled && tie_breaker >= read64(*controlled)) {
      role = IceRole::Controlling;
      return false;
    }
    return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> stun_check_request(const StunTransactionId& transaction_id,
                                                       const StunCredentials& remote,
                                                       std::span<const uint8_t> local_ufrag, uint32_t priority,
                                                       bool nominate, bool controlling, uint64_t tie_breaker) {
  std::vector<uint8_t> username(remote.ufrag);
  username.push_back(':');
  username.insert(username.end(), local_ufrag.begin(), local_ufrag.end());
  const std::array<uint8_t, 4> priority_bytes{static_cast<uint8_t>(priority >> 24), static_cast<uint8_t>(priority >> 16),
                                              static_cast<uint8_t>(priority >> 8), static_cast<uint8_t>(priority)};
  std::array<uint8_t, 8> tie{};
  put64(tie, tie_breaker);
  StunWriter w(StunClass::Request, stun_method::Binding, transaction_id);
  if (!w.add_attribute(stun_attr::Username, username) || !w.add_attribute(stun_attr::Priority, priority_bytes)) {
    return std::nullopt;
  }
  if (nominate && !w.add_attribute(stun_attr::UseCandidate, {})) return std::nullopt;
  if (!w.add_attribute(controlling ? stun_attr::IceControlling : stun_attr::IceControlled, tie) ||
      !w.add_message_integrity(remote.password.view()) || !w.add_fingerprint()) {
    return std::nullopt;
  }
  return std::move(w).take();
}

std::vector<uint8_t> stun_keepalive_indication(const StunTransactionId& transaction_id) {
  StunWriter w(StunClass::Indication, stun_method::Binding, transaction_id);
  (void)w.add_fingerprint();
  return std::move(w).take();
}

StunLongTermKey stun_long_term_key(std::string_view username, std::string_view realm,
                                   std::span<const uint8_t> password, bool use_sha256) {
  util::SecretBuffer joined;
  joined.append(username);
  joined.append(":");
  joined.append(realm);
  joined.append(":");
  joined.append(password);
  StunLongTermKey key;
  if (use_sha256) {
    key.algorithm = StunLongTermKey::Algorithm::Sha256;
    auto digest = crypto::sha256(joined.view());
    key.key = util::SecretBuffer(digest);
    util::wipe(digest.data(), digest.size());
  } else {
    crypto::Md5State md5;
    md5.update(joined.view());
    auto digest = md5.finish();
    key.key = util::SecretBuffer(digest);
    util::wipe(digest.data(), digest.size());
  }
  return key;
}

std::optional<std::array<uint8_t, 3>> stun_nonce_security_bits(std::span<const uint8_t> nonce) {
  static constexpr std::string_view kCookie = "obMatJos2";
  if (nonce.size() < 13 || !std::equal(kCookie.begin(), kCookie.end(), nonce.begin())) return std::nullopt;
  uint32_t bits = 0;
  for (size_t i = 9; i < 13; ++i) {
    const uint8_t c = nonce[i];
    uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = bits << 6 | value;
  }
  return std::array<uint8_t, 3>{static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                static_cast<uint8_t>(bits)};
}

}  // namespace tavrin::nat
