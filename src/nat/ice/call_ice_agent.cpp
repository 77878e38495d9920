// The adapter from the full ICE agent to the interface a call's media
// session drives. Wrapping for the path goes through one scratch buffer the
// adapter keeps, so a packet costs no allocation once the buffer has grown.
#include "nat/ice/call_ice_agent.hpp"

#include <algorithm>
#include <utility>

#include "nat/ice/full_agent.hpp"

namespace tavrin::nat {
namespace {

IceReceive received(const ice::IceReceive& r) {
  IceReceive out{.stream = r.stream, .component = r.component, .start = r.start, .end = r.end};
  switch (r.kind) {
    case ice::IceReceive::Kind::Data: out.kind = IceReceive::Kind::Data; break;
    case ice::IceReceive::Kind::Consumed: out.kind = IceReceive::Kind::Consumed; break;
    case ice::IceReceive::Kind::NotOurs: out.kind = IceReceive::Kind::NotOurs; break;
  }
  return out;
}

IceEvent event_of(const ice::IceEvent& event) {
  using namespace ice::ice_event;
  return std::visit(
      [](const auto& e) -> IceEvent {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, GatheringComplete>) return IceEvent{.kind = IceEventKind::GatheringComplete};
        if constexpr (std::is_same_v<T, Selected>)
          return IceEvent{.kind = IceEventKind::Selected,
                          .stream = e.stream,
                          .component = e.component,
                          .local = e.local,
                          .remote = e.remote};
        if constexpr (std::is_same_v<T, StreamFailed>)
          return IceEvent{.kind = IceEventKind::StreamFailed, .stream = e.stream};
        if constexpr (std::is_same_v<T, AllCompleted>) return IceEvent{.kind = IceEventKind::AllCompleted};
        if constexpr (std::is_same_v<T, AllFailed>) return IceEvent{.kind = IceEventKind::AllFailed};
        if constexpr (std::is_same_v<T, ConsentLost>)
          return IceEvent{.kind = IceEventKind::ConsentLost, .stream = e.stream, .component = e.component};
        if constexpr (std::is_same_v<T, RoleChanged>) return IceEvent{.kind = IceEventKind::RoleChanged};
      },
      event);
}

class CallIceAgent final : public IceAgent {
 public:
  explicit CallIceAgent(ice::IceAgent agent) : agent_(std::move(agent)) {}
  ice::IceAgent& full() { return agent_; }

  std::optional<IcePath> send_path(size_t stream, uint16_t component) const override {
    const auto path = agent_.send_path(stream, component);
    if (!path) return std::nullopt;
    return IcePath{path->source, path->destination};
  }
  std::optional<IceWrapped> wrap_for_path(size_t stream, uint16_t component, std::span<const uint8_t> payload,
                                          std::span<uint8_t> out, util::Instant now) override {
    scratch_.clear();
    const auto path = agent_.wrap_for_path(stream, component, payload, scratch_, now);
    if (!path || scratch_.size() > out.size()) return std::nullopt;
    std::copy(scratch_.begin(), scratch_.end(), out.begin());
    return IceWrapped{path->destination, scratch_.size(), path->over_stream};
  }
  std::optional<IceTransmit> poll_transmit(util::Instant) override {
    auto next = agent_.poll_transmit();
    if (!next) return std::nullopt;
    return IceTransmit{next->destination, std::move(next->payload), next->over_stream};
  }
  size_t transaction_ids_wanted() const override { return agent_.transaction_ids_wanted(); }
  void supply_transaction_id(std::span<const uint8_t, kIceTransactionIdSize> id) override {
    StunTransactionId copy{};
    std::copy(id.begin(), id.end(), copy.begin());
    agent_.supply_transaction_id(copy);
  }
  std::optional<util::Instant> poll_timeout() const override { return agent_.poll_timeout(); }
  void handle_timeout(util::Instant now) override { agent_.handle_timeout(now); }
  void release_relays(util::Instant now) override { agent_.release_relays(now); }
  std::vector<PathCandidateRecord> path_candidates(size_t stream) const override {
    return agent_.path_candidates(stream);
  }
  std::vector<RelaySummary> relay_summaries() const override { return agent_.relay_summaries(); }
  ice::IceClaim claims_datagram(const util::SocketAddress& local, const util::SocketAddress& source,
                                std::span<const uint8_t> bytes) const override {
    return agent_.claims_datagram(local, source, bytes);
  }
  IceReceive receive(const util::SocketAddress& local, const util::SocketAddress& source,
                     std::span<const uint8_t> bytes, util::Instant now) override {
    return received(agent_.receive(local, source, bytes, now));
  }
  IceReceive receive_relay_datagram(const util::SocketAddress& local, const util::SocketAddress& server,
                                    std::span<const uint8_t> bytes, util::Instant now) override {
    return received(agent_.receive_relay_datagram(local, server, bytes, now));
  }
  bool append_relay_stream(const util::SocketAddress& local, const util::SocketAddress& server,
                           std::span<const uint8_t> bytes) override {
    return agent_.append_relay_stream(local, server, bytes);
  }
  std::expected<std::optional<IceReceive>, TurnFramingError> receive_relay_stream(const util::SocketAddress& local,
                                                                                  const util::SocketAddress& server,
                                                                                  std::vector<uint8_t>& frame,
                                                                                  util::Instant now) override {
    auto next = agent_.receive_relay_stream(local, server, frame, now);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::optional<IceReceive>{};
    return std::optional<IceReceive>{received(**next)};
  }
  void relay_stream_closed(const util::SocketAddress& local, const util::SocketAddress& server,
                           util::Instant now) override {
    agent_.relay_stream_closed(local, server, now);
  }
  std::optional<IceEvent> poll_event() override {
    auto next = agent_.poll_event();
    if (!next) return std::nullopt;
    return event_of(*next);
  }
  std::expected<void, IceError> set_remote_stream(size_t stream, const IceSdpAttributes& attributes,
                                                  util::Instant now) override {
    return agent_.set_remote_stream(stream, attributes, now);
  }
  std::expected<void, IceError> restart(const IceCredentialsText& credentials) override {
    auto made = ice::IceCredentials::make(credentials.ufrag, credentials.password, ice::kLocalUfragLongest);
    if (!made) return std::unexpected(IceError::InvalidCredentials);
    return agent_.restart(std::move(*made));
  }
  void announce_credentials(std::optional<IceCredentialsText> credentials) override {
    if (!credentials) return agent_.announce_credentials(std::nullopt);
    auto made = ice::IceCredentials::make(credentials->ufrag, credentials->password, ice::kLocalUfragLongest);
    // Credentials of another shape were never offered by this end.
    if (made) agent_.announce_credentials(std::move(*made));
  }
  std::vector<SdpCandidate> local_candidates(size_t stream) const override { return agent_.local_candidates(stream); }
  std::optional<IcePath> selected_pair(size_t stream, uint16_t component) const override {
    const auto pair = agent_.selected_pair(stream, component);
    if (!pair) return std::nullopt;
    return IcePath{pair->local, pair->remote};
  }
  std::vector<std::shared_ptr<SharedRelay>> live_relays() const override { return agent_.live_relays(); }
  std::vector<BareRelay> into_live_relays() override { return ice::IceAgent::into_live_relays(std::move(agent_)); }

 private:
  ice::IceAgent agent_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<IceAgent> make_call_ice_agent(ice::IceAgent agent) {
  return std::make_unique<CallIceAgent>(std::move(agent));
}

ice::IceAgent* full_agent_of(IceAgent& agent) {
  auto* call = dynamic_cast<CallIceAgent*>(&agent);
  return call == nullptr ? nullptr : &call->full();
}

}  // namespace tavrin::nat
