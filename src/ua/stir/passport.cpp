// PASSporT claims, their canonical JSON, the ES256 signature and the signing key.
#include "ua/stir/passport.hpp"

#include <algorithm>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "ua/stir/canonical.hpp"
#include "ua/stir/pem.hpp"
#include "ua/stir/uri_text.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tavrin::stir {

namespace {

constexpr std::string_view kSignatureAlgorithm = "ES256";

json::JsonValue string_array(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end());
  std::vector<json::JsonValue> items;
  items.reserve(texts.size());
  for (std::string& text : texts) items.push_back(json::JsonValue::string(std::move(text)));
  return json::JsonValue::array(std::move(items));
}

}  // namespace

std::string base64url_json(const json::JsonValue& value) {
  std::string text;
  value.write(text);
  return util::base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string_view attestation_letter(Attestation attestation) {
  switch (attestation) {
    case Attestation::A:
      return "A";
    case Attestation::B:
      return "B";
    case Attestation::C:
      return "C";
  }
  return "A";
}

PassportParty PassportParty::of_tn(std::string number) { return PassportParty{{std::move(number)}, {}}; }

PassportParty PassportParty::of_uri(std::string_view uri) { return PassportParty{{}, {canonical_passport_uri(uri)}}; }

bool PassportParty::has_tn(std::string_view number) const {
  return std::find(tn.begin(), tn.end(), number) != tn.end();
}

bool PassportParty::has_uri(std::string_view text) const {
  std::string wanted = canonical_passport_uri(text);
  return std::any_of(uri.begin(), uri.end(), [&](const std::string& u) { return canonical_passport_uri(u) == wanted; });
}

std::string StirError::text() const {
  switch (kind_) {
    case Kind::NotP256Key: {
      std::string_view reason = key_refusal_text(reason_);
      std::string out = "not a P-256 private key";
      if (!reason.empty()) {
        out += ": ";
        out += reason;
      }
      return out;
    }
    case Kind::CertificateUrlNotAbsolute:
      return "the certificate URI is not an absolute URI";
    case Kind::NoDestination:
      return "no destination";
    case Kind::HeaderTooLong:
      return "the Identity header field would be too long";
  }
  return "";
}

std::expected<StirKey, StirError> StirKey::create(std::span<const uint8_t> scalar, std::string_view certificate_url) {
  std::optional<crypto::P256PrivateKey> key = crypto::P256PrivateKey::from_scalar(scalar);
  if (!key) return std::unexpected(StirError::not_p256_key(KeyRefusal::OutOfRange));
  if (!is_absolute_uri(certificate_url)) return std::unexpected(StirError::certificate_url_not_absolute());
  return StirKey(*std::move(key), std::string(certificate_url));
}

namespace {

// The P-256 scalar of key bytes as an application gives them: exactly 32 bytes
// are the bare scalar; bytes starting 0x30 are DER (SEC1 ECPrivateKey or
// unencrypted PKCS#8); anything else is PEM. Not compared with the group
// order here: StirKey::create does that.
std::expected<util::SecretBuffer, StirError> read_signing_scalar(std::span<const uint8_t> bytes) {
  if (bytes.size() == kP256ScalarBytes) return util::SecretBuffer(bytes);
  if (!bytes.empty() && bytes[0] == 0x30) {
    std::optional<util::SecretBuffer> scalar = read_private_key_der(bytes);
    if (scalar) return *std::move(scalar);
    return std::unexpected(StirError::not_p256_key(diagnose_private_key_der(bytes)));
  }
  std::optional<util::SecretBuffer> der = read_pem_private_key(bytes);
  if (!der) return std::unexpected(StirError::not_p256_key(pem_key_block_refusal(bytes)));
  std::optional<util::SecretBuffer> scalar = read_private_key_der(der->view());
  if (scalar) return *std::move(scalar);
  return std::unexpected(StirError::not_p256_key(diagnose_private_key_der(der->view())));
}

}  // namespace

std::expected<StirKey, StirError> load_stir_key(std::span<const uint8_t> bytes, std::string_view certificate_url) {
  std::expected<util::SecretBuffer, StirError> scalar = read_signing_scalar(bytes);
  if (!scalar) return std::unexpected(scalar.error());
  return StirKey::create(scalar->view(), certificate_url);
}

json::JsonValue passport_header_object(std::string_view certificate_url, bool shaken) {
  json::JsonValue header = json::JsonValue::object();
  header.append_member("alg", json::JsonValue::string(std::string(kSignatureAlgorithm)));
  if (shaken) header.append_member("ppt", json::JsonValue::string("shaken"));
  header.append_member("typ", json::JsonValue::string("passport"));
  header.append_member("x5u", json::JsonValue::string(std::string(certificate_url)));
  return header;
}

json::JsonValue passport_claims_object(const PassportClaims& claims, bool shaken) {
  json::JsonValue object = json::JsonValue::object();
  bool attested = shaken && claims.attest.has_value();
  if (attested) object.append_member("attest", json::JsonValue::string(std::string(attestation_letter(*claims.attest))));
  json::JsonValue dest = json::JsonValue::object();
  if (!claims.dest.tn.empty()) dest.append_member("tn", string_array(claims.dest.tn));
  if (!claims.dest.uri.empty()) {
    std::vector<std::string> uris;
    uris.reserve(claims.dest.uri.size());
    for (const std::string& uri : claims.dest.uri) uris.push_back(canonical_passport_uri(uri));
    dest.append_member("uri", string_array(std::move(uris)));
  }
  object.append_member("dest", std::move(dest));
  object.append_member("iat", json::JsonValue::number(util::decimal(claims.iat)));
  json::JsonValue orig = json::JsonValue::object();
  orig.append_member("tn", json::JsonValue::string(claims.orig));
  object.append_member("orig", std::move(orig));
  if (attested && claims.origid) object.append_member("origid", json::JsonValue::string(format_uuid(*claims.origid)));
  return object;
}

std::array<uint8_t, 64> es256_signature_bytes(const crypto::EcdsaP256Signature& signature) {
  std::array<uint8_t, 64> out{};
  std::copy(signature.r.begin(), signature.r.end(), out.begin());
  std::copy(signature.s.begin(), signature.s.end(), out.begin() + 32);
  return out;
}

std::expected<Jws, StirError> sign_passport(const StirKey& key, const PassportClaims& claims) {
  if (claims.dest.empty()) return std::unexpected(StirError::no_destination());
  bool shaken = claims.attest.has_value();
  Jws jws;
  jws.header = base64url_json(passport_header_object(key.certificate_url(), shaken));
  jws.claims = base64url_json(passport_claims_object(claims, shaken));
  std::string signing_input = jws.header + "." + jws.claims;
  crypto::EcdsaP256Signature signature = key.key().sign_digest(crypto::sha256(signing_input));
  jws.signature = util::base64url_encode(es256_signature_bytes(signature));
  return jws;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int value = util::hex_digit_value(c);
    if (value < 0) return std::nullopt;
    out[digits / 2] = static_cast<uint8_t>(out[digits / 2] << 4 | value);
    ++digits;
  }
  return out;
}

std::string format_uuid(const Uuid& uuid) {
  std::string out(36, '-');
  std::span<const uint8_t> bytes(uuid);
  size_t at = 0;
  for (size_t group : {4, 2, 2, 2, 6}) {
    at += crypto::write_lower_hex(bytes.first(group), std::span(out).subspan(at)) + 1;
    bytes = bytes.subspan(group);
  }
  return out;
}

}  // namespace tavrin::stir
