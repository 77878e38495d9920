// The agent's own candidates and its input and output through the real
// entry points: host sockets, gathering and its timers, reflexive and
// relayed candidates with their foundations, the far end's parameters,
// restarts with the paths kept from before, which datagrams are the
// agent's, and the path report.
#include <gtest/gtest.h>

#include <algorithm>

#include "nat/ice/ice_fixture.hpp"
#include "nat/turn_test_server.hpp"

namespace tavrin::ice {
namespace {

using namespace testing;
using tavrin::test::addr;

// Builds agents whose gathering began at virtual time 0 and drives them without sockets or a real
// clock. The usual cycle is to refill the id pool, step the timer, drain the transmits, craft an
// answer from what was sent and feed it back through receive. The refill comes first because a
// request cannot be built without an id. Answers to checks come from the fixture's helpers and
// TURN answers from a test server, while Binding answers are written in place. Expected
// priorities, deadlines and status codes are spelled out, so a changed default in the agent shows
// up here.
IceAgent gathered(IceRole role, std::vector<IceStreamAddress> addresses, IceConfig config = {}) {
  IceAgent agent = make_agent(role, std::move(config));
  EXPECT_TRUE(agent.add_stream(addresses));
  EXPECT_TRUE(ice_start_gathering(agent, at_ms(0)));
  return agent;
}

// Tests that need checks to several candidates side by side pass distinct foundations, because RFC
// 8445 makes pairs of one foundation wait for each other.
nat::SdpCandidate far_host(std::string_view address, uint32_t priority, std::string foundation = "9",
                           uint16_t component = 1) {
  return nat::SdpCandidate{std::move(foundation), addr(address), std::nullopt, priority, component,
                           nat::CandidateType::Host};
}

// The default credentials match the key the fixture's answer helpers sign with; a test that passes
// another password has to sign its answers itself. An empty candidate list still delivers the
// credentials.
nat::IceSdpAttributes far_end(std::vector<nat::SdpCandidate> candidates, std::string ufrag = std::string(kRemoteUfrag),
                              std::string password = std::string(kRemotePassword)) {
  nat::IceSdpAttributes a;
  a.ufrag = std::move(ufrag);
  a.password = std::move(password);
  a.candidates = std::move(candidates);
  return a;
}

std::vector<IceStreamAddress> host_at(std::string_view address) { return {{1, addr(address)}}; }

nat::TurnClient turn_client(bool over_stream = false) {
  return nat::TurnClient(nat::testing::config_with_credentials(over_stream));
}

// A TURN client allocated at the test server, with or without a mapped address.
nat::TurnClient allocated_turn(bool with_mapped, bool over_stream = false) {
  // Runs the whole allocation at time 0: the first request draws a 401, the client repeats it with
  // credentials, and the second request is granted. Server and id source end with this function,
  // and the client goes back to the caller in the state it reached.
  nat::testing::TestServer server;
  nat::testing::IdSource ids;
  nat::TurnClient client = turn_client(over_stream);
  // The pool has to be full before allocate, which queues its first request at once. The refill
  // after the challenge replaces what the repeated request used up.
  ids.top_up(client);
  EXPECT_TRUE(client.allocate(at_ms(0)));
  client.receive(server.challenge(nat::testing::only(client), 401), at_ms(0));
  ids.top_up(client);
  const auto request = nat::testing::only(client);
  client.receive(with_mapped ? server.allocated(request)
                             : server.success(request,
                                              [](nat::StunWriter& w, const nat::StunMessage&) {
                                                (void)w.add_xor_address(nat::stun_attr::XorRelayedAddress,
                                                                        addr("198.51.100.7:50000"));
                                                nat::testing::TestServer::add_lifetime(w, 600);
                                              }),
                 at_ms(0));
  EXPECT_EQ(client.state(), nat::TurnClientState::Allocated);
  return client;
}

// ---------------- Host sockets and gathering ----------------

TEST(IceGathering, UsableAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string_view> addresses;
    std::optional<size_t> host_sockets;  // none: refused with "no host address the agent may use"
  };
  // An unusable address is skipped without an error as long as another one remains; the stream is
  // refused only when none is left. Of the three IPv6 addresses in the fourth case, for example,
  // the link-local one alone becomes a host socket.
  const Case cases[] = {
      {"a private IPv4 address", {"10.0.0.1:5000"}, 1},
      {"loopback alone", {"127.0.0.1:5000", "[::1]:5000"}, std::nullopt},
      {"port 0 skipped", {"10.0.0.1:0", "10.0.0.2:5000"}, 1},
      {"site-local and multicast skipped, link-local kept",
       {"[fec0::1]:5000", "[ff02::1]:5000", "[fe80::1]:5000"},
       1},
      {"broadcast, multicast and unspecified", {"255.255.255.255:5000", "224.0.0.1:5000", "0.0.0.0:5000"}, std::nullopt},
      {"IPv4-mapped IPv6", {"[::ffff:10.0.0.1]:5000"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceAgent agent = make_agent();
    std::vector<IceStreamAddress> addresses;
    for (auto a : c.addresses) addresses.push_back({1, addr(a)});
    const auto added = agent.add_stream(addresses);
    if (!c.host_sockets) {
      ASSERT_FALSE(added);
      EXPECT_EQ(nat::ice_error_text(added.error()), "no host address the agent may use");
      // A refused stream must leave no sockets behind, or the caller would open them for nothing.
      EXPECT_TRUE(agent.host_sockets().empty());
    } else {
      ASSERT_TRUE(added);
      EXPECT_EQ(agent.host_sockets().size(), *c.host_sockets);
    }
  }
}

TEST(IceGathering, SixteenAddressesPerComponent) {
  // Sixteen is the largest accepted count for one component. The seventeenth address refuses the
  // stream as a whole: the second agent ends up with no stream at all, not with one cut down to
  // sixteen addresses.
  std::vector<IceStreamAddress> sixteen;
  for (int i = 1; i <= 16; ++i) sixteen.push_back({1, addr("10.0.0." + std::to_string(i) + ":5000")});
  IceAgent agent = make_agent();
  EXPECT_TRUE(agent.add_stream(sixteen));
  sixteen.push_back({1, addr("10.0.0.17:5000")});
  IceAgent other = make_agent();
  const auto refused = other.add_stream(sixteen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(nat::ice_error_text(refused.error()), "more streams, addresses or servers than the agent handles");
  EXPECT_TRUE(other.streams().empty());
}

TEST(IceGathering, LocalPreferencesAndHostPriorities) {
  // Without servers the block is 1; with two STUN and one TURN server of
  // the host sockets' family it is 5.
  {
    // Local preferences count down from 65535 within each component, so the second address of
    // component 1 gets 65534 while the first address of component 2 starts at 65535 again.
    IceAgent agent = gathered(IceRole::Controlling, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")},
                                                     {2, addr("10.0.0.1:5001")}});
    ASSERT_EQ(agent.host_sockets().size(), 3u);
    EXPECT_EQ(agent.host_sockets()[0].local_preference, 65535);
    EXPECT_EQ(agent.host_sockets()[1].local_preference, 65534);
    EXPECT_EQ(agent.host_sockets()[2].local_preference, 65535);
    ASSERT_EQ(agent.local_candidate_list().size(), 3u);
    // RFC 8445 adds type preference times 2^24, local preference times 256, and 256 minus the
    // component. For a host that is 126 * 2^24 = 2113929216, plus 65535 * 256 = 16776960, plus
    // 255, together 2130706431. Component 2 contributes 254 and ends one lower.
    EXPECT_EQ(agent.local_candidate_list()[0].priority, 2130706431u);
    EXPECT_EQ(agent.local_candidate_list()[2].priority, 2130706430u);
    // Host candidates on one IP share a foundation; the first is "1".
    EXPECT_EQ(agent.local_candidate_list()[0].foundation, "1");
    EXPECT_EQ(agent.local_candidate_list()[1].foundation, "2");
    EXPECT_EQ(agent.local_candidate_list()[2].foundation, "1");
    // With no servers to ask there is nothing to wait for: the start call itself finishes
    // gathering, and the completion event is queued before any timer step.
    EXPECT_EQ(agent.state(), IceAgentState::Checking);
    const auto e = events(agent);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], IceEvent(ice_event::GatheringComplete{}));
    const auto again = ice_start_gathering(agent, at_ms(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(nat::ice_error_text(again.error()), "gathering has already started");
  }
  IceConfig config;
  config.stun_servers = {addr("192.0.2.1:3478"), addr("192.0.2.2:3478")};
  config.turn_servers.push_back(IceTurnServer{"alice", util::SecretBuffer(std::string_view("wonderland")),
                                              addr("192.0.2.3:3478"), false});
  IceAgent agent = gathered(IceRole::Controlling, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")}},
                            std::move(config));
  EXPECT_EQ(agent.host_sockets()[0].local_preference, 65535);
  // Each host address owns a block of five preferences: the host itself, two STUN mappings, the
  // relayed address and the mapping the TURN server reports. The first block runs from 65535 to
  // 65531, so the second address starts at 65535 - 5 = 65530.
  EXPECT_EQ(agent.host_sockets()[1].local_preference, 65530);
  // Two host sockets times two STUN servers give four entries, and times one TURN server two
  // relays. The first two entries belong to the first host, one and two below its 65535.
  ASSERT_EQ(agent.gathering().size(), 4u);
  EXPECT_EQ(agent.gathering()[0].srflx_local_preference, 65534);
  EXPECT_EQ(agent.gathering()[1].srflx_local_preference, 65533);
  ASSERT_EQ(agent.relays().size(), 2u);
  EXPECT_EQ(agent.relays()[0].relay_local_preference, 65532);
  EXPECT_EQ(agent.relays()[0].srflx_local_preference, 65531);
  EXPECT_EQ(agent.state(), IceAgentState::Gathering);
}

TEST(IceGathering, RetransmissionTimeoutFromServerCount) {
  struct Case {
    size_t stun;
    size_t turn;
    bool other_family;
    uint64_t rto_ms;
  };
  // The timeout never falls below 500 ms and grows with the number of servers: 8 STUN and 8 TURN
  // servers give 1200, which is 50 ms times 24, or 8 plus twice 8. IPv6 servers are of no use to
  // an IPv4 host, so the last case creates no gathering entries.
  const Case cases[] = {{2, 0, false, 500}, {8, 8, false, 1200}, {8, 8, true, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stun);
    IceConfig config;
    const char* server = c.other_family ? "[2001:db8::1]:3478" : "192.0.2.1:3478";
    config.stun_servers.assign(c.stun, addr(server));
    for (size_t i = 0; i < c.turn; ++i) config.turn_servers.push_back(IceTurnServer{{}, {}, addr(server), false});
    IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
    uint32_t n = 0;
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(0));
    if (c.other_family) {
      EXPECT_TRUE(agent.gathering().empty());
      continue;
    }
    ASSERT_EQ(agent.gathering()[0].started, 1);
    // The request left at time 0, so the deadline for its first retransmission equals the timeout
    // itself.
    EXPECT_EQ(agent.gathering()[0].client.deadline(), at_ms(c.rto_ms));
  }
}

TEST(IceGathering, BindingRequestGivesServerReflexiveCandidateAndEndsGathering) {
  IceConfig config;
  config.stun_servers = {addr("192.0.2.1:3478")};
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  uint32_t n = 0;
  fill_ids(agent, n);
  agent.handle_timeout(at_ms(0));
  const auto sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, addr("192.0.2.1:3478"));
  EXPECT_EQ(sent[0].source, addr("10.0.0.1:5000"));
  const auto request = nat::StunMessage::parse(sent[0].payload);
  // The agent matches the answer by the transaction id of its own request. No integrity is added,
  // only a fingerprint, as this STUN server is configured without credentials.
  nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, request->transaction_id());
  ASSERT_TRUE(w.add_xor_address(nat::stun_attr::XorMappedAddress, addr("203.0.113.5:40000")));
  ASSERT_TRUE(w.add_fingerprint());
  const auto answer = std::move(w).take();
  // Asking who owns a datagram must not use up the transaction: receive still has to find it open
  // and consume the same bytes afterwards.
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("192.0.2.1:3478"), answer), IceClaim::Ours);
  EXPECT_EQ(agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.1:3478"), answer, at_ms(20)).kind,
            IceReceive::Kind::Consumed);
  ASSERT_EQ(agent.local_candidate_list().size(), 2u);
  const auto& srflx = agent.local_candidate_list()[1];
  EXPECT_EQ(srflx.candidate_type, IceCandidateType::ServerReflexive);
  EXPECT_EQ(srflx.address, addr("203.0.113.5:40000"));
  EXPECT_EQ(srflx.related_address, addr("10.0.0.1:5000"));
  // Server-reflexive candidates have type preference 100, and the local preference is one below
  // the host's: 1677721600 + 16776704 + 255 = 1694498559.
  EXPECT_EQ(srflx.priority, (100u << 24) + (65534u << 8) + 255);
  // Candidates of different types must not share a foundation, even on the same base.
  EXPECT_NE(srflx.foundation, agent.local_candidate_list()[0].foundation);
  EXPECT_EQ(agent.state(), IceAgentState::Checking);
  // The mapping is learnt again after the keep-alive interval, while the
  // agent has not completed; the answer only moves the next refresh on.
  EXPECT_EQ(agent.gathering()[0].refresh_at, at_ms(15'020));
  fill_ids(agent, n);
  // The refresh is counted from the answer, not from the request: 20 + 15'000 = 15'020. One
  // millisecond earlier nothing may be sent.
  agent.handle_timeout(at_ms(15'019));
  EXPECT_TRUE(drain(agent).empty());
  agent.handle_timeout(at_ms(15'020));
  const auto again = drain(agent);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].destination, addr("192.0.2.1:3478"));
  const auto second = nat::StunMessage::parse(again[0].payload);
  nat::StunWriter w2(nat::StunClass::SuccessResponse, nat::stun_method::Binding, second->transaction_id());
  ASSERT_TRUE(w2.add_xor_address(nat::stun_attr::XorMappedAddress, addr("203.0.113.5:40000")));
  ASSERT_TRUE(w2.add_fingerprint());
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.1:3478"), std::move(w2).take(), at_ms(15'030));
  // An unchanged mapping adds no third candidate. The next refresh counts from the second answer:
  // 15'030 + 15'000 = 30'030.
  EXPECT_EQ(agent.local_candidate_list().size(), 2u);
  EXPECT_EQ(agent.gathering()[0].refresh_at, at_ms(30'030));
}

TEST(IceGathering, DeadlineEndsGatheringWithoutAnswers) {
  IceConfig config;
  config.stun_servers = {addr("192.0.2.1:3478")};
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  uint32_t n = 0;
  // The request and its repeats stay unanswered. The last step of this loop falls at 4900 ms, so
  // gathering must still be open after it and end with the step at 5000 ms.
  for (uint64_t t = 0; t < 5000; t += 100) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
  }
  EXPECT_EQ(agent.state(), IceAgentState::Gathering);
  agent.handle_timeout(at_ms(5000));
  EXPECT_EQ(agent.state(), IceAgentState::Checking);
  // An entry whose request is under way reads 1 here; the deadline moves it to 2. Its client is
  // left without a deadline, so no retransmission outlives gathering.
  EXPECT_EQ(agent.gathering()[0].started, 2);
  EXPECT_FALSE(agent.gathering()[0].client.deadline());
}

TEST(IceGathering, EmptyIdPoolRetriesTheSlotAtOnce) {
  IceConfig config;
  config.stun_servers = {addr("192.0.2.1:3478")};
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  // No id has been supplied, so the request cannot be built and nothing is queued. The work has to
  // remain due: a deadline at or before now brings the caller straight back, and the step after
  // the id arrives sends the request.
  agent.handle_timeout(at_ms(0));
  EXPECT_EQ(agent.queued_transmits(), 0u);
  ASSERT_TRUE(agent.poll_timeout());
  EXPECT_LE(*agent.poll_timeout(), at_ms(0));
  agent.supply_transaction_id(id_of(1));
  agent.handle_timeout(at_ms(1));
  EXPECT_EQ(agent.queued_transmits(), 1u);
}

// ---------------- Reflexive and relayed candidates ----------------

TEST(IceCandidates, HandedInReflexiveCandidates) {
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  // The mapped address of the host itself adds nothing.
  ASSERT_TRUE(agent.add_reflexive_candidate(0, 1, addr("10.0.0.1:5000"), addr("10.0.0.1:5000"), std::nullopt));
  EXPECT_EQ(agent.local_candidate_list().size(), 1u);
  // Handing in the same mapping twice succeeds both times but adds one candidate, so a caller may
  // repeat itself. The candidate takes 65534, the place just below the host's 65535.
  ASSERT_TRUE(agent.add_reflexive_candidate(0, 1, addr("10.0.0.1:5000"), addr("203.0.113.5:40000"),
                                            addr("192.0.2.1:3478")));
  ASSERT_TRUE(agent.add_reflexive_candidate(0, 1, addr("10.0.0.1:5000"), addr("203.0.113.5:40000"),
                                            addr("192.0.2.1:3478")));
  ASSERT_EQ(agent.local_candidate_list().size(), 2u);
  EXPECT_EQ(agent.local_candidate_list()[1].local_preference, 65534);
  struct Refusal {
    size_t stream;
    const char* host;
    const char* text;
  };
  const Refusal refusals[] = {{1, "10.0.0.1:5000", "no such stream"},
                              {0, "10.0.0.9:5000", "not a host candidate of that stream and component"}};
  for (const auto& r : refusals) {
    const auto refused = agent.add_reflexive_candidate(r.stream, 1, addr(r.host), addr("203.0.113.5:1"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(nat::ice_error_text(refused.error()), r.text);
  }
  // The far end's description forms the pairs. Reflexive candidates therefore have to be handed in
  // before it, and a later one is refused instead of being left out of the checks unnoticed.
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100)}), at_ms(1)));
  const auto late = agent.add_reflexive_candidate(0, 1, addr("10.0.0.1:5000"), addr("203.0.113.5:2"), std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(nat::ice_error_text(late.error()), "the stream's candidates have already been paired");
}

TEST(IceCandidates, RelaysHandedIn) {
  IceAgent agent = gathered(IceRole::Controlling, {{1, addr("10.0.0.1:5000")}, {1, addr("[2001:db8::1]:5000")}});
  // An allocation with a mapped address gives a relayed and a
  // server-reflexive candidate; without one, related address 0.0.0.0:9.
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), allocated_turn(true), at_ms(0)));
  // Entries 0 and 1 are the two host candidates, so what the first relay adds starts at index 2.
  const auto& list = agent.local_candidate_list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].candidate_type, IceCandidateType::Relayed);
  EXPECT_EQ(list[2].address, addr("198.51.100.7:50000"));
  // The related address of a relayed candidate is the mapped address the TURN server reported.
  EXPECT_EQ(list[2].related_address, addr("203.0.113.9:6002"));
  // Relayed candidates have type preference 0, which leaves 65534 * 256 + 255 = 16776959, below
  // the host and server-reflexive priorities.
  EXPECT_EQ(list[2].priority, (65534u << 8) + 255);
  EXPECT_EQ(list[3].candidate_type, IceCandidateType::ServerReflexive);
  EXPECT_EQ(list[3].local_preference, 65533);
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.4:3478"), allocated_turn(false), at_ms(0)));
  EXPECT_EQ(agent.local_candidate_list().back().related_address, addr("0.0.0.0:9"));
  // Over TCP: a relayed candidate and no server-reflexive one.
  const size_t before = agent.local_candidate_list().size();
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), allocated_turn(true, true),
                              at_ms(0)));
  // The mapping a TURN server sees on a TCP connection says nothing about a UDP port, so this
  // relay adds one candidate where the first one added two.
  ASSERT_EQ(agent.local_candidate_list().size(), before + 1);
  EXPECT_EQ(agent.local_candidate_list().back().candidate_type, IceCandidateType::Relayed);
  // An IPv4 allocation for an IPv6 host address.
  const auto family = agent.add_relay(0, 1, addr("[2001:db8::1]:5000"), addr("192.0.2.6:3478"), allocated_turn(true),
                                      at_ms(0));
  ASSERT_FALSE(family);
  EXPECT_EQ(nat::ice_error_text(family.error()), "the TURN client holds no allocation for that base");
  // Three relays were accepted above, and the one refused for its address family took no place.
  // Five more make eight, the largest number accepted here; the ninth is refused and the count
  // stays at eight.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.7:3478"), allocated_turn(true), at_ms(0)));
  const auto ninth = agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.8:3478"), allocated_turn(true),
                                     at_ms(0));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(nat::ice_error_text(ninth.error()), "more streams, addresses or servers than the agent handles");
  EXPECT_EQ(agent.relays().size(), 8u);
}

TEST(IceCandidates, AllocateRefusedWith486FallsBackToBinding) {
  IceConfig config;
  config.turn_servers.push_back(IceTurnServer{"alice", util::SecretBuffer(std::string_view("wonderland")),
                                              addr("192.0.2.3:3478"), false});
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  nat::testing::TestServer server;
  uint32_t n = 0;
  fill_ids(agent, n);
  agent.handle_timeout(at_ms(0));
  auto sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(agent.relay_summaries().at(0).status, nat::RelayStatus::Allocating);
  // The answer to an Allocate is the relay's own traffic.
  const auto challenge = server.challenge(sent[0].payload, 401);
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), challenge), IceClaim::RelayControl);
  // The same bytes from the same server are not claimed at a socket the agent does not own.
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.9:5000"), addr("192.0.2.3:3478"), challenge), IceClaim::NotOurs);
  // The pool is refilled before receive as well as before timer steps, because the answer to the
  // challenge is built inside receive and needs a fresh id at once.
  fill_ids(agent, n);
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), challenge, at_ms(10));
  sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  fill_ids(agent, n);
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), server.error(sent[0].payload, 486), at_ms(20));
  const auto summary = agent.relay_summaries().at(0);
  EXPECT_EQ(summary.status, nat::RelayStatus::Refused);
  EXPECT_EQ(summary.error_code, 486);
  // The refused allocation becomes one plain Binding request to the same server, so the NAT
  // mapping can still be learnt. Gathering has to stay open for that answer although the relay
  // itself is finished.
  ASSERT_EQ(agent.gathering().size(), 1u);
  EXPECT_EQ(agent.state(), IceAgentState::Gathering);
  fill_ids(agent, n);
  agent.handle_timeout(at_ms(100));
  sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  const auto request = nat::StunMessage::parse(sent[0].payload);
  ASSERT_EQ(request->method(), nat::stun_method::Binding);
  nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, request->transaction_id());
  ASSERT_TRUE(w.add_xor_address(nat::stun_attr::XorMappedAddress, addr("203.0.113.5:40000")));
  ASSERT_TRUE(w.add_fingerprint());
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), std::move(w).take(), at_ms(110));
  ASSERT_EQ(agent.local_candidate_list().size(), 2u);
  EXPECT_EQ(agent.local_candidate_list()[1].candidate_type, IceCandidateType::ServerReflexive);
  // The host holds 65535, the relayed address would have had 65534, and 65533 is the place of the
  // mapping learnt through the TURN server. The fallback fills that place, so the candidate ranks
  // as if the Allocate had reported it.
  EXPECT_EQ(agent.local_candidate_list()[1].local_preference, 65533);
  EXPECT_EQ(agent.state(), IceAgentState::Checking);
}

TEST(IceCandidates, RelaysAtTheEndOfTheCall) {
  // One relay of the agent's own and one shared with the stack, which keeps
  // a user of its own on it.
  auto make = [](std::shared_ptr<nat::SharedRelay>& shared, nat::SharedRelayHandle& stack_user) {
    // The shared relay and the stack's handle are passed out by reference, so that the calling
    // block keeps the stack's registration alive while it looks at the agent.
    IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
    EXPECT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), allocated_turn(true), at_ms(0)));
    shared = nat::SharedRelay::create(addr("192.0.2.4:3478"), allocated_turn(true));
    stack_user = nat::SharedRelay::register_user(shared);
    EXPECT_TRUE(agent.add_shared_relay(0, 1, addr("10.0.0.1:5000"), shared, at_ms(0)));
    return agent;
  };
  {
    std::shared_ptr<nat::SharedRelay> shared;
    nat::SharedRelayHandle stack_user;
    IceAgent agent = make(shared, stack_user);
    EXPECT_EQ(agent.live_relays().size(), 2u);
    // One user is the stack's handle, the other is the agent.
    EXPECT_EQ(shared->user_count(), 2u);
    // Handing back: only the allocation no one else holds comes back bare.
    const auto back = IceAgent::into_live_relays(std::move(agent));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].server, addr("192.0.2.3:3478"));
    EXPECT_EQ(back[0].client.state(), nat::TurnClientState::Allocated);
    // The agent gave up its registration on the shared relay without ending the allocation, which
    // the stack goes on using.
    EXPECT_EQ(shared->user_count(), 1u);
    EXPECT_EQ(shared->client_state(), nat::TurnClientState::Allocated);
  }
  {
    std::shared_ptr<nat::SharedRelay> shared;
    nat::SharedRelayHandle stack_user;
    IceAgent agent = make(shared, stack_user);
    uint32_t n = 0;
    // The release queues a Refresh straight away and needs an id for it. The drain that follows
    // discards what the setup queued, so the later drain shows the traffic of the release alone.
    fill_ids(agent, n);
    drain(agent);
    // Both relays' candidates are described until the release.
    const auto described = agent.local_candidates(0);
    EXPECT_EQ(std::ranges::count(described, nat::CandidateType::Relay, &nat::SdpCandidate::candidate_type), 2);
    agent.release_relays(at_ms(100));
    // The agent was the last user of its own relay: a Refresh with lifetime
    // 0 goes to that server; the shared one stays with the stack.
    const auto sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, addr("192.0.2.3:3478"));
    const auto refresh = nat::StunMessage::parse(sent[0].payload);
    EXPECT_EQ(refresh->method(), nat::stun_method::Refresh);
    const auto lifetime = refresh->attribute(nat::stun_attr::Lifetime);
    ASSERT_TRUE(lifetime);
    // The lifetime attribute is four bytes long, and a value of zero asks the server to delete the
    // allocation.
    EXPECT_EQ(std::vector<uint8_t>(lifetime->begin(), lifetime->end()), (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_EQ(agent.relay_summaries().size(), 2u);
    // Both relays read Released although only one allocation was deleted: the status tells what
    // the agent still holds, not what exists at the server.
    for (const auto& summary : agent.relay_summaries()) EXPECT_EQ(summary.status, nat::RelayStatus::Released);
    EXPECT_TRUE(agent.live_relays().empty());
    EXPECT_EQ(shared->user_count(), 1u);
    EXPECT_EQ(shared->client_state(), nat::TurnClientState::Allocated);
    // Released relays' candidates are no longer described.
    for (const auto& c : agent.local_candidates(0)) EXPECT_NE(c.candidate_type, nat::CandidateType::Relay);
  }
}

TEST(IceCandidates, PermissionRefusedFailsTheRelayedPairsOfThatPeer) {
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), allocated_turn(true), at_ms(0)));
  drain(agent);
  uint32_t n = 0;
  fill_ids(agent, n);
  // Pairs are formed here, so the relay had to be added before. A TURN server relays traffic of a
  // peer only under a permission for its address, which is why the requests go out now.
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100, "a"), far_host("10.0.0.3:6000", 90, "b")}),
                                      at_ms(0)));
  // One CreatePermission per far-end address goes to the server.
  std::vector<IceTransmit> permissions;
  // The returned vector lives until the loop ends, so matching elements can be moved out of it.
  for (auto& t : drain(agent)) {
    const auto m = nat::StunMessage::parse(t.payload);
    if (m && t.destination == addr("192.0.2.3:3478") && m->method() == nat::stun_method::CreatePermission)
      permissions.push_back(std::move(t));
  }
  ASSERT_FALSE(permissions.empty());
  const auto peers_of = [](const IceTransmit& t) { return nat::StunMessage::parse(t.payload)->xor_addresses(nat::stun_attr::XorPeerAddress); };
  const auto refused = std::ranges::find_if(permissions, [&](const IceTransmit& t) {
    // TURN permissions apply to an IP address, so the port is left out of the comparison. The
    // request must name this peer alone; otherwise its refusal would concern the other peer too.
    const auto peers = peers_of(t);
    return peers.size() == 1 && peers[0].ip == addr("10.0.0.2:1").ip;
  });
  ASSERT_NE(refused, permissions.end());
  nat::testing::TestServer server;
  fill_ids(agent, n);
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), server.error(refused->payload, 403), at_ms(10));
  // An index into the local candidate list; a pair names its local side by the same index.
  const size_t relayed = *agent.relays()[0].relayed_candidate;
  int failed = 0;
  for (const auto& p : agent.check_list()) {
    if (p.local != relayed) continue;
    const bool refused_peer = agent.remote_candidates()[p.remote].address.ip == addr("10.0.0.2:1").ip;
    EXPECT_EQ(p.state == PairState::Failed, refused_peer);
    failed += p.state == PairState::Failed ? 1 : 0;
  }
  EXPECT_EQ(failed, 1);
  // The expectations in the loop run only for a matching record; the flag makes the test fail when
  // there is none.
  bool reported = false;
  for (const auto& record : agent.path_candidates(0)) {
    if (record.local_type != nat::IceCandidateType::Relayed || record.remote != addr("10.0.0.2:6000")) continue;
    EXPECT_EQ(record.status, 10);  // the TURN failure Forbidden
    EXPECT_EQ(record.error_code, 403);
    reported = true;
  }
  EXPECT_TRUE(reported);
}

TEST(IceCandidates, TurnOverAConnection) {
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), allocated_turn(true, true), at_ms(0)));
  EXPECT_FALSE(agent.append_relay_stream(addr("10.0.0.1:5000"), addr("192.0.2.6:3478"), std::vector<uint8_t>{1}));
  // Half a STUN header is not a frame yet.
  const std::vector<uint8_t> half{0x01, 0x01, 0x00, 0x00, 0x21, 0x12};
  // Six of the header's twenty bytes are accepted and kept until the rest arrives.
  EXPECT_TRUE(agent.append_relay_stream(addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), half));
  // The buffer starts with content to show that the call clears it even when it has no frame to
  // give. The outer result says the connection is in order, the inner one that no complete frame
  // was there.
  std::vector<uint8_t> frame{9, 9};
  const auto none = agent.receive_relay_stream(addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), frame, at_ms(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(frame.empty());
  // The connection ends: the relay has lost its allocation after settling.
  agent.relay_stream_closed(addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), at_ms(2));
  const auto summary = agent.relay_summaries().at(0);
  EXPECT_EQ(summary.status, nat::RelayStatus::Lost);
  // The same socket and server as before, but a relay that has lost its allocation takes no more
  // bytes.
  EXPECT_FALSE(agent.append_relay_stream(addr("10.0.0.1:5000"), addr("192.0.2.5:3478"), half));
}

TEST(IceCandidates, PeerReflexiveLocalCandidateGetsItsOwnFoundation) {
  IceAgent agent = gathered(IceRole::Controlling, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.1:5002")}});
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100)}), at_ms(0)));
  uint32_t n = 0;
  // Each check is answered with a mapped address the agent does not know.
  for (uint64_t t = 0; t <= 100; t += 50) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    for (const auto& sent : drain(agent)) {
      if (!is_binding_request(sent)) continue;
      SocketAddress mapped = sent.source;
      mapped.ip = addr("203.0.113.9:1").ip;
      agent.receive(sent.source, sent.destination, success_to(sent, mapped), at_ms(t + 1));
    }
  }
  std::vector<std::string> prflx;
  for (const auto& c : agent.local_candidate_list())
    if (c.candidate_type == IceCandidateType::PeerReflexive) prflx.push_back(c.foundation);
  // Both host candidates share foundation 1; both peer-reflexive ones, of
  // the same base IP, share the next.
  EXPECT_EQ(agent.local_candidate_list()[0].foundation, "1");
  EXPECT_EQ(agent.local_candidate_list()[1].foundation, "1");
  EXPECT_EQ(prflx, (std::vector<std::string>{"2", "2"}));
}

// ---------------- The far end's parameters ----------------

TEST(IceInput, FarEndPacing) {
  struct Case {
    Duration local;
    std::optional<Duration> far;
    Duration want;
  };
  // The larger of the two values wins, and a far end that states none counts as 50 ms. So 5
  // against 1 stays 5, while 5 against no value becomes 50.
  const Case cases[] = {
      {Duration::from_millis(50), Duration::from_millis(200), Duration::from_millis(200)},
      {Duration::from_millis(5), Duration::from_millis(1), Duration::from_millis(5)},
      {Duration::from_millis(5), std::nullopt, Duration::from_millis(50)},
      {Duration::from_millis(50), Duration::from_millis(20), Duration::from_millis(50)},
  };
  for (const auto& c : cases) {
    IceConfig config;
    config.pacing = c.local;
    IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
    auto attributes = far_end({far_host("10.0.0.2:6000", 100)});
    attributes.pacing = c.far;
    ASSERT_TRUE(agent.set_remote_stream(0, attributes, at_ms(0)));
    EXPECT_EQ(agent.current_pacing(), c.want);
  }
}

TEST(IceInput, FarEndCandidatesKeptAndIgnored) {
  IceAgent agent = gathered(IceRole::Controlling, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}});
  std::vector<nat::SdpCandidate> candidates;
  // 2147483648 is 2^31, one more than the highest priority ICE permits.
  candidates.push_back(far_host("10.0.0.2:6000", 2147483648u));  // top bit set
  // Neither port 0 nor the unspecified address on the next line can be a destination for checks.
  candidates.push_back(far_host("10.0.0.2:0", 100));
  candidates.push_back(far_host("0.0.0.0:6000", 100));
  for (int i = 0; i < 33; ++i) candidates.push_back(far_host("10.0.1." + std::to_string(i + 1) + ":6000", 100 + i));
  candidates.push_back(far_host("10.0.1.1:6000", 100));  // a duplicate
  ASSERT_TRUE(agent.set_remote_stream(0, far_end(candidates), at_ms(0)));
  ASSERT_EQ(agent.remote_candidates().size(), 32u);
  EXPECT_EQ(agent.remote_candidates()[0].address, addr("10.0.1.1:6000"));
  EXPECT_EQ(agent.remote_candidates()[31].address, addr("10.0.1.32:6000"));
  // Candidates of component 1 only remove the local component 2.
  ASSERT_EQ(agent.streams()[0].components.size(), 1u);
  EXPECT_EQ(agent.streams()[0].components[0].id, 1);
}

TEST(IceInput, CredentialRefusalsChangeNothing) {
  IceAgent agent = gathered(IceRole::Controlled, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}});
  // Three characters are one short of the minimum for a ufrag.
  const auto shape = agent.set_remote_stream(0, far_end({}, "abc"), at_ms(0));
  ASSERT_FALSE(shape);
  EXPECT_EQ(nat::ice_error_text(shape.error()), "credentials outside the shape RFC 8839 gives them");
  const auto unknown = agent.set_remote_stream(3, far_end({}), at_ms(0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(nat::ice_error_text(unknown.error()), "no such stream");

  // A stream with a selected pair: the far end nominates the only pair.
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100, "9", 1),
                                                  far_host("10.0.0.2:6001", 100, "9", 2)}),
                                      at_ms(0)));
  uint32_t n = 0;
  for (uint16_t component : {1, 2}) {
    const SocketAddress local = addr(component == 1 ? "10.0.0.1:5000" : "10.0.0.1:5001");
    const SocketAddress from = addr(component == 1 ? "10.0.0.2:6000" : "10.0.0.2:6001");
    // Each component needs its own round. The far end's check nominates the pair, the agent checks
    // back, and the answer to that check allows the selection. The component doubles as
    // transaction number, which keeps the two far-end checks apart.
    agent.receive(local, from, far_check(100, true, true, component), at_ms(10));
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(100 * component));
    for (const auto& t : drain(agent))
      if (is_binding_request(t)) agent.receive(t.source, t.destination, success_to(t, t.source), at_ms(100 * component + 5));
  }
  ASSERT_TRUE(agent.selected_pair(0, 1));
  ASSERT_TRUE(agent.selected_pair(0, 2));
  // The sizes and the selected address are copied before the refused call, so the comparisons
  // afterwards hold the old state against whatever that call left behind.
  const auto components = agent.streams()[0].components.size();
  const auto pairs = agent.check_list().size();
  const auto valid = agent.valid_list().size();
  const auto remotes = agent.remote_candidates().size();
  const auto selected = agent.selected_pair(0, 1)->remote;

  // The same password under another ufrag, with only component-1 candidates:
  // refused before the components are touched.
  const auto changed =
      agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6100", 100)}, "OtHeR"), at_ms(500));
  ASSERT_FALSE(changed);
  EXPECT_EQ(nat::ice_error_text(changed.error()), "the peer's credentials changed without a restart");
  EXPECT_EQ(agent.streams()[0].components.size(), components);
  EXPECT_EQ(agent.check_list().size(), pairs);
  EXPECT_EQ(agent.valid_list().size(), valid);
  EXPECT_EQ(agent.remote_candidates().size(), remotes);
  // Component 2 is the sensitive one: a description with candidates for component 1 alone would
  // remove it if the call went ahead before looking at the credentials.
  ASSERT_TRUE(agent.selected_pair(0, 2));
  EXPECT_EQ(agent.selected_pair(0, 1)->remote, selected);
  // The same credentials again are accepted.
  EXPECT_TRUE(agent.set_remote_stream(0, far_end({}), at_ms(600)));
}

// A controlling agent with a selected host pair to 10.0.0.2:6000.
IceAgent connected(uint32_t& n) {
  // Steps by 10 ms until a pair is selected, giving up before 200 ms. The mapped address equals
  // the source of the check, so no peer-reflexive candidate appears. The caller owns n, so ids
  // used after the setup carry on from those used in it.
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  EXPECT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100)}), at_ms(0)));
  for (uint64_t t = 0; t < 200 && !agent.selected_pair(0, 1); t += 10) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    for (const auto& sent : drain(agent))
      if (is_binding_request(sent))
        agent.receive(sent.source, sent.destination, success_to(sent, sent.source), at_ms(t + 1));
  }
  EXPECT_TRUE(agent.selected_pair(0, 1));
  // Events of the setup are thrown away, so a later call shows only what the test itself caused.
  events(agent);
  return agent;
}

TEST(IceInput, RestartNeedsBothNewUfragAndPassword) {
  uint32_t n = 0;
  IceAgent agent = connected(n);
  // Changing one half is not enough: the first attempt keeps the ufrag, the second keeps the
  // password. Neither may disturb the running session, which is why the selected pair is checked
  // once more before the valid restart.
  const auto same_ufrag = agent.restart(*IceCredentials::make(kLocalUfrag, "anotherpasswordanother", 32));
  ASSERT_FALSE(same_ufrag);
  EXPECT_EQ(nat::ice_error_text(same_ufrag.error()), "a restart has to change the fragment and the password");
  EXPECT_FALSE(agent.restart(*IceCredentials::make("NeWu", kLocalPassword, 32)));
  EXPECT_TRUE(agent.selected_pair(0, 1));
  ASSERT_TRUE(agent.restart(*IceCredentials::make("NeWu", "anotherpasswordanother", 32)));
  EXPECT_FALSE(agent.selected_pair(0, 1));
  // The selected pair leaves the new generation but is kept as a previous path, and the send path
  // falls back to it while the stream has no selection.
  ASSERT_EQ(agent.previous_paths().size(), 1u);
  // Media keeps its path until the restarted stream selects one.
  const auto path = agent.send_path(0, 1);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->destination, addr("10.0.0.2:6000"));
}

TEST(IceInput, OldPathAnsweredWithOldCredentialsUntilNewSelection) {
  uint32_t n = 0;
  IceAgent agent = connected(n);
  ASSERT_TRUE(agent.restart(*IceCredentials::make("NeWu", "anotherpasswordanother", 32)));
  // A check under the old ufrag pair is still the agent's and is answered
  // with the old password.
  const auto old_check = far_check(100, false, false, 50);
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), old_check), IceClaim::Ours);
  agent.receive(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), old_check, at_ms(1000));
  auto sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  const auto answer = nat::StunMessage::parse(sent[0].payload);
  EXPECT_EQ(answer->stun_class(), nat::StunClass::SuccessResponse);
  // The far end checked with the password from before the restart and can verify the answer only
  // with that one.
  EXPECT_EQ(answer->verify_message_integrity(nat::testing::text_bytes(kLocalPassword)), nat::IntegrityCheck::Valid);
  // Consent on the old path keeps running with the old credentials.
  fill_ids(agent, n);
  // The clock moves to where the old path's next consent check is due. A single datagram also
  // shows that the restarted stream sends no checks of its own while it has no new far-end
  // description.
  agent.handle_timeout(at_ms(5300));
  sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  const auto consent = nat::StunMessage::parse(sent[0].payload);
  const auto username = consent->username();
  // The receiver's ufrag comes first, and both parts belong to the generation before the restart:
  // FaRe:LoCa.
  EXPECT_EQ(std::string(username->begin(), username->end()), std::string(kRemoteUfrag) + ":" + std::string(kLocalUfrag));
  // The new generation selects a pair: the old path goes.
  nat::IceSdpAttributes renewed = far_end({far_host("10.0.0.2:6000", 100)}, "FaR2", "remotepasswordremotep2");
  ASSERT_TRUE(agent.set_remote_stream(0, renewed, at_ms(6000)));
  for (uint64_t t = 6000; t < 6300 && !agent.selected_pair(0, 1); t += 10) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    for (const auto& t2 : drain(agent)) {
      if (!is_binding_request(t2)) continue;
      const auto request = nat::StunMessage::parse(t2.payload);
      // The fixture's answer helper signs with the first remote password, so answers for the new
      // generation are built here with the new one.
      nat::StunPreparedKey key(nat::testing::text_bytes("remotepasswordremotep2"));
      agent.receive(t2.source, t2.destination, *nat::stun_success_response(*request, t2.source, key, false),
                    at_ms(t + 1));
    }
  }
  ASSERT_TRUE(agent.selected_pair(0, 1));
  EXPECT_TRUE(agent.previous_paths().empty());
  // The far address is unknown to the agent, so only the ufrag pair in the check could make it the
  // agent's. With the old path gone, that pair no longer counts.
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("10.0.0.9:1"), old_check), IceClaim::NotOurs);
}

TEST(IceInput, RequestsUnderAnnouncedCredentialsHeld) {
  struct Case {
    const char* name;
    const char* restart_ufrag;
    bool answered;
  };
  const Case cases[] = {{"restart with the announced credentials", "AnNo", true},
                        {"restart with other credentials", "OtHr", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t n = 0;
    IceAgent agent = connected(n);
    // The far end may receive new credentials and start checking before this agent has restarted
    // with them. Announcing them lets the agent recognise such a request, here AnNo:FaR2, and
    // store it without an answer until the restart decides.
    agent.announce_credentials(*IceCredentials::make("AnNo", "announcedpasswordannou", 32));
    nat::StunCredentials announced{{'A', 'n', 'N', 'o'}, util::SecretBuffer(std::string_view("announcedpasswordannou"))};
    const std::string_view far_new = "FaR2";
    const auto request = *nat::stun_check_request(id_of(9, 0x55, 0x55), announced, nat::testing::text_bytes(far_new),
                                                  100, false, false, 5);
    EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), request), IceClaim::Ours);
    agent.receive(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), request, at_ms(1000));
    EXPECT_EQ(agent.stored_requests().size(), 1u);
    EXPECT_TRUE(drain(agent).empty());
    const char* password = c.answered ? "announcedpasswordannou" : "otherpasswordotherpass";
    // The restart settles the stored request: with the announced credentials it is answered, with
    // others it is dropped. The store is empty in both cases, so a request cannot linger into a
    // later generation.
    ASSERT_TRUE(agent.restart(*IceCredentials::make(c.restart_ufrag, password, 32)));
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(1001));
    const auto sent = drain(agent);
    // Other datagrams may be queued beside the answer, so the test looks for a success response
    // instead of counting.
    const bool answered = std::ranges::any_of(sent, [](const IceTransmit& t) {
      const auto m = nat::StunMessage::parse(t.payload);
      return m && m->stun_class() == nat::StunClass::SuccessResponse;
    });
    EXPECT_EQ(answered, c.answered);
    EXPECT_TRUE(agent.stored_requests().empty());
  }
}

TEST(IceInput, DataAndSendPaths) {
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  // A STUN message begins with two zero bits; 0x80 does not, so these twelve bytes are taken as
  // media.
  const uint8_t rtp[12] = {0x80, 0x00, 0x00, 0x01};
  // Before any pair succeeded: no path; media from a known far end is Data.
  EXPECT_FALSE(agent.send_path(0, 1));
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6000", 100)}), at_ms(0)));
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), rtp), IceClaim::Ours);
  EXPECT_EQ(agent.claims_datagram(addr("10.0.0.1:5000"), addr("10.0.0.3:6000"), rtp), IceClaim::NotOurs);
  const auto data = agent.receive(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), rtp, at_ms(1));
  // The media is attributed to stream 0 and component 1, with the full twelve bytes as its length.
  EXPECT_EQ(data, (IceReceive{IceReceive::Kind::Data, 0, 1, 0, sizeof rtp}));
  EXPECT_EQ(agent.receive(addr("10.0.0.9:5000"), addr("10.0.0.2:6000"), rtp, at_ms(1)).kind, IceReceive::Kind::NotOurs);
  // After a check succeeded but before nomination: the best valid pair.
  uint32_t n = 0;
  fill_ids(agent, n);
  agent.handle_timeout(at_ms(0));
  // The first check leaves with the very first timer step. If none was sent, at throws and the
  // test fails here.
  const auto check = drain(agent).at(0);
  IceConfig none;
  agent.receive(check.source, check.destination, success_to(check, check.source), at_ms(5));
  const auto path = agent.send_path(0, 1);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (IceSendPath{addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), false}));
  std::vector<uint8_t> out;
  // A host path needs no TURN framing, so the bytes to send are the payload unchanged.
  ASSERT_TRUE(agent.wrap_for_path(0, 1, rtp, out, at_ms(6)));
  EXPECT_EQ(out, std::vector<uint8_t>(std::begin(rtp), std::end(rtp)));
}

// ---------------- The timer step ----------------

TEST(IceTimers, StepBeforeAnyDeadlineChangesNothing) {
  IceConfig config;
  config.stun_servers = {addr("192.0.2.1:3478")};
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  uint32_t n = 0;
  fill_ids(agent, n);
  agent.handle_timeout(at_ms(0));
  drain(agent);
  // The first request is in flight, so the next deadline lies ahead. A step before it may neither
  // send anything nor move the deadline, which lets a caller step the agent more often than
  // needed.
  const auto next = agent.poll_timeout();
  ASSERT_TRUE(next);
  agent.handle_timeout(at_ms(1));
  EXPECT_EQ(agent.queued_transmits(), 0u);
  EXPECT_EQ(agent.poll_timeout(), next);
}

TEST(IceTimers, CompletedAgentWaitsForConsentOnly) {
  uint32_t n = 0;
  IceAgent agent = connected(n);
  // The paced slot left from the checks finds nothing to do and stops.
  agent.handle_timeout(at_ms(1000));
  EXPECT_EQ(agent.queued_transmits(), 0u);
  const auto& c = agent.streams()[0].components[0];
  // Three deadlines compete: the end of consent, the next consent check, and a keep-alive 15 s
  // after the last datagram. They are read from the component because RFC 7675 randomises the
  // consent interval, so no fixed instant could be written here.
  const Instant expected = std::min({*c.consent_expires, c.next_consent_check,
                                     c.last_sent.saturating_add(Duration::from_secs(15))});
  EXPECT_EQ(agent.poll_timeout(), expected);
}

TEST(IceTimers, RelayKeepalivesOnlyUntilCompletionThenIdleRelayReleased) {
  // A handed-in relay, a far end without candidates: keep-alive indications
  // to the TURN server at 15 s and 30 s, the stream fails at 39.5 s, no
  // keep-alive after that, and the idle relay goes 3 s after completion.
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"));
  ASSERT_TRUE(agent.add_relay(0, 1, addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), allocated_turn(true), at_ms(0)));
  drain(agent);
  // Credentials without candidates leave nothing to pair with the relay, so the stream can only
  // wait until it fails.
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({}), at_ms(0)));
  uint32_t n = 0;
  std::vector<uint64_t> keepalives;
  std::optional<uint64_t> released_at;
  // Steps of 500 ms land exactly on the expected instants 15'000, 30'000, 39'500 and 42'500. A
  // coarser step could make the recorded times late.
  for (uint64_t t = 0; t <= 60'000; t += 500) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    for (const auto& sent : drain(agent)) {
      const auto m = nat::StunMessage::parse(sent.payload);
      // Refreshes of the allocation go to the same server, so destination alone is not enough;
      // class and method pick out the keep-alives.
      if (m && sent.destination == addr("192.0.2.3:3478") && m->stun_class() == nat::StunClass::Indication &&
          m->method() == nat::stun_method::Binding)
        keepalives.push_back(t);
    }
    if (!released_at && agent.relays()[0].state == IceRelayState::Released) released_at = t;
  }
  // With the interval of 15'000 a third keep-alive would fall at 45'000, but the agent has
  // completed at 39'500 by then.
  EXPECT_EQ(keepalives, (std::vector<uint64_t>{15'000, 30'000}));
  ASSERT_TRUE(agent.completed_at());
  EXPECT_EQ(*agent.completed_at(), at_ms(39'500));
  // Completion at 39'500 plus the 3'000 the idle relay is kept.
  EXPECT_EQ(released_at, 42'500u);
  EXPECT_EQ(agent.relay_summaries()[0].status, nat::RelayStatus::Released);
}

// ---------------- The path report ----------------

TEST(IcePathReport, StatusesOfOneComponent) {
  // Four far-end candidates; checks to the first and third are answered;
  // the far end then nominates the second. The first reports 28 (succeeded,
  // higher than the selected), the second 26, the third 27, the fourth 28
  // (pruned at the selection, still listed).
  IceAgent agent = gathered(IceRole::Controlled, host_at("10.0.0.1:5000"));
  // Before the far end's candidates arrive there are no pairs and so nothing to report.
  EXPECT_TRUE(agent.path_candidates(0).empty());
  ASSERT_TRUE(agent.set_remote_stream(0, far_end({far_host("10.0.0.2:6001", 400, "a"), far_host("10.0.0.2:6002", 300, "b"),
                                                  far_host("10.0.0.2:6003", 200, "c"), far_host("10.0.0.2:6004", 100, "d")}),
                                      at_ms(0)));
  uint32_t n = 0;
  // Takes everything out of the queue but answers only the listed destinations; the other checks
  // are lost, as on a path that drops them.
  auto answer_some = [&](uint64_t t, std::vector<SocketAddress> answered) {
    for (const auto& sent : drain(agent)) {
      if (!is_binding_request(sent)) continue;
      if (std::ranges::find(answered, sent.destination) == answered.end()) continue;
      agent.receive(sent.source, sent.destination, success_to(sent, sent.source), at_ms(t));
    }
  };
  // Four steps, 50 ms apart, for four pairs. Their foundations differ, so no pair has to wait for
  // another one to succeed.
  for (uint64_t t = 0; t <= 150; t += 50) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    answer_some(t + 1, {addr("10.0.0.2:6001"), addr("10.0.0.2:6003")});
  }
  agent.receive(addr("10.0.0.1:5000"), addr("10.0.0.2:6002"), far_check(300, true, true, 77), at_ms(200));
  for (uint64_t t = 200; t <= 300 && !agent.selected_pair(0, 1); t += 50) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    answer_some(t + 1, {addr("10.0.0.2:6002")});
  }
  ASSERT_TRUE(agent.selected_pair(0, 1));
  EXPECT_EQ(agent.selected_pair(0, 1)->remote, addr("10.0.0.2:6002"));
  const auto records = agent.path_candidates(0);
  ASSERT_EQ(records.size(), 4u);
  // No status is negative, so a missing record shows up as a failed comparison with -1.
  auto status_of = [&](std::string_view remote) -> int {
    for (const auto& r : records)
      if (r.remote == addr(remote)) return r.status;
    return -1;
  };
  EXPECT_EQ(status_of("10.0.0.2:6001"), 28);
  EXPECT_EQ(status_of("10.0.0.2:6002"), 26);
  EXPECT_EQ(status_of("10.0.0.2:6003"), 27);
  EXPECT_EQ(status_of("10.0.0.2:6004"), 28);
  // Stream 1 does not exist; its report is empty rather than an error.
  EXPECT_TRUE(agent.path_candidates(1).empty());
}

TEST(IcePathReport, RelayStatusesWhileAllocatingAndRefused) {
  IceConfig config;
  for (const char* server : {"192.0.2.3:3478", "192.0.2.4:3478"})
    config.turn_servers.push_back(
        IceTurnServer{"alice", util::SecretBuffer(std::string_view("wonderland")), addr(server), false});
  IceAgent agent = gathered(IceRole::Controlling, host_at("10.0.0.1:5000"), std::move(config));
  nat::testing::TestServer server;
  uint32_t n = 0;
  std::vector<IceTransmit> to_first;
  // Requests are paced, so a few steps are made before looking at them. Those to the second server
  // are drained and left unanswered, which keeps that relay allocating.
  for (uint64_t t = 0; t <= 100; t += 50) {
    fill_ids(agent, n);
    agent.handle_timeout(at_ms(t));
    for (auto& sent : drain(agent))
      if (sent.destination == addr("192.0.2.3:3478")) to_first.push_back(std::move(sent));
  }
  ASSERT_FALSE(to_first.empty());
  fill_ids(agent, n);
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), server.challenge(to_first[0].payload, 401), at_ms(120));
  const auto retried = drain(agent);
  ASSERT_FALSE(retried.empty());
  fill_ids(agent, n);
  // The 401 made the client repeat its request with credentials under a new transaction id. The
  // refusal has to answer that repeat, so it is built from the latest datagram and not from the
  // first one.
  agent.receive(addr("10.0.0.1:5000"), addr("192.0.2.3:3478"), server.error(retried.back().payload, 403), at_ms(130));
  const auto relays = agent.relay_summaries();
  // One summary per server, in the order of the configuration, each with its own outcome: the
  // first has a code and no relayed address, the second is still waiting and has no code.
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].status, nat::RelayStatus::Refused);
  EXPECT_EQ(relays[0].error_code, 403);
  EXPECT_EQ(relays[0].server, addr("192.0.2.3:3478"));
  EXPECT_FALSE(relays[0].relayed);
  EXPECT_EQ(relays[1].status, nat::RelayStatus::Allocating);
  EXPECT_FALSE(relays[1].error_code);
}

}  // namespace
}  // namespace tavrin::ice
