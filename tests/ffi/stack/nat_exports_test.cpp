// The stack's NAT block through the C interface: a stack created with STUN
// maps its main socket at once and moves its accounts' Contacts to the
// answer; media sockets named to tavrin_stack_nat_map; the TURN stream
// exports over a TCP connection the application holds; and the routing of
// STUN datagrams between the prober and a call's ICE-lite responder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "ffi/stack.hpp"
#include "nat/ice_lite.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"
#include "stack_fixture.hpp"
#include "support/stun_answers.hpp"

namespace tavrin::test {
namespace {

// Serves both as the server that create configures and as the sender named with each Binding
// answer, so those answers come from the address the stack asked.
constexpr const char* kStun = "192.0.2.1:3478";
constexpr const char* kTurn = "192.0.2.50:3478";
// Stands for the application's media socket. Nothing here opens it: datagrams for it are passed in
// and taken out as buffers that name it.
constexpr const char* kMedia = "127.0.0.1:40000";
// Compared whole with last_error(), so it has to match the library's wording to the letter.
const char* const kNoStun = "this stack asks no STUN server: it was created with nat other than TAVRIN_NAT_STUN";

// Dereferences the parse result unchecked, so the text has to be a complete address and port.
util::SocketAddress address(const char* text) { return *util::SocketAddress::parse(text); }

// Builds the request a remote ICE agent sends to a call that owns this ufrag and password. The id
// becomes the first byte of an otherwise zero transaction id: the same id again stands for a
// retransmission, another id for a new request. A password that differs from the call's makes a
// request the call does not accept.
std::vector<uint8_t> lite_check(const std::string& ufrag, const std::string& password, uint8_t id) {
  nat::StunCredentials remote{std::vector<uint8_t>(ufrag.begin(), ufrag.end()),
                              util::SecretBuffer(std::string_view(password))};
  nat::StunTransactionId tid{};
  tid[0] = id;
  const std::string far = "far";
  return *nat::stun_check_request(tid, remote, std::span(reinterpret_cast<const uint8_t*>(far.data()), far.size()),
                                  1000, false, true, 7);
}

// One polled datagram held by value, because the buffers that next() polls into are gone once it
// returns.
struct Sent {
  std::vector<uint8_t> bytes;
  uint32_t transport = 0;
  uint32_t protocol = 0;
  std::string destination;
  std::string source;
};

// Three event payloads flattened into one record. The text is copied into strings, so a test can
// read it after the event callback has returned. Fields that a kind of event does not fill stay
// zero or empty, which is why kind has to be read first where several kinds can occur.
struct NatEventCopy {
  uint32_t kind = 0;
  uint32_t state = 0;  // mapping, relay outcome or stream state
  uint32_t protocol = 0;
  uint32_t code = 0;
  uint32_t signalling = 0;
  uint32_t transport = 0;
  uint32_t accounts = 0;  // of a mapping: the accounts whose Contact moved
  std::string local;
  std::string other;  // mapped address, relay reason or stream server
};

// Shared by the three suites below through aliases. Tests push datagrams in with receive_stun or
// the C calls, advance time with explicit millisecond values, and pull the results from two
// places: datagrams through next and all_stun, events through nat_events, which the hook set in
// SetUp fills. Calls are planted directly in the engine with with_state, so no SIP dialogue is
// needed to test STUN routing.
class NatStack : public StackFixture {
 protected:
  void SetUp() override {
    entropy_.fill(0x11);
    media_seed_.fill(0x22);
    // Set before any test creates its stack, so even the first events of a new stack are recorded.
    on_each_event = [this](const tavrin_event_t& event) { copy_nat_event(event); };
  }

  // A stack with `nat` and, with STUN, kStun as its server.
  void create(uint32_t nat, std::function<void(tavrin_stack_config_t&)> more = {}) {
    tavrin_stack_config_t c = config();
    c.nat = nat;
    if (nat == TAVRIN_NAT_STUN) {
      c.stun_server = kStun;
      c.stun_server_len = std::strlen(kStun);
    }
    // Runs after the defaults are in place, so a test can add to them or overwrite them.
    if (more) more(c);
    // A failed ASSERT returns from create alone; the test that called it carries on to its next
    // line.
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }
  // TCP is chosen because a TURN server reached over a stream is what makes the stack ask the
  // application for a connection. The two literal lengths count "alice" (5) and "wonderland" (10)
  // and have to change along with the strings.
  void create_with_tcp_turn() {
    create(TAVRIN_NAT_STUN, [](tavrin_stack_config_t& c) {
      c.turn_server = kTurn;
      c.turn_server_len = std::strlen(kTurn);
      c.turn_username = "alice";
      c.turn_username_len = 5;
      c.turn_password = "wonderland";
      c.turn_password_len = 10;
      c.turn_transport = TAVRIN_TRANSPORT_TCP;
    });
  }

  // The event's kind decides which payload member is read. Kinds outside the three NAT ones return
  // before the push, so registration and other events never disturb the counts that tests take of
  // nat_events.
  void copy_nat_event(const tavrin_event_t& event) {
    // A null pointer becomes an empty string here instead of reaching the std::string constructor,
    // which does not accept one.
    auto text = [](const char* p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); };
    NatEventCopy copy;
    copy.kind = event.kind;
    if (event.kind == TAVRIN_EVENT_KIND_NAT_MAPPING) {
      const auto& e = event.payload.nat;
      copy.state = e.mapping;
      copy.signalling = e.signalling;
      copy.transport = e.transport;
      copy.accounts = e.accounts;
      copy.local = text(e.local, e.local_len);
      copy.other = text(e.mapped, e.mapped_len);
    } else if (event.kind == TAVRIN_EVENT_KIND_NAT_RELAY) {
      const auto& e = event.payload.relay;
      copy.state = e.outcome;
      copy.code = e.code;
      copy.local = text(e.local, e.local_len);
      copy.other = text(e.reason, e.reason_len);
    } else if (event.kind == TAVRIN_EVENT_KIND_TURN_STREAM) {
      const auto& e = event.payload.turn_stream;
      copy.state = e.state;
      copy.protocol = e.protocol;
      copy.local = text(e.local, e.local_len);
      copy.other = text(e.server, e.server_len);
    } else {
      return;
    }
    nat_events.push_back(std::move(copy));
  }

  // The next item of tavrin_stack_poll_stun or _poll_transmit; none when the
  // queue is empty.
  std::optional<Sent> next(bool stun) {
    // Larger than the biggest UDP datagram, so the size of the buffer never decides what a poll
    // returns.
    std::vector<uint8_t> buffer(65536);
    char destination[TAVRIN_ADDRESS_BYTES];
    char source[TAVRIN_ADDRESS_BYTES];
    tavrin_transmit_t t = transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
    // transmit_into is given just the destination buffer, so the source buffer is attached by
    // hand. Without it a test could not tell which local socket an item is to leave from.
    t.source = source;
    t.source_capacity = sizeof source;
    const uint32_t status = stun ? tavrin_stack_poll_stun(stack_, &t) : tavrin_stack_poll_transmit(stack_, &t);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(status, TAVRIN_STATUS_OK) << last_error();
    // An empty queue is reported as success with a length of zero, not as an error status.
    if (t.len == 0) return std::nullopt;
    buffer.resize(t.len);
    return Sent{std::move(buffer), t.transport, t.protocol, std::string(destination, t.destination_len),
                std::string(source, t.source_len)};
  }
  // Empties the queue, so a later call returns just what was queued in between. Tests use this to
  // tell an earlier Binding request from what a later step adds.
  std::vector<Sent> all_stun() {
    std::vector<Sent> out;
    while (auto item = next(true)) out.push_back(std::move(*item));
    return out;
  }

  // The remote sender comes first, the local socket it arrived on second. The status is returned
  // unchecked so that refusals can be tested as well.
  uint32_t receive_stun(const std::vector<uint8_t>& bytes, const char* from, const char* to, uint64_t now_ms) {
    return tavrin_stack_receive_stun(stack_, bytes.data(), bytes.size(), from, std::strlen(from), to,
                                     std::strlen(to), now_ms);
  }

  // Gives the engine a call on `media` whose ICE runs an ICE-lite responder,
  // as the set-up of a call with ICE leaves it before its media starts.
  void add_lite_call(uint32_t call, const char* media, const std::string& ufrag, const std::string& password) {
    with_state([&](ffi::StackState& state) {
      engine::EngineCall record;
      // The media address is what links the call to a socket: a datagram reaches this call when
      // its local address equals it.
      record.media_address = address(media);
      state.engine->set_call(call, std::move(record));
      state.engine->keep_call_transport(
          call, engine::LiteIceSlot{std::make_unique<nat::IceLite>(ufrag, password, 5)}, state.creation);
    });
  }

  // A call answered on `media` with this end's ICE credentials, whose media
  // has not started; the number of requests held for the socket.
  void add_answered_call(uint32_t call, const char* media, const std::string& ufrag, const std::string& password) {
    with_state([&](ffi::StackState& state) {
      engine::EngineCall record;
      record.media_address = address(media);
      // Gives the engine credentials to check a request against but no responder to answer it
      // with. That is the state in which requests are held.
      record.ice = call_sdp::OwnIceParameters{};
      record.ice->ufrag = ufrag;
      record.ice->password = password;
      state.engine->set_call(call, std::move(record));
    });
  }
  // Reads the engine's own count, since a held request shows in neither queue. The result leaves
  // through a captured variable because the callback returns nothing.
  size_t held(const char* media) {
    size_t count = 0;
    with_state([&](ffi::StackState& state) { count = state.engine->held_stun().held(address(media)); });
    return count;
  }
  void with_state(const std::function<void(ffi::StackState&)>& f) { with_stack_state(f); }

  // Grows in order of arrival over the whole test and is emptied only where a test does so itself;
  // the indexes used below rely on that.
  std::vector<NatEventCopy> nat_events;
};

// Returns the status unchecked, for refusals as well as successes. The default time suits tests in
// which the clock does not matter.
uint32_t nat_map(tavrin_handle_t stack, const char* local, uint64_t now_ms = 0) {
  return tavrin_stack_nat_map(stack, local, std::strlen(local), now_ms);
}
uint32_t nat_unmap(tavrin_handle_t stack, const char* local, uint64_t now_ms = 0) {
  return tavrin_stack_nat_unmap(stack, local, std::strlen(local), now_ms);
}

using NatExports = NatStack;

// The five calls share one status and one message, so an application can recognise the missing
// STUN set-up whichever it makes first. The polls differ: next expects them to succeed and to be
// empty.
TEST_F(NatExports, AStackWithoutStunRefusesEveryNatCall) {
  create(TAVRIN_NAT_OFF);
  // One byte is a length tavrin_stack_turn_receive accepts, so the refusal comes from the missing
  // STUN server and not from the size of the data.
  const uint8_t byte = 0;
  // Wrapped in lambdas so that each call runs inside the loop, directly before last_error() is
  // read and under its own trace name.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
      {"map", [&] { return nat_map(stack_, kMedia); }},
      {"unmap", [&] { return nat_unmap(stack_, kMedia); }},
      {"connected", [&] { return tavrin_stack_turn_connected(stack_, kMedia, std::strlen(kMedia), 0); }},
      {"receive", [&] { return tavrin_stack_turn_receive(stack_, &byte, 1, kMedia, std::strlen(kMedia), 0); }},
      {"closed", [&] { return tavrin_stack_turn_closed(stack_, kMedia, std::strlen(kMedia), 0); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), TAVRIN_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), kNoStun);
  }
  EXPECT_FALSE(next(true).has_value());
  EXPECT_EQ(next(false).has_value(), false) << "no Binding request without STUN";
}

TEST_F(NatExports, TheMainSocketIsMappedAndItsAnswerMovesTheContacts) {
  create(TAVRIN_NAT_STUN);
  // The Binding request of transport 0 leaves through poll_transmit, ahead
  // of any SIP message.
  std::optional<Sent> request = next(false);
  // The bytes of this request are needed further down to build the answer, so the test stops here
  // when there is none.
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->destination, kStun);
  EXPECT_EQ(request->transport, 0u);
  EXPECT_EQ(request->protocol, TAVRIN_TRANSPORT_UDP);
  EXPECT_TRUE(nat::StunMessage::parse_exact(request->bytes).has_value());
  EXPECT_FALSE(next(false).has_value());

  // Registered before the answer arrives, so that learning the mapping finds a Contact to move.
  tavrin_handle_t first = registered_account(0);
  // The server's answer is the prober's, not a SIP message.
  const std::vector<uint8_t> answer = binding_success(request->bytes, "203.0.113.5:6000");
  ASSERT_EQ(tavrin_stack_receive_datagram(stack_, 0, answer.data(), answer.size(), kStun, std::strlen(kStun),
                                          nullptr, 0, 10),
            TAVRIN_STATUS_OK)
      << last_error();
  // The event is read after a poll; receiving the datagram alone is not expected to deliver it.
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  ASSERT_EQ(nat_events.size(), 1u);
  EXPECT_EQ(nat_events[0].state, TAVRIN_NAT_MAPPING_LEARNED);
  EXPECT_EQ(nat_events[0].local, kBind);
  EXPECT_EQ(nat_events[0].other, "203.0.113.5:6000");
  EXPECT_EQ(nat_events[0].signalling, 1u);
  EXPECT_EQ(nat_events[0].transport, 0u);
  std::vector<OutgoingMessage> moved = drain_transmits();
  ASSERT_EQ(moved.size(), 1u) << "the registered account registers again from its public address";
  // The host and port are those in the answer, while the user part stays alice.
  EXPECT_NE(moved[0].bytes.find("Contact: <sip:alice@203.0.113.5:6000"), std::string::npos) << moved[0].bytes;
  (void)first;

  // An account added once the address is known carries it from the start.
  tavrin_account_config_t c = account_config();
  c.aor = "sip:bob@sip.test";
  c.aor_len = std::strlen(c.aor);
  c.contact = "sip:bob@127.0.0.1:5070";
  c.contact_len = std::strlen(c.contact);
  tavrin_handle_t second = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &second), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_account_register(stack_, second, 30), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> added = drain_transmits();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].bytes.find("Contact: <sip:bob@203.0.113.5:6000"), std::string::npos) << added[0].bytes;
}

// The prober asks again 25 s after an answer; an answer naming another
// public address moves the Contacts on from the old public address (which
// they name by then, not the socket's own), and the REGISTER that follows
// removes the binding of the old one.
TEST_F(NatExports, AMovedMappingMovesTheContactsOnFromTheOldPublicAddress) {
  create(TAVRIN_NAT_STUN);
  std::optional<Sent> request = next(false);
  ASSERT_TRUE(request.has_value());
  (void)registered_account(0);
  // Answers the given request with a chosen public address and polls at the same instant, so the
  // event and any REGISTER it causes are ready when this returns. The request has to be the latest
  // one, since its transaction id goes into the answer.
  auto answer_binding = [&](const Sent& asked, const char* mapped, uint64_t now_ms) {
    const std::vector<uint8_t> answer = binding_success(asked.bytes, mapped);
    ASSERT_EQ(tavrin_stack_receive_datagram(stack_, 0, answer.data(), answer.size(), kStun, std::strlen(kStun),
                                            nullptr, 0, now_ms),
              TAVRIN_STATUS_OK)
        << last_error();
    ASSERT_EQ(poll(now_ms), TAVRIN_STATUS_OK);
  };
  answer_binding(*request, "203.0.113.5:6000", 10);
  std::vector<OutgoingMessage> first = drain_transmits();
  ASSERT_EQ(first.size(), 1u);
  // Completes the registration from port 6000. That is the binding the REGISTER after the move has
  // to remove.
  ASSERT_EQ(receive(answer_register(first[0].bytes), 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);

  // The registrar's keep-alive may leave beside the request.
  ASSERT_EQ(poll(25'010), TAVRIN_STATUS_OK);
  std::optional<Sent> refresh;
  // Runs until the queue is empty and keeps the item for the STUN server. Stopping at the first
  // match could leave a keep-alive behind, to be counted by drain_transmits below.
  while (std::optional<Sent> sent = next(false)) {
    if (sent->destination == kStun) refresh = std::move(sent);
  }
  ASSERT_TRUE(refresh.has_value()) << "asked again 25 s after the answer";
  answer_binding(*refresh, "203.0.113.5:6001", 25'020);
  // The first event is the learned mapping, the second the move. A change of port alone, 6000 to
  // 6001, is enough to count as a move.
  ASSERT_EQ(nat_events.size(), 2u);
  EXPECT_EQ(nat_events[1].state, TAVRIN_NAT_MAPPING_MOVED);
  EXPECT_EQ(nat_events[1].local, kBind);
  EXPECT_EQ(nat_events[1].other, "203.0.113.5:6001");
  EXPECT_EQ(nat_events[1].accounts, 1u);
  std::vector<OutgoingMessage> moved = drain_transmits();
  ASSERT_EQ(moved.size(), 1u) << "the account registers again from its new public address";
  EXPECT_NE(moved[0].bytes.find("Contact: <sip:alice@203.0.113.5:6001"), std::string::npos) << moved[0].bytes;
  // Both Contacts travel in one REGISTER: the new address, and the old one with expires=0, which
  // in SIP removes a binding. A registrar that kept the old one could go on sending calls to a
  // port that no longer leads here.
  EXPECT_NE(moved[0].bytes.find("<sip:alice@203.0.113.5:6000>;expires=0"), std::string::npos) << moved[0].bytes;
}

TEST_F(NatExports, SignallingSocketsAreRefusedAndMediaSocketsKeepOneEntry) {
  create(TAVRIN_NAT_STUN);
  // The main socket is in the signalling table from creation, so mapping and unmapping it are both
  // refused, each with its own wording.
  EXPECT_EQ(nat_map(stack_, kBind), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), std::string(kBind) +
                              " is a signalling socket of this stack's, and is already kept mapped for as long as it "
                              "is bound");
  EXPECT_EQ(nat_unmap(stack_, kBind), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            std::string(kBind) + " is a signalling socket of this stack's, and is kept mapped for as long as it is bound");
  // Unmapping is harmless to repeat: an address the stack does not know succeeds and changes
  // nothing.
  EXPECT_EQ(nat_unmap(stack_, "10.0.0.9:4000"), TAVRIN_STATUS_OK) << "never mapped";

  // Mapped twice: one entry, one Binding request waiting.
  ASSERT_EQ(nat_map(stack_, kMedia), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(nat_map(stack_, kMedia, 5), TAVRIN_STATUS_OK) << last_error();
  std::vector<Sent> media = all_stun();
  ASSERT_EQ(media.size(), 1u);
  // The source tells the application which socket to send from. It matters because the public
  // address learned belongs to that socket.
  EXPECT_EQ(media[0].source, kMedia);
  EXPECT_EQ(media[0].destination, kStun);
  EXPECT_EQ(media[0].protocol, TAVRIN_TRANSPORT_UDP);
  // Unmapped: its retransmissions stop.
  ASSERT_EQ(nat_unmap(stack_, kMedia, 10), TAVRIN_STATUS_OK);
  // Moves time on by 1990 ms after the unmap, so that a retransmission still scheduled would show
  // up in the queue.
  ASSERT_EQ(poll(2000), TAVRIN_STATUS_OK);
  EXPECT_TRUE(all_stun().empty());

  // Transport 5 bound on one socket and then on another: the first leaves the
  // signalling table (and may be mapped as media), the second enters it.
  while (next(false)) {
  }
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 5, TAVRIN_TRANSPORT_UDP, "127.0.0.1:5090", 14, nullptr, 0, 2000,
                                        nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  // A signalling socket's request leaves through poll_transmit with its transport number, where a
  // media socket's leaves through poll_stun.
  std::optional<Sent> five = next(false);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->transport, 5u);
  EXPECT_EQ(five->source, "127.0.0.1:5090");
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 5, TAVRIN_TRANSPORT_UDP, "127.0.0.1:5091", 14, nullptr, 0, 2001,
                                        nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  std::optional<Sent> moved = next(false);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->source, "127.0.0.1:5091");
  // Port 5090 was a signalling socket until the second bind and is now free to be mapped; 5091 has
  // taken its place and is refused.
  EXPECT_EQ(nat_map(stack_, "127.0.0.1:5090", 2002), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(nat_map(stack_, "127.0.0.1:5091", 2002), TAVRIN_STATUS_INVALID_ARGUMENT);
}

using TurnStreams = NatStack;

// Follows one connection through its states: wanted, connected, broken, forgotten. Each step
// depends on the one before, so the order of the calls is part of the test.
TEST_F(TurnStreams, AConnectionIsAskedForOpenedReadAndLost) {
  create_with_tcp_turn();
  ASSERT_EQ(nat_map(stack_, kMedia), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(nat_map(stack_, kMedia, 1), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(2), TAVRIN_STATUS_OK);
  ASSERT_EQ(nat_events.size(), 1u) << "one request for a connection, none for the second map";
  EXPECT_EQ(nat_events[0].kind, TAVRIN_EVENT_KIND_TURN_STREAM);
  EXPECT_EQ(nat_events[0].state, TAVRIN_TURN_STREAM_WANTED);
  EXPECT_EQ(nat_events[0].protocol, TAVRIN_TRANSPORT_TCP);
  EXPECT_EQ(nat_events[0].local, kMedia);
  EXPECT_EQ(nat_events[0].other, kTurn);
  // No TURN message before the connection is up: only the Binding request.
  std::vector<Sent> before = all_stun();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].destination, kStun);

  // Tells the stack that the connection is up, which is what releases the Allocate. The Binding
  // request was drained above, so the Allocate is the one item left.
  ASSERT_EQ(tavrin_stack_turn_connected(stack_, kMedia, std::strlen(kMedia), 3), TAVRIN_STATUS_OK) << last_error();
  std::vector<Sent> allocate = all_stun();
  ASSERT_EQ(allocate.size(), 1u);
  EXPECT_EQ(allocate[0].destination, kTurn);
  EXPECT_EQ(allocate[0].protocol, TAVRIN_TRANSPORT_TCP) << "bytes for the connection";
  const auto parsed = nat::StunMessage::parse_exact(allocate[0].bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->method(), nat::stun_method::Allocate);

  // The request for a connection was used up by the first report, so a second one finds nothing
  // wanted and is refused.
  EXPECT_EQ(tavrin_stack_turn_connected(stack_, kMedia, std::strlen(kMedia), 4), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), std::string("no connection to the TURN server was asked for ") + kMedia +
                              ": TAVRIN_EVENT_KIND_TURN_STREAM says which, and only on a stack whose turn_transport "
                              "is TCP or TLS");

  // One byte over the limit of 65535. The length is refused before the data touches the stream:
  // the next call still finds the connection open and fails for a different reason.
  std::vector<uint8_t> too_long(65536, 0);
  EXPECT_EQ(tavrin_stack_turn_receive(stack_, too_long.data(), too_long.size(), kMedia, std::strlen(kMedia), 5),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "data says it is 65536 bytes, and the bytes is 1 to 65535");

  // The first byte, 0x16, is the one the refusal below quotes.
  const uint8_t tls[] = {0x16, 0x03, 0x01, 0x00, 0x05};
  EXPECT_EQ(tavrin_stack_turn_receive(stack_, tls, sizeof tls, kMedia, std::strlen(kMedia), 6),
            TAVRIN_STATUS_STREAM_BROKEN);
  EXPECT_EQ(last_error(), std::string("the connection from ") + kMedia +
                              " to the TURN server carried a frame starting with 0x16, and no TURN message starts "
                              "that way: close it; its relay is lost");
  // The same bytes now give a different status, because the broken connection was dropped at once.
  // Further data for it is an argument error, not a second broken stream.
  EXPECT_EQ(tavrin_stack_turn_receive(stack_, tls, sizeof tls, kMedia, std::strlen(kMedia), 7),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), std::string(kMedia) +
                              " has no open connection to the TURN server: none was asked for, it was never said to "
                              "be connected, or it has closed");
}

TEST_F(TurnStreams, AConnectionClosedBeforeItOpenedIsAFailedRelay) {
  create_with_tcp_turn();
  ASSERT_EQ(nat_map(stack_, kMedia), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(1), TAVRIN_STATUS_OK);
  // Drops the event that asked for the connection, so the count below covers what closing it
  // causes.
  nat_events.clear();
  // Closed without ever being reported as connected, as when the application's attempt to connect
  // fails.
  ASSERT_EQ(tavrin_stack_turn_closed(stack_, kMedia, std::strlen(kMedia), 2), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_turn_closed(stack_, "127.0.0.1:40009", 15, 2), TAVRIN_STATUS_OK) << "never asked for";
  ASSERT_EQ(poll(3), TAVRIN_STATUS_OK);
  ASSERT_EQ(nat_events.size(), 1u) << "a failed relay and no request to close";
  EXPECT_EQ(nat_events[0].kind, TAVRIN_EVENT_KIND_NAT_RELAY);
  EXPECT_EQ(nat_events[0].state, TAVRIN_NAT_RELAY_FAILED);
  // No TURN server sent an error here, so the code stays 0 and the reason text alone tells what
  // happened.
  EXPECT_EQ(nat_events[0].code, 0u);
  EXPECT_EQ(nat_events[0].local, kMedia);
  EXPECT_EQ(nat_events[0].other, "the connection to the server closed");
}

using StunRouting = NatStack;

TEST_F(StunRouting, ADatagramNobodyTakesNamesItsSourceThenItsSocket) {
  create(TAVRIN_NAT_STUN);
  // A transaction id the stack never issued, in a success response. As a response it is no request
  // for a call, and with this id it answers nothing the prober asked.
  nat::StunTransactionId stray{};
  stray[3] = 9;
  nat::StunWriter writer(nat::StunClass::SuccessResponse, nat::stun_method::Binding, stray);
  const std::vector<uint8_t> bytes = std::move(writer).take();
  // The socket is neither mapped nor used by a call, so both possible takers turn the datagram
  // down. The message has to name the remote source before the local socket.
  EXPECT_EQ(receive_stun(bytes, "198.51.100.7:9", kMedia, 1), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            std::string("not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor "
                        "anything the call on that socket takes: from 198.51.100.7:9, on ") +
                kMedia);
}

TEST_F(StunRouting, TheProbersRequestComesBeforeACallsAnswer) {
  create(TAVRIN_NAT_STUN);
  add_lite_call(9, kMedia, "liteufrag", "lite-password-long");
  // Queues the Binding request before the check arrives. Both share one queue, and the order of
  // the results below shows that the earlier item stays in front.
  ASSERT_EQ(nat_map(stack_, kMedia), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(receive_stun(lite_check("liteufrag", "lite-password-long", 1), "198.51.100.7:5000", kMedia, 1),
            TAVRIN_STATUS_OK)
      << last_error();
  std::vector<Sent> out = all_stun();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].destination, kStun);
  EXPECT_EQ(out[1].destination, "198.51.100.7:5000");
  // The answer has to leave from the socket the check came to, or the remote agent could not match
  // it to the address it is testing.
  EXPECT_EQ(out[1].source, kMedia);
  const auto answer = nat::StunMessage::parse_exact(out[1].bytes);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->stun_class(), nat::StunClass::SuccessResponse);
}

// A request for a call answered on the socket but without media yet is
// held for its media; a retransmission replaces its copy; a request that
// is not for the call's credentials is nobody's.
TEST_F(StunRouting, RequestsForACallWithoutMediaAreHeld) {
  create(TAVRIN_NAT_STUN);
  add_answered_call(6, kMedia, "callufrag", "call-password-long");
  ASSERT_EQ(receive_stun(lite_check("callufrag", "call-password-long", 1), "198.51.100.7:5000", kMedia, 1),
            TAVRIN_STATUS_OK)
      << last_error();
  // Same id as the request before, so it replaces that copy. Ids 1, 1 and 2 therefore leave two
  // requests held, not three.
  ASSERT_EQ(receive_stun(lite_check("callufrag", "call-password-long", 1), "198.51.100.7:5000", kMedia, 2),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(receive_stun(lite_check("callufrag", "call-password-long", 2), "198.51.100.7:5000", kMedia, 3),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(held(kMedia), 2u);
  // The ufrag is right and the password wrong, so naming the call is not enough: the request is
  // refused and the count stays at two.
  EXPECT_EQ(receive_stun(lite_check("callufrag", "another-password", 3), "198.51.100.7:5000", kMedia, 4),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(held(kMedia), 2u);
  EXPECT_TRUE(all_stun().empty()) << "held, not answered";
}

// A stack without STUN still hands out what its calls' ICE answers: the
// datagram tavrin_stack_receive_stun accepted is not left stranded.
TEST_F(StunRouting, AStackWithoutStunHandsOutItsCallsAnswers) {
  create(TAVRIN_NAT_OFF);
  add_lite_call(4, kMedia, "liteufrag", "lite-password-long");
  ASSERT_EQ(receive_stun(lite_check("liteufrag", "lite-password-long", 2), "198.51.100.8:5002", kMedia, 1),
            TAVRIN_STATUS_OK)
      << last_error();
  // Just the answer is here. Without STUN there is no Binding request ahead of it, unlike in the
  // test with both.
  std::vector<Sent> out = all_stun();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, "198.51.100.8:5002");
  EXPECT_EQ(out[0].source, kMedia);
  EXPECT_EQ(nat::StunMessage::parse_exact(out[0].bytes)->stun_class(), nat::StunClass::SuccessResponse);
  // A datagram for a socket no call has is still refused with status 9.
  EXPECT_EQ(receive_stun(lite_check("liteufrag", "lite-password-long", 3), "198.51.100.8:5002", "127.0.0.1:40001", 2),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), kNoStun);
}

}  // namespace
}  // namespace tavrin::test
