// The challenge cache: reading challenged responses, declining, writing
// credential fields and advancing nonce counts.
#include "core/auth/challenge_cache.hpp"

#include <algorithm>

#include "core/auth/auth_header.hpp"
#include "core/auth/digest_response.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/raw_message.hpp"
#include "crypto/sha256.hpp"
#include "util/text.hpp"

namespace tavrin::auth {
namespace {

SharedText share(std::string_view text) { return std::make_shared<const std::string>(text); }

bool same_realm(const SharedText& realm, std::string_view other) { return realm && *realm == other; }

sip::HeaderKind credential_kind(bool proxy) {
  return proxy ? sip::HeaderKind::ProxyAuthorization : sip::HeaderKind::Authorization;
}

// Digest credentials a request carried: (proxy flag, realm, nonce), unquoted.
struct CarriedDigest {
  bool proxy;
  std::string realm;
  std::string nonce;
};

std::vector<CarriedDigest> carried_digests(const sip::RawMessage& request) {
  std::vector<CarriedDigest> carried;
  for (bool proxy : {false, true}) {
    auto fields = sip::find_headers(request, credential_kind(proxy));
    while (auto field = fields.next()) {
      auto header = parse_auth_header(field->value);
      if (!header) continue;
      auto realm = auth_param(header->params, "realm");
      auto nonce = auth_param(header->params, "nonce");
      if (!realm || !nonce) continue;
      carried.push_back({proxy, sip::unquote(*realm).into_string(), sip::unquote(*nonce).into_string()});
    }
  }
  return carried;
}

std::optional<TokenDigest> carried_token_digest(const sip::RawMessage& request, bool proxy) {
  auto fields = sip::find_headers(request, credential_kind(proxy));
  while (auto field = fields.next()) {
    if (auto token = bearer_token_of(field->value)) {
      crypto::Sha256Digest digest = crypto::sha256(*token);
      return digest;
    }
  }
  return std::nullopt;
}

// Calls visit(header, proxy) for every WWW-Authenticate field and then every
// Proxy-Authenticate field that passes the grammar, in message order.
template <typename Visit>
void for_each_challenge_field(const sip::RawMessage& response, Visit visit) {
  for (bool proxy : {false, true}) {
    auto fields = sip::find_headers(response, proxy ? sip::HeaderKind::ProxyAuthenticate
                                                    : sip::HeaderKind::WwwAuthenticate);
    while (auto field = fields.next()) {
      if (auto header = parse_auth_header(field->value)) visit(*header, proxy);
    }
  }
}

template <typename Record>
Record* find_record(std::vector<Record>& records, bool proxy, std::string_view realm) {
  for (Record& record : records) {
    if (record.challenge.proxy == proxy && same_realm(record.challenge.realm, realm)) return &record;
  }
  return nullptr;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> bearer_token_of(std::string_view field_value) {
  std::string_view value = trim_ascii_space(field_value);
  if (value.size() < 7 || !util::equals_ignore_case(value.substr(0, 6), "Bearer")) return std::nullopt;
  if (value[6] != ' ' && value[6] != '\t') return std::nullopt;
  std::string_view token = trim_ascii_space(value.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

TokenDigest token_digest(const util::SecretBuffer& token) { return crypto::sha256(token.view()); }

ChallengeTarget* ChallengeCache::find(std::string_view to_uri, const util::SocketAddress& destination) {
  for (ChallengeTarget& target : targets_) {
    if (target.to_uri == to_uri && target.destination == destination) return &target;
  }
  return nullptr;
}

const ChallengeTarget* ChallengeCache::find(std::string_view to_uri, const util::SocketAddress& destination) const {
  return const_cast<ChallengeCache*>(this)->find(to_uri, destination);
}

ChallengeTarget& ChallengeCache::find_or_add(std::string_view to_uri, const util::SocketAddress& destination) {
  if (ChallengeTarget* target = find(to_uri, destination)) return *target;
  if (targets_.size() >= kMaxTargets) targets_.pop_front();
  targets_.push_back(ChallengeTarget{std::string(to_uri), destination, {}, {}});
  return targets_.back();
}

void ChallengeCache::note_digest_answers(std::string_view to_uri, const util::SocketAddress& destination,
                                         std::span<const DigestAnswer> answers) {
  ChallengeTarget* target = find(to_uri, destination);
  if (target == nullptr) return;
  for (const DigestAnswer& answer : answers) {
    for (CachedDigestChallenge& record : target->digests) {
      if (record.challenge.proxy == answer.proxy && same_realm(record.challenge.realm, *answer.realm) &&
          *record.challenge.nonce == *answer.nonce) {
        if (record.nc != UINT32_MAX) ++record.nc;
        break;
      }
    }
  }
}

ChallengeUpdate update_challenge_cache(ChallengeTarget& target, const sip::RawMessage& response,
                                       const sip::RawMessage& request, std::string_view cnonce) {
  const std::vector<CarriedDigest> carried = carried_digests(request);
  const SharedText call_id = share(request.call_id().value_or(std::string_view{}));
  ChallengeUpdate outcome = ChallengeUpdate::Nothing;
  std::vector<std::pair<bool, std::string>> digest_realms_seen;

  for_each_challenge_field(response, [&](const AuthHeader& header, bool proxy) {
    if (auto bearer = BearerChallenge::from_header(header, proxy)) {
      std::optional<TokenDigest> token = carried_token_digest(request, proxy);
      if (CachedBearerChallenge* record = find_record(target.bearers, proxy, *bearer->realm)) {
        record->challenge = std::move(*bearer);
        record->call_id = call_id;
        record->declined = false;
        if (token) record->rejected_token = token;
      } else {
        target.bearers.push_back(CachedBearerChallenge{std::move(*bearer), call_id, token, false});
      }
      outcome = ChallengeUpdate::Answerable;
      return;
    }
    auto digest = DigestChallenge::from_header(header, proxy);
    if (!digest) return;
    const std::string_view realm = *digest->realm;
    const std::string_view nonce = *digest->nonce;
    auto seen = std::find_if(digest_realms_seen.begin(), digest_realms_seen.end(),
                             [&](const auto& item) { return item.first == proxy && item.second == realm; });
    if (seen != digest_realms_seen.end()) return;
    digest_realms_seen.emplace_back(proxy, std::string(realm));

    bool rejected = std::any_of(carried.begin(), carried.end(), [&](const CarriedDigest& c) {
      return c.proxy == proxy && c.realm == realm && c.nonce == nonce;
    });
    if (CachedDigestChallenge* record = find_record(target.digests, proxy, realm)) {
      if (*record->challenge.nonce == nonce && !digest->stale) {
        if (rejected || record->declined) {
          record->declined = true;
          rejected = true;
        } else {
          record->call_id = call_id;
        }
      } else if (*record->challenge.nonce == nonce) {
        // stale=true: the answer was right and only the nonce aged; answer again.
        record->challenge = std::move(*digest);
        record->declined = false;
        record->call_id = call_id;
        rejected = false;
      } else {
        record->cnonce = share(cnonce);
        record->nc = 0;
        record->challenge = std::move(*digest);
        record->declined = false;
        record->call_id = call_id;
      }
    } else {
      target.digests.push_back(CachedDigestChallenge{share(cnonce), call_id, std::move(*digest), 0, false});
    }
    if (!rejected) {
      outcome = ChallengeUpdate::Answerable;
    } else if (outcome == ChallengeUpdate::Nothing) {
      outcome = ChallengeUpdate::Rejected;
    }
  });
  return outcome;
}

void decline_realm(ChallengeTarget& target, bool proxy, std::string_view realm) {
  for (CachedDigestChallenge& record : target.digests) {
    if (record.challenge.proxy == proxy && same_realm(record.challenge.realm, realm)) record.declined = true;
  }
  for (CachedBearerChallenge& record : target.bearers) {
    if (record.challenge.proxy == proxy && same_realm(record.challenge.realm, realm)) record.declined = true;
  }
}

void decline_cached_realms(ChallengeTarget& target, const sip::RawMessage& response) {
  for_each_challenge_field(response, [&](const AuthHeader& header, bool proxy) {
    if (auto bearer = BearerChallenge::from_header(header, proxy)) {
      decline_realm(target, proxy, *bearer->realm);
    } else if (auto digest = DigestChallenge::from_header(header, proxy)) {
      for (CachedDigestChallenge& record : target.digests) {
        if (record.challenge.proxy == proxy && same_realm(record.challenge.realm, *digest->realm)) {
          record.declined = true;
        }
      }
    }
  });
}

AuthorizationValues authorization_values(const ChallengeTarget& target, const Credentials& credentials,
                                         const sip::Method& method, std::string_view uri, std::string_view call_id,
                                         bool secure_transport) {
  AuthorizationValues values;
  std::vector<std::pair<bool, SharedText>> bearer_realms;
  const util::SecretBuffer* token = credentials.token();
  if (token != nullptr && secure_transport) {
    const TokenDigest digest = token_digest(*token);
    for (const CachedBearerChallenge& record : target.bearers) {
      if (record.declined) continue;
      if (record.challenge.proxy && (!record.call_id || *record.call_id != call_id)) continue;
      if (record.rejected_token && util::constant_time_equal(*record.rejected_token, digest)) continue;
      CredentialField field{credential_kind(record.challenge.proxy), util::SecretBuffer("Bearer ")};
      field.value.append(token->view());
      values.fields.push_back(std::move(field));
      bearer_realms.emplace_back(record.challenge.proxy, record.challenge.realm);
    }
  }
  for (const CachedDigestChallenge& record : target.digests) {
    if (record.declined) continue;
    if (record.challenge.proxy && (!record.call_id || *record.call_id != call_id)) continue;
    bool bearer_answered = std::any_of(bearer_realms.begin(), bearer_realms.end(), [&](const auto& item) {
      return item.first == record.challenge.proxy && *item.second == *record.challenge.realm;
    });
    if (bearer_answered) continue;
    const uint32_t nc = record.nc == UINT32_MAX ? UINT32_MAX : record.nc + 1;
    auto value = digest_authorization(record.challenge, credentials, method, uri, nc, *record.cnonce);
    if (!value) continue;
    values.fields.push_back(CredentialField{credential_kind(record.challenge.proxy), util::SecretBuffer(*value)});
    values.answers.push_back(DigestAnswer{record.challenge.realm, record.challenge.nonce, record.challenge.proxy});
  }
  return values;
}

}  // namespace tavrin::auth
