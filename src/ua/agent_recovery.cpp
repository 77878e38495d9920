// The recovery ladders: after a suspension, a wake-up, a network change or a
// lost resolver the agent distrusts its bindings, re-registers, waits for a
// transport or for its servers' addresses, and gives up when the ladder runs
// out, reporting each rung as a Lifecycle event; a registration that
// succeeds ends the recovery. Also the moves of an account's addresses that
// belong with it: rebinding an account to another transport, and
// readvertising a transport whose public address became known.
#include <algorithm>

#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"
#include "ua/websocket/handshake.hpp"

namespace tavrin::ua {

namespace {

// Whether the account's server is given as a URI whose host is a name.
bool server_is_named(const Account& account) {
  if (!account.server_uri) return false;
  auto parts = account.server_uri->parts();
  return parts && parts->host.kind == sip::HostKind::Name;
}

}  // namespace

void UserAgent::set_lifecycle_deadline(std::optional<util::Instant> at) {
  lifecycle_deadline_ = at;
  deadlines_.set(DeadlineKind::Lifecycle, 0, at);
}

void UserAgent::fire_lifecycle(util::Instant now) {
  if (!deadlines_.any_due(DeadlineKind::Lifecycle, now)) return;
  set_lifecycle_deadline(std::nullopt);
  lifecycle_step(now);
}

SuspendCounts UserAgent::count_standing() {
  using S = RegistrationState;
  SuspendCounts counts;
  for (AccountId id : account_handles()) {
    if (recovery_.state == LifecycleState::ResolutionLost && !server_is_named(*accounts_.account(id))) continue;
    auto* found = accounts_.registration(id);
    if (found == nullptr) continue;
    Registration& registration = *found;
    registration.refresh_deadline.reset();
    registration.retry_deadline.reset();
    if (registration.in_flight) {
      registration.in_flight.reset();
      accounts_.erase_registers_of(id);
    }
    registration.challenge_response.reset();
    // What the last success taught about the binding no longer holds.
    registration.info.reset();
    sync_registration_deadline(id);
    S state = registration.state;
    if (state == S::Registering || state == S::Registered || state == S::Refreshing || state == S::Retrying ||
        state == S::Restored) {
      registration.state = S::Unverified;
      ++counts.unverified;
      events_.push_back(agent_events::Unverified{id});
    }
  }
  // Subscriptions of the same accounts go stale; calls are counted and left
  // as they are.
  for (AccountId id : account_handles()) {
    if (recovery_.state == LifecycleState::ResolutionLost && !server_is_named(*accounts_.account(id))) continue;
    counts.subscriptions += mark_subscriptions_stale(id);
  }
  counts.calls = calls_.size();
  return counts;
}

SuspendCounts UserAgent::suspending(util::Instant now) {
  recovery_.ladder.clear();
  recovery_.position = 0;
  recovery_.answered = false;
  set_lifecycle_deadline(std::nullopt);
  recovery_.state = LifecycleState::Suspending;
  SuspendCounts counts = count_standing();
  events_.push_back(agent_events::Lifecycle{LifecycleState::Suspending, RecoveryRung::Distrust, std::nullopt});
  schedule_keepalives(now);
  return counts;
}

NetworkEvent UserAgent::network_changed(const NetworkChange& from, const NetworkChange& to, util::Instant now) {
  NetworkEvent event = classify_network_change(from, to);
  on_network_event(event, now);
  // After a move, every call with a dialog that is not ending (early or
  // confirmed) asks the application for an address on the new network.
  if (event == NetworkEvent::Moved) {
    for (CallId id : call_handles()) {
      const Call& held = *calls_.find(id);
      if (held.dialog && held.state != CallState::Terminating && held.state != CallState::Terminated) {
        events_.push_back(agent_events::CallAddressWanted{id});
      }
    }
  }
  return event;
}

void UserAgent::on_network_event(NetworkEvent event, util::Instant now) {
  const LifecycleState before = recovery_.state;
  std::span<const RecoveryRung> ladder = recovery_ladder(event);
  recovery_.ladder.assign(ladder.begin(), ladder.end());
  recovery_.position = 0;
  recovery_.answered = false;
  set_lifecycle_deadline(std::nullopt);
  recovery_.state = recovery_state(event);
  schedule_keepalives(now);
  if (!recovery_.ladder.empty()) {
    lifecycle_step(now);
  } else if (recovery_.state != before) {
    events_.push_back(agent_events::Lifecycle{recovery_.state, std::nullopt, std::nullopt});
  }
}

void UserAgent::lifecycle_step(util::Instant now) {
  while (true) {
    if (recovery_.position >= recovery_.ladder.size()) {
      set_lifecycle_deadline(std::nullopt);
      return;
    }
    const RecoveryRung rung = recovery_.ladder[recovery_.position++];
    const LifecycleState state = recovery_.state;
    const std::vector<RecoveryRung> ladder = recovery_.ladder;

    if (rung == RecoveryRung::GiveUp) {
      RecoveryFailure reason = RecoveryFailure::Unreachable;
      if (!recovery_.answered) {
        auto waited = std::find_if(ladder.begin(), ladder.end(), [](RecoveryRung r) {
          return r == RecoveryRung::WantTransport || r == RecoveryRung::WantAddress;
        });
        if (waited != ladder.end()) {
          reason = *waited == RecoveryRung::WantTransport ? RecoveryFailure::NoTransport : RecoveryFailure::Unresolved;
        }
      }
      RecoveryRung before = recovery_.position >= 2 ? ladder[recovery_.position - 2] : RecoveryRung::GiveUp;
      uint64_t unverified = 0;
      for (AccountId id : accounts_.ids()) {
        if (accounts_.registration(id)->state == RegistrationState::Unverified) ++unverified;
      }
      recovery_.ladder.clear();
      recovery_.position = 0;
      recovery_.answered = false;
      set_lifecycle_deadline(std::nullopt);
      recovery_.state = LifecycleState::GaveUp;
      events_.push_back(agent_events::RecoveryGaveUp{before, reason, unverified});
      schedule_keepalives(now);
      return;
    }

    bool waits = run_rung(rung, now);
    // A network event during the rung started another ladder.
    if (recovery_.state != state || recovery_.ladder != ladder) return;

    util::Duration wait = util::Duration::zero();
    const uint64_t spacing = sixty_four_t1_.as_millis();
    if (waits && spacing != 0) {
      const uint64_t half = spacing / 2;
      const uint64_t draw = parse_hex_u32(endpoint_.new_tag());
      wait = util::Duration::from_millis(half + draw % (spacing - half + 1));
    }
    events_.push_back(agent_events::Lifecycle{state, rung, wait});
    if (wait != util::Duration::zero()) {
      set_lifecycle_deadline(now.saturating_add(wait));
      return;
    }
  }
}

bool UserAgent::run_rung(RecoveryRung rung, util::Instant now) {
  switch (rung) {
    case RecoveryRung::Distrust: (void)count_standing(); return false;
    case RecoveryRung::Reregister: {
      bool started = false;
      for (AccountId id : account_handles()) {
        auto* found = accounts_.registration(id);
        if (found == nullptr || found->state != RegistrationState::Unverified) continue;
        auto sent = start_register(id, false, now);
        if (!sent) {
          handle_register_error(id, sent.error(), now);
          continue;
        }
        started = true;
        run_endpoint_events(now);
      }
      if (resubscribe_stale(now)) started = true;
      // The registrations that went again keep their paths open again.
      if (started) schedule_keepalives(now);
      return started;
    }
    case RecoveryRung::WantTransport: return true;
    case RecoveryRung::WantAddress: {
      accounts_.clear_awaiting_location();
      located_answer_came_ = false;
      for (AccountId id : account_handles()) {
        if (!server_is_named(*accounts_.account(id))) continue;
        auto* entry = accounts_.location(id);
        if (entry == nullptr || !entry->locator) {
          // What was located before is no longer trusted: locate again now.
          if (entry != nullptr) entry->deadline.reset();
          deadlines_.clear(DeadlineKind::Location, id);
          locate_server(id, now);
          entry = accounts_.location(id);
        }
        if (entry != nullptr && entry->locator) accounts_.await_location(id);
      }
      return true;
    }
    case RecoveryRung::GiveUp: return false;
  }
  return false;
}

void UserAgent::recovery_registered() {
  if (recovery_.state == LifecycleState::Running) return;
  recovery_.ladder.clear();
  recovery_.position = 0;
  recovery_.answered = false;
  set_lifecycle_deadline(std::nullopt);
  recovery_.state = LifecycleState::Running;
  // Keep-alives stopped by the recovery may start again.
  note_every_keepalive_change();
  events_.push_back(agent_events::Lifecycle{LifecycleState::Running, std::nullopt, std::nullopt});
}

void UserAgent::locate_rung_done(util::Instant now) {
  if (recovery_.last_run() != RecoveryRung::WantAddress || !lifecycle_deadline_) return;
  recovery_.answered = true;
  set_lifecycle_deadline(std::nullopt);
  lifecycle_step(now);
}

std::expected<void, AgentError> UserAgent::rebind_account(AccountId id, TransportId transport,
                                                          const util::SocketAddress& address, sip::SipUri contact,
                                                          util::Instant now) {
  auto* found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  Account& account = *found;
  // A REGISTER already in flight left from the old place; one the move
  // itself sends (a recovery waiting for a transport goes on at once) leaves
  // from the new one and stands.
  const Registration* before = registration(id);
  const bool had_in_flight = before != nullptr && before->in_flight.has_value();
  const transaction::TransactionId in_flight = had_in_flight ? *before->in_flight : transaction::TransactionId{};
  note_keepalive_change(id);
  accounts_.set_transport(id, transport);
  accounts_.set_address(id, address);
  accounts_.set_contact(id, std::move(contact));
  if (account.stream_protocol) {
    auto info = endpoint_.transport_info(transport);
    if (!info || info->protocol != *account.stream_protocol) {
      if (auto serving = endpoint_.find_transport(*account.stream_protocol, address)) {
        accounts_.set_transport(id, *serving);
      } else {
        // The next request asks the application for a transport again.
        accounts_.end_stream_wait(id);
      }
    }
  }
  auto last = recovery_.last_run();
  if (!recovery_.ladder.empty() && (last == RecoveryRung::WantTransport || last == RecoveryRung::WantAddress)) {
    recovery_.answered = true;
    set_lifecycle_deadline(std::nullopt);
    lifecycle_step(now);
  }
  // A registration under way or standing starts again from the new place.
  const Registration* after = registration(id);
  const Account* moved = accounts_.account(id);
  if (after != nullptr && moved != nullptr && moved->registrar && !after->unregistering &&
      (after->in_flight || after->deadline()) && after->in_flight.has_value() == had_in_flight &&
      (!had_in_flight || *after->in_flight == in_flight)) {
    return register_account(id, now);
  }
  // Once the stack keeps NAT mappings, a public address already learned for
  // the new transport rewrites the new Contact here.
  return {};
}

uint64_t UserAgent::readvertise_transport(TransportNumber transport, const util::SocketAddress& public_address,
                                          const util::SocketAddress& local, util::Instant now) {
  struct Listed {
    AccountId id;
    std::string before;
    std::string after;
  };
  std::vector<Listed> listed;
  std::string address_text = public_address.to_string();
  for (AccountId id : accounts_.on_transport(transport)) {
    const Account& account = *accounts_.account(id);
    if (!uri_names_address(account.contact.text(), local)) continue;
    auto span = parse_host_port(account.contact.text());
    if (!span) continue;
    std::string text(account.contact.text());
    text.replace(span->first, span->second - span->first, address_text);
    // A public address equal to the one the Contact already names moves
    // nothing: no new REGISTER, and no binding to keep and remove at once.
    if (text == account.contact.text()) continue;
    auto parsed = sip::SipUri::parse(text);
    if (!parsed) continue;
    std::string before = account.binding_text();
    accounts_.set_contact(id, std::move(*parsed));
    listed.push_back({id, std::move(before), account.binding_text()});
  }

  auto info = endpoint_.transport_info(transport);
  const bool mapped = info && !(info->local == public_address);
  for (const Listed& entry : listed) {
    if (mapped) {
      accounts_.set_mapped(entry.id, true);
    } else {
      accounts_.set_mapped(entry.id, false);
    }
  }

  for (const Listed& entry : listed) {
    auto* found = accounts_.registration(entry.id);
    if (found == nullptr) continue;
    Registration& registration = *found;
    bool active = (registration.in_flight || registration.deadline()) && !registration.unregistering;
    if (!active) continue;
    std::vector<std::string>& stale = registration.stale_bindings;
    std::erase_if(stale, [&](const std::string& value) { return value == entry.before || value == entry.after; });
    if (stale.size() > 3) stale.erase(stale.begin(), stale.end() - 3);
    stale.push_back(entry.before);
    if (!start_register(entry.id, false, now)) {
      schedule_register_retry(entry.id, std::nullopt, std::nullopt, std::nullopt, now);
    }
  }
  if (!listed.empty()) schedule_keepalives(now);
  run_endpoint_events(now);
  return listed.size();
}

}  // namespace tavrin::ua
