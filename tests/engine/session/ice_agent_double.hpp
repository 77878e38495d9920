// A stand-in for the call's full ICE agent: a path set by the test, wrapping
// that prefixes a 4-byte mark (as a ChannelData header would), datagrams of
// its own queued by the test, a count of the transaction ids it is given,
// the answer it gives received datagrams and its claim of them, and events
// queued by the test; a timer, the instants it was run at, and path and
// relay reports set by the test. Releasing the relays queues one refresh
// datagram per relay. The far end's parameters, restarts and announced
// credentials are recorded; the candidates and selected pair are the test's.
// Stream bytes are recorded, and each frame queued by the test comes out
// once with `answer` as what the agent made of it.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "nat/ice/ice_agent.hpp"
#include "nat/ice/ice_records.hpp"

namespace tavrin::engine::session_test {

struct IceAgentLog {
  std::optional<nat::IcePath> path;
  bool over_stream = false;
  size_t ids_wanted = 0;
  std::vector<std::array<uint8_t, nat::kIceTransactionIdSize>> ids;
  std::deque<nat::IceTransmit> datagrams;
  size_t wraps = 0;
  std::optional<util::Instant> timeout;
  std::vector<util::Instant> timeouts_run;
  std::vector<util::Instant> releases;
  std::vector<nat::PathCandidateRecord> pairs;
  std::vector<nat::RelaySummary> relays;
  // What receive and receive_relay_datagram answer, and the events polled.
  nat::IceReceive answer{};
  // What claims_datagram answers, and the host socket it was last asked for.
  ice::IceClaim claim = ice::IceClaim::NotOurs;
  mutable std::optional<util::SocketAddress> claimed_on;
  std::deque<nat::IceEvent> events;
  std::deque<std::vector<uint8_t>> relay_frames;
  std::vector<uint8_t> stream_bytes;
  size_t received = 0;
  // The far end's attributes given, what set_remote_stream answers, the
  // restarts and the announced credentials (none: withdrawn).
  std::vector<nat::IceSdpAttributes> remote;
  std::expected<void, nat::IceError> remote_answer{};
  std::vector<nat::IceCredentialsText> restarts;
  std::vector<std::optional<nat::IceCredentialsText>> announced;
  std::vector<nat::SdpCandidate> candidates;
  std::optional<nat::IcePath> selected;
  // What into_live_relays hands out (then empty), and the connections it
  // was told closed (local, server).
  std::vector<nat::BareRelay> live_relays;
  std::vector<std::pair<util::SocketAddress, util::SocketAddress>> streams_closed;
};

class IceAgentDouble : public nat::IceAgent {
 public:
  explicit IceAgentDouble(std::shared_ptr<IceAgentLog> log) : log_(std::move(log)) {}

  std::optional<nat::IcePath> send_path(size_t, uint16_t component) const override {
    return component == 1 ? log_->path : std::nullopt;
  }
  std::optional<nat::IceWrapped> wrap_for_path(size_t, uint16_t, std::span<const uint8_t> payload,
                                               std::span<uint8_t> out, util::Instant) override {
    if (!log_->path || payload.size() + 4 > out.size()) return std::nullopt;
    ++log_->wraps;
    const uint8_t mark[4] = {0x40, 0x00, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    std::copy(std::begin(mark), std::end(mark), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return nat::IceWrapped{log_->path->remote, payload.size() + 4, log_->over_stream};
  }
  std::optional<nat::IceTransmit> poll_transmit(util::Instant) override {
    if (log_->datagrams.empty()) return std::nullopt;
    nat::IceTransmit next = std::move(log_->datagrams.front());
    log_->datagrams.pop_front();
    return next;
  }
  size_t transaction_ids_wanted() const override { return log_->ids_wanted; }
  void supply_transaction_id(std::span<const uint8_t, nat::kIceTransactionIdSize> id) override {
    std::array<uint8_t, nat::kIceTransactionIdSize> copy{};
    std::copy(id.begin(), id.end(), copy.begin());
    log_->ids.push_back(copy);
    if (log_->ids_wanted > 0) --log_->ids_wanted;
  }
  std::optional<util::Instant> poll_timeout() const override { return log_->timeout; }
  void handle_timeout(util::Instant now) override { log_->timeouts_run.push_back(now); }
  void release_relays(util::Instant now) override {
    log_->releases.push_back(now);
    for (const nat::RelaySummary& relay : log_->relays) {
      log_->datagrams.push_back(nat::IceTransmit{relay.server, {0x00, 0x04}, log_->over_stream});
    }
  }
  std::vector<nat::PathCandidateRecord> path_candidates(size_t stream) const override {
    std::vector<nat::PathCandidateRecord> out;
    for (const auto& pair : log_->pairs) {
      if (pair.stream == stream) out.push_back(pair);
    }
    return out;
  }
  std::vector<nat::RelaySummary> relay_summaries() const override { return log_->relays; }
  ice::IceClaim claims_datagram(const util::SocketAddress& local, const util::SocketAddress&,
                                std::span<const uint8_t>) const override {
    log_->claimed_on = local;
    return log_->claim;
  }
  nat::IceReceive receive(const util::SocketAddress&, const util::SocketAddress&, std::span<const uint8_t>,
                          util::Instant) override {
    ++log_->received;
    return log_->answer;
  }
  nat::IceReceive receive_relay_datagram(const util::SocketAddress&, const util::SocketAddress&,
                                         std::span<const uint8_t>, util::Instant) override {
    ++log_->received;
    return log_->answer;
  }
  bool append_relay_stream(const util::SocketAddress&, const util::SocketAddress&,
                           std::span<const uint8_t> bytes) override {
    log_->stream_bytes.insert(log_->stream_bytes.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::expected<std::optional<nat::IceReceive>, nat::TurnFramingError> receive_relay_stream(
      const util::SocketAddress&, const util::SocketAddress&, std::vector<uint8_t>& frame, util::Instant) override {
    frame.clear();
    if (log_->relay_frames.empty()) return std::optional<nat::IceReceive>{};
    frame = std::move(log_->relay_frames.front());
    log_->relay_frames.pop_front();
    ++log_->received;
    return std::optional<nat::IceReceive>{log_->answer};
  }
  void relay_stream_closed(const util::SocketAddress& local, const util::SocketAddress& server,
                           util::Instant) override {
    log_->streams_closed.emplace_back(local, server);
  }
  std::optional<nat::IceEvent> poll_event() override {
    if (log_->events.empty()) return std::nullopt;
    nat::IceEvent next = log_->events.front();
    log_->events.pop_front();
    return next;
  }
  std::expected<void, nat::IceError> set_remote_stream(size_t, const nat::IceSdpAttributes& attributes,
                                                      util::Instant) override {
    log_->remote.push_back(attributes);
    return log_->remote_answer;
  }
  std::expected<void, nat::IceError> restart(const nat::IceCredentialsText& credentials) override {
    log_->restarts.push_back(credentials);
    return {};
  }
  void announce_credentials(std::optional<nat::IceCredentialsText> credentials) override {
    log_->announced.push_back(std::move(credentials));
  }
  std::vector<nat::SdpCandidate> local_candidates(size_t) const override { return log_->candidates; }
  std::optional<nat::IcePath> selected_pair(size_t, uint16_t component) const override {
    return component == 1 ? log_->selected : std::nullopt;
  }
  std::vector<std::shared_ptr<nat::SharedRelay>> live_relays() const override { return {}; }
  std::vector<nat::BareRelay> into_live_relays() override { return std::exchange(log_->live_relays, {}); }

 private:
  std::shared_ptr<IceAgentLog> log_;
};

}  // namespace tavrin::engine::session_test
