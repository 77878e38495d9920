// PASSporTs as this library signs them (RFC 8225 with the SHAKEN extension of
// RFC 8588): what one signature claims, the header and claims objects in
// canonical JSON, the JWS compact serialisation and its ES256 signature over
// our deterministic P-256 signer; and the signing key with the URL of its
// certificate, loaded from the forms an application hands in.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "json/json_value.hpp"
#include "ua/stir/private_key.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::stir {

using ua::Attestation;
using Uuid = std::array<uint8_t, 16>;

// "A", "B" or "C".
std::string_view attestation_letter(Attestation attestation);

// The orig or dest of a PASSporT: telephone numbers and URIs.
struct PassportParty {
  std::vector<std::string> tn;
  std::vector<std::string> uri;

  // A party of one canonical telephone number.
  static PassportParty of_tn(std::string number);
  // A party of one URI, kept in its canonical form.
  static PassportParty of_uri(std::string_view uri);
  bool has_tn(std::string_view number) const;
  // Compares canonical forms, both computed now.
  bool has_uri(std::string_view uri) const;
  bool empty() const { return tn.empty() && uri.empty(); }

  friend bool operator==(const PassportParty&, const PassportParty&) = default;
};

// What one signature claims.
struct PassportClaims {
  std::string orig;
  PassportParty dest;
  uint64_t iat = 0;
  std::optional<Attestation> attest;
  // Present exactly when attest is.
  std::optional<Uuid> origid;

  friend bool operator==(const PassportClaims&, const PassportClaims&) = default;
};

// A JWS in compact serialisation: full (all three parts) or, as received
// only, compact (header and claims empty, left for the receiver to rebuild).
struct Jws {
  std::string header;
  std::string claims;
  std::string signature;

  bool is_compact() const { return header.empty(); }
  friend bool operator==(const Jws&, const Jws&) = default;
};

// Why signing or its set-up failed.
class StirError {
 public:
  enum class Kind : uint8_t { NotP256Key, CertificateUrlNotAbsolute, NoDestination, HeaderTooLong };
  using KeyReason = KeyRefusal;

  static StirError not_p256_key(KeyReason reason) { return StirError(Kind::NotP256Key, reason); }
  static StirError certificate_url_not_absolute() { return StirError(Kind::CertificateUrlNotAbsolute); }
  static StirError no_destination() { return StirError(Kind::NoDestination); }
  static StirError header_too_long() { return StirError(Kind::HeaderTooLong); }

  Kind kind() const { return kind_; }
  KeyReason key_reason() const { return reason_; }
  // "not a P-256 private key" (with the reason after a colon when one is
  // known), "the certificate URI is not an absolute URI", "no destination",
  // "the Identity header field would be too long".
  std::string text() const;

  friend bool operator==(const StirError&, const StirError&) = default;

 private:
  explicit StirError(Kind kind, KeyReason reason = KeyReason::Unreadable) : kind_(kind), reason_(reason) {}
  Kind kind_;
  KeyReason reason_;
};

// A signer's key and the URL its certificate chain is published at. Immutable;
// shared by the account and the calls that sign with it.
class StirKey {
 public:
  // The scalar must be 1 to n - 1 (else NotP256Key), then the URL absolute
  // (else CertificateUrlNotAbsolute).
  static std::expected<StirKey, StirError> create(std::span<const uint8_t> scalar, std::string_view certificate_url);

  const std::string& certificate_url() const { return certificate_url_; }
  const crypto::P256PrivateKey& key() const { return key_; }

 private:
  StirKey(crypto::P256PrivateKey key, std::string url) : key_(std::move(key)), certificate_url_(std::move(url)) {}
  crypto::P256PrivateKey key_;
  std::string certificate_url_;
};

// The key of key bytes as an application gives them: exactly 32 bytes are
// the bare scalar; bytes starting 0x30 are DER (SEC1 ECPrivateKey or
// unencrypted PKCS#8); anything else is PEM. Refusals say what the key is
// when that is recognisable (encrypted, RSA, P-384, Ed25519, another curve,
// explicit curve parameters, a scalar out of range); then StirKey::create.
std::expected<StirKey, StirError> load_stir_key(std::span<const uint8_t> bytes, std::string_view certificate_url);

// The header object: alg "ES256", ppt "shaken" when SHAKEN, typ "passport", x5u.
json::JsonValue passport_header_object(std::string_view certificate_url, bool shaken);
// The claims object: attest and origid when SHAKEN and attested, dest (tn and
// uri lists sorted, each only when not empty), iat, orig {tn}.
json::JsonValue passport_claims_object(const PassportClaims& claims, bool shaken);

// The base64url text of a value's canonical JSON: one part of a JWS.
std::string base64url_json(const json::JsonValue& value);

// The full JWS of the claims, SHAKEN when they carry an attestation; ES256
// with the RFC 6979 nonce, so the same key and claims give the same
// signature. NoDestination when dest is empty.
std::expected<Jws, StirError> sign_passport(const StirKey& key, const PassportClaims& claims);

// The 64-byte JWS form of an ECDSA signature: r then s, big-endian.
std::array<uint8_t, 64> es256_signature_bytes(const crypto::EcdsaP256Signature& signature);

// A UUID written 8-4-4-4-12 in hexadecimal of either case; 16 bytes or nothing.
std::optional<Uuid> parse_uuid(std::string_view text);
// The lower-case 8-4-4-4-12 text of a UUID.
std::string format_uuid(const Uuid& uuid);

}  // namespace tavrin::stir
