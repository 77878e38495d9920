// The second half of verifying a received PASSporT, once the certificate
// chain its info URL names is at hand: freshness, the chain's certificates
// decoded, a path built to a trust anchor and validated, the ES256 signature
// checked with the end-entity key, the calling number checked against the
// end-entity TNAuthList, and the PASSporT recorded so that it cannot be
// replayed with another request. Also the trust anchors handed in by the
// application. Revocation is not checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "ua/stir/passport_verify.hpp"
#include "ua/stir/verification_error.hpp"

namespace tavrin::stir {

// What a fetched chain may hold.
inline constexpr size_t kChainMaxBytes = 262144;
inline constexpr size_t kChainMaxCertificates = 10;

// A configured root: its subject name (DER) and its P-256 key.
struct TrustAnchor {
  std::vector<uint8_t> subject;
  crypto::P256PublicKey key;
};

enum class AnchorError : uint8_t { Unreadable, TooLarge, NoAnchor, NotP256 };
// "unreadable trust anchor", "trust anchor too large", "no trust anchor",
// "trust anchor key is not P-256".
std::string_view anchor_error_text(AnchorError error);

// Reads PEM or concatenated DER anchors and appends them all, or none on the
// first failure; the number appended.
std::expected<size_t, AnchorError> load_trust_anchors(std::span<const uint8_t> bytes, std::vector<TrustAnchor>& list);

// What a PASSporT that passed every check comes to.
struct PassportVerdict {
  std::string orig;
  PassportParty dest;
  std::string certificate_url;
  uint64_t iat = 0;
  std::optional<Attestation> attest;
  std::optional<Uuid> origid;
};

// Which request a PASSporT arrived with: Call-ID, LF, From tag, LF, CSeq
// number; and the account it was matched to (UINT64_MAX for none).
struct ReplayKey {
  std::string text;
  uint64_t account = UINT64_MAX;
};

// The PASSporTs verified recently, oldest first, at most `capacity`.
class VerdictCache {
 public:
  static constexpr uint64_t kDefaultCapacity = 1024;
  VerdictCache() : VerdictCache(kDefaultCapacity) {}
  // 0 is taken as 1.
  explicit VerdictCache(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  uint64_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }

  // Drops what is older than its window, then records the PASSporT unless a
  // matching entry conflicts with it (Replayed).
  std::expected<void, VerificationError> record(const PendingPassport& pending, uint64_t now,
                                                const std::optional<ReplayKey>& key);

 private:
  struct Entry {
    std::string orig;
    PassportParty dest;
    std::array<uint8_t, 64> signature{};
    uint64_t iat = 0;
    std::optional<std::string> key;
    uint64_t account = UINT64_MAX;
  };
  std::deque<Entry> entries_;
  uint64_t capacity_;
};

// Everything but the replay record, first failure returned: freshness, the
// certificates, the path, each certificate of it, the PASSporT signature,
// the TNAuthList.
std::expected<PassportVerdict, VerificationError> verify_certificate_chain(const PendingPassport& pending,
                                                                           std::span<const uint8_t> chain,
                                                                           std::span<const TrustAnchor> anchors,
                                                                           uint64_t now);

// verify_certificate_chain, then the replay record in `cache` (untouched on failure).
std::expected<PassportVerdict, VerificationError> verify_pending_passport(const PendingPassport& pending,
                                                                          std::span<const uint8_t> chain,
                                                                          std::span<const TrustAnchor> anchors,
                                                                          uint64_t now, VerdictCache& cache,
                                                                          const std::optional<ReplayKey>& key);

// Whether the PASSporT's ES256 signature verifies over its signing input with `key`.
bool passport_signature_verifies(const PendingPassport& pending, const crypto::P256PublicKey& key);

}  // namespace tavrin::stir
