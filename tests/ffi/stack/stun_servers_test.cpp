// tavrin_stack_stun_servers on stacks made through tavrin_stack_create: the
// list text and its refusals, the empty list on stacks with and without
// STUN and TURN, STUN turned on for a stack created without it, the
// Contacts going back to the socket's own address when STUN is turned off,
// and a family no longer served reported once.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "stun_stack_fixture.hpp"
#include "support/stun_answers.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kSecond = "198.51.100.2:3478";

const char* const kRelaysKeepStun =
    "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack that relays "
    "keeps asking STUN";

std::string not_an_address(size_t index, const std::string& entry) {
  return "servers entry " + std::to_string(index) + " is \"" + entry +
         "\", which is not an address and a port; the list is host:port addresses separated by commas, and "
         "resolving a name is the application's";
}

using StunServers = StunStack;

// One stack through the rows in order: a refusal leaves the list and the
// queue as the row before left them.
TEST_F(StunServers, TheListIsReadWholeBeforeAnythingChanges) {
  create({});
  struct Row {
    const char* text;
    uint32_t status;
    std::string error;
    std::vector<std::string> list;
    std::vector<std::string> asked;  // the Binding requests queued after the call
  };
  const Row rows[] = {
      {"198.51.100.2:3478 ,  192.0.2.1:3478", TAVRIN_STATUS_OK, "", {kSecond, kStun}, {kSecond}},
      {"192.0.2.7:3478,", TAVRIN_STATUS_INVALID_ARGUMENT, not_an_address(1, ""), {kSecond, kStun}, {}},
      {"192.0.2.7:3478, stun.example.org:3478", TAVRIN_STATUS_INVALID_ARGUMENT,
       not_an_address(1, "stun.example.org:3478"), {kSecond, kStun}, {}},
      {"192.0.2.1:3478,198.51.100.2:3478,192.0.2.1:3478", TAVRIN_STATUS_OK, "", {kStun, kSecond}, {kStun}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(set_servers(row.text), row.status) << last_error();
    if (row.status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(last_error(), row.error);
    }
    EXPECT_EQ(servers(), row.list);
    // The request queued at creation toward 192.0.2.1 went with the old list.
    EXPECT_EQ(binding_destinations(), row.asked);
  }
}

TEST_F(StunServers, AnEmptyListTurnsStunOffUnlessTheStackRelays) {
  struct Row {
    const char* name;
    Options options;
    const char* text;
    uint32_t status;
    const char* error;
    bool prober_after;
  };
  const Row rows[] = {
      {"STUN without TURN, no text", {}, nullptr, TAVRIN_STATUS_OK, "", false},
      {"STUN without TURN, an empty text", {}, "", TAVRIN_STATUS_OK, "", false},
      {"STUN with TURN", {TAVRIN_NAT_STUN, nullptr, true}, nullptr, TAVRIN_STATUS_INVALID_ARGUMENT, kRelaysKeepStun,
       true},
      {"a stack without STUN", {TAVRIN_NAT_OFF}, nullptr, TAVRIN_STATUS_OK, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    create(row.options);
    const bool prober_before = servers().has_value();
    ASSERT_EQ(set_servers(row.text, 5), row.status) << last_error();
    if (row.status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(last_error(), row.error);
    }
    EXPECT_EQ(servers().has_value(), row.prober_after);
    // The Binding request of transport 0 queued at creation goes with the prober.
    EXPECT_EQ(binding_destinations().size(), row.prober_after ? 1u : 0u);
    ASSERT_EQ(poll(1000), TAVRIN_STATUS_OK);
    EXPECT_TRUE(events_of(TAVRIN_EVENT_KIND_NAT_MAPPING).empty()) << "prober before: " << prober_before;
  }
}

TEST_F(StunServers, AListTurnsStunOnForAStackCreatedWithout) {
  create({TAVRIN_NAT_OFF});
  ASSERT_EQ(set_servers("192.0.2.1:3478, 192.0.2.1:3478, 198.51.100.2:3478", 100), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(servers(), (std::vector<std::string>{kStun, kSecond}));
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kStun);
  EXPECT_EQ(sent[0].transport, 0u);
  const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(sent[0].bytes.data()), sent[0].bytes.size());
  const std::vector<uint8_t> answer = binding_success(request, "203.0.113.5:6000");
  ASSERT_EQ(tavrin_stack_receive_datagram(stack_, 0, answer.data(), answer.size(), kStun, std::strlen(kStun), nullptr,
                                          0, 110),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(120), TAVRIN_STATUS_OK);
  const auto mappings = events_of(TAVRIN_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0]->payload.nat.mapping, TAVRIN_NAT_MAPPING_LEARNED);
  // A media socket can be mapped now, as on a stack created with STUN.
  EXPECT_EQ(tavrin_stack_nat_map(stack_, "127.0.0.1:40000", 15, 130), TAVRIN_STATUS_OK) << last_error();
}

// Transports bound before STUN is turned on are mapped as binding them
// with STUN on would: UDP ones only, in number order.
TEST_F(StunServers, TurningStunOnMapsTheUdpTransportsBoundBefore) {
  create({TAVRIN_NAT_OFF});
  struct Bind {
    uint32_t number;
    uint32_t protocol;
    const char* local;
    const char* remote;
  };
  const Bind binds[] = {
      {2, TAVRIN_TRANSPORT_UDP, "127.0.0.1:5074", nullptr},
      {1, TAVRIN_TRANSPORT_UDP, "127.0.0.1:5072", nullptr},
      {3, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40001", "127.0.0.1:5080"},
  };
  for (const Bind& b : binds) {
    ASSERT_EQ(tavrin_stack_transport_bind(stack_, b.number, b.protocol, b.local, std::strlen(b.local), b.remote,
                                          b.remote == nullptr ? 0 : std::strlen(b.remote), 0, nullptr),
              TAVRIN_STATUS_OK)
        << last_error();
  }
  ASSERT_EQ(set_servers(kStun, 10), TAVRIN_STATUS_OK) << last_error();
  std::vector<uint32_t> transports;
  for (const OutgoingMessage& sent : drain_transmits()) {
    EXPECT_EQ(sent.destination, kStun);
    transports.push_back(sent.transport);
  }
  EXPECT_EQ(transports, (std::vector<uint32_t>{0, 1, 2}));
}

// The account registers from 127.0.0.1:5070, learns 203.0.113.5:6000 and
// registers from there; with STUN off it registers from its own socket again.
TEST_F(StunServers, TurningStunOffPutsTheContactBackAtTheSocketsOwnAddress) {
  create({});
  std::vector<OutgoingMessage> binding = drain_transmits();
  ASSERT_EQ(binding.size(), 1u);
  registered_account(0);
  const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(binding[0].bytes.data()),
                                         binding[0].bytes.size());
  const std::vector<uint8_t> answer = binding_success(request, "203.0.113.5:6000");
  ASSERT_EQ(tavrin_stack_receive_datagram(stack_, 0, answer.data(), answer.size(), kStun, std::strlen(kStun), nullptr,
                                          0, 10),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  std::vector<OutgoingMessage> moved = drain_transmits();
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_NE(moved[0].bytes.find("Contact: <sip:alice@203.0.113.5:6000"), std::string::npos) << moved[0].bytes;
  ASSERT_EQ(receive(answer_register(moved[0].bytes), 30), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);

  ASSERT_EQ(set_servers(nullptr, 40), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(servers(), std::nullopt);
  ASSERT_EQ(poll(50), TAVRIN_STATUS_OK);
  std::vector<OutgoingMessage> back = drain_transmits();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].bytes.find("Contact: <sip:alice@127.0.0.1:5070"), std::string::npos) << back[0].bytes;
  // No Binding request follows, however long the stack runs.
  ASSERT_EQ(poll(120'000), TAVRIN_STATUS_OK);
  for (const OutgoingMessage& later : drain_transmits()) EXPECT_NE(later.destination, kStun);
}

TEST_F(StunServers, AnIpv4OnlyListReportsAnUnansweredIpv6SocketOnce) {
  create({TAVRIN_NAT_STUN, "[2001:db8::53]:3478"});
  const char* v6 = "[2001:db8::10]:40000";
  ASSERT_EQ(tavrin_stack_nat_map(stack_, v6, std::strlen(v6), 0), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(10), TAVRIN_STATUS_OK);
  EXPECT_EQ(unanswered_events(), 0u);
  ASSERT_EQ(set_servers(kStun, 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  EXPECT_EQ(unanswered_events(), 1u);
  ASSERT_EQ(set_servers("192.0.2.1:3478,198.51.100.2:3478", 40), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(60'000), TAVRIN_STATUS_OK);
  EXPECT_EQ(unanswered_events(), 1u);
}

}  // namespace
}  // namespace tavrin::test
