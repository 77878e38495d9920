// STIR settings, the parties and Date of an INVITE, and the verdicts of a
// caller verification.
#include "ua/incoming_call_verification.hpp"

#include <array>
#include <limits>

#include "core/sip/name_addr.hpp"
#include "core/sip/uri.hpp"
#include "ua/stir/canonical.hpp"

namespace tavrin::ua {

namespace {

using stir::VerificationError;
using Kind = VerificationError::Kind;

void add_called(std::vector<CalledIdentity>& called, CalledIdentity identity) {
  for (const CalledIdentity& known : called) {
    if (known == identity) return;
  }
  called.push_back(std::move(identity));
}

void add_called_of(std::vector<CalledIdentity>& called, std::string_view text) {
  auto uri = sip::SipUri::parse(text);
  if (!uri) return;
  if (auto number = stir::tn_from_uri(*uri)) add_called(called, {true, std::move(*number)});
  if (uri->is_sip()) add_called(called, {false, stir::canonical_passport_uri(text)});
}

std::string parties_text(const std::vector<CalledIdentity>& parties) {
  std::string out;
  for (const CalledIdentity& party : parties) {
    if (!out.empty()) out += ", ";
    out += (party.tn ? "tn " : "uri ") + party.value;
  }
  return out;
}

CallerVerification failed(VerificationFailure failure, VerificationOutcome outcome, uint16_t status,
                          std::string detail) {
  CallerVerification out;
  out.outcome = outcome;
  out.failure = failure;
  out.detail = std::move(detail);
  out.response = status;
  return out;
}

CallerVerification from_error(const VerificationError& error) {
  using F = VerificationFailure;
  constexpr auto kInvalid = VerificationOutcome::Invalid;
  std::string detail = error.text();
  switch (error.kind()) {
    case Kind::NoIdentity: return failed(F::NoIdentity, VerificationOutcome::Absent, 428, detail);
    case Kind::Malformed: return failed(F::Malformed, kInvalid, 438, detail);
    case Kind::NotEs256: return failed(F::UnsupportedAlgorithm, kInvalid, 437, detail);
    case Kind::UnsupportedPpt: return failed(F::UnsupportedPpt, VerificationOutcome::Absent, 428, detail);
    case Kind::Stale: return failed(F::Stale, kInvalid, 403, detail);
    case Kind::BadInfo:
      return failed(error.info_fault() == stir::InfoFault::NotFetched ? F::CertificateUnavailable
                                                                       : F::CertificateUnreadable,
                    kInvalid, 436, detail);
    case Kind::Untrusted: return failed(F::Untrusted, kInvalid, 437, detail);
    case Kind::Expired:
    case Kind::NotYetValid: return failed(F::Expired, kInvalid, 437, detail);
    case Kind::InvalidChain: return failed(F::InvalidChain, kInvalid, 437, detail);
    case Kind::BadSignature: return failed(F::BadSignature, kInvalid, 438, detail);
    case Kind::NumberNotCovered: return failed(F::NumberNotCovered, kInvalid, 438, detail);
  }
  return failed(F::Malformed, kInvalid, 438, detail);
}

}  // namespace

void StirState::configure(std::vector<stir::TrustAnchor> trust_anchors, util::Duration wait, uint64_t freshness,
                          uint64_t capacity, bool accept_codes) {
  if (!anchors || capacity != cache_capacity) verdict_cache = stir::VerdictCache(capacity);
  anchors = std::move(trust_anchors);
  certificate_wait = wait.is_zero() ? kDefaultCertificateWait : wait;
  freshness_seconds = freshness == 0 ? kDefaultFreshnessSeconds : freshness;
  cache_capacity = capacity;
  accept_service_provider_codes = accept_codes;
}

uint64_t StirState::unix_time(util::Instant now) const {
  if (!wall_clock) return 0;
  uint64_t elapsed = now.saturating_since(wall_clock->second).secs();
  uint64_t base = wall_clock->first;
  return elapsed > std::numeric_limits<uint64_t>::max() - base ? std::numeric_limits<uint64_t>::max()
                                                                 : base + elapsed;
}

std::optional<VerificationPlan> verification_plan(VerificationPolicy mode, const StirState& state) {
  // No plan is settled before the schemes are built.
  if (!state.anchors) {
    if (mode != VerificationPolicy::Refuse) return std::nullopt;
  } else if (mode == VerificationPolicy::Off || (mode == VerificationPolicy::Report && state.anchors->empty())) {
    return std::nullopt;
  }
  const std::vector<std::string> schemes = {"https"};
  if (!state.anchors) {
    return VerificationPlan{stir::VerifyPolicy{schemes, StirState::kDefaultFreshnessSeconds, false},
                            StirState::kDefaultCertificateWait};
  }
  return VerificationPlan{stir::VerifyPolicy{schemes, state.freshness_seconds, state.accept_service_provider_codes},
                          state.certificate_wait};
}

void read_parties(const sip::RawMessage& invite, const CallerIdentity* identity, PendingIncomingCall& pending) {
  if (identity) {
    for (const Party& asserted : identity->asserted) {
      auto uri = sip::SipUri::parse(asserted.uri);
      if (!uri) continue;
      if (auto number = stir::tn_from_uri(*uri)) {
        pending.calling = std::move(*number);
        break;
      }
    }
  }
  if (!pending.calling) {
    if (auto from = invite.from_header()) {
      if (auto uri = sip::SipUri::parse(from->addr_spec)) pending.calling = stir::tn_from_uri(*uri);
    }
  }
  if (auto to = invite.to_header()) add_called_of(pending.called, to->addr_spec);
  if (invite.is_request()) add_called_of(pending.called, invite.request_uri_text());
}

std::optional<uint64_t> parse_fixed_digits(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<uint64_t> days_from_civil(uint64_t year, uint64_t month, uint64_t day) {
  if (day == 0 || month < 1 || month > 12 || year > 1000000) return std::nullopt;
  if (month <= 2 && year == 0) return std::nullopt;
  const uint64_t y = month <= 2 ? year - 1 : year;
  const uint64_t m = month <= 2 ? month + 9 : month - 3;
  const uint64_t era = y / 400;
  const uint64_t year_of_era = y - era * 400;
  const uint64_t day_of_year = (153 * m + 2) / 5 + day - 1;
  const uint64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const uint64_t days = era * 146097 + day_of_era;
  if (days < 719468) return std::nullopt;
  return days - 719468;
}

std::optional<uint64_t> read_date(const sip::RawMessage& request) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto field = request.header(sip::HeaderKind::Date);
  if (!field) return std::nullopt;
  std::string_view text = *field;
  size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  text.remove_prefix(comma + 2);
  // "DD Mon YYYY hh:mm:ss GMT"
  if (text.size() != 24 || text[2] != ' ' || text[6] != ' ' || text[11] != ' ' || text[14] != ':' ||
      text[17] != ':' || text[20] != ' ' || text.substr(21) != "GMT") {
    return std::nullopt;
  }
  auto day = parse_fixed_digits(text.substr(0, 2), 2);
  auto year = parse_fixed_digits(text.substr(7, 4), 4);
  auto hour = parse_fixed_digits(text.substr(12, 2), 2);
  auto minute = parse_fixed_digits(text.substr(15, 2), 2);
  auto second = parse_fixed_digits(text.substr(18, 2), 2);
  std::optional<uint64_t> month;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  if (!day || !year || !hour || !minute || !second || !month) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

CallerVerification identity_response(const std::expected<stir::PassportVerdict, VerificationError>& result,
                                     const PendingIncomingCall& call) {
  if (!result) return from_error(result.error());
  const stir::PassportVerdict& verdict = *result;
  auto mismatch = [&](VerificationFailure failure, std::string detail) {
    CallerVerification out = failed(failure, VerificationOutcome::Invalid, 438, std::move(detail));
    out.certificate_url = verdict.certificate_url;
    return out;
  };
  if (!call.calling || *call.calling != verdict.orig) {
    return mismatch(VerificationFailure::OrigMismatch,
                    "a PASSporT signed for another calling number: signed for tn " + verdict.orig +
                        ", the request is from " + (call.calling ? "tn " + *call.calling : "no number"));
  }
  bool covered = false;
  for (const CalledIdentity& party : call.called) {
    covered = covered || (party.tn ? verdict.dest.has_tn(party.value) : verdict.dest.has_uri(party.value));
  }
  if (!covered) {
    std::vector<CalledIdentity> signed_for;
    for (const std::string& tn : verdict.dest.tn) signed_for.push_back({true, tn});
    for (const std::string& uri : verdict.dest.uri) signed_for.push_back({false, uri});
    return mismatch(VerificationFailure::DestMismatch,
                    "a PASSporT signed for another called party: signed for " + parties_text(signed_for) +
                        ", the request is for " + (call.called.empty() ? "no called party" : parties_text(call.called)));
  }
  CallerVerification out;
  out.outcome = VerificationOutcome::Valid;
  out.attestation = verdict.attest;
  out.orig = verdict.orig;
  if (verdict.origid) out.origid = stir::format_uuid(*verdict.origid);
  out.certificate_url = verdict.certificate_url;
  return out;
}

std::string_view verification_reason(const CallerVerification& verification) {
  if (!verification.response) return "";
  switch (*verification.response) {
    case 428:
      return verification.failure == VerificationFailure::UnsupportedPpt ? "Use Supported PASSporT Format"
                                                                         : "Use Identity Header";
    case 438: return "Invalid Identity Header";
    case 403: return "Stale Date";
    case 436: return "Bad Identity Info";
    case 437: return "Unsupported Credential";
    default: return "";
  }
}

}  // namespace tavrin::ua
