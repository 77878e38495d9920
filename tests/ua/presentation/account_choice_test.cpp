// Which account an incoming request is for, seen from the agent: MESSAGE
// requests arrive over datagrams from several sources or over an account's
// own connection, and the account the MessageReceived event names is the
// choice. Ties between equal contacts, the address of record, and the user
// part of the contact of the account whose connection brought the request.
#include <gtest/gtest.h>

#include "../agent/agent_fixture.hpp"
#include "../agent/registrar_script.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// Feeds MESSAGE requests to a UserAgent and checks which account it names for them. The table test
// builds a new agent per row, adds the row's accounts, binds one TCP connection, delivers one
// request by datagram or over that connection, and compares the event's account with the expected
// position. The second test takes accounts through different REGISTER outcomes and asks
// accounts_present at each stage. Time is handed in as rising instants, so the order of inputs,
// ticks and drains decides what the agent has seen when a check runs.
const util::SocketAddress kOtherServer = addr("192.0.2.2:5060");
// No account in the table has this address as its server, so a datagram from it gives no hint
// towards one of several accounts with equal contacts.
const util::SocketAddress kStranger = addr("192.0.2.99:5060");
// The same number goes into the account, the Bound input and the Stream input; that equality is
// what ties a request to an account's connection. It must differ from 0, which the table passes
// for accounts without a connection of their own.
constexpr endpoint::TransportId kStream = 5;

struct AccountShape {
  std::string aor;
  std::string contact;
  util::SocketAddress server;
  bool own_stream = false;  // the account's requests go over its own TCP connection, number kStream
};

// The first three values differ only in the source address of the datagram; OverStream carries no
// address at all, just the connection number.
enum class Arrival : uint8_t { FromServer, FromOtherServer, FromStranger, OverStream };

// The Request-URI and the To URI are separate arguments so that a row can point the contact at one
// account and the address of record at another. The Via branch and Call-ID are fixed, so two of
// these requests to one agent would look like the same transaction.
std::string message_to(std::string_view target, std::string_view to) {
  // Content-Length below is a literal 2, the size of this body. Change both together: over a
  // stream that number is what marks the end of the message.
  const std::string body = "hi";
  return "MESSAGE " + std::string(target) +
         " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKchoice\r\nMax-Forwards: 70\r\n"
         "From: <sip:bob@example.org>;tag=b1\r\nTo: <" + std::string(to) +
         ">\r\nCall-ID: choice-1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n" + body;
}

TEST(AccountChoice, Table) {
  const AccountShape udp_alice{"sip:alice@example.com", "sip:alice@192.0.2.10:5060", kRegistrar};
  // Same address of record and contact as udp_alice, so a contact match alone is a tie. Its server
  // is also the far end of the connection bound below.
  const AccountShape tcp_alice{"sip:alice@example.com", "sip:alice@192.0.2.10:5060", kOtherServer, true};
  // Its connection's far end is not its server: only the connection tells.
  const AccountShape tcp_alice_elsewhere{"sip:alice@example.com", "sip:alice@192.0.2.10:5060", addr("192.0.2.3:5060"),
                                         true};
  const AccountShape carol{"sip:carol@example.com", "sip:carol@192.0.2.10:5060", kRegistrar};
  const AccountShape tcp_100{"sip:100@example.com", "sip:100@192.0.2.10:5060", kOtherServer, true};
  const AccountShape tcp_101{"sip:101@example.com", "sip:101@192.0.2.10:5060", kOtherServer, true};
  const struct {
    const char* name;
    std::vector<AccountShape> accounts;  // added in this order: ids rise
    std::string target;
    std::string to;
    Arrival arrival;
    // Empty means that the message is still reported, but with no account.
    std::optional<size_t> chosen;  // position in `accounts`
  } cases[] = {
      {"same contact: the one whose connection brought it", {udp_alice, tcp_alice_elsewhere}, "sip:alice@192.0.2.10:5060",
       "sip:alice@example.com", Arrival::OverStream, 1},
      {"same contact: the one whose server sent it", {udp_alice, tcp_alice}, "sip:alice@192.0.2.10:5060",
       "sip:alice@example.com", Arrival::FromOtherServer, 1},
      {"same contact, from a stranger: the first created", {tcp_alice, udp_alice}, "sip:alice@192.0.2.10:5060",
       "sip:alice@example.com", Arrival::FromStranger, 0},
      {"the contact beats the address of record", {carol, udp_alice}, "sip:alice@192.0.2.10:5060",
       "sip:carol@example.com", Arrival::FromServer, 1},
      {"the address of record when no contact matches", {udp_alice, carol}, "sip:nobody@192.0.2.10:5060",
       "sip:carol@example.com", Arrival::FromServer, 1},
      {"nothing matches", {udp_alice, carol}, "sip:nobody@192.0.2.10:5060", "sip:nobody@example.com",
       Arrival::FromServer, std::nullopt},
      {"the user part of the input account's contact", {udp_alice, tcp_100}, "sip:100@10.0.0.1",
       "sip:nobody@example.com", Arrival::OverStream, 1},
      {"the same user part not over the account's connection", {udp_alice, tcp_100}, "sip:100@10.0.0.1",
       "sip:nobody@example.com", Arrival::FromOtherServer, std::nullopt},
      {"another user part", {udp_alice, tcp_101}, "sip:100@10.0.0.1", "sip:nobody@example.com", Arrival::OverStream,
       std::nullopt},
      {"a Request-URI without a user part", {udp_alice, tcp_100}, "sip:10.0.0.1", "sip:nobody@example.com",
       Arrival::OverStream, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    std::vector<AccountId> ids;
    for (const AccountShape& shape : c.accounts) {
      // Connection number 0 and an empty protocol go together for accounts without their own
      // connection.
      Account account = Account::create(uri(shape.aor), uri(shape.contact), uri("sip:example.com"), shape.server,
                                        shape.own_stream ? kStream : 0,
                                        shape.own_stream ? std::optional(sip::TransportProtocol::Tcp) : std::nullopt,
                                        util::Duration::zero());
      // Ids are kept by position, so with {udp_alice, tcp_alice} an expected 1 becomes ids[1], the
      // id of tcp_alice.
      ids.push_back(agent.add_account(std::move(account)));
    }
    // The connection is bound in each row, even when the request comes by datagram. A row that
    // expects no match off the stream therefore fails to match because of how the request arrived,
    // not because the connection is absent. It must come before the Stream input that uses its
    // number.
    ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kOtherServer, kStream, sip::TransportProtocol::Tcp},
                                 at_ms(1)));
    const std::string text = message_to(c.target, c.to);
    switch (c.arrival) {
      case Arrival::FromServer:
        // udp_alice and carol both have kRegistrar as server, so in the rows with these two the
        // source cannot tell them apart and the URIs must decide.
        ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, text, 0}, at_ms(2)));
        break;
      case Arrival::FromOtherServer:
        ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kOtherServer, kLocal, text, 0}, at_ms(2)));
        break;
      case Arrival::FromStranger:
        ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kStranger, kLocal, text, 0}, at_ms(2)));
        break;
      case Arrival::OverStream:
        ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{text, kStream}, at_ms(2)));
        break;
    }
    auto received = events_of<agent_events::MessageReceived>(drain_events(agent));
    // One event is required also where no account is chosen, and the index below depends on it.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].account, c.chosen ? std::optional(ids[*c.chosen]) : std::nullopt);
  }
}

TEST(AccountChoice, AccountsPresentForANewFlow) {
  UserAgent agent = make_agent();
  // Delivers any status, not just success; only a 200 carries the Contact with its 600 seconds.
  // storage stays alive until pump_input has returned. A failed ASSERT in here leaves the lambda,
  // not the test.
  auto registered_answer = [&](const Sent& request, uint16_t status, util::Instant now) {
    std::string storage;
    ASSERT_TRUE(agent.pump_input(
        registrar_answer(request, status, status == 200 ? "Contact: <sip:alice@192.0.2.10:5060>;expires=600\r\n" : "",
                         storage),
        now));
  };
  const AccountId registered = agent.add_account(account_to());
  const AccountId in_flight = agent.add_account(account_to());
  const AccountId refused = agent.add_account(account_to());
  const AccountId silent = agent.add_account(
      Account::create(uri("sip:quiet@example.com"), uri("sip:quiet@192.0.2.10:5060"), std::nullopt, kRegistrar, 0,
                      std::nullopt, util::Duration::zero()));
  // The order matters: the answers below take sent[0] as the REGISTER of registered and sent[2] as
  // that of refused. sent[1] is never answered, which keeps in_flight registering.
  for (AccountId id : {registered, in_flight, refused}) ASSERT_TRUE(agent.register_account(id, at_ms(1)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 3u);
  registered_answer(sent[0], 200, at_ms(2));
  registered_answer(sent[2], 403, at_ms(2));
  ASSERT_EQ(agent.registration(registered)->state, RegistrationState::Registered);
  auto granted = events_of<agent_events::Registered>(drain_events(agent));
  ASSERT_EQ(granted.size(), 1u);

  // The list holds an unknown id, 99, and a repeated one, so the check covers skipping and
  // duplicates as well as state.
  const std::vector<AccountId> asked = {99, in_flight, registered, refused, silent, registered};
  EXPECT_EQ(agent.accounts_present(asked), (std::vector<AccountId>{registered, registered}))
      << "only the registered one, as often as it is asked for; no such account, one still registering, one "
         "refused and one that never registers are passed over";

  // Refreshing with its REGISTER out: passed over until the answer comes.
  const util::Instant refresh_at = at_ms(2).saturating_add(granted[0].refresh_in);
  agent.tick(refresh_at);
  auto refresh = drain_sent(agent);
  const std::string& call_id = *agent.registration(registered)->call_id;
  // The drain can also hold requests of other accounts, such as a repeat of the unanswered
  // REGISTER of in_flight. The Call-ID singles out the refresh.
  std::erase_if(refresh, [&](const Sent& s) { return *s.message().call_id() != call_id; });
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_TRUE(agent.accounts_present(asked).empty());
  registered_answer(refresh[0], 200, refresh_at.saturating_add(util::Duration::from_millis(50)));
  // The 200 to the refresh, 50 ms later, makes the account present again without a new
  // register_account call.
  EXPECT_EQ(agent.accounts_present(std::vector<AccountId>{registered}), std::vector<AccountId>{registered});
}

}  // namespace
}  // namespace tavrin::ua
