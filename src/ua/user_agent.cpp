// UserAgent: construction, the event queue, accounts and their
// registrations, keep-alive schedules, announcements and the queries the
// poll makes.
#include "ua/user_agent.hpp"

#include <algorithm>

#include "core/auth/credentials.hpp"
#include "ua/agent_errors.hpp"
#include "ua/stir/stir_signing.hpp"
#include "ua/websocket/handshake.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

std::expected<UserAgent, endpoint::EndpointConfigError> UserAgent::create(
    const endpoint::EndpointConfig& config, std::span<const uint8_t, endpoint::Endpoint::kEntropySize> entropy) {
  auto built = endpoint::Endpoint::create(config, entropy);
  if (!built) return std::unexpected(built.error());
  return UserAgent(std::move(*built), config);
}

UserAgent::UserAgent(endpoint::Endpoint endpoint, const endpoint::EndpointConfig& config)
    : endpoint_(std::move(endpoint)),
      sixty_four_t1_(endpoint::sixty_four_t1(config.timers.t1)),
      sdp_limits_(config.sdp_limits) {}

UserAgent::UserAgent(UserAgent&&) noexcept = default;
UserAgent& UserAgent::operator=(UserAgent&&) noexcept = default;
UserAgent::~UserAgent() = default;

std::optional<AgentEvent> UserAgent::pop_event() {
  if (events_.empty()) return std::nullopt;
  AgentEvent first = std::move(events_.front());
  events_.pop_front();
  return first;
}

// --- Recording ---

void UserAgent::start_recording(std::optional<std::string_view> note) {
  endpoint::SeededRng::Seed seed = endpoint_.reseed();
  recording_ = diag::StackRecording::start(seed, note);
  held_recording_.reset();
}

const UserAgent::RecordingOutcome* UserAgent::stop_recording() {
  if (!held_recording_) {
    if (!recording_) return nullptr;
    diag::StackRecording running = std::move(*recording_);
    recording_.reset();
    held_recording_ = std::move(running).take();
    endpoint_.reseed();
  }
  return &*held_recording_;
}


std::optional<FlowFailure> UserAgent::flow_failure_reason(TransportNumber transport) const {
  const FlowFailure* found = flows_.failure(transport);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// --- Accounts ---

AccountId UserAgent::add_account(Account account) {
  if (account.stir_signing && !account.stir_signing->origination_id) {
    std::string tag = endpoint_.new_tag();
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i) {
      id[i] = static_cast<uint8_t>(parse_hex_u32(std::string_view(tag).substr(2 * i, 2)));
    }
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    const StirSigning& old = *account.stir_signing;
    account.stir_signing = std::make_shared<const StirSigning>(
        StirSigning{old.key, old.number, id, old.attestation});
  }
  AccountId id = next_account_++;
  Registration registration;
  registration.binding_duration = account.binding_duration;
  registration.call_id = std::make_shared<const std::string>(endpoint_.new_tag());
  registration.state = account.registrar ? RegistrationState::Idle : RegistrationState::NotRegistering;
  const bool registers = account.registrar.has_value();
  accounts_.insert(id, std::move(account), std::move(registration));
  sync_registration_deadline(id);
  // An account that registers keeps alive once its REGISTER is answered;
  // one without a registrar has no answer to wait for and starts now.
  if (!registers) schedule_changed_keepalives(endpoint_.now().value_or(util::Instant::origin()));
  return id;
}

void UserAgent::remove_account(AccountId id) {
  // The table drops the account's registration, location and every mark.
  accounts_.erase(id);
  deadlines_.clear(DeadlineKind::Registration, id);
  flows_.forget_account(id);
  deadlines_.clear(DeadlineKind::KeepAlive, id);
  deadlines_.clear(DeadlineKind::Location, id);
  remove_publications_of(id);
  // A stream transport's ping interval may have rested on this account.
  if (flows_.any_stream_keepalive()) {
    const util::Instant now = endpoint_.now().value_or(util::Instant::origin());
    std::set<TransportId> touched;
    drop_stream_keepalive(id, touched);
    apply_stream_keepalives(touched, now);
    schedule_changed_keepalives(now);
  }
}

const Account* UserAgent::account(AccountId id) const {
  auto* found = accounts_.account(id);
  return found == nullptr ? nullptr : &*found;
}

const Registration* UserAgent::registration(AccountId id) const {
  auto* found = accounts_.registration(id);
  return found == nullptr ? nullptr : &*found;
}

std::vector<AccountId> UserAgent::account_handles() const {
  return accounts_.ids();
}

std::optional<std::string> UserAgent::address_of_record(AccountId id) const {
  const Account* found = account(id);
  if (found == nullptr) return std::nullopt;
  return std::string(found->aor.text());
}

uint8_t UserAgent::registration_state(AccountId id) const {
  auto* found = accounts_.registration(id);
  return found == nullptr ? kNoSuchRecord : static_cast<uint8_t>(found->state);
}

std::expected<void, AgentError> UserAgent::retarget_account(AccountId id, const util::SocketAddress& address,
                                                            util::Instant now) {
  auto* found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  Account& account = *found;
  if (!account.registrar) return std::unexpected(agent_errors::no_registrar());
  if (account.address == address) return {};
  accounts_.set_address(id, address);
  auto* registration = accounts_.registration(id);
  if (registration == nullptr) return {};
  if (!registration->in_flight && !registration->wait_deadline) return {};
  auto again = start_register(id, registration->unregistering, now);
  if (!again) return again;
  run_endpoint_events(now);
  return {};
}

std::expected<void, AgentError> UserAgent::set_access_token(AccountId id, std::optional<std::string_view> token) {
  auto* found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  Account& account = *found;
  std::optional<auth::Credentials> replaced;
  if (account.credentials) {
    replaced = auth::AccessToken::replace(*account.credentials, token);
  } else {
    if (!token) return {};
    replaced = auth::AccessToken::create(*token);
  }
  if (!replaced) return std::unexpected(agent_errors::invalid_access_token());
  if (!replaced->password() && !replaced->token()) {
    account.credentials.reset();
  } else {
    account.credentials = std::make_shared<const auth::Credentials>(std::move(*replaced));
  }
  return {};
}

void UserAgent::sync_registration_deadline(AccountId id) {
  // Whatever moved the deadline may have changed the registration's state.
  note_keepalive_change(id);
  auto* found = accounts_.registration(id);
  deadlines_.set(DeadlineKind::Registration, id,
                 found == nullptr ? std::nullopt : found->deadline());
}

void UserAgent::registration_failed(AccountId id, RegistrationFailure reason, std::optional<sip::StatusCode> status,
                                    std::optional<sip::RawMessage> response) {
  auto* found = accounts_.registration(id);
  if (found != nullptr) {
    Registration& registration = *found;
    registration.state = RegistrationState::Failed;
    registration.unregistering = false;
    registration.in_flight.reset();
    accounts_.set_register_waiting(id, std::nullopt);
    registration.wait_deadline.reset();
    registration.refresh_deadline.reset();
    registration.retry_deadline.reset();
    accounts_.set_register_owed(id, false);
    registration.stale_bindings.clear();
    registration.forget_service_route();
    accounts_.erase_registers_of(id);
    sync_registration_deadline(id);
  }
  events_.push_back(agent_events::RegistrationFailed{id, reason, status, std::nullopt, std::move(response)});
}

// --- Keep-alives ---

std::expected<void, AgentError> UserAgent::set_keepalive_interval(std::optional<util::Duration> interval,
                                                                  util::Instant now) {
  if (interval && (interval->secs() == 0 || *interval > Account::kLongestKeepalive)) {
    return std::unexpected(agent_errors::invalid_keepalive(*interval));
  }
  for (AccountId id : flows_.set_keepalive_interval(interval)) deadlines_.clear(DeadlineKind::KeepAlive, id);
  schedule_keepalives(now);
  return {};
}

void UserAgent::schedule_keepalive(AccountId id, util::Duration interval, util::Instant now) {
  if (!accounts_.contains(id)) return;
  util::Instant next = now.saturating_add(keepalive_jitter(interval));
  flows_.schedule_keepalive(id, next, interval);
  deadlines_.set(DeadlineKind::KeepAlive, id, next);
}

util::Duration UserAgent::keepalive_jitter(util::Duration interval) {
  uint32_t draw = parse_hex_u32(endpoint_.new_tag());
  return interval.saturating_mul(80 + draw % 21).div(100);
}

// --- Announcements ---

AnnouncementId UserAgent::add_announcement(AccountId account, std::shared_ptr<const std::string> caller,
                                           util::Instant now) {
  AnnouncementId id = next_announcement_++;
  announcements_.push_back(Announcement{id, account, std::move(caller), now});
  if (announcements_.size() == 1) {
    deadlines_.set(DeadlineKind::Announcement, 0, now.saturating_add(announcement_wait_));
  }
  return id;
}

// --- WebSocket connections ---

void UserAgent::add_websocket(TransportId transport, WebSocketConnection connection) {
  flows_.add_connection(transport, std::move(connection));
  set_websocket_deadline(transport);
}

const WebSocketConnection* UserAgent::websocket(TransportId transport) const {
  return flows_.connection(transport);
}

void UserAgent::set_websocket_deadline(TransportId transport) {
  const WebSocketConnection* found = flows_.connection(transport);
  deadlines_.set(DeadlineKind::WebSocket, transport, found == nullptr ? std::nullopt : found->deadline());
}

void UserAgent::fail_websocket(TransportId transport, std::string reason, uint8_t kind, util::Instant now) {
  flows_.erase_connection(transport);
  deadlines_.clear(DeadlineKind::WebSocket, transport);
  flows_.note_failure(transport, FlowFailure{kind, std::move(reason)});
  if (kind == 4) {
    (void)apply_transport_outcomes(endpoint::input::Closed{transport}, now);
  } else {
    (void)apply_transport_outcomes(endpoint::input::Failed{transport, static_cast<endpoint::TransportFailure>(kind)},
                                   now);
  }
  events_.push_back(agent_events::FlowFailed{transport});
}

void UserAgent::forget_transport(TransportId transport) { flows_.forget_failure(transport); }

// --- Oversize requests ---

bool UserAgent::any_request_waiting() const {
  return !accounts_.waiting_registers().empty() || any_subscribe_waiting() || any_message_waiting() || any_invite_waiting() ||
         any_publish_waiting() || any_quality_report_waiting() || !flows_.parked().empty() ||
         any_session_change_waiting();
}

std::string UserAgent::oversize_reason() const {
  if (!last_oversize_) {
    return "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
  }
  return util::format(
      "request of {} bytes is over the {}-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport "
      "carried it",
      {last_oversize_->first, last_oversize_->second});
}

void UserAgent::set_register_waiting(AccountId id, std::optional<transaction::TransactionId> transaction) {
  accounts_.set_register_waiting(id, transaction);
}

void UserAgent::set_oversize_deadline(std::optional<util::Instant> at) {
  oversize_deadline_ = at;
  deadlines_.set(DeadlineKind::Oversize, 0, at);
}

void UserAgent::fail_oversize(util::Instant now) {
  set_oversize_deadline(std::nullopt);
  // Destinations whose stream never came may take large requests as
  // datagrams from now on (when configured): what waited goes again first,
  // and only what still waits fails.
  if (endpoint_.settle_streamless_destinations()) resend_waiting_requests(now);
  std::vector<AccountId> waiting(accounts_.waiting_registers().begin(), accounts_.waiting_registers().end());
  for (AccountId id : waiting) {
    Registration& registration = *accounts_.registration(id);
    set_register_waiting(id, std::nullopt);
    registration.challenge_response.reset();
    registration_failed(id, RegistrationFailure::Unreachable, sip::StatusCode{513}, std::nullopt);
  }
  fail_waiting_subscribes();
  fail_waiting_messages();
  fail_waiting_invites();
  fail_waiting_publishes(now);
  fail_waiting_quality_reports(now);
  fail_parked_requests();
}

void UserAgent::stream_transport_failed(util::Instant now) {
  fail_oversize(now);
  run_endpoint_events(now);
}

}  // namespace tavrin::ua
