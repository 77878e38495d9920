// What becomes of an account's REGISTER: the event loop offers every
// endpoint event to handle_register_response, which takes the ones that
// name a REGISTER transaction and moves the registration through its states:
// a 2xx grants (or, for a de-registration, removes) the binding and schedules
// its refresh; a 401 or 407 waits for the endpoint's challenge events, which
// resend with the account's credentials when they may answer; a 423 asks
// again once with the registrar's Min-Expires; 5xx, time-outs and transport
// failures try the next located server, then back off; everything else ends
// the registration.
#include "core/sip/lexical.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

std::optional<transaction::TransactionId> register_transaction(const endpoint::EndpointEvent& event) {
  using transaction::TransactionId;
  using transaction::TransactionKind;
  if (const auto* response = std::get_if<endpoint::events::Response>(&event)) {
    return TransactionId::of(TransactionKind::NonInviteClient, response->transaction);
  }
  if (const auto* failed = std::get_if<endpoint::events::RequestFailed>(&event)) {
    return TransactionId::of(TransactionKind::NonInviteClient, failed->transaction);
  }
  if (const auto* challenged = std::get_if<endpoint::events::Challenged>(&event)) return challenged->transaction;
  if (const auto* token = std::get_if<endpoint::events::TokenChallenged>(&event)) return token->transaction;
  if (const auto* ended = std::get_if<endpoint::events::TransactionTerminated>(&event)) return ended->transaction;
  return std::nullopt;
}

}  // namespace

bool UserAgent::handle_register_response(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* failed = std::get_if<endpoint::events::FlowFailed>(&event)) {
    std::vector<AccountId> retry;
    for (AccountId id : accounts_.on_transport(failed->transport)) {
      if (accounts_.registration(id)->state == RegistrationState::Registered) retry.push_back(id);
    }
    for (AccountId id : retry) schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, now);
    return false;
  }
  auto transaction = register_transaction(event);
  if (!transaction) return false;
  std::optional<RegistrationTable::RegisterOwner> owner = accounts_.register_record(*transaction);
  if (!owner) return false;
  AccountId id = owner->id;
  Registration& registration = *owner->registration;

  if (const auto* ended = std::get_if<endpoint::events::TransactionTerminated>(&event)) {
    // A REGISTER that timed out or lost its transport ends before its
    // RequestFailed arrives (the endpoint keeps it for a resend elsewhere):
    // the registration stays its owner until that failure is handled.
    if (ended->reason != transaction::TransactionEnd::Completed && endpoint_.failover_info(*transaction)) return true;
    if (registration.in_flight == *transaction) registration.in_flight.reset();
    accounts_.erase_register(*transaction);
    return true;
  }
  if (std::holds_alternative<endpoint::events::Challenged>(event) ||
      std::holds_alternative<endpoint::events::TokenChallenged>(event)) {
    answer_register_challenge(id, *transaction, now);
    return true;
  }
  if (std::holds_alternative<endpoint::events::RequestFailed>(event)) {
    if (registration.in_flight == *transaction) registration.in_flight.reset();
    accounts_.erase_register(*transaction);
    if (!fail_over_registrar(id, now)) schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, now);
    return true;
  }
  const auto& response = std::get<endpoint::events::Response>(event);
  const uint16_t status = response.status.value;
  if (status < 200) return true;
  if (status < 300) {
    register_granted(id, response.response, now);
  } else if (status < 400) {
    registration_failed(id, RegistrationFailure::Redirected, response.status, response.response);
  } else if (status == 401 || status == 407) {
    registration.challenge_response = response.response;
    accounts_.note_challenged(id);
  } else if (status == 423) {
    retry_with_min_expires(id, response.response, now);
  } else if (status == 503 && fail_over_registrar(id, now)) {
    // Sent to the next located server.
  } else if (status >= 500 && status < 600) {
    schedule_register_retry(id, response.status, retry_after_seconds(response.response), response.response, now);
  } else {
    registration_failed(id, RegistrationFailure::Rejected, response.status, response.response);
  }
  return true;
}

void UserAgent::answer_register_challenge(AccountId id, transaction::TransactionId challenged, util::Instant now) {
  std::shared_ptr<const auth::Credentials> credentials = request_context(id, challenged);
  if (!credentials) {
    // Nothing answers it: the event loop's sweep fails the registration.
    set_register_waiting(id, std::nullopt);
    return;
  }
  auto resent = endpoint_.send_with_credentials(challenged, *credentials, now);
  auto* record = accounts_.registration(id);
  if (record == nullptr) return;
  Registration& registration = *record;
  if (!resent) {
    const auto& send = resent.error().send_error();
    bool needs_stream = send && send->kind() == endpoint::SendErrorKind::NeedsStreamTransport;
    set_register_waiting(id, needs_stream ? std::optional(challenged) : std::nullopt);
    return;
  }
  accounts_.erase_register(challenged);
  accounts_.assign_register(*resent, id);
  registration.in_flight = *resent;
  registration.challenge_response.reset();
  set_register_waiting(id, std::nullopt);
  if (registration.cseq != UINT32_MAX) ++registration.cseq;
}

void UserAgent::retry_with_min_expires(AccountId id, const sip::RawMessage& response, util::Instant now) {
  Registration& registration = *accounts_.registration(id);
  std::optional<uint32_t> least;
  if (auto value = response.header(sip::HeaderKind::MinExpires)) {
    auto number = sip::parse_decimal_u32(*value);
    if (number && number->fits) least = number->value;
  }
  if (!least || registration.min_expires_retried) {
    registration_failed(id, RegistrationFailure::Rejected, sip::StatusCode{423}, response);
    return;
  }
  registration.binding_duration = util::Duration::from_secs(*least);
  registration.min_expires_retried = true;
  if (auto sent = start_register(id, false, now); !sent) {
    registration_failed(id, RegistrationFailure::Unreachable, std::nullopt, std::nullopt);
  }
}

void UserAgent::register_granted(AccountId id, const sip::RawMessage& response, util::Instant now) {
  Registration& registration = *accounts_.registration(id);
  const Account& account = *accounts_.account(id);
  registration.stale_bindings.clear();
  // The transaction stays known until it ends, but no REGISTER is under way.
  registration.in_flight.reset();
  if (registration.unregistering) {
    registration.state = RegistrationState::Unregistered;
    registration.unregistering = false;
    registration.failures = 0;
    registration.refresh_deadline.reset();
    registration.retry_deadline.reset();
    registration.wait_deadline.reset();
    registration.info.reset();
    registration.binding_expires_at.reset();
    sync_registration_deadline(id);
    events_.push_back(agent_events::Unregistered{id});
    return;
  }
  uint64_t granted = granted_expiry(response, account.contact).value_or(registration.binding_duration.secs());
  if (account.push) registration.push_echo = read_push_echo(response, account.push->provider);
  if (granted == 0) {
    registration.info.reset();
    registration_failed(id, RegistrationFailure::Rejected, sip::StatusCode{200}, response);
    return;
  }

  RegistrarInfo info;
  RouteSet routes = read_service_route(response);
  info.service_route = std::move(routes.routes);
  GruuPair gruus;
  if (account.instance_id) gruus = read_gruus(response, *account.instance_id);
  info.public_gruu = std::move(gruus.public_gruu);
  info.temporary_gruu = std::move(gruus.temporary_gruu);
  AssociatedUris associated = read_associated_uris(response);
  info.associated = std::move(associated.uris);
  if (routes.ignored) endpoint_.note_response(response, diag::DecisionReason::RegistrationServiceRouteIgnored, now);
  if (gruus.ignored) endpoint_.note_response(response, diag::DecisionReason::RegistrationGruuIgnored, now);
  if (associated.ignored) {
    endpoint_.note_response(response, diag::DecisionReason::RegistrationAssociatedUriIgnored, now);
  }

  std::optional<util::Duration> lead = registration.push_echo ? registration.push_echo->refresh_lead : std::nullopt;
  util::Duration refresh_in = util::Duration::from_secs(refresh_in_seconds(granted, lead));
  util::Duration expires = util::Duration::from_secs(granted);
  registration.binding_expires_at = now.saturating_add(expires);
  if (cold_start_ && !registration.ready_after) registration.ready_after = now.saturating_since(*cold_start_);
  std::shared_ptr<const RegistrarInfo> taught = share_registrar_info(std::move(info));
  registration.info = taught;
  registration.state = RegistrationState::Registered;
  registration.failures = 0;
  registration.min_expires_retried = false;
  registration.retry_deadline.reset();
  registration.wait_deadline.reset();
  registration.refresh_deadline = now.saturating_add(refresh_in);
  sync_registration_deadline(id);
  events_.push_back(agent_events::Registered{id, expires, refresh_in, response, std::move(taught)});
  // A granted binding ends a recovery in progress.
  recovery_registered();
}

void UserAgent::resend_waiting_requests(util::Instant now) {
  std::vector<AccountId> waiting(accounts_.waiting_registers().begin(), accounts_.waiting_registers().end());
  for (AccountId id : waiting) {
    auto* record = accounts_.registration(id);
    if (record == nullptr || !record->waiting_for_stream) continue;
    answer_register_challenge(id, *record->waiting_for_stream, now);
  }
  resend_waiting_subscribes(now);
  resend_waiting_messages(now);
  resend_waiting_invites(now);
  resend_waiting_publishes(now);
  resend_waiting_quality_reports(now);
  resend_parked_requests(now);
}

std::optional<RegistrarInfo> UserAgent::live_binding(AccountId id, std::optional<RequestDestination> destination,
                                                     util::Instant now) const {
  const Account* held = account(id);
  const Registration* registration = this->registration(id);
  if (!held || !registration) return std::nullopt;
  if (destination && (destination->transport != held->transport || !(destination->address == held->address))) {
    return std::nullopt;
  }
  if (!registration->info || !registration->binding_expires_at || !(now < *registration->binding_expires_at)) {
    return std::nullopt;
  }
  return *registration->info;
}

}  // namespace tavrin::ua
