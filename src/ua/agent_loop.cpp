// The agent's event loop: every endpoint event passes the stages below in
// their order until one claims it; what none claims reaches the engine as an
// agent event (transport wanted, next hop to resolve, failed flow, overload)
// or as Unclaimed. After the endpoint's queue is empty, a sweep settles what
// the events left behind.
//
//   stage                      claims
//   1 stream transport record  nothing (notes the size of TransportWanted)
//   2 admission                new INVITEs with no room for their IncomingCall (503), or that the
//                              rate limit (480) or the screen refuses
//   3 request checks           REGISTER (405), foreign scheme (416), Require (420), OPTIONS (200)
//   4 failover                 503s and failures of requests sent to a located server with a next one
//   5 probes, declined         probe outcomes; challenges this end declined
//   6 registration             every event of a REGISTER transaction
//   7a INVITE sent again       a 422 that raises the interval, a 401 or 407 awaiting its
//                              challenge, a 3xx followed to its next target
//   7b call requests           outcomes of a call's REFER and INFO and of a received REFER's
//                              NOTIFYs; an unanswered received REFER whose transaction ended
//   7c session changes sent    outcomes of this end's re-INVITEs and UPDATEs, their challenges
//   7d session changes taken   the far end's re-INVITEs and UPDATEs on a call; the ACK of a
//                              2xx to a re-INVITE
//   7e ending calls            the far end's BYE and CANCEL of a call; CANCEL sent, INVITE
//                              cancelled or failed; outcomes of a call's BYE; a call's
//                              dialog given up (Gone)
//   7f answers to a call       provisional responses and 2xx of a call's INVITE (forks and
//                              late branches), challenges of a call's INVITE
//   7g outcomes of calls       call outcomes and endings no call holds
//   7h incoming calls          new INVITEs (refused, or made calls); the ACK of a call's
//                              dialog; the PRACK of a reliable provisional this end sent
//   8 transfers                REFER in a call's dialog and out of dialogs (referrals); NOTIFY
//                              of this end's REFER; SUBSCRIBE of a received REFER's subscription
//   9 INFO                     INFO in a call's dialog (digits, 400, 415, 469, 200)
//   10 subscriptions           NOTIFYs outside calls' dialogs; outcomes of SUBSCRIBEs
//   11 MESSAGE                 received MESSAGEs; outcomes of the MESSAGEs this end sent
//   12 publications            outcomes of PUBLISHes: answers, challenges, failures
//   15 unserved requests       every request event still unanswered
//   16 hand-over               the rest, as agent events
//
// Each stage is called only for the events its entry in kReach below names
// (alternatives, and methods of requests in and out of dialogs): a stage that
// comes to read another alternative or method must be named for it there.
//
#include <array>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "ua/call_responses.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// The call outcomes and endings that concern no record of the agent once no
// call holds them: consumed, as the outcome handling of calls does for a
// transaction or dialog that belongs to no call.
bool is_call_outcome(const endpoint::EndpointEvent& event) {
  return std::holds_alternative<ev::Provisional>(event) || std::holds_alternative<ev::ReliableProvisional>(event) ||
         std::holds_alternative<ev::Established>(event) || std::holds_alternative<ev::Failed>(event) ||
         std::holds_alternative<ev::CancelSent>(event) || std::holds_alternative<ev::Cancelled>(event) ||
         std::holds_alternative<ev::CancelLostRace>(event) || std::holds_alternative<ev::DialogTerminated>(event) ||
         std::holds_alternative<ev::TransactionTerminated>(event);
}

// --- Which stages an event can concern ---
//
// Every stage below reads only some alternatives of the event variant (and,
// for requests in and out of dialogs, only some methods): for any other event
// it returns false at once and changes nothing. The loop computes the stages
// of an event once and passes over the others, which keeps the order and
// every effect of the chain while sparing each stage its probes.

enum Stage : uint8_t {
  kAdmission,
  kRequestChecks,
  kFailover,
  kProbes,
  kRegistration,
  kInviteRetry,
  kCallRequests,
  kChangesSent,
  kChangesTaken,
  kCallEnding,
  kInviteAnswers,
  kCallOutcomes,
  kIncomingCalls,
  kTransfers,
  kInfo,
  kSubscriptions,
  kMessages,
  kPublications,
  kQualityReports,
  kUnserved,
  kStageCount,
};

using endpoint::EndpointEvent;
using Method = sip::Method;

template <class Alternative, class... All>
constexpr size_t index_among(const std::variant<All...>*) {
  size_t index = 0;
  ((std::is_same_v<Alternative, All> ? false : (++index, true)) && ...);
  return index;
}

template <class Alternative>
constexpr size_t kIndexOf = index_among<Alternative>(static_cast<const EndpointEvent*>(nullptr));

static_assert(std::variant_size_v<EndpointEvent> <= 32, "an event's alternative is one bit of a 32-bit set");
static_assert(Method::Extension < 16, "a request's method is one bit of a 16-bit set");

template <class... Alternatives>
constexpr uint32_t kAlternatives = (0U | ... | (uint32_t{1} << kIndexOf<Alternatives>));

constexpr uint16_t methods(std::initializer_list<Method::Known> known) {
  uint16_t set = 0;
  for (Method::Known method : known) set = static_cast<uint16_t>(set | (1U << method));
  return set;
}

constexpr uint16_t kAnyMethod = 0xFFFF;

// What a stage acts on: its alternatives and, for the requests that come in
// a dialog or out of one, their methods.
struct Reach {
  uint32_t alternatives = 0;
  uint16_t in_dialog = kAnyMethod;
  uint16_t out_of_dialog = kAnyMethod;
};

constexpr std::array<Reach, kStageCount> kReach = [] {
  std::array<Reach, kStageCount> reach{};
  reach[kAdmission] = {kAlternatives<ev::IncomingInvite>};
  reach[kRequestChecks] = {kAlternatives<ev::IncomingInvite, ev::IncomingReinvite, ev::IncomingPrack,
                                         ev::IncomingInDialog, ev::IncomingOutOfDialog>};
  reach[kFailover] = {kAlternatives<ev::Failed, ev::Response, ev::RequestFailed>};
  reach[kProbes] = {kAlternatives<ev::Challenged, ev::TokenChallenged, ev::Response, ev::RequestFailed,
                                  ev::TransactionTerminated>};
  reach[kRegistration] = {kAlternatives<ev::FlowFailed, ev::Response, ev::RequestFailed, ev::Challenged,
                                        ev::TokenChallenged, ev::TransactionTerminated>};
  reach[kInviteRetry] = {kAlternatives<ev::Failed>};
  reach[kCallRequests] = {kAlternatives<ev::TransactionTerminated, ev::Response, ev::RequestFailed>};
  reach[kChangesSent] = {kAlternatives<ev::ReinviteAnswered, ev::ReinviteFailed, ev::ReinviteGlare,
                                       ev::ReinviteProgress, ev::Response, ev::RequestFailed,
                                       ev::TransactionTerminated, ev::Challenged, ev::TokenChallenged>};
  reach[kChangesTaken] = {kAlternatives<ev::IncomingReinvite, ev::IncomingInDialog, ev::IncomingAck>,
                          methods({Method::Update})};
  reach[kCallEnding] = {kAlternatives<ev::IncomingBye, ev::IncomingCancel, ev::TransactionTerminated,
                                      ev::CancelSent, ev::Cancelled, ev::Failed, ev::DialogTerminated,
                                      ev::Response, ev::RequestFailed>};
  reach[kInviteAnswers] = {kAlternatives<ev::Provisional, ev::ReliableProvisional, ev::Established,
                                         ev::Challenged, ev::TokenChallenged, ev::TransactionTerminated>};
  reach[kCallOutcomes] = {kAlternatives<ev::Provisional, ev::ReliableProvisional, ev::Established, ev::Failed,
                                        ev::CancelSent, ev::Cancelled, ev::CancelLostRace,
                                        ev::DialogTerminated, ev::TransactionTerminated>};
  reach[kIncomingCalls] = {kAlternatives<ev::IncomingInvite, ev::IncomingAck, ev::IncomingPrack>};
  reach[kTransfers] = {kAlternatives<ev::IncomingInDialog, ev::IncomingOutOfDialog>,
                       methods({Method::Notify, Method::Subscribe, Method::Refer}), methods({Method::Refer})};
  reach[kInfo] = {kAlternatives<ev::IncomingInDialog>, methods({Method::Info})};
  reach[kSubscriptions] = {kAlternatives<ev::IncomingInDialog, ev::IncomingOutOfDialog, ev::Challenged,
                                         ev::TokenChallenged, ev::Response, ev::RequestFailed, ev::FlowFailed>,
                           methods({Method::Notify}), methods({Method::Notify})};
  reach[kMessages] = {kAlternatives<ev::IncomingInDialog, ev::IncomingOutOfDialog, ev::Challenged,
                                    ev::TokenChallenged, ev::Response, ev::RequestFailed>,
                      methods({Method::Message}), methods({Method::Message})};
  reach[kPublications] = {kAlternatives<ev::Challenged, ev::TokenChallenged, ev::Response, ev::RequestFailed,
                                        ev::TransactionTerminated>};
  reach[kQualityReports] = {kAlternatives<ev::Challenged, ev::TokenChallenged, ev::Response, ev::RequestFailed>};
  reach[kUnserved] = {kAlternatives<ev::IncomingInvite, ev::IncomingReinvite, ev::IncomingPrack, ev::IncomingBye,
                                    ev::IncomingInDialog, ev::IncomingOutOfDialog>};
  return reach;
}();

using Stages = uint32_t;
static_assert(kStageCount <= 32, "a stage is one bit of a 32-bit set");

constexpr Stages kEveryStage = (Stages{1} << kStageCount) - 1;

// The stages of each alternative, and of each method of a request in a
// dialog and out of one (an absent method counts as an extension).
struct StageTables {
  std::array<Stages, std::variant_size_v<EndpointEvent>> by_alternative{};
  std::array<Stages, Method::Extension + 1> in_dialog{};
  std::array<Stages, Method::Extension + 1> out_of_dialog{};
};

constexpr StageTables kStageTables = [] {
  StageTables tables;
  for (size_t stage = 0; stage < kStageCount; ++stage) {
    const Reach& reach = kReach[stage];
    const Stages bit = Stages{1} << stage;
    for (size_t alternative = 0; alternative < tables.by_alternative.size(); ++alternative) {
      if ((reach.alternatives >> alternative) & 1U) tables.by_alternative[alternative] |= bit;
    }
    for (size_t method = 0; method <= Method::Extension; ++method) {
      if ((reach.in_dialog >> method) & 1U) tables.in_dialog[method] |= bit;
      if ((reach.out_of_dialog >> method) & 1U) tables.out_of_dialog[method] |= bit;
    }
  }
  return tables;
}();

Method::Known known_method(const sip::RawMessage& request) {
  auto method = request.request_method();
  return method ? method->known() : Method::Extension;
}

Stages stages_of(const EndpointEvent& event) {
  if (event.valueless_by_exception()) return kEveryStage;
  const Stages stages = kStageTables.by_alternative[event.index()];
  if (const auto* in_dialog = std::get_if<ev::IncomingInDialog>(&event)) {
    return stages & kStageTables.in_dialog[known_method(in_dialog->request)];
  }
  if (const auto* out_of_dialog = std::get_if<ev::IncomingOutOfDialog>(&event)) {
    return stages & kStageTables.out_of_dialog[known_method(out_of_dialog->request)];
  }
  return stages;
}

}  // namespace

void UserAgent::run_endpoint_events(util::Instant now) {
  while (auto event = endpoint_.poll_event()) {
    if (const auto* wanted = std::get_if<ev::TransportWanted>(&*event)) {
      note_oversize(wanted->request_bytes, wanted->limit_bytes);
    }
    // Requests parked in a dialog that ended never go.
    if (const auto* ended = std::get_if<ev::DialogTerminated>(&*event)) drop_parked_of_dialog(ended->dialog);
    const Stages stages = stages_of(*event);
    auto concerns = [stages](Stage stage) { return ((stages >> stage) & 1U) != 0; };
    if (concerns(kAdmission) && refuse_unadmitted_invite(*event, now)) continue;
    if (concerns(kRequestChecks) && check_request(*event, now)) continue;
    if (concerns(kFailover) && fail_over_request(*event, now)) continue;
    if (concerns(kProbes) && probe_or_declined(*event, now)) continue;
    if (concerns(kRegistration) && handle_register_response(*event, now)) {
      // Keep-alives follow the registrations they serve.
      schedule_changed_keepalives(now);
      continue;
    }
    if (concerns(kInviteRetry) && retry_failed_invite(*this, *event, now)) continue;
    if (concerns(kCallRequests) && handle_call_request_outcome(*event, now)) continue;
    if (concerns(kChangesSent) && handle_session_change_outcome(*event, now)) continue;
    if (concerns(kChangesTaken) && handle_far_end_change(*event, now)) continue;
    if (concerns(kCallEnding) && handle_call_ending(*event, now)) continue;
    if (concerns(kInviteAnswers) && handle_invite_response(*event, now)) continue;
    if (concerns(kCallOutcomes) && is_call_outcome(*event)) continue;
    if (concerns(kIncomingCalls) && handle_incoming_invite(*event, now)) continue;
    if (concerns(kTransfers) && handle_transfer_request(*event, now)) continue;
    if (concerns(kInfo) && handle_info_request(*event, now)) continue;
    if (concerns(kSubscriptions) && handle_subscription_event(*event, now)) continue;
    if (concerns(kMessages) && handle_message_event(*event, now)) continue;
    if (concerns(kPublications) && handle_publication_event(*event, now)) continue;
    if (concerns(kQualityReports) && handle_quality_report_event(*event, now)) continue;
    if (concerns(kUnserved) && answer_unserved_request(*event, now)) continue;
    hand_over(std::move(*event));
  }
  sweep(now);
}

bool UserAgent::probe_or_declined(const endpoint::EndpointEvent& event, util::Instant now) {
  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (challenged) {
    if (!declined_challenges_.contains(*challenged)) return false;
    endpoint_.auth_state().remove(*challenged);
    return true;
  }
  if (const auto* response = std::get_if<ev::Response>(&event)) {
    return finish_probe(response->transaction, response->status, std::nullopt, now);
  }
  if (const auto* failed = std::get_if<ev::RequestFailed>(&event)) {
    return finish_probe(failed->transaction, std::nullopt, failed->reason, now);
  }
  // A probe whose transaction ended without a final response or failure event.
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    if (ended->transaction.kind != TransactionKind::NonInviteClient) return false;
    // A failure the endpoint keeps for a resend elsewhere is followed by its
    // RequestFailed, which settles the probe (or sends it to the next server).
    if (accounts_.probe(ended->transaction) != nullptr && endpoint_.failover_info(ended->transaction)) return true;
    if (ended->reason == transaction::TransactionEnd::TimedOut) {
      return finish_probe(ended->transaction.slot(), std::nullopt, endpoint::FailureReason::Timeout, now);
    }
    if (ended->reason == transaction::TransactionEnd::TransportFailed) {
      return finish_probe(ended->transaction.slot(), std::nullopt, endpoint::FailureReason::TransportFailed, now);
    }
  }
  return false;
}

void UserAgent::hand_over(endpoint::EndpointEvent event) {
  if (const auto* resolve = std::get_if<ev::ResolveNeeded>(&event)) {
    events_.push_back(agent_events::ResolveNeeded{resolve->dialog, resolve->host, resolve->port, resolve->protocol});
  } else if (const auto* failed = std::get_if<ev::FlowFailed>(&event)) {
    events_.push_back(agent_events::FlowFailed{failed->transport});
  } else if (const auto* overloaded = std::get_if<ev::Overloaded>(&event)) {
    events_.push_back(agent_events::Overloaded{overloaded->refused});
  } else if (const auto* wanted = std::get_if<ev::TransportWanted>(&event)) {
    events_.push_back(agent_events::TransportWanted{wanted->protocol, wanted->destination, wanted->request_bytes,
                                                    wanted->limit_bytes});
  } else {
    events_.push_back(agent_events::Unclaimed{std::make_shared<const endpoint::EndpointEvent>(std::move(event))});
  }
}

void UserAgent::sweep(util::Instant now) {
  // Each part below settles records some event left marked or queued; with
  // none of them held the sweep has nothing to settle, and no request waits
  // for a stream transport.
  const bool idle = accounts_.challenged().empty() && !messages_.any_marked() && !calls_.any_challenged_change() &&
                    !calls_.any_challenged_invite() && !subscriptions_.any_marked() && declined_challenges_.empty() &&
                    !publications_.any_marked() && !quality_reports_.any_marked() && calls_.arrivals().size() == 0 &&
                    !calls_.any_unpaired() && !calls_.any_waiting_hold() && accounts_.waiting_registers().empty() &&
                    flows_.parked().empty();
  if (idle) {
    if (oversize_deadline_) set_oversize_deadline(std::nullopt);
    return;
  }
  // A REGISTER whose 401 or 407 no resend with credentials answered (the
  // challenge was declined, or the account has nothing to answer with) fails
  // with that answer; one whose resend waits for a stream transport waits on.
  std::vector<AccountId> unanswered;
  const std::set<AccountId>& challenged = accounts_.challenged();
  for (auto next = challenged.begin(); next != challenged.end();) {
    const AccountId id = *next++;
    const Registration* found = accounts_.registration(id);
    if (found != nullptr && found->challenge_response && found->waiting_for_stream) continue;
    if (found != nullptr && found->challenge_response) unanswered.push_back(id);
    accounts_.forget_challenged(id);
  }
  for (AccountId id : unanswered) {
    Registration& registration = *accounts_.registration(id);
    sip::RawMessage response = std::move(*registration.challenge_response);
    registration.challenge_response.reset();
    registration_failed(id, RegistrationFailure::BadCredentials, response.status(), std::move(response));
  }
  finish_unanswered_messages();
  fail_unanswered_session_changes();
  end_unanswered_invites();
  finish_unanswered_subscribes();
  declined_challenges_.clear();
  settle_publications(now);
  settle_quality_reports(now);
  pair_announced_calls(now);
  run_waiting_holds(now);

  if (!any_request_waiting()) {
    if (oversize_deadline_) set_oversize_deadline(std::nullopt);
  } else if (!oversize_deadline_) {
    set_oversize_deadline(now.saturating_add(kOversizeWait));
  }
}

}  // namespace tavrin::ua
