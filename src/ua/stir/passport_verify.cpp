// verify_identity and the reader of received PASSporT claims.
#include "ua/stir/passport_verify.hpp"

#include <algorithm>

#include "json/json_value.hpp"
#include "ua/stir/canonical.hpp"
#include "ua/stir/identity_header.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tavrin::stir {

namespace {

VerificationError malformed(MalformedFault fault) { return VerificationError::malformed(fault); }

const std::string* member_string(const json::JsonValue& object, std::string_view name) {
  const json::JsonValue* value = object.get(name);
  return value == nullptr ? nullptr : value->string_text();
}

std::optional<json::JsonValue> read_object(std::span<const uint8_t> bytes) {
  std::optional<json::JsonValue> value = json::JsonValue::parse(bytes);
  if (!value || value->kind() != json::JsonValue::Kind::Object) return std::nullopt;
  return value;
}

// An array of tn strings, each a valid tn value; nothing when any is not.
std::optional<std::vector<std::string>> read_tn_array(const json::JsonValue& array) {
  if (array.kind() != json::JsonValue::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const json::JsonValue& item : array.items()) {
    const std::string* text = item.string_text();
    if (text == nullptr || item.kind() != json::JsonValue::Kind::String) return std::nullopt;
    std::optional<std::string> tn = check_tn_chars(*text);
    if (!tn) return std::nullopt;
    out.push_back(*std::move(tn));
  }
  return out;
}

std::optional<std::vector<std::string>> read_string_array(const json::JsonValue& array) {
  if (array.kind() != json::JsonValue::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const json::JsonValue& item : array.items()) {
    if (item.kind() != json::JsonValue::Kind::String) return std::nullopt;
    out.push_back(*item.string_text());
  }
  return out;
}

bool scheme_fetched(const VerifyPolicy& policy, std::string_view info) {
  size_t colon = info.find(':');
  std::string_view scheme = colon == std::string_view::npos ? std::string_view{} : info.substr(0, colon);
  return std::any_of(policy.schemes.begin(), policy.schemes.end(),
                     [&](const std::string& s) { return util::equals_ignore_case(s, scheme); });
}

// The checks of a full-form header and claims; fills the claims and signing input.
std::expected<void, VerificationError> check_full_form(const IdentityHeader& field, PendingPassport& out) {
  if (field.ppt && *field.ppt != "shaken") return std::unexpected(VerificationError::unsupported_ppt());
  std::optional<util::SecretBuffer> header_bytes = util::base64url_decode(field.jws.header);
  if (!header_bytes) return std::unexpected(malformed(MalformedFault::NotBase64url));
  std::optional<json::JsonValue> header = read_object(header_bytes->view());
  if (!header) return std::unexpected(malformed(MalformedFault::NotJsonObject));
  const json::JsonValue* typ = header->get("typ");
  if (typ == nullptr || typ->kind() != json::JsonValue::Kind::String || *typ->string_text() != "passport") {
    return std::unexpected(malformed(MalformedFault::Header));
  }
  const json::JsonValue* alg = header->get("alg");
  if (alg == nullptr || alg->kind() != json::JsonValue::Kind::String) {
    return std::unexpected(malformed(MalformedFault::Header));
  }
  if (*alg->string_text() != "ES256") return std::unexpected(VerificationError::not_es256());
  if (header->get("crit") != nullptr) return std::unexpected(malformed(MalformedFault::CriticalHeader));
  const json::JsonValue* ppt = header->get("ppt");
  const json::JsonValue* x5u = header->get("x5u");
  if (ppt != nullptr) {
    if (ppt->kind() != json::JsonValue::Kind::String) return std::unexpected(malformed(MalformedFault::Header));
    if (*ppt->string_text() != "shaken") return std::unexpected(VerificationError::unsupported_ppt());
    if (x5u == nullptr) return std::unexpected(malformed(MalformedFault::Header));
  }
  if (x5u != nullptr && x5u->kind() != json::JsonValue::Kind::String) {
    return std::unexpected(malformed(MalformedFault::Header));
  }
  if (field.alg && *field.alg != "ES256") return std::unexpected(malformed(MalformedFault::AlgMismatch));
  if (field.ppt && (ppt == nullptr || *field.ppt != "shaken")) {
    return std::unexpected(malformed(MalformedFault::PptMismatch));
  }
  if (x5u != nullptr && *x5u->string_text() != field.info) {
    return std::unexpected(VerificationError::bad_info(InfoFault::X5uMismatch));
  }
  std::optional<util::SecretBuffer> claims_bytes = util::base64url_decode(field.jws.claims);
  if (!claims_bytes) return std::unexpected(malformed(MalformedFault::NotBase64url));
  auto claims = parse_passport_claims(claims_bytes->view(), ppt != nullptr);
  if (!claims) return std::unexpected(claims.error());
  out.claims = *std::move(claims);
  out.signing_input = field.jws.header + "." + field.jws.claims;
  return {};
}

std::expected<void, VerificationError> rebuild_compact_form(const IdentityHeader& field,
                                                            const std::optional<PassportClaims>& rebuild_from,
                                                            PendingPassport& out) {
  if (!rebuild_from) return std::unexpected(malformed(MalformedFault::NothingToRebuild));
  if (field.alg && *field.alg != "ES256") return std::unexpected(VerificationError::not_es256());
  bool shaken = field.ppt.has_value();
  if (shaken) {
    if (*field.ppt != "shaken") return std::unexpected(VerificationError::unsupported_ppt());
    if (!rebuild_from->attest) return std::unexpected(malformed(MalformedFault::NothingToRebuild));
  }
  if (rebuild_from->dest.empty()) return std::unexpected(malformed(MalformedFault::Claims));
  out.signing_input = base64url_json(passport_header_object(field.info, shaken)) + "." +
                      base64url_json(passport_claims_object(*rebuild_from, shaken));
  out.claims = *rebuild_from;
  return {};
}

}  // namespace

std::expected<PendingPassport, VerificationError> verify_identity(const VerifyPolicy& policy, std::string_view value,
                                                                  const std::optional<PassportClaims>& rebuild_from) {
  auto field = IdentityHeader::parse(value);
  if (!field) return std::unexpected(field.error());
  if (!scheme_fetched(policy, field->info)) {
    return std::unexpected(VerificationError::bad_info(InfoFault::SchemeNotFetched));
  }
  PendingPassport out;
  auto formed = field->jws.is_compact() ? rebuild_compact_form(*field, rebuild_from, out) : check_full_form(*field, out);
  if (!formed) return std::unexpected(formed.error());
  std::optional<util::SecretBuffer> signature = util::base64url_decode(field->jws.signature);
  if (!signature) return std::unexpected(malformed(MalformedFault::NotBase64url));
  if (signature->size() != out.signature.size()) return std::unexpected(malformed(MalformedFault::NotEs256Signature));
  std::span<const uint8_t> bytes = signature->view();
  if (!crypto::is_p256_scalar(bytes.first(32)) || !crypto::is_p256_scalar(bytes.subspan(32))) {
    return std::unexpected(VerificationError::bad_signature());
  }
  std::copy(bytes.begin(), bytes.end(), out.signature.begin());
  out.info = std::move(field->info);
  out.policy = policy;
  return out;
}

std::expected<PassportClaims, VerificationError> parse_passport_claims(std::span<const uint8_t> json, bool shaken) {
  std::optional<json::JsonValue> object = read_object(json);
  if (!object) return std::unexpected(malformed(MalformedFault::NotJsonObject));
  auto bad = [] { return std::unexpected(malformed(MalformedFault::Claims)); };
  PassportClaims claims;
  const json::JsonValue* iat = object->get("iat");
  if (iat == nullptr || iat->kind() != json::JsonValue::Kind::Number) return bad();
  std::optional<uint64_t> iat_value = util::parse_decimal_u64(*iat->number_text());
  if (!iat_value) return bad();
  claims.iat = *iat_value;

  const json::JsonValue* orig = object->get("orig");
  if (orig == nullptr || orig->kind() != json::JsonValue::Kind::Object) return bad();
  const std::string* orig_tn = member_string(*orig, "tn");
  if (orig_tn == nullptr || orig->get("tn")->kind() != json::JsonValue::Kind::String) return bad();
  std::optional<std::string> orig_checked = check_tn_chars(*orig_tn);
  if (!orig_checked) return bad();
  claims.orig = *std::move(orig_checked);

  const json::JsonValue* dest = object->get("dest");
  if (dest == nullptr || dest->kind() != json::JsonValue::Kind::Object) return bad();
  if (const json::JsonValue* tn = dest->get("tn")) {
    auto list = read_tn_array(*tn);
    if (!list) return bad();
    claims.dest.tn = *std::move(list);
  }
  if (const json::JsonValue* uri = dest->get("uri")) {
    auto list = read_string_array(*uri);
    if (!list) return bad();
    claims.dest.uri = *std::move(list);
  }
  if (claims.dest.empty()) return bad();

  if (shaken) {
    const json::JsonValue* attest = object->get("attest");
    if (attest == nullptr || attest->kind() != json::JsonValue::Kind::String) return bad();
    const std::string& letter = *attest->string_text();
    if (letter == "A") {
      claims.attest = Attestation::A;
    } else if (letter == "B") {
      claims.attest = Attestation::B;
    } else if (letter == "C") {
      claims.attest = Attestation::C;
    } else {
      return bad();
    }
    const json::JsonValue* origid = object->get("origid");
    if (origid == nullptr || origid->kind() != json::JsonValue::Kind::String) return bad();
    claims.origid = parse_uuid(*origid->string_text());
    if (!claims.origid) return bad();
  }
  return claims;
}

}  // namespace tavrin::stir
