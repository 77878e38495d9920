// Registration start: the REGISTER of an account leaves now, waits for the
// account's own stream transport, or waits for its server to be located;
// the registration records what is in flight. Also what the tick, the pump
// and location do with registrations (re-register, the 503 walk to the next
// located target, the retry backoff, the terminal failure), and the network
// test's OPTIONS probe of an account's server.
#include <algorithm>

#include "ua/agent_errors.hpp"
#include "ua/header_field_check.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

std::expected<transaction::TransactionId, endpoint::SendError> UserAgent::send_out_of_dialog(
    const sip::OutgoingRequest& request, util::Instant now) {
  return endpoint_.send_out_of_dialog(request, now);
}

std::expected<void, AgentError> UserAgent::start_register(AccountId id, bool unregister, util::Instant now) {
  auto* found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  if (!found->registrar) return std::unexpected(agent_errors::no_registrar());
  for (const auto& [name, value] : found->headers) {
    auto checked = check_extra_header_field(HeaderFieldMode::Register, name, value);
    if (!checked) return std::unexpected(agent_errors::header(checked.error()));
  }

  auto mark_waiting = [&](std::optional<util::Instant> wait_deadline) {
    set_register_mode(id, unregister);
    auto* registration = accounts_.registration(id);
    if (registration == nullptr || registration->in_flight) return;
    registration->wait_deadline = wait_deadline;
    if (!unregister) registration->state = RegistrationState::Registering;
    sync_registration_deadline(id);
  };

  if (found->server_uri && account_transport(id)) {
    AccountLocation& entry = accounts_.location_entry(id);
    if (!entry.has_target()) {
      entry.pending = unregister ? PendingRegister::Unregister : PendingRegister::Register;
      bool running = entry.locator.has_value();
      mark_waiting(std::nullopt);
      if (!running) locate_server(id, now);
      return {};
    }
  }

  FlowReadiness flow = flow_for(id, now);
  if (flow.kind == FlowReadiness::Kind::Wait) {
    mark_waiting(flow.deadline);
    return {};
  }
  if (flow.kind == FlowReadiness::Kind::GaveUp) {
    return std::unexpected(
        agent_errors::send(endpoint::SendErrorKind::NeedsStreamTransport, agent_errors::kNeedsStreamTransport));
  }

  found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  const Account& account = *found;
  if (!account.registrar) return std::unexpected(agent_errors::no_registrar());
  if (auto reachable = uri_destination(account.contact, account.address); !reachable) {
    return std::unexpected(agent_errors::unreachable_address(reachable.error()));
  }
  auto* record = accounts_.registration(id);
  if (record == nullptr) return std::unexpected(agent_errors::no_such_account());
  Registration& registration = *record;
  util::Duration duration = unregister ? util::Duration::zero() : registration.binding_duration;
  sip::OutgoingRequest request = registration_contact(account, *account.registrar, registration, duration);
  auto sent = send_out_of_dialog(request, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));

  if (registration.cseq != UINT32_MAX) ++registration.cseq;
  registration.in_flight = *sent;
  registration.unregistering = unregister;
  registration.challenge_response.reset();
  registration.wait_deadline.reset();
  accounts_.set_register_owed(id, false);
  if (unregister) {
    registration.state = RegistrationState::Unregistered;
  } else if (registration.state == RegistrationState::Registered ||
             registration.state == RegistrationState::Refreshing ||
             registration.state == RegistrationState::Restored) {
    registration.state = RegistrationState::Refreshing;
  } else {
    registration.state = RegistrationState::Registering;
  }
  sync_registration_deadline(id);
  accounts_.erase_registers_of(id);
  accounts_.assign_register(*sent, id);
  if (!unregister) {
    if (registration.state == RegistrationState::Refreshing) {
      events_.push_back(agent_events::Refreshing{id});
    } else {
      events_.push_back(agent_events::Registering{id});
    }
  }
  return {};
}

std::expected<void, AgentError> UserAgent::register_account(AccountId id, util::Instant now) {
  auto started = start_register(id, false, now);
  if (started) run_endpoint_events(now);
  return started;
}

std::expected<void, AgentError> UserAgent::unregister_account(AccountId id, util::Instant now) {
  auto started = start_register(id, true, now);
  if (started) run_endpoint_events(now);
  return started;
}

void UserAgent::handle_register_error(AccountId id, const AgentError& error, util::Instant now) {
  if (error.kind == AgentErrorKind::UnreachableAddress) {
    registration_failed(id, RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
  } else {
    schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, now);
  }
}

void UserAgent::schedule_register_retry(AccountId id, std::optional<sip::StatusCode> status,
                                        std::optional<util::Duration> retry_after,
                                        std::optional<sip::RawMessage> response, util::Instant now) {
  auto* found = accounts_.registration(id);
  if (found == nullptr) return;
  Registration& registration = *found;
  uint32_t draw = parse_hex_u32(endpoint_.new_tag());
  if (registration.failures != UINT32_MAX) ++registration.failures;
  if (status) registration.forget_service_route();
  util::Duration delay = location_retry_delay(registration.failures, draw);
  if (retry_after) delay = std::max(delay, util::Duration::from_secs(retry_after->secs()));
  if (!registration.unregistering) registration.state = RegistrationState::Retrying;
  if (registration.in_flight) {
    accounts_.erase_registers_of(id);
  }
  registration.in_flight.reset();
  registration.retry_deadline = now.saturating_add(delay);
  sync_registration_deadline(id);
  events_.push_back(
      agent_events::RegistrationFailed{id, RegistrationFailure::Unreachable, status, delay, std::move(response)});
}

void UserAgent::reregister_moved(AccountId id, util::Instant now) {
  auto* found = accounts_.registration(id);
  if (found == nullptr) return;
  const Registration& registration = *found;
  using S = RegistrationState;
  bool active = registration.in_flight || registration.state == S::Registering || registration.state == S::Registered ||
                registration.state == S::Refreshing || registration.state == S::Retrying ||
                registration.state == S::Restored;
  if (!active || registration.unregistering) return;
  if (auto started = start_register(id, false, now); !started) handle_register_error(id, started.error(), now);
}

bool UserAgent::fail_over_registrar(AccountId id, util::Instant now) {
  auto* found = accounts_.location(id);
  if (found == nullptr) return false;
  std::optional<util::SocketAddress> next = found->advance();
  if (!next) return false;
  auto* account_found = accounts_.account(id);
  if (account_found == nullptr) return false;
  accounts_.set_address(id, *next);
  auto* registration = accounts_.registration(id);
  bool unregister = registration != nullptr && registration->unregistering;
  return start_register(id, unregister, now).has_value();
}

void UserAgent::fire_registrations(util::Instant now) {
  for (AccountId id : deadlines_.due(DeadlineKind::Registration, now)) {
    bool unregister = false;
    if (auto* found = accounts_.registration(id); found != nullptr) {
      Registration& registration = *found;
      for (auto* deadline : {&registration.wait_deadline, &registration.refresh_deadline, &registration.retry_deadline}) {
        if (*deadline && **deadline <= now) deadline->reset();
      }
      unregister = registration.unregistering;
      sync_registration_deadline(id);
    } else {
      deadlines_.clear(DeadlineKind::Registration, id);
    }
    if (auto started = start_register(id, unregister, now); !started) handle_register_error(id, started.error(), now);
  }
}

// --- The network test's probe ---

std::expected<ProbeId, AgentError> UserAgent::probe_server(AccountId id, util::Instant now) {
  const Account* held = account(id);
  if (!held) return std::unexpected(agent_errors::no_such_account());
  if (!held->address_known) return std::unexpected(agent_errors::not_located());
  const sip::SipUri& target = held->registrar ? *held->registrar : held->aor;
  sip::OutgoingRequest request =
      sip::OutgoingRequest(sip::Method::Options, target, held->transport, held->address)
          .with_to("<" + std::string(target.text()) + ">")
          .with_from(held->from_value())
          .with_call_id(std::make_shared<const std::string>(endpoint_.new_tag()));
  auto sent = send_out_of_dialog(request, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  ProbeId probe = next_probe_++;
  accounts_.add_probe(*sent, Probe{probe, id, now});
  run_endpoint_events(now);
  return probe;
}

bool UserAgent::finish_probe(const transaction::SlotHandle& slot, std::optional<sip::StatusCode> status,
                             std::optional<endpoint::FailureReason> failure, util::Instant now) {
  const auto transaction = transaction::TransactionId::of(transaction::TransactionKind::NonInviteClient, slot);
  const Probe* found = accounts_.probe(transaction);
  if (found == nullptr) return false;
  if (status && status->value < 200) return true;
  if (status && (status->value == 401 || status->value == 407)) declined_challenges_.insert(transaction);
  const Probe probe = *found;
  // A probe never authenticates: the challenge of a 401 or 407 is forgotten.
  if (status && (status->value == 401 || status->value == 407)) endpoint_.auth_state().remove(transaction);
  accounts_.erase_probe(transaction);
  ProbeOutcome outcome;
  if (status) {
    outcome.kind = ProbeOutcome::Kind::Answered;
    outcome.status = *status;
    outcome.round_trip = now.saturating_since(probe.sent);
  } else {
    outcome.kind = failure == endpoint::FailureReason::TransportFailed ? ProbeOutcome::Kind::TransportFailed
                                                                      : ProbeOutcome::Kind::TimedOut;
  }
  events_.push_back(agent_events::ServerProbed{probe.probe, probe.account, outcome});
  return true;
}

}  // namespace tavrin::ua
