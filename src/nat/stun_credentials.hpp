// STUN messages that follow from credentials: the check of a received
// Binding request against ICE short-term credentials, the responses that
// answer it, ICE's role-conflict rule, the connectivity-check request and
// keep-alive indication, the long-term key of TURN and the nonce cookie's
// security feature bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "nat/stun_message.hpp"
#include "util/secret.hpp"

namespace tavrin::nat {

struct StunAuthResult {
  enum class Kind : uint8_t { Ignore, Respond, Authenticated };
  Kind kind = Kind::Ignore;
  std::vector<uint8_t> response;          // Respond: the finished error response
  // Authenticated: the USERNAME after the local ufrag and colon, a view into
  // the request's bytes.
  std::span<const uint8_t> remote_ufrag;
  bool used_sha256 = false;               // Authenticated: MESSAGE-INTEGRITY-SHA256 vouched
};

// A short-term password prepared once as the keys of both integrity
// attributes, so that checking and answering a request costs only the
// message's own digest blocks. The prepared states wipe themselves.
class StunPreparedKey {
 public:
  explicit StunPreparedKey(std::span<const uint8_t> password) : sha1_(password), sha256_(password) {}

  const crypto::HmacSha1Key& sha1() const { return sha1_; }
  const crypto::HmacSha256Key& sha256() const { return sha256_; }

 private:
  crypto::HmacSha1Key sha1_;
  crypto::HmacSha256Key sha256_;
};

// Whether a USERNAME is "<local ufrag>:<remote ufrag>" for this local ufrag.
bool stun_username_names(std::span<const uint8_t> username, std::span<const uint8_t> local_ufrag);
// Whether a datagram is a Binding request sent to this local ufrag.
bool stun_request_matches_ufrag(std::span<const uint8_t> datagram, std::string_view local_ufrag);

// A responder prepares its password once as a StunPreparedKey and checks
// and answers every request with it.
StunAuthResult stun_authenticate_request(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                                         const StunPreparedKey& local_key);

// A Binding success response held in place rather than on the heap: an IPv6
// XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, the largest
// answer, take 88 bytes. It reads as a contiguous range of bytes (so it passes
// as a span) and converts to an owning vector where one is kept.
class StunInlineResponse {
 public:
  static constexpr size_t kCapacity = kStunHeaderSize + 24 + 36 + 8;

  // Empty; the bytes are left unset rather than cleared, as the writer sets
  // every one it hands out.
  StunInlineResponse() {}

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  operator std::vector<uint8_t>() const { return {begin(), end()}; }

  // For the writer: sets the size, at most kCapacity, and hands out the
  // bytes to fill.
  uint8_t* fill(size_t size) {
    size_ = static_cast<uint8_t>(size);
    return bytes_.data();
  }

 private:
  std::array<uint8_t, kCapacity> bytes_;  // only the first size_ are set
  uint8_t size_ = 0;
};

std::optional<StunInlineResponse> stun_success_response(const StunMessage& request, const util::SocketAddress& mapped,
                                                        const StunPreparedKey& key, bool use_sha256);

// What a responder answers to a request: its check (as
// stun_authenticate_request) and, when it is authenticated, the success
// response to `mapped` (as stun_success_response with the integrity attribute
// the request used). For an IPv4 address the request's MESSAGE-INTEGRITY and
// the response's are computed side by side.
struct StunBindingAnswer {
  StunAuthResult auth;
  std::optional<StunInlineResponse> success;  // set when auth is Authenticated
};

StunBindingAnswer stun_answer_request(const StunMessage& request, std::span<const uint8_t> local_ufrag,
                                      const StunPreparedKey& local_key, const util::SocketAddress& mapped);

std::optional<std::vector<uint8_t>> stun_error_response(const StunMessage& request, uint16_t code,
                                                        std::string_view reason, const StunPreparedKey& key,
                                                        bool use_sha256);

enum class IceRole : uint8_t { Controlling, Controlled };

// Whether the request is answered with 487; switches `role` in place when
// this side gives way.
bool stun_check_role_conflict(IceRole& role, uint64_t tie_breaker, const StunMessage& request, bool stay_controlled);

struct StunCredentials {
  std::vector<uint8_t> ufrag;
  util::SecretBuffer password;
};

std::optional<std::vector<uint8_t>> stun_check_request(const StunTransactionId& transaction_id,
                                                       const StunCredentials& remote,
                                                       std::span<const uint8_t> local_ufrag, uint32_t priority,
                                                       bool nominate, bool controlling, uint64_t tie_breaker);

std::vector<uint8_t> stun_keepalive_indication(const StunTransactionId& transaction_id);

// The long-term key of RFC 8489 section 9.2.2: MD5 (16 bytes) or SHA-256 of
// "username:realm:password". Wiped when dropped.
struct StunLongTermKey {
  enum class Algorithm : uint8_t { Md5 = 0, Sha256 = 1 };
  Algorithm algorithm = Algorithm::Md5;
  util::SecretBuffer key;

  // The bytes its algorithm uses: 16 for MD5, 32 for SHA-256.
  std::span<const uint8_t> bytes() const { return key.view(); }
};

StunLongTermKey stun_long_term_key(std::string_view username, std::string_view realm,
                                   std::span<const uint8_t> password, bool use_sha256);

// The security feature set of a nonce that starts with the cookie
// "obMatJos2", as three bytes, the password-algorithms bit first.
std::optional<std::array<uint8_t, 3>> stun_nonce_security_bits(std::span<const uint8_t> nonce);

}  // namespace tavrin::nat
