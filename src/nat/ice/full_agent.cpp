// The ICE agent's record: construction and its clamps, the streams and
// candidates handed in, the transaction-id pool, the output queues, the
// role, and queueing a STUN message from a local candidate.
#include "nat/ice/full_agent.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace tavrin::ice {

namespace {

constexpr Duration kMinKeepalive = Duration::from_secs(15);

}  // namespace

IceComponent* IceStream::component(uint16_t id) {
  for (auto& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

const IceComponent* IceStream::component(uint16_t id) const {
  for (const auto& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

std::string_view pair_state_name(PairState state) {
  switch (state) {
    case PairState::Frozen: return "Frozen";
    case PairState::Waiting: return "Waiting";
    case PairState::InProgress: return "InProgress";
    case PairState::Succeeded: return "Succeeded";
    case PairState::Failed: return "Failed";
  }
  return "Unknown";
}

uint64_t pair_priority(uint32_t controlling, uint32_t controlled) {
  constexpr uint32_t kLimit = 2147483647;
  const uint64_t g = std::min(controlling, kLimit);
  const uint64_t d = std::min(controlled, kLimit);
  const uint64_t low = std::min(g, d);
  const uint64_t high = std::max(g, d);
  return (low << 32) + 2 * high + (g > uint64_t{controlled} ? 1 : 0);
}

std::string ice_event_text(const IceEvent& event) {
  using namespace ice_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, GatheringComplete>) return "GatheringComplete";
        if constexpr (std::is_same_v<T, Selected>)
          return "Selected(stream " + std::to_string(e.stream) + ", component " + std::to_string(e.component) +
                 ", " + e.local.to_string() + " -> " + e.remote.to_string() + ")";
        if constexpr (std::is_same_v<T, StreamFailed>) return "StreamFailed(stream " + std::to_string(e.stream) + ")";
        if constexpr (std::is_same_v<T, AllCompleted>) return "AllCompleted";
        if constexpr (std::is_same_v<T, AllFailed>) return "AllFailed";
        if constexpr (std::is_same_v<T, ConsentLost>)
          return "ConsentLost(stream " + std::to_string(e.stream) + ", component " + std::to_string(e.component) +
                 ")";
        if constexpr (std::is_same_v<T, RoleChanged>)
          return e.role == IceRole::Controlling ? "RoleChanged(Controlling)" : "RoleChanged(Controlled)";
      },
      event);
}

IceAgent::IceAgent(IceConfig config, IceCredentials local_credentials, IceRole role, uint64_t tie_breaker)
    : config_(std::move(config)),
      local_credentials_(std::move(local_credentials)),
      current_pacing_(config_.pacing),
      tie_breaker_(tie_breaker),
      role_(role) {}

std::expected<IceAgent, IceError> IceAgent::create(IceConfig config, IceCredentials local_credentials, IceRole role,
                                                   uint64_t tie_breaker) {
  if (config.stun_servers.size() > kMaxServers || config.turn_servers.size() > kMaxServers)
    return std::unexpected(IceError::TooMany);
  if (config.pacing < kMinPacing) config.pacing = kMinPacing;
  if (config.pacing > kMaxPacing) config.pacing = kMaxPacing;
  if (config.keepalive_interval < kMinKeepalive) config.keepalive_interval = kMinKeepalive;
  return IceAgent(std::move(config), std::move(local_credentials), role, tie_breaker);
}

std::optional<size_t> IceAgent::add_local_candidate(IceLocalCandidate candidate) {
  if (candidate.stream >= streams_.size() || streams_[candidate.stream].component(candidate.component) == nullptr)
    return std::nullopt;
  local_candidates_.push_back(std::move(candidate));
  return local_candidates_.size() - 1;
}

size_t IceAgent::remote_count(size_t stream) const {
  return static_cast<size_t>(std::ranges::count(remote_candidates_, stream, &IceRemoteCandidate::stream));
}

std::optional<size_t> IceAgent::add_remote_candidate(IceRemoteCandidate candidate) {
  if (candidate.stream >= streams_.size() || streams_[candidate.stream].component(candidate.component) == nullptr)
    return std::nullopt;
  if (remote_count(candidate.stream) >= config_.max_remote_candidates) return std::nullopt;
  remote_candidates_.push_back(std::move(candidate));
  return remote_candidates_.size() - 1;
}

std::expected<void, IceError> IceAgent::set_remote_credentials(size_t stream, IceCredentials credentials) {
  if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
  IceStream& s = streams_[stream];
  if (s.remote_credentials && (s.remote_credentials->ufrag != credentials.ufrag ||
                               s.remote_credentials->password.text() != credentials.password.text()))
    return std::unexpected(IceError::RestartRequired);
  s.remote_credentials = std::move(credentials);
  return {};
}

void IceAgent::start_checks(Instant now) {
  state_ = IceAgentState::Checking;
  for (size_t s = 0; s < streams_.size(); ++s) {
    form_pairs(s, now);
    replay_early_requests(s, now);
  }
}

void IceAgent::supply_transaction_id(const StunTransactionId& id) {
  if (transaction_ids_.size() < kTransactionIdPool) transaction_ids_.push_back(id);
}

std::optional<StunTransactionId> IceAgent::take_transaction_id() {
  if (transaction_ids_.empty()) return std::nullopt;
  StunTransactionId id = transaction_ids_.front();
  transaction_ids_.pop_front();
  return id;
}

void IceAgent::queue_transmit(IceTransmit transmit, bool response) {
  const size_t limit = response ? kMaxResponseTransmits : kMaxTransmits;
  if (transmits_.size() >= limit) {
    if (dropped_datagrams_ != UINT64_MAX) ++dropped_datagrams_;
    return;
  }
  transmits_.push_back(std::move(transmit));
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  IceTransmit front = std::move(transmits_.front());
  transmits_.pop_front();
  return front;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  IceEvent front = events_.front();
  events_.pop_front();
  return front;
}

void IceAgent::feed_relay_ids(size_t relay) {
  if (relay >= relays_.size() || !relays_[relay].handle.relay()) return;
  auto& shared = *relays_[relay].handle.relay();
  while (!transaction_ids_.empty() && shared.transaction_ids_wanted() > 0) {
    shared.supply_transaction_id(transaction_ids_.front());
    transaction_ids_.pop_front();
  }
}

void IceAgent::send_from_candidate(size_t local_candidate, const SocketAddress& destination,
                                   std::span<const uint8_t> message, bool response) {
  if (local_candidate >= local_candidates_.size()) return;
  const IceLocalCandidate& candidate = local_candidates_[local_candidate];
  if (candidate.relay) {
    const size_t relay = *candidate.relay;
    if (relay >= relays_.size() || !relays_[relay].handle.relay()) return;
    feed_relay_ids(relay);
    auto& shared = *relays_[relay].handle.relay();
    std::vector<uint8_t> wrapped;
    if (!shared.wrap(destination, message, wrapped)) return;
    queue_transmit(IceTransmit{std::move(wrapped), candidate.socket, relays_[relay].server, shared.over_stream()},
                   response);
    return;
  }
  queue_transmit(IceTransmit{std::vector<uint8_t>(message.begin(), message.end()), candidate.socket, destination, false},
                 response);
}

void IceAgent::set_role(IceRole role) {
  if (role == role_) return;
  role_ = role;
  for (auto& pair : check_list_) pair.priority = priority_of(pair.local, pair.remote, pair.priority);
  for (auto& valid : valid_list_) valid.priority = priority_of(valid.local, valid.remote, valid.priority);
  sort_check_list();
  events_.push_back(ice_event::RoleChanged{role});
}

std::vector<nat::SdpCandidate> IceAgent::local_candidates(size_t stream) const {
  std::vector<nat::SdpCandidate> out;
  for (const auto& c : local_candidates_) {
    if (c.stream != stream || c.candidate_type == IceCandidateType::PeerReflexive) continue;
    if (c.relay && *c.relay < relays_.size() && relays_[*c.relay].state == IceRelayState::Released) continue;
    out.push_back(nat::SdpCandidate{c.foundation, c.address, c.related_address, c.priority, c.component,
                                    static_cast<nat::CandidateType>(c.candidate_type)});
  }
  return out;
}

std::optional<IceAgent::SelectedPair> IceAgent::selected_pair(size_t stream, uint16_t component) const {
  if (stream >= streams_.size()) return std::nullopt;
  const IceComponent* c = streams_[stream].component(component);
  if (c == nullptr || !c->selected || *c->selected >= valid_list_.size()) return std::nullopt;
  const ValidPair& valid = valid_list_[*c->selected];
  const IceLocalCandidate& local = local_candidates_[valid.local];
  const IceRemoteCandidate& remote = remote_candidates_[valid.remote];
  return SelectedPair{local.address, remote.address, local.candidate_type, remote.candidate_type};
}

}  // namespace tavrin::ice
