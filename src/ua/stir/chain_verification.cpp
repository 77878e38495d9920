// Certificate chain verification, the trust anchors and the replay record.
#include "ua/stir/chain_verification.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "ua/stir/der.hpp"
#include "ua/stir/pem.hpp"
#include "ua/stir/tn_auth_list.hpp"
#include "ua/stir/x509_certificate.hpp"

namespace tavrin::stir {

namespace {

// 2.5.29.19 basicConstraints, 2.5.29.15 keyUsage.
constexpr uint8_t kBasicConstraintsOid[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kKeyUsageOid[] = {0x55, 0x1D, 0x0F};

constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kBitString = 0x03;

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool names_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

struct BasicConstraints {
  bool ca = false;
  std::optional<uint64_t> path_length;
};

std::optional<BasicConstraints> read_basic_constraints(std::span<const uint8_t> value) {
  auto sequence = der_expect_exact(value, der_tag::kSequence);
  if (!sequence) return std::nullopt;
  BasicConstraints out;
  std::span<const uint8_t> rest = *sequence;
  if (!rest.empty() && rest[0] == kBoolean) {
    auto flag = der_expect(rest, kBoolean);
    if (!flag || flag->content.size() != 1 || (flag->content[0] != 0 && flag->content[0] != 0xFF)) return std::nullopt;
    out.ca = flag->content[0] == 0xFF;
    rest = flag->rest;
  }
  if (!rest.empty()) {
    auto length = der_expect(rest, der_tag::kInteger);
    if (!length || !length->rest.empty()) return std::nullopt;
    auto number = der_small_uint(length->content);
    if (!number || *number > 255) return std::nullopt;
    out.path_length = *number;
  }
  return out;
}

// The first two bytes of keyUsage's bits (bit 0 the high bit of the first).
std::optional<uint16_t> read_key_usage(std::span<const uint8_t> value) {
  auto bits = der_expect_exact(value, kBitString);
  if (!bits || bits->empty()) return std::nullopt;
  uint8_t unused = (*bits)[0];
  std::span<const uint8_t> bytes = bits->subspan(1);
  if (unused > 7 || (unused > 0 && bytes.empty()) || bytes.size() > 2) return std::nullopt;
  uint16_t out = 0;
  if (!bytes.empty()) out = static_cast<uint16_t>(bytes[0] << 8);
  if (bytes.size() > 1) out = static_cast<uint16_t>(out | bytes[1]);
  return out;
}

constexpr uint16_t kDigitalSignature = 0x8000;  // bit 0
constexpr uint16_t kKeyCertSign = 0x0400;       // bit 5

struct ReadExtensions {
  std::optional<TnAuthList> tn_auth_list;
  std::optional<BasicConstraints> basic_constraints;
  std::optional<uint16_t> key_usage;
};

std::expected<ReadExtensions, ChainFault> read_extensions(const X509Certificate& certificate) {
  ReadExtensions out;
  const auto& list = certificate.extensions;
  for (size_t i = 0; i < list.size(); ++i) {
    const CertificateExtension& extension = list[i];
    for (size_t j = 0; j < i; ++j) {
      if (std::ranges::equal(list[j].oid, extension.oid)) return std::unexpected(ChainFault::DuplicateExtension);
    }
    if (std::ranges::equal(extension.oid, kTnAuthListOid)) {
      out.tn_auth_list = TnAuthList::parse(extension.value);
      if (!out.tn_auth_list) return std::unexpected(ChainFault::UnreadableExtension);
    } else if (std::ranges::equal(extension.oid, kBasicConstraintsOid)) {
      out.basic_constraints = read_basic_constraints(extension.value);
      if (!out.basic_constraints) return std::unexpected(ChainFault::UnreadableExtension);
    } else if (std::ranges::equal(extension.oid, kKeyUsageOid)) {
      out.key_usage = read_key_usage(extension.value);
      if (!out.key_usage) return std::unexpected(ChainFault::UnreadableExtension);
    } else if (extension.critical) {
      return std::unexpected(ChainFault::CriticalExtension);
    }
  }
  return out;
}

std::expected<void, VerificationError> check_freshness(const PendingPassport& pending, uint64_t now) {
  uint64_t window = pending.policy.freshness_seconds;
  uint64_t iat = pending.claims.iat;
  if (distance(now, iat) > window) return std::unexpected(VerificationError::stale(IatStale{iat, now}));
  if (pending.date) {
    uint64_t date = *pending.date;
    if (distance(now, date) > window) return std::unexpected(VerificationError::stale(DateStale{date, now}));
    if (distance(iat, date) > window) return std::unexpected(VerificationError::stale(IatFarFromDate{iat, date}));
  }
  return {};
}

// The path from the end-entity certificate (index 0) towards an anchor, as indices.
std::expected<std::vector<size_t>, VerificationError> build_path(const std::vector<X509Certificate>& certificates,
                                                                 std::span<const TrustAnchor> anchors) {
  std::vector<size_t> path{0};
  std::vector<bool> in_path(certificates.size(), false);
  in_path[0] = true;
  while (true) {
    const X509Certificate& current = certificates[path.back()];
    std::optional<ChainFault> fault;
    bool matched = false;
    for (const TrustAnchor& anchor : anchors) {
      if (!names_equal(anchor.subject, current.issuer)) continue;
      matched = true;
      auto verified = verify_certificate_signature(current, anchor.key);
      if (verified) return path;
      if (!fault) fault = verified.error();
    }
    std::optional<size_t> next;
    for (size_t i = 0; i < certificates.size() && !next; ++i) {
      if (in_path[i] || !names_equal(certificates[i].subject, current.issuer)) continue;
      matched = true;
      std::optional<crypto::P256PublicKey> key = certificates[i].p256_key();
      if (!key) {
        if (!fault) fault = ChainFault::UnsupportedAlgorithm;
        continue;
      }
      auto verified = verify_certificate_signature(current, *key);
      if (verified) {
        next = i;
      } else if (!fault) {
        fault = verified.error();
      }
    }
    if (next) {
      path.push_back(*next);
      in_path[*next] = true;
      continue;
    }
    if (!matched || !fault) return std::unexpected(VerificationError::untrusted());
    return std::unexpected(VerificationError::invalid_chain(*fault, path.size() - 1));
  }
}

// The checks of one certificate of the path at `position`; its extensions on success.
std::expected<ReadExtensions, VerificationError> validate(const X509Certificate& certificate, size_t position,
                                                          uint64_t now) {
  if (now < certificate.not_before) return std::unexpected(VerificationError::not_yet_valid(position));
  if (now > certificate.not_after) return std::unexpected(VerificationError::expired(position));
  auto fail = [position](ChainFault fault) { return std::unexpected(VerificationError::invalid_chain(fault, position)); };
  auto extensions = read_extensions(certificate);
  if (!extensions) return fail(extensions.error());
  if (position > 0) {
    if (!extensions->basic_constraints || !extensions->basic_constraints->ca) return fail(ChainFault::NotCa);
    if (extensions->key_usage && (*extensions->key_usage & kKeyCertSign) == 0) return fail(ChainFault::KeyUsage);
    const auto& path_length = extensions->basic_constraints->path_length;
    if (path_length && *path_length < position - 1) return fail(ChainFault::PathTooLong);
  } else {
    if (extensions->key_usage && (*extensions->key_usage & kDigitalSignature) == 0) return fail(ChainFault::KeyUsage);
    if (!certificate.p256_key()) return fail(ChainFault::UnsupportedAlgorithm);
  }
  return *std::move(extensions);
}

}  // namespace

std::string_view anchor_error_text(AnchorError error) {
  switch (error) {
    case AnchorError::Unreadable:
      return "unreadable trust anchor";
    case AnchorError::TooLarge:
      return "trust anchor too large";
    case AnchorError::NoAnchor:
      return "no trust anchor";
    case AnchorError::NotP256:
      return "trust anchor key is not P-256";
  }
  return "";
}

std::expected<size_t, AnchorError> load_trust_anchors(std::span<const uint8_t> bytes, std::vector<TrustAnchor>& list) {
  auto certificates = read_pem_certificates(bytes, SIZE_MAX, SIZE_MAX);
  if (!certificates) {
    switch (certificates.error()) {
      case InfoFault::NoCertificate:
        return std::unexpected(AnchorError::NoAnchor);
      case InfoFault::TooLarge:
        return std::unexpected(AnchorError::TooLarge);
      default:
        return std::unexpected(AnchorError::Unreadable);
    }
  }
  std::vector<TrustAnchor> read;
  for (const std::vector<uint8_t>& der : *certificates) {
    auto certificate = decode_x509_certificate(der);
    if (!certificate) {
      return std::unexpected(certificate.error() == InfoFault::TooLarge ? AnchorError::TooLarge
                                                                         : AnchorError::Unreadable);
    }
    std::optional<crypto::P256PublicKey> key = certificate->p256_key();
    if (!key) return std::unexpected(AnchorError::NotP256);
    read.push_back(TrustAnchor{{certificate->subject.begin(), certificate->subject.end()}, *std::move(key)});
  }
  for (TrustAnchor& anchor : read) list.push_back(std::move(anchor));
  return read.size();
}

bool passport_signature_verifies(const PendingPassport& pending, const crypto::P256PublicKey& key) {
  crypto::EcdsaP256Signature signature;
  std::copy_n(pending.signature.begin(), 32, signature.r.begin());
  std::copy_n(pending.signature.begin() + 32, 32, signature.s.begin());
  return key.verify_prehashed(crypto::sha256(pending.signing_input), crypto::ecdsa_signature_der(signature));
}

std::expected<PassportVerdict, VerificationError> verify_certificate_chain(const PendingPassport& pending,
                                                                           std::span<const uint8_t> chain,
                                                                           std::span<const TrustAnchor> anchors,
                                                                           uint64_t now) {
  if (auto fresh = check_freshness(pending, now); !fresh) return std::unexpected(fresh.error());
  auto ders = read_pem_certificates(chain, kChainMaxBytes, kChainMaxCertificates);
  if (!ders) return std::unexpected(VerificationError::bad_info(ders.error()));
  std::vector<X509Certificate> certificates;
  certificates.reserve(ders->size());
  for (const std::vector<uint8_t>& der : *ders) {
    auto certificate = decode_x509_certificate(der);
    if (!certificate) return std::unexpected(VerificationError::bad_info(certificate.error()));
    certificates.push_back(*std::move(certificate));
  }
  auto path = build_path(certificates, anchors);
  if (!path) return std::unexpected(path.error());
  std::optional<TnAuthList> tn_auth_list;
  for (size_t position = 0; position < path->size(); ++position) {
    auto extensions = validate(certificates[(*path)[position]], position, now);
    if (!extensions) return std::unexpected(extensions.error());
    if (position == 0) tn_auth_list = std::move(extensions->tn_auth_list);
  }
  std::optional<crypto::P256PublicKey> key = certificates[0].p256_key();
  if (!key || !passport_signature_verifies(pending, *key)) return std::unexpected(VerificationError::bad_signature());
  if (!tn_auth_list || !tn_auth_list->covers(pending.claims.orig, pending.policy.accept_service_provider_codes)) {
    return std::unexpected(VerificationError::number_not_covered());
  }
  return PassportVerdict{pending.claims.orig,   pending.claims.dest,   pending.info,
                         pending.claims.iat,    pending.claims.attest, pending.claims.origid};
}

std::expected<void, VerificationError> VerdictCache::record(const PendingPassport& pending, uint64_t now,
                                                            const std::optional<ReplayKey>& key) {
  uint64_t window = pending.policy.freshness_seconds;
  std::erase_if(entries_, [&](const Entry& entry) {
    uint64_t until = entry.iat > UINT64_MAX - window ? UINT64_MAX : entry.iat + window;
    return until < now;
  });
  Entry entry{pending.claims.orig, pending.claims.dest, pending.signature, pending.claims.iat,
              key ? std::optional<std::string>(key->text) : std::nullopt, key ? key->account : UINT64_MAX};
  for (const Entry& old : entries_) {
    bool matches = old.iat == entry.iat && old.signature == entry.signature && old.orig == entry.orig &&
                   old.dest == entry.dest;
    if (!matches) continue;
    bool same_request_other_account = old.key && entry.key && *old.key == *entry.key && old.account != entry.account;
    if (!same_request_other_account) return std::unexpected(VerificationError::stale(Replayed{entry.iat}));
  }
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<PassportVerdict, VerificationError> verify_pending_passport(const PendingPassport& pending,
                                                                          std::span<const uint8_t> chain,
                                                                          std::span<const TrustAnchor> anchors,
                                                                          uint64_t now, VerdictCache& cache,
                                                                          const std::optional<ReplayKey>& key) {
  auto verdict = verify_certificate_chain(pending, chain, anchors, now);
  if (!verdict) return verdict;
  if (auto recorded = cache.record(pending, now, key); !recorded) return std::unexpected(recorded.error());
  return verdict;
}

}  // namespace tavrin::stir
