// ChallengeCache: the Digest and Bearer challenges that servers and proxies
// sent, per target, with what answering them later needs (the client nonce,
// the nonce count, the Call-ID of the request last challenged), and the
// Authorization and Proxy-Authorization fields written from them.
//
// A target is the To URI of the challenged request together with the
// destination the request went to: credentials computed for one server are
// offered only to that server. Bearer tokens are written only into requests
// that travel over TLS or WSS (RFC 6750 section 5.3, RFC 8898 section 4).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/challenge.hpp"
#include "core/auth/credentials.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/method.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::auth {

using TokenDigest = std::array<uint8_t, 32>;

struct CachedDigestChallenge {
  SharedText cnonce;   // 32 lowercase hexadecimal characters
  SharedText call_id;  // of the request this challenge last challenged
  DigestChallenge challenge;
  uint32_t nc = 0;  // answers sent with this nonce and client nonce
  bool declined = false;
};

struct CachedBearerChallenge {
  BearerChallenge challenge;
  SharedText call_id;
  std::optional<TokenDigest> rejected_token;  // SHA-256 of a token the server refused
  bool declined = false;
};

struct ChallengeTarget {
  std::string to_uri;  // the addr-spec of the request's To, compared byte for byte
  util::SocketAddress destination;
  std::vector<CachedDigestChallenge> digests;  // at most one per (proxy, realm)
  std::vector<CachedBearerChallenge> bearers;  // at most one per (proxy, realm)
};

// One Authorization (proxy 0) or Proxy-Authorization (proxy 1) field. The
// value may hold a Bearer token, so it is kept as a secret.
struct CredentialField {
  sip::HeaderKind kind = sip::HeaderKind::Authorization;
  util::SecretBuffer value;
};

// A Digest field produced: the key under which its nonce count advances.
struct DigestAnswer {
  SharedText realm;
  SharedText nonce;
  bool proxy = false;
};

struct AuthorizationValues {
  std::vector<CredentialField> fields;  // Bearer fields first, then Digest fields
  std::vector<DigestAnswer> answers;
};

enum class ChallengeUpdate : uint8_t { Answerable, Rejected, Nothing };

class ChallengeCache {
 public:
  static constexpr size_t kMaxTargets = 32;

  ChallengeTarget* find(std::string_view to_uri, const util::SocketAddress& destination);
  const ChallengeTarget* find(std::string_view to_uri, const util::SocketAddress& destination) const;
  // The target, added empty when missing; the oldest target goes first when
  // 32 are held.
  ChallengeTarget& find_or_add(std::string_view to_uri, const util::SocketAddress& destination);

  // Each answer advances the count of the first Digest record with its proxy
  // flag, realm and nonce, saturating at 4294967295. No target: nothing.
  void note_digest_answers(std::string_view to_uri, const util::SocketAddress& destination,
                           std::span<const DigestAnswer> answers);

  size_t size() const { return targets_.size(); }
  const std::deque<ChallengeTarget>& targets() const { return targets_; }

 private:
  std::deque<ChallengeTarget> targets_;
};

// Reads the challenges of a 401 or 407 (`response`) to `request` into the
// target; `cnonce` is the client nonce a new or renewed Digest record takes.
// The request must have exactly one Call-ID field.
ChallengeUpdate update_challenge_cache(ChallengeTarget& target, const sip::RawMessage& response,
                                       const sip::RawMessage& request, std::string_view cnonce);

// At the answer limit: the realms the response challenges are marked
// declined (a Bearer challenge declines Digest and Bearer records of its
// realm, a Digest challenge only Digest records).
void decline_cached_realms(ChallengeTarget& target, const sip::RawMessage& response);

// Marks every record of the proxy flag and realm declined.
void decline_realm(ChallengeTarget& target, bool proxy, std::string_view realm);

// The credential fields of a request to the target. Bearer fields only when
// `secure_transport` (the request goes over TLS or WSS).
AuthorizationValues authorization_values(const ChallengeTarget& target, const Credentials& credentials,
                                         const sip::Method& method, std::string_view uri, std::string_view call_id,
                                         bool secure_transport);

// The token a request field carries: "Bearer" in any letter case, SP or
// HTAB, and a non-empty rest; the value is trimmed of SP, HTAB, LF, FF, CR.
std::optional<std::string_view> bearer_token_of(std::string_view field_value);

TokenDigest token_digest(const util::SecretBuffer& token);

}  // namespace tavrin::auth
