// For the STUN routing tests: a real full ICE agent (ice::IceAgent) behind
// the interface that a call's ICE map slot and media session drive
// (nat::IceAgent), whose claims, input, output, ids and timers are the
// agent's own while its events stay with it; a controlled agent on one host
// socket that knows the far end's credentials and one far candidate; and
// the far end's checks.
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "nat/ice/full_agent.hpp"
#include "nat/ice/ice_agent.hpp"
#include "nat/stun_credentials.hpp"

namespace tavrin::engine::routing_test {

// Lets code that knows only nat::IceAgent run against a working ice::IceAgent, so STUN routing
// meets real credential and path checks instead of scripted answers. RealIceAgent owns the agent
// by value, forwards packets, ids and timers to it and converts the results. Negotiation calls
// stop at the wrapper, which accepts them or answers empty, so that setup is done on the inner
// agent, as controlled_agent does before wrapping it. check_to then builds a signed check for
// given credentials, and check_to_agent one that uses those the agent was given.
class RealIceAgent final : public nat::IceAgent {
 public:
  explicit RealIceAgent(ice::IceAgent agent) : agent_(std::move(agent)) {}
  // Tests reach the agent's events and negotiation through this reference, as the wrapper passes
  // neither on. It is valid only while the wrapper lives and has not given its agent away.
  ice::IceAgent& agent() { return agent_; }

  std::optional<nat::IcePath> send_path(size_t stream, uint16_t component) const override {
    const auto path = agent_.send_path(stream, component);
    if (!path) return std::nullopt;
    return nat::IcePath{path->source, path->destination};
  }
  std::optional<nat::IceWrapped> wrap_for_path(size_t stream, uint16_t component, std::span<const uint8_t> payload,
                                               std::span<uint8_t> out, util::Instant now) override {
    std::vector<uint8_t> wrapped;
    const auto path = agent_.wrap_for_path(stream, component, payload, wrapped, now);
    // The agent writes into a vector that can grow, but the caller offers a fixed buffer. A result
    // of 1300 bytes for a buffer of 1200 gives nullopt with the buffer untouched, not a cut-off
    // packet.
    if (!path || wrapped.size() > out.size()) return std::nullopt;
    std::copy(wrapped.begin(), wrapped.end(), out.begin());
    return nat::IceWrapped{path->destination, wrapped.size(), path->over_stream};
  }
  std::optional<nat::IceTransmit> poll_transmit(util::Instant) override {
    auto next = agent_.poll_transmit();
    if (!next) return std::nullopt;
    return nat::IceTransmit{next->destination, std::move(next->payload), next->over_stream};
  }
  size_t transaction_ids_wanted() const override { return agent_.transaction_ids_wanted(); }
  void supply_transaction_id(std::span<const uint8_t, nat::kIceTransactionIdSize> id) override {
    nat::StunTransactionId copy{};
    std::copy(id.begin(), id.end(), copy.begin());
    agent_.supply_transaction_id(copy);
  }
  std::optional<util::Instant> poll_timeout() const override { return agent_.poll_timeout(); }
  void handle_timeout(util::Instant now) override { agent_.handle_timeout(now); }
  void release_relays(util::Instant now) override { agent_.release_relays(now); }
  std::vector<nat::PathCandidateRecord> path_candidates(size_t stream) const override {
    return agent_.path_candidates(stream);
  }
  std::vector<nat::RelaySummary> relay_summaries() const override { return agent_.relay_summaries(); }
  ice::IceClaim claims_datagram(const util::SocketAddress& local, const util::SocketAddress& source,
                                std::span<const uint8_t> bytes) const override {
    return agent_.claims_datagram(local, source, bytes);
  }
  nat::IceReceive receive(const util::SocketAddress& local, const util::SocketAddress& source,
                          std::span<const uint8_t> bytes, util::Instant now) override {
    return received(agent_.receive(local, source, bytes, now));
  }
  nat::IceReceive receive_relay_datagram(const util::SocketAddress& local, const util::SocketAddress& server,
                                         std::span<const uint8_t> bytes, util::Instant now) override {
    return received(agent_.receive_relay_datagram(local, server, bytes, now));
  }
  bool append_relay_stream(const util::SocketAddress& local, const util::SocketAddress& server,
                           std::span<const uint8_t> bytes) override {
    return agent_.append_relay_stream(local, server, bytes);
  }
  std::expected<std::optional<nat::IceReceive>, nat::TurnFramingError> receive_relay_stream(
      const util::SocketAddress& local, const util::SocketAddress& server, std::vector<uint8_t>& frame,
      util::Instant now) override {
    // Three outcomes must stay apart: a framing error, success with no frame to report, and
    // success with a received frame. The outer check tests the expected, the inner one the
    // optional inside it.
    auto next = agent_.receive_relay_stream(local, server, frame, now);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::optional<nat::IceReceive>{};
    return std::optional<nat::IceReceive>{received(**next)};
  }
  void relay_stream_closed(const util::SocketAddress& local, const util::SocketAddress& server,
                           util::Instant now) override {
    agent_.relay_stream_closed(local, server, now);
  }
  std::expected<void, nat::IceError> set_remote_stream(size_t, const nat::IceSdpAttributes&, util::Instant) override {
    return {};
  }
  std::expected<void, nat::IceError> restart(const nat::IceCredentialsText&) override { return {}; }
  void announce_credentials(std::optional<nat::IceCredentialsText>) override {}
  std::vector<nat::SdpCandidate> local_candidates(size_t) const override { return {}; }
  // Answers none even when the agent has a path; send_path is the call that reports it.
  std::optional<nat::IcePath> selected_pair(size_t, uint16_t) const override { return std::nullopt; }
  std::vector<std::shared_ptr<nat::SharedRelay>> live_relays() const override { return {}; }
  std::optional<nat::IceEvent> poll_event() override { return std::nullopt; }
  // Moves the agent out of the wrapper, so this has to be the last call made on it.
  std::vector<nat::BareRelay> into_live_relays() override { return ice::IceAgent::into_live_relays(std::move(agent_)); }

 private:
  static nat::IceReceive received(const ice::IceReceive& r) {
    nat::IceReceive out{.stream = r.stream, .component = r.component, .start = r.start, .end = r.end};
    // The two Kind enums are separate types, so each value is mapped by name and not cast. A kind
    // added to the agent needs a case here, or the result keeps its default kind.
    switch (r.kind) {
      case ice::IceReceive::Kind::Data: out.kind = nat::IceReceive::Kind::Data; break;
      case ice::IceReceive::Kind::Consumed: out.kind = nat::IceReceive::Kind::Consumed; break;
      case ice::IceReceive::Kind::NotOurs: out.kind = nat::IceReceive::Kind::NotOurs; break;
    }
    return out;
  }

  ice::IceAgent agent_;
};

// ICE asks for at least 4 characters in a ufrag and 22 in a password. These ufrags have 4 and both
// passwords have 22, so shortening any of them would break the rule.
inline constexpr std::string_view kAgentUfrag = "AgUf";
inline constexpr std::string_view kAgentPassword = "agentpasswordagentpass";
inline constexpr std::string_view kFarUfrag = "FaRe";
inline constexpr std::string_view kFarPassword = "farpasswordfarpassword";

// A controlled agent with a host candidate on `host`, the far end's
// credentials and its one candidate at `far`; its transaction ids filled.
inline std::unique_ptr<RealIceAgent> controlled_agent(const util::SocketAddress& host, const util::SocketAddress& far,
                                                      util::Instant now) {
  auto credentials = ice::IceCredentials::make(kAgentUfrag, kAgentPassword, ice::kLocalUfragLongest);
  EXPECT_TRUE(credentials);
  auto made = ice::IceAgent::create({}, std::move(*credentials), nat::IceRole::Controlled, 77);
  EXPECT_TRUE(made);
  const ice::IceStreamAddress address{1, host};
  EXPECT_TRUE(made->add_stream({&address, 1}));
  EXPECT_TRUE(ice::ice_start_gathering(*made, now));
  nat::IceSdpAttributes attributes;
  attributes.ufrag = std::string(kFarUfrag);
  attributes.password = std::string(kFarPassword);
  attributes.candidates.push_back(nat::SdpCandidate{"9", far, std::nullopt, 100, 1, nat::CandidateType::Host});
  EXPECT_TRUE(made->set_remote_stream(0, attributes, now));
  auto agent = std::make_unique<RealIceAgent>(std::move(*made));
  // Ids come last, so one loop meets whatever gathering and the far candidate asked for. The
  // counter fills bytes 8 and 9, high byte first: n = 258 gives 01 02. Ids therefore differ up to
  // n = 65535, and none equals an id from check_to, which leaves those bytes zero.
  for (uint32_t n = 1; agent->transaction_ids_wanted() > 0; ++n) {
    nat::StunTransactionId id{};
    id[0] = 0x5a;
    id[8] = static_cast<uint8_t>(n >> 8);
    id[9] = static_cast<uint8_t>(n);
    agent->supply_transaction_id(id);
  }
  return agent;
}

// A check of the far end (`far_ufrag`, controlling) to `ufrag` signed with
// `password`, transaction id starting with `id`, nominating when asked.
inline std::vector<uint8_t> check_to(std::string_view ufrag, std::string_view password, uint8_t id,
                                     bool nominate = false, std::string_view far_ufrag = "far") {
  nat::StunCredentials to{std::vector<uint8_t>(ufrag.begin(), ufrag.end()), util::SecretBuffer(password)};
  // Only the first byte varies, so two checks made with the same `id` share a transaction id and
  // look like a retransmission. Tests that want separate checks must pass different values.
  nat::StunTransactionId tid{};
  tid[0] = id;
  auto request = nat::stun_check_request(
      tid, to, {reinterpret_cast<const uint8_t*>(far_ufrag.data()), far_ufrag.size()}, 1000, nominate, true, 9);
  EXPECT_TRUE(request);
  // EXPECT_TRUE records a failure without stopping the test, so a request that could not be built
  // is returned as an empty vector and not dereferenced.
  return request ? std::move(*request) : std::vector<uint8_t>{};
}

// The far end's check to the agent: USERNAME "AgUf:FaRe".
inline std::vector<uint8_t> check_to_agent(uint8_t id) {
  // Passes the far ufrag explicitly, because check_to's default "far" is not the one
  // controlled_agent gave the agent.
  return check_to(kAgentUfrag, kAgentPassword, id, false, kFarUfrag);
}

}  // namespace tavrin::engine::routing_test
