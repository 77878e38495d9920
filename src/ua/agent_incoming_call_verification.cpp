// The caller verification of an incoming call: whether the account's policy
// asks for it, the Identity fields checked in order, the wait for the
// certificate the PASSporT names (ended by the application's certificate or
// by its deadline), and the verdict, which refuses the INVITE or shows the
// call with its verdict.
#include "core/sip/name_addr.hpp"
#include "ua/agent_errors.hpp"
#include "ua/incoming_call_verification.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

using transaction::TransactionId;
using transaction::TransactionKind;

// The claims a compact PASSporT is rebuilt from; none without a calling
// number or a called party.
std::optional<stir::PassportClaims> rebuild_claims(const PendingIncomingCall& call, uint64_t iat) {
  if (!call.calling || call.called.empty()) return std::nullopt;
  stir::PassportClaims claims;
  claims.orig = *call.calling;
  for (const CalledIdentity& party : call.called) (party.tn ? claims.dest.tn : claims.dest.uri).push_back(party.value);
  claims.iat = iat;
  return claims;
}

// What the verdict cache keys a PASSporT on against replays.
stir::ReplayKey replay_key(const PendingIncomingCall& call) {
  const sip::RawMessage& request = call.request;
  std::string from_tag;
  if (auto from = request.from_header()) {
    if (auto tag = from->tag()) from_tag = tag->into_string();
  }
  uint64_t number = 0;
  if (auto cseq = request.cseq()) number = cseq->number;
  return stir::ReplayKey{std::string(request.call_id().value_or("")) + "\n" + from_tag + "\n" + std::to_string(number),
                         call.account ? uint64_t{*call.account} : UINT64_MAX};
}

}  // namespace

void UserAgent::verify_caller(CallId id, PendingIncomingCall pending, util::Instant now) {
  std::optional<VerificationPlan> plan = verification_plan(pending.policy, stir_);
  if (!plan) {
    queue_incoming_call(
        agent_events::IncomingCall{id, pending.account, std::move(pending.request), std::move(pending.identity)});
    return;
  }
  read_parties(pending.request, pending.identity.get(), pending);
  const std::optional<uint64_t> date = read_date(pending.request);
  const std::optional<stir::PassportClaims> claims = rebuild_claims(pending, date.value_or(stir_.unix_time(now)));

  std::optional<stir::VerificationError> first_failure;
  bool unsupported = false;
  for (std::string_view value : pending.request.headers_by_name("Identity")) {
    auto passport = stir::verify_identity(plan->policy, value, claims);
    if (passport) {
      passport->date = date;
      std::string url = passport->info;
      const util::Instant deadline = now.saturating_add(plan->certificate_wait);
      calls_.add_certificate_wait(id, CertificateWait{std::move(*passport), std::move(pending), deadline});
      deadlines_.set(DeadlineKind::CertificateWait, id, deadline);
      events_.push_back(agent_events::CertificateWanted{id, std::move(url)});
      return;
    }
    if (passport.error().kind() == stir::VerificationError::Kind::UnsupportedPpt) {
      unsupported = true;
    } else if (!first_failure) {
      first_failure = passport.error();
    }
  }
  stir::VerificationError failure = first_failure ? *first_failure
                                    : unsupported ? stir::VerificationError::unsupported_ppt()
                                                  : stir::VerificationError::no_identity();
  apply_verification(id, pending, identity_response(std::unexpected(failure), pending), now);
}

void UserAgent::apply_verification(CallId id, const PendingIncomingCall& pending, CallerVerification verification,
                                   util::Instant now) {
  const bool refuse = pending.policy == VerificationPolicy::Refuse && verification.response &&
                      verification.outcome != VerificationOutcome::Valid && *verification.response >= 100 &&
                      *verification.response <= 699;
  verification.refused = refuse;
  std::shared_ptr<const CallerIdentity> identity = pending.identity;
  if (identity) {
    CallerIdentity verified = *identity;
    verified.verification = verification;
    identity = std::make_shared<const CallerIdentity>(std::move(verified));
    if (Call* held = find_call(id)) held->identity = identity;
  }
  events_.push_back(agent_events::CallerVerified{id, pending.account, verification, pending.request});
  if (!refuse) {
    queue_incoming_call(agent_events::IncomingCall{id, pending.account, pending.request, std::move(identity)});
    return;
  }
  const Call* held = call(id);
  if (held && held->invite_server) {
    sip::ResponseBuilder refusal;
    refusal.status = *verification.response;
    refusal.with_reason(verification_reason(verification));
    (void)endpoint_.respond_invite(TransactionId::of(TransactionKind::InviteServer, *held->invite_server), refusal,
                                   now);
  }
  end_call(id, CallEndReason::LocalHangup, sip::StatusCode{*verification.response}, std::nullopt);
}

std::expected<void, AgentError> UserAgent::stir_certificate(CallId id, std::span<const uint8_t> certificate,
                                                            util::Instant now) {
  std::optional<CertificateWait> taken = calls_.take_certificate_wait(id);
  if (!taken) return std::unexpected(agent_errors::no_such_call());
  CertificateWait wait = std::move(*taken);
  deadlines_.clear(DeadlineKind::CertificateWait, id);

  std::expected<stir::PassportVerdict, stir::VerificationError> result =
      std::unexpected(stir::VerificationError::bad_info(stir::InfoFault::NotFetched));
  if (!certificate.empty()) {
    const std::vector<stir::TrustAnchor> none;
    result = stir::verify_pending_passport(wait.passport, certificate, stir_.anchors ? *stir_.anchors : none,
                                           stir_.unix_time(now), stir_.verdict_cache, replay_key(wait.call));
  }
  apply_verification(id, wait.call, identity_response(result, wait.call), now);
  run_endpoint_events(now);
  return {};
}

void UserAgent::fire_certificate_waits(util::Instant now) {
  for (CallId id : deadlines_.due(DeadlineKind::CertificateWait, now)) {
    const CertificateWait* found = calls_.certificate_wait(id);
    if (found == nullptr || found->deadline > now) continue;
    CertificateWait wait = std::move(*calls_.take_certificate_wait(id));
    deadlines_.clear(DeadlineKind::CertificateWait, id);
    auto not_fetched = stir::VerificationError::bad_info(stir::InfoFault::NotFetched);
    apply_verification(id, wait.call, identity_response(std::unexpected(not_fetched), wait.call), now);
  }
}

void UserAgent::forget_certificate_wait(CallId id) {
  if (calls_.take_certificate_wait(id)) deadlines_.clear(DeadlineKind::CertificateWait, id);
}

}  // namespace tavrin::ua
