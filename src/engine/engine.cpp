// The engine's construction, its calls and media sessions, the per-account
// media choices, the wall clock and the small services around the pump.
// The media timers are in engine_timers.cpp, the farewell queues in
// engine_farewells.cpp.
#include "engine/engine.hpp"

#include <algorithm>

#include "engine/call_media_side.hpp"
#include "engine/engine_errors.hpp"
#include "engine/media_session.hpp"

namespace tavrin::engine {

namespace {

// The stack hands every engine a 32-byte seed; an engine built without one
// (a test's) draws from an all-zero seed.
endpoint::SeededRng::Seed media_rng_seed(std::span<const uint8_t> seed) {
  endpoint::SeededRng::Seed out{};
  if (seed.size() == out.size()) std::copy(seed.begin(), seed.end(), out.begin());
  return out;
}

}  // namespace

// media_rng_ is seeded from the member media_seed_, as the settings' seed has been moved out by
// then. Members are built in the order the class declares them, so media_seed_ has to be declared
// before media_rng_.
Engine::Engine(EngineSettings settings)
    : call_defaults_(std::move(settings.call_defaults)),
      media_defaults_(std::move(settings.media_defaults)),
      wall_clock_(settings.wall_clock),
      media_seed_(std::move(settings.media_seed)),
      media_rng_(media_rng_seed(media_seed_.view()), true),
      rtp_ports_(settings.rtp_ports),
      wake_list_(std::make_shared<MediaWakeList>()),
      retime_list_(std::make_shared<MediaRetimeList>()) {}

Engine::~Engine() = default;

void Engine::set_media_side(std::unique_ptr<CallMediaSide> side) {
  media_side_ = std::move(side);
  server_recordings_ = nullptr;
}

void Engine::set_logger(std::shared_ptr<diag::Logger> logger) { logger_ = std::move(logger); }

// --- Queues ---

void Engine::queue_media_event(uint32_t call, MediaEvent event) {
  media_events_.push_back(CallMediaEvent{call, std::move(event)});
}

// --- Calls and sessions ---

void Engine::attach_media(uint32_t call, std::shared_ptr<MediaSession> session) {
  // The reference is taken before the move empties session, which must not be null. A session
  // already attached to the call is replaced.
  MediaSession& attached = *session;
  media_[call] = std::move(session);
  index_attached_session(call, attached);
}

void Engine::detach_media(uint32_t call) {
  // The deadline goes with the session; left behind, it would keep naming a call without one.
  media_.erase(call);
  session_deadlines_.erase(call);
}

void Engine::set_call(uint32_t call, EngineCall record) {
  auto [entry, inserted] = calls_.try_emplace(call);
  // The new address is counted before the old one is let go, so that a port
  // both name keeps its reservation.
  if (inserted || entry->second.media_address != record.media_address) {
    // Moving a lone call between two addresses that share port 4000 takes the port's count from 1
    // to 2 and back to 1. The other order would reach 0 and drop a reservation in use.
    count_media_address(call, record.media_address, true);
    if (!inserted) count_media_address(call, entry->second.media_address, false);
  }
  entry->second = std::move(record);
}

void Engine::remove_call(uint32_t call) {
  fork_roots_.erase(call);
  auto found = calls_.find(call);
  if (found == calls_.end()) return;
  count_media_address(call, found->second.media_address, false);
  calls_.erase(found);
}

void Engine::set_media_address(uint32_t call_id, std::optional<util::SocketAddress> address) {
  EngineCall* record = call(call_id);
  if (record == nullptr) return;
  // An empty address is valid and withdraws the call from its socket, as count_media_address
  // ignores it.
  if (record->media_address == address) return;
  count_media_address(call_id, address, true);
  count_media_address(call_id, record->media_address, false);
  record->media_address = address;
}

void Engine::count_media_address(uint32_t call, const std::optional<util::SocketAddress>& address, bool add) {
  if (!address) return;
  if (add) {
    // The set holds each call once, so a repeated add leaves the port count alone. Calls 1 and 2
    // on one address at port 4000 make the port's count 2.
    if (media_address_users_[*address].insert(call).second) count_media_port(address->port, true);
    return;
  }
  auto found = media_address_users_.find(*address);
  // Removing a call that was not counted stops here, which keeps the port count equal to the
  // number of call and address pairs on it.
  if (found == media_address_users_.end() || found->second.erase(call) == 0) return;
  if (found->second.empty()) {
    media_address_users_.erase(found);
    // Requests held for calls on the socket have nobody left to go to.
    held_stun_.forget(*address);
  }
  count_media_port(address->port, false);
}

void Engine::count_media_port(uint16_t port, bool add) {
  auto reservation = reservations_.find(port);
  if (add) {
    ++media_port_users_[port];
    // The flag records that a call has come to use the reserved port. Only a flagged reservation
    // is dropped when the last user leaves; one that no call has used yet stays.
    if (reservation != reservations_.end()) reservation->second = true;
    return;
  }
  auto found = media_port_users_.find(port);
  // The count is lowered inside the condition, so the rest runs only when the last user has gone.
  if (found == media_port_users_.end() || --found->second > 0) return;
  media_port_users_.erase(found);
  if (reservation != reservations_.end() && reservation->second) reservations_.erase(reservation);
}

size_t Engine::media_address_users(const util::SocketAddress& address) const {
  auto found = media_address_users_.find(address);
  return found == media_address_users_.end() ? 0 : found->second.size();
}

std::optional<uint32_t> Engine::fork_root(uint32_t call) const {
  auto found = fork_roots_.find(call);
  if (found == fork_roots_.end()) return std::nullopt;
  return found->second;
}

const EngineCall* Engine::call(uint32_t id) const {
  auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

EngineCall* Engine::call(uint32_t id) {
  auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

// The weak handle does not keep the session alive, so a detached one may expire before the caller
// uses it.
std::weak_ptr<MediaSession> Engine::media_weak(uint32_t call) const {
  auto found = media_.find(call);
  if (found == media_.end()) return {};
  return found->second;
}

std::vector<StreamEncryption> Engine::stream_encryption(uint32_t call) const {
  auto found = media_.find(call);
  if (found == media_.end()) return {};
  EngineHold hold(*found->second);
  if (!hold.usable()) return {};
  return found->second->encryption_report();
}

std::optional<StreamStatistics> Engine::stream_statistics(uint32_t call, util::Instant now) {
  auto entry = enter_media(media_weak(call));
  if (!entry) return std::nullopt;
  return entry->session().stream_statistics(now);
}

bool Engine::call_uses_socket(const util::SocketAddress& local) const { return media_address_users(local) != 0; }

// --- Accounts and the wall clock ---

std::expected<void, EngineError> Engine::set_account_media(uint32_t account, const AccountMedia& media) {
  // The checks come before anything is stored, so a refused list leaves the account's earlier
  // choice in force. An absent list passes, an empty one does not.
  if (media.srtp_suites) {
    const auto& suites = *media.srtp_suites;
    bool repeats = false;
    for (size_t i = 0; i < suites.size() && !repeats; ++i) {
      // Each suite is looked for among those after it: in A, B, A the first finds the third and
      // the loop ends.
      repeats = std::find(suites.begin() + static_cast<std::ptrdiff_t>(i) + 1, suites.end(), suites[i]) != suites.end();
    }
    if (suites.empty() || repeats) {
      return std::unexpected(engine_errors::no_srtp_suite());
    }
  }
  // An account that chose nothing keeps no entry, so account_media_settings gives it the plain
  // call defaults.
  if (media.chose_anything()) {
    account_media_[account] = media;
  } else {
    account_media_.erase(account);
  }
  return {};
}

const AccountMedia* Engine::account_media(uint32_t account) const {
  auto found = account_media_.find(account);
  return found == account_media_.end() ? nullptr : &found->second;
}

MediaOptions Engine::account_media_settings(uint32_t account) const {
  const AccountMedia* media = account_media(account);
  if (media == nullptr) return call_defaults_;
  // The namespace qualifier is needed because the member of the same name hides the free function.
  return engine::account_media_settings(call_defaults_, media->srtp, media->srtp_suites);
}

void Engine::set_wall_clock(const WallClock& clock) {
  wall_clock_ = clock;
  for (const auto& [call, session] : media_) {
    EngineHold hold(*session);
    if (hold.usable()) session->set_wall_clock(clock);
  }
}

}  // namespace tavrin::engine
