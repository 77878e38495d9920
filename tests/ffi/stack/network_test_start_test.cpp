// tavrin_stack_network_test on stacks made through tavrin_stack_create: what
// the start refuses (leaving no test and no socket mapped), the numbers the
// tests get, the main socket as the tested one, and the probe socket's
// mapping after the test: kept when the application mapped it, kept while
// another running test uses it, released otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun_stack_fixture.hpp"
#include "support/stun_answers.hpp"

namespace tavrin::test {
namespace {

// Used as the probe socket. It differs from the main socket, so its mapping can come and go
// without touching signalling.
constexpr const char* kMedia = "127.0.0.1:40000";
const char* const kNoStun = "this stack asks no STUN server: it was created with nat other than TAVRIN_NAT_STUN";

// The event is copied as it stands, pointers included, so the address texts are kept beside it in
// strings. Read local and mapped from here and not through the pointers in event.
struct FinishedTest {
  tavrin_network_test_event_t event{};
  std::string local;
  std::string mapped;
};

// Each test starts network tests with start, moves time on with poll, and reads the results from
// finished, which the event hook fills. status_of and drain_stun show the other side: whether the
// probe socket is still mapped, and which STUN traffic a step caused.
class NetworkTestStart : public StunStack {
 protected:
  void SetUp() override {
    StunStack::SetUp();
    // Assigned after the base SetUp, so this hook is the one in force. It ignores other kinds of
    // event, which keeps finished.size() a count of ended tests.
    on_each_event = [this](const tavrin_event_t& event) {
      if (event.kind != TAVRIN_EVENT_KIND_NETWORK_TEST) return;
      const tavrin_network_test_event_t& e = event.payload.network_test;
      auto text = [](const char* p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); };
      finished.push_back({e, text(e.local, e.local_len), text(e.mapped, e.mapped_len)});
    };
  }

  // Everything not given stays zero apart from size, and that is what the tests mean by an
  // all-zero config. A null probe_socket leaves the field unset.
  static tavrin_network_test_config_t network_config(const char* probe_socket = nullptr, uint32_t timeout_ms = 0) {
    tavrin_network_test_config_t c{};
    c.size = sizeof c;
    if (probe_socket != nullptr) {
      c.probe_socket = probe_socket;
      c.probe_socket_len = std::strlen(probe_socket);
    }
    c.timeout_ms = timeout_ms;
    return c;
  }

  // The test's number lands in the member number, so a test reads it after checking the status.
  uint32_t start(const tavrin_network_test_config_t& c, uint64_t now_ms) {
    return tavrin_stack_network_test(stack_, &c, now_ms, &number);
  }

  // What the NAT block knows of the socket: mapping 3 when it is not mapped.
  nat::NatStatus status_of(const char* socket) {
    nat::NatStatus status;
    // Reads the NAT block directly, as no event reports a released mapping here. The stack needs a
    // NAT block, since state.nat is dereferenced.
    with_stack_state([&](ffi::StackState& state) { status = state.nat->status(*util::SocketAddress::parse(socket)); });
    return status;
  }

  // The datagrams tavrin_stack_poll_stun hands out, counted.
  size_t drain_stun() {
    // Empties the queue, so each count covers what was queued since the last drain. A length of
    // zero marks the end.
    size_t count = 0;
    for (;;) {
      std::vector<uint8_t> buffer(65536);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t = transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
      EXPECT_EQ(tavrin_stack_poll_stun(stack_, &t), TAVRIN_STATUS_OK) << last_error();
      if (t.len == 0) return count;
      ++count;
    }
  }

  // A value no test here is given, so a refused start that wrote to it would be noticed.
  uint32_t number = 77;
  std::vector<FinishedTest> finished;
};

TEST_F(NetworkTestStart, AnAllZeroConfigTestsNothingAndTestsAreNumberedFromZero) {
  create({TAVRIN_NAT_OFF});
  ASSERT_EQ(start(network_config(), 0), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(number, 0u);
  ASSERT_EQ(start(network_config(), 5), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(number, 1u);
  ASSERT_EQ(poll(10), TAVRIN_STATUS_OK);
  // Neither test had anything to wait for, so one poll ends both, in the order they were started.
  ASSERT_EQ(finished.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const tavrin_network_test_event_t& e = finished[i].event;
    EXPECT_EQ(e.test, i);
    EXPECT_EQ(e.verdict, 0u);
    EXPECT_EQ(e.stun, 0u);
    EXPECT_EQ(e.nat, 0u);
    EXPECT_EQ(e.turn, 0u);
    EXPECT_EQ(e.server, 0u);
    EXPECT_EQ(e.echo, 0u);
    EXPECT_EQ(finished[i].local, "");
  }
}

// Each row breaks one thing and expects its own status and message. The checks after the loop
// matter as much: a refused start may leave neither a running test nor a used number.
TEST_F(NetworkTestStart, RefusalsLeaveNoTestBehind) {
  create({TAVRIN_NAT_OFF});
  const tavrin_network_test_config_t plain = network_config();
  tavrin_network_test_config_t malformed = network_config("nowhere");
  tavrin_network_test_config_t stranger = network_config();
  stranger.account = 0x1234;
  struct Row {
    const char* name;
    const tavrin_network_test_config_t* config;
    bool out_test;
    uint32_t status;
    const char* error;
  };
  // A well-formed address, so the refusal comes from the missing STUN server and not from reading
  // the text.
  const tavrin_network_test_config_t probe = network_config(kMedia);
  const Row rows[] = {
      {"out_test null", &plain, false, TAVRIN_STATUS_INVALID_ARGUMENT, "out_test is null"},
      {"config null", nullptr, true, TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_network_test_config is null"},
      {"a probe socket that does not read", &malformed, true, TAVRIN_STATUS_INVALID_ARGUMENT,
       "probe_socket is \"nowhere\", which is not an address and a port"},
      {"a probe socket without STUN", &probe, true, TAVRIN_STATUS_WRONG_STATE, kNoStun},
      {"an account handle from nowhere", &stranger, true, TAVRIN_STATUS_INVALID_HANDLE,
       "not a handle from this library"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for every row, so that a value written by an earlier one cannot hide behind the check.
    number = 77;
    EXPECT_EQ(tavrin_stack_network_test(stack_, row.config, 0, row.out_test ? &number : nullptr), row.status);
    EXPECT_EQ(last_error(), row.error);
    EXPECT_EQ(number, 77u);
  }
  // Far enough ahead that a test left behind by a refused start would have ended and shown up in
  // finished.
  ASSERT_EQ(poll(100'000), TAVRIN_STATUS_OK);
  EXPECT_TRUE(finished.empty());
  ASSERT_EQ(start(plain, 100'000), TAVRIN_STATUS_OK);
  EXPECT_EQ(number, 0u) << "a refused start takes no number";
}

TEST_F(NetworkTestStart, AnAccountTheAgentCannotProbeLeavesTheProbeSocketUnmapped) {
  create({});
  tavrin_account_config_t account = account_config();
  account.registrar_address = nullptr;  // its server is to be looked up
  account.registrar_address_len = 0;
  // Names a host and not an address, so there is nowhere to send a probe until DNS has answered.
  account.server_uri = "sip:sip.test";
  account.server_uri_len = std::strlen(account.server_uri);
  tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &account, &handle), TAVRIN_STATUS_OK) << last_error();
  tavrin_network_test_config_t c = network_config(kMedia);
  c.account = handle;
  EXPECT_EQ(start(c, 0), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "the account's server has not been located yet: no DNS answer has named an address");
  // 3 means not mapped: the refusal has to undo a mapping made for the test, or the socket would
  // be kept alive with nobody using it.
  EXPECT_EQ(status_of(kMedia).mapping, 3u);
  // Clears the signalling queue, where the main socket's own Binding request waits; the count
  // below is of the separate STUN queue.
  drain_transmits();
  EXPECT_EQ(drain_stun(), 0u) << "the probe socket's Binding request went with it";
  ASSERT_EQ(poll(100'000), TAVRIN_STATUS_OK);
  EXPECT_TRUE(finished.empty());
}

// Nobody answers: each test ends at its 2 s deadline with its relay still
// being set up. The application maps the socket before the test, while it
// runs, or not at all.
TEST_F(NetworkTestStart, AProbeSocketTheApplicationMappedKeepsItsMappingAndRelay) {
  // Who mapped the socket decides what happens at the end of the test. The rows differ in nothing
  // else.
  enum class Mapped { Never, Before, During };
  struct Row {
    const char* name;
    Mapped application;
    uint16_t mapping_after;
  };
  const Row rows[] = {
      {"mapped by the test", Mapped::Never, 3},
      {"mapped by the application before", Mapped::Before, 4},
      {"mapped by the application during the test", Mapped::During, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    create({TAVRIN_NAT_STUN, nullptr, true});
    // One fixture serves all the rows, so the results of the row before have to go; the stack
    // itself is created anew above.
    finished.clear();
    drain_transmits();
    auto application_maps = [&] {
      ASSERT_EQ(tavrin_stack_nat_map(stack_, kMedia, std::strlen(kMedia), 0), TAVRIN_STATUS_OK) << last_error();
    };
    if (row.application == Mapped::Before) {
      application_maps();
      // Drained before the test starts, so the next count shows what the start itself queued.
      EXPECT_EQ(drain_stun(), 2u);  // its Binding request and its Allocate
    }
    ASSERT_EQ(start(network_config(kMedia, 2000), 0), TAVRIN_STATUS_OK) << last_error();
    // An existing mapping is shared, giving 0 new datagrams; otherwise the test maps the socket
    // itself, which gives the same 2 as the application's call.
    EXPECT_EQ(drain_stun(), row.application == Mapped::Before ? 0u : 2u)
        << "an application's mapping is not started over";
    // The socket is already mapped by the test here. This call records the application's own
    // claim, and that claim keeps the mapping when the test ends.
    if (row.application == Mapped::During) application_maps();
    // One millisecond before the deadline nothing has ended; at 2000 the test has. The pair pins
    // down the exact limit.
    ASSERT_EQ(poll(1999), TAVRIN_STATUS_OK);
    EXPECT_TRUE(finished.empty());
    ASSERT_EQ(poll(2000), TAVRIN_STATUS_OK);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].event.stun, 2u);
    EXPECT_EQ(finished[0].event.turn, 2u);
    EXPECT_EQ(finished[0].event.turn_protocol, TAVRIN_TRANSPORT_UDP);
    EXPECT_EQ(finished[0].local, kMedia);
    const nat::NatStatus after = status_of(kMedia);
    // Released gives 3. A mapping that is kept but was never answered gives 4, which is why both
    // rows with the application expect that value.
    EXPECT_EQ(after.mapping, row.mapping_after);
    if (row.application != Mapped::Never) {
      EXPECT_EQ(after.relay_state, 3u) << "its Allocate still runs";
    }
  }
}

TEST_F(NetworkTestStart, TwoTestsOnOneSocketKeepItMappedUntilTheSecondEnds) {
  create({});
  ASSERT_EQ(start(network_config(kMedia, 1000), 0), TAVRIN_STATUS_OK) << last_error();
  // Started at the same instant but with deadlines of 1000 and 3000 ms, so that there is a time
  // when one has ended and the other still needs the socket.
  ASSERT_EQ(start(network_config(kMedia, 3000), 0), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(1000), TAVRIN_STATUS_OK);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].event.test, 0u);
  // The first test's end must not release the socket, or the second would lose its mapping
  // halfway.
  EXPECT_EQ(status_of(kMedia).mapping, 4u);
  ASSERT_EQ(poll(3000), TAVRIN_STATUS_OK);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].event.test, 1u);
  EXPECT_EQ(status_of(kMedia).mapping, 3u);
}

// Transport 0 (127.0.0.1:5070) is seen from 203.0.113.5:6000.
TEST_F(NetworkTestStart, WithoutAProbeSocketTheMainSocketIsTested) {
  create({});
  std::vector<OutgoingMessage> binding = drain_transmits();
  ASSERT_EQ(binding.size(), 1u);
  // Views the message's text as bytes without copying, so binding has to outlive request.
  const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(binding[0].bytes.data()),
                                         binding[0].bytes.size());
  const std::vector<uint8_t> answer = binding_success(request, "203.0.113.5:6000");
  // Answered at 10 ms, before the test starts at 20, so the mapping is already known and the poll
  // at 30 can end the test without waiting for a deadline.
  ASSERT_EQ(tavrin_stack_receive_datagram(stack_, 0, answer.data(), answer.size(), kStun, std::strlen(kStun), nullptr,
                                          0, 10),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(start(network_config(), 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].event.stun, 1u);
  // The socket is bound to port 5070 and seen from port 6000; the two differ, hence this kind.
  EXPECT_EQ(finished[0].event.nat, TAVRIN_NAT_KIND_OTHER_PORT);
  EXPECT_EQ(finished[0].event.turn, 0u);
  EXPECT_EQ(finished[0].event.verdict, 1u);
  EXPECT_EQ(finished[0].local, kBind);
  EXPECT_EQ(finished[0].mapped, "203.0.113.5:6000");
  // The main socket belongs to the stack and not to the test, so the end of the test must not
  // release it: 0 here, where a released socket would give 3.
  EXPECT_EQ(status_of(kBind).mapping, 0u) << "the main socket stays mapped";
}

}  // namespace
}  // namespace tavrin::test
