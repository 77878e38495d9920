// The agent's accounts and registrations: construction, ids and states, the
// REGISTER on the wire, repeats and de-registrations, the stream transport
// wait, the advertised-address refusal, Supported with gruu, retargeting,
// and the network test's OPTIONS probe.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/auth/credentials.hpp"
#include "core/sip/name_addr.hpp"
#include "support/endpoint_pair.hpp"
#include "ua/stir/stir_signing.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// The first half shows that create passes on the endpoint's refusal of its configuration; the
// second drives the timer arithmetic past its range and checks the event queue on an agent that
// has no accounts.
TEST(AgentConstruction, EndpointRefusalAndSaturatedWait) {
  endpoint::EndpointConfig zero_t1;
  zero_t1.timers.t1 = Duration::zero();
  std::array<uint8_t, 32> entropy{};
  auto refused = UserAgent::create(zero_t1, entropy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), endpoint::EndpointConfigError::ZeroRetransmitTimer);

  endpoint::EndpointConfig huge;
  // 64 times 2^58 seconds is 2^64, one more than a uint64_t can hold. The product has to saturate
  // to never(); if it wrapped to zero, waits built on it would end at once.
  huge.timers.t1 = Duration::from_secs(uint64_t{1} << 58);
  // T2 caps the retransmit interval that starts at T1, so it is raised along with it.
  huge.timers.t2 = huge.timers.t1;
  auto agent = UserAgent::create(huge, entropy);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->sixty_four_t1(), Duration::never());
  EXPECT_FALSE(agent->pop_event());
  EXPECT_FALSE(agent->next_wakeup()) << "nothing due anywhere";
  agent->push_event(agent_events::Registering{1});
  agent->push_event(agent_events::Refreshing{2});
  agent->push_event(agent_events::Unregistered{3});
  auto events = drain_events(*agent);
  ASSERT_EQ(events.size(), 3u);
  // Events come out in the order they went in. The index is the place of each type in the event
  // variant, so reordering the alternatives breaks these checks.
  EXPECT_EQ(events[0].index(), 0u);
  EXPECT_EQ(events[1].index(), 2u);
  EXPECT_EQ(events[2].index(), 4u);
}

// Covers what holds without any traffic: ids count up from 0, state 0 is an account that has not
// registered yet, 9 one without a registrar, and 255 stands for an id the agent does not know.
TEST(AgentAccounts, IdsStatesAndRemoval) {
  UserAgent agent = make_agent();
  AccountId first = agent.add_account(account_to());
  Account trunk = Account::create(uri("sip:trunk@example.com"), uri("sip:trunk@192.0.2.10"), std::nullopt, kRegistrar,
                                  0, std::nullopt, Duration::zero());
  AccountId second = agent.add_account(std::move(trunk));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(agent.registration_state(first), 0);
  EXPECT_EQ(agent.registration_state(second), 9) << "no registrar: not registering";
  EXPECT_EQ(agent.registration_state(7), 255);
  // The Call-ID exists as soon as the account is added, even for one that does not register, and
  // differs between accounts.
  EXPECT_EQ(agent.registration(first)->call_id->size(), 32u);
  EXPECT_NE(*agent.registration(first)->call_id, *agent.registration(second)->call_id);
  agent.remove_account(first);
  // Removing an id that was not handed out does nothing, and it does not disturb the numbering
  // either: the next account gets 2.
  agent.remove_account(99);
  EXPECT_EQ(agent.add_account(account_to()), 2u) << "ids are not reused";
  EXPECT_EQ(agent.account_handles(), (std::vector<AccountId>{1, 2}));
  EXPECT_FALSE(agent.account(first));
  EXPECT_TRUE(drain_events(agent).empty()) << "adding and removing queue nothing";
  EXPECT_TRUE(drain_sent(agent).empty());

  auto refused = agent.register_account(second, at_ms(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "the account has no registrar and never registers");
  // The removed account is treated just like an id that did not exist.
  EXPECT_EQ(agent.register_account(first, at_ms(1)).error().sentence, "no such account");
  EXPECT_EQ(agent.retarget_account(second, kRegistrar, at_ms(1)).error().kind, AgentErrorKind::NoRegistrar);
}

// An account whose signing record has no origination id gets one drawn when it is added; an id
// that is already there is left alone.
TEST(AgentAccounts, OriginationIdIsDrawnAsUuidV4OrKept) {
  UserAgent agent = make_agent();
  auto signing = std::make_shared<const StirSigning>(StirSigning{nullptr, "15551234567", std::nullopt, Attestation::A});
  AccountId drawn = agent.add_account(account_to().with_stir_signing(signing));
  const auto& id = *agent.account(drawn)->stir_signing->origination_id;
  // In a version 4 UUID the upper half of byte 6 is 4 and the top two bits of byte 8 are binary
  // 10, which is 2.
  EXPECT_EQ(id[6] >> 4, 4);
  EXPECT_EQ(id[8] >> 6, 2);
  std::array<uint8_t, 16> given{};
  // Byte 6 of this id stays zero, so it is not in version 4 form. It has to come back unchanged
  // all the same, which shows that the agent does not stamp version bits on an id it was given.
  given[0] = 0xAB;
  auto with_id = std::make_shared<const StirSigning>(StirSigning{nullptr, "1", given, Attestation::A});
  AccountId kept = agent.add_account(account_to().with_stir_signing(with_id));
  EXPECT_EQ(*agent.account(kept)->stir_signing->origination_id, given);
}

// Compares the whole REGISTER byte for byte, so field order and spacing count as well. The repeat
// and the removal that follow are checked only where they differ from it.
TEST(AgentRegister, WireFormAndRepeats) {
  UserAgent agent = make_agent(7);
  AccountId id = agent.add_account(account_to()
                                       .with_display_name("Alice")
                                       .with_headers(sip::HeaderKind::UserAgent, "tavrin-test")
                                       .with_push(PushBinding{"apns", util::SecretBuffer(std::string_view("dev1")), "p", false}));
  ASSERT_TRUE(agent.register_account(id, at_ms(1000)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.destination, kRegistrar);
  const std::string& call_id = *agent.registration(id)->call_id;
  std::string text = sent[0].text();
  // The branch and the From tag come from the endpoint's generator: cut them out.
  auto branch_at = text.find("branch=") + 7;
  std::string branch = text.substr(branch_at, text.find("\r\n", branch_at) - branch_at);
  // RFC 3261 branches start with this fixed prefix.
  EXPECT_TRUE(branch.starts_with("z9hG4bK")) << branch;
  auto tag_at = text.find(";tag=") + 5;
  std::string tag = text.substr(tag_at, text.find("\r\n", tag_at) - tag_at);
  EXPECT_EQ(text,
            "REGISTER sip:example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=" + branch + "\r\n"
            "Max-Forwards: 70\r\n"
            "From: \"Alice\" <sip:alice@example.com>;tag=" + tag + "\r\n"
            "To: <sip:alice@example.com>\r\n"
            "Call-ID: " + call_id + "\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Contact: <sip:alice@192.0.2.10:5060;pn-provider=apns;pn-param=p;pn-prid=dev1>\r\n"
            "Expires: 3600\r\n"
            "User-Agent: tavrin-test\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(agent.registration_state(id), 1);
  // Copied out now, because the repeat below replaces the transaction in the registration.
  auto first_transaction = *agent.registration(id)->in_flight;

  // A second call while the first REGISTER is in flight does not wait for it: it sends a new
  // request with the next CSeq, the same Call-ID and a transaction of its own.
  ASSERT_TRUE(agent.register_account(id, at_ms(1100)));
  auto again = drain_sent(agent);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(*again[0].message().call_id(), call_id);
  EXPECT_NE(again[0].text().find("CSeq: 2 REGISTER"), std::string::npos);
  EXPECT_NE(*agent.registration(id)->in_flight, first_transaction);
  auto events = drain_events(agent);
  EXPECT_EQ(events_of<agent_events::Registering>(events).size(), 2u);

  // A de-registration: Expires 0, no device token, no event, state 6 at once.
  ASSERT_TRUE(agent.unregister_account(id, at_ms(1200)));
  auto removal = drain_sent(agent);
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_NE(removal[0].text().find("Expires: 0\r\n"), std::string::npos);
  // Matching up to the line end proves that pn-prid, which held the device token, is gone while
  // the other push parameters stay.
  EXPECT_NE(removal[0].text().find("Contact: <sip:alice@192.0.2.10:5060;pn-provider=apns;pn-param=p>\r\n"),
            std::string::npos);
  EXPECT_NE(removal[0].text().find("CSeq: 3 REGISTER"), std::string::npos);
  EXPECT_EQ(agent.registration_state(id), 6);
  EXPECT_TRUE(drain_events(agent).empty());
}

// The agent adds gruu only for an account with an instance id, and only if the account's own
// values do not list it yet. The rows with GRUU in capitals and with blanks around gruu show that
// the search ignores both.
TEST(AgentRegister, SupportedCarriesGruuOnceWithAnInstance) {
  const struct {
    // The account's own Supported values, each added by a separate with_headers call. One value
    // may itself be a list.
    std::vector<std::string> supported;
    bool instance;
    // The single line expected on the wire, or empty when the field must be absent. Values are
    // joined with a comma and a space, so " gruu" after "path" shows two spaces.
    std::optional<std::string> expected;
  } cases[] = {
      {{}, true, "gruu"},
      {{"path"}, true, "path, gruu"},
      {{"path, GRUU"}, true, "path, GRUU"},
      {{"path", " gruu\t"}, true, "path,  gruu"},  // read back trimmed
      {{"path"}, false, "path"},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.supported.empty() ? "(none)" : c.supported[0]);
    Account account = account_to();
    for (const auto& value : c.supported) account = std::move(account).with_headers(sip::HeaderKind::Supported, value);
    if (c.instance) account = std::move(account).with_instance_id("<urn:uuid:1>");
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(std::move(account));
    ASSERT_TRUE(agent.register_account(id, at_ms(1)));
    auto sent = drain_sent(agent);
    ASSERT_EQ(sent.size(), 1u);
    auto message = sent[0].message();
    auto supported = message.headers_by_name("Supported");
    if (c.expected) {
      // One field line is expected even where the account gave two values.
      ASSERT_EQ(supported.size(), 1u);
      EXPECT_EQ(supported[0], *c.expected);
    } else {
      EXPECT_TRUE(supported.empty());
    }
  }
}

TEST(AgentRegister, RefusalsBeforeSending) {
  UserAgent agent = make_agent();
  AccountId loopback = agent.add_account(account_to(kRegistrar, "sip:alice@127.0.0.1:5060"));
  auto refused = agent.register_account(loopback, at_ms(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AgentErrorKind::UnreachableAddress);
  EXPECT_EQ(refused.error().sentence,
            "127.0.0.1 is not an address 192.0.2.1 can reach this end at: bind to the address of the "
            "interface that routes to it");
  EXPECT_EQ(agent.registration_state(loopback), 0) << "a refusal leaves the registration as it was";
  EXPECT_TRUE(drain_sent(agent).empty());
  AccountId local = agent.add_account(account_to(addr("127.0.0.1:5080"), "sip:alice@127.0.0.1:5060"));
  EXPECT_TRUE(agent.register_account(local, at_ms(1)));
  EXPECT_EQ(drain_sent(agent).size(), 1u);

  // add_account takes the header without complaint; the refusal comes when the REGISTER is built.
  // A second Expires beside the agent's own would leave the interval open to two readings.
  AccountId bad_header = agent.add_account(account_to().with_headers(sip::HeaderKind::Expires, "60"));
  EXPECT_EQ(agent.register_account(bad_header, at_ms(1)).error().sentence,
            "cannot take the header field: Expires is written by the stack itself, and a second line of it is a "
            "message the two ends read differently");
}

// Walks through the 10 second wait for a stream three ways: ended by a tick, ended by a direct
// call, and ended by the transport being bound.
TEST(AgentRegister, StreamTransportWaitThenNeedsStreamTransport) {
  UserAgent agent = make_agent();
  Account account = account_to();
  account.stream_protocol = sip::TransportProtocol::Tcp;
  AccountId id = agent.add_account(std::move(account));
  ASSERT_TRUE(agent.register_account(id, at_ms(1000)));
  auto wanted = events_of<agent_events::TransportWanted>(drain_events(agent));
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].protocol, sip::TransportProtocol::Tcp);
  EXPECT_EQ(wanted[0].destination, kRegistrar);
  // Both sizes are zero because the account itself asks for TCP; no datagram limit was exceeded.
  EXPECT_EQ(wanted[0].request_bytes, 0u);
  EXPECT_EQ(wanted[0].limit_bytes, 0u);
  EXPECT_EQ(agent.registration_state(id), 1);
  // 1000 + 10000 = 11000 ms. Nothing has been sent, so no retransmission is pending and this
  // deadline is the next wakeup.
  EXPECT_EQ(agent.registration(id)->wait_deadline, at_ms(11000));
  EXPECT_EQ(agent.next_wakeup(), at_ms(11000));
  // Repeating the call during the wait succeeds but does not extend it: the tick at 11000 still
  // ends it.
  ASSERT_TRUE(agent.register_account(id, at_ms(6000)));
  EXPECT_TRUE(events_of<agent_events::TransportWanted>(drain_events(agent)).empty()) << "asked once";
  EXPECT_TRUE(drain_sent(agent).empty());
  // The tick at the deadline tries again: the stream never came, so the
  // REGISTER fails with NeedsStreamTransport and enters its retry backoff.
  agent.tick(at_ms(11000));
  auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
  ASSERT_TRUE(failed[0].retry_in);
  // This is the first backoff step, the same 30 to 60 seconds that a 500 from the registrar leads
  // to.
  EXPECT_GE(*failed[0].retry_in, Duration::from_secs(30));
  EXPECT_LE(*failed[0].retry_in, Duration::from_secs(60));
  EXPECT_EQ(agent.registration_state(id), 5);
  // A direct call at or after the deadline reports the sentence; the next asks again.
  UserAgent other = make_agent();
  Account tcp = account_to();
  tcp.stream_protocol = sip::TransportProtocol::Tcp;
  AccountId second = other.add_account(std::move(tcp));
  ASSERT_TRUE(other.register_account(second, at_ms(0)));
  // Exactly at the deadline already counts as too late.
  auto gave_up = other.register_account(second, at_ms(10000));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().sentence, "cannot send it: too large for a datagram and no stream transport is open");
  drain_events(other);
  // Giving up closed the earlier wait, so this call starts a fresh one and asks for the transport
  // again.
  ASSERT_TRUE(other.register_account(second, at_ms(10001)));
  EXPECT_EQ(events_of<agent_events::TransportWanted>(drain_events(other)).size(), 1u);
  // Binding the transport sends the waiting REGISTER over it at once.
  ASSERT_TRUE(other.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 5, sip::TransportProtocol::Tcp}, at_ms(10002)));
  auto sent = drain_sent(other);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.transport, 5u);
  EXPECT_EQ(sent[0].transmit.protocol, sip::TransportProtocol::Tcp);
  // The account now names the bound transport as its own.
  EXPECT_EQ(other.account(second)->transport, 5u);
}

// Changing the server address takes effect quietly unless a REGISTER is under way, in which case
// that REGISTER is sent anew to the new address.
TEST(AgentRegister, RetargetSendsAgainOnlyWhileARegisterIsUnderWay) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.retarget_account(id, addr("192.0.2.2:5060"), at_ms(1)));
  EXPECT_TRUE(drain_sent(agent).empty()) << "nothing under way: the next REGISTER goes there";
  // A removal counts as under way too, even for an account that was not registered. Its datagram
  // is drained next, so that what the retargeting sends can be told apart.
  ASSERT_TRUE(agent.unregister_account(id, at_ms(2)));
  drain_sent(agent);
  ASSERT_TRUE(agent.retarget_account(id, addr("192.0.2.2:5060"), at_ms(3)));
  EXPECT_TRUE(drain_sent(agent).empty()) << "the same address sends nothing";
  ASSERT_TRUE(agent.retarget_account(id, addr("192.0.2.3:5070"), at_ms(4)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.destination, addr("192.0.2.3:5070"));
  EXPECT_NE(sent[0].text().find("Expires: 0\r\n"), std::string::npos) << "the same kind of REGISTER";
}

// An account without a registrar can still be probed. The two probes start at the same moment and
// end differently, one by an answer and one by silence.
TEST(AgentProbe, OptionsToTheServerAndItsOutcomes) {
  UserAgent agent = make_agent();
  Account trunk = Account::create(uri("sip:trunk@example.com"), uri("sip:trunk@192.0.2.10"), std::nullopt, kRegistrar,
                                  0, std::nullopt, Duration::zero());
  AccountId id = agent.add_account(std::move(trunk));
  // Probe numbers run in sequence, and each ServerProbed event carries its number, which is how
  // two probes of one account are told apart.
  auto first = agent.probe_server(id, at_ms(1000));
  auto second = agent.probe_server(id, at_ms(1000));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 2u);
  auto message = sent[0].message();
  EXPECT_TRUE(sent[0].text().starts_with("OPTIONS sip:trunk@example.com SIP/2.0\r\n")) << "no registrar: the AOR";
  EXPECT_EQ(*message.to_header()->addr_spec.data(), 's');
  EXPECT_EQ(message.to_header()->addr_spec, "sip:trunk@example.com");
  EXPECT_EQ(sent[0].text().find("Contact:"), std::string::npos);
  EXPECT_NE(*message.call_id(), *sent[1].message().call_id());

  std::string storage;
  ASSERT_TRUE(agent.pump_input(answer_input(sent[0], 401, storage), at_ms(1250)));
  auto probed = events_of<agent_events::ServerProbed>(drain_events(agent));
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].probe, *first);
  EXPECT_EQ(probed[0].account, id);
  EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::Answered);
  // Any final answer proves that the server is there, so a 401 is a success for the probe. The
  // round trip is 1250 - 1000 = 250 ms.
  EXPECT_EQ(probed[0].outcome.status.value, 401);
  EXPECT_EQ(probed[0].outcome.round_trip, Duration::from_millis(250));
  EXPECT_TRUE(drain_sent(agent).empty()) << "a probe never authenticates";

  // The second never answers: timer F ends it after 64 x T1.
  for (uint64_t ms = 1500; ms <= 34000; ms += 500) {
    tavrin::test::fire_client_timers(agent.endpoint(), at_ms(ms));
    agent.tick(at_ms(ms));
  }
  probed = events_of<agent_events::ServerProbed>(drain_events(agent));
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].probe, *second);
  EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::TimedOut);

  // An account with a server URI and nothing located is refused.
  AccountId located = agent.add_account(account_to().with_server_uri(uri("sip:example.com"), false));
  auto refused = agent.probe_server(located, at_ms(40000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence,
            "the account's server has not been located yet: no DNS answer has named an address");
  EXPECT_EQ(agent.probe_server(42, at_ms(1)).error().sentence, "no such account");
}

}  // namespace
}  // namespace tavrin::ua

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// Starting a recording and ending one each reseed the generator. The twin, built from the same
// number, serves as the measure: as long as both have reseeded equally often, their next tags are
// equal.
TEST(AgentRecording, StartStopDiscardReseedOncePerStop) {
  UserAgent agent = make_agent(3);
  UserAgent twin = make_agent(3);
  // A stop with nothing running must leave the generator alone, or the tags compared next would
  // differ.
  EXPECT_EQ(agent.stop_recording(), nullptr) << "nothing ran, nothing held";
  EXPECT_EQ(agent.endpoint().new_tag(), twin.endpoint().new_tag()) << "and no reseed";

  agent.start_recording("first");
  std::string keepalive = "\r\n\r\n";
  (void)agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, keepalive, 0}, at_ms(10));
  agent.start_recording(std::nullopt);  // drops the first recording with its input
  (void)agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, keepalive, 0}, at_ms(20));
  agent.tick(at_ms(30));
  // The pointer is null if there is nothing to hand out. Otherwise it leads to a result that holds
  // either the recording or its failure, hence the two checks.
  const auto* outcome = agent.stop_recording();
  ASSERT_TRUE(outcome && outcome->has_value());
  const diag::FinishedRecording& finished = **outcome;
  EXPECT_FALSE(finished.note);
  // Only the datagram at 20 ms and the tick at 30 ms are left; the note "first" and the datagram
  // at 10 ms went with the recording that was dropped. The tick's offset is 30 - 20 = 10 ms after
  // the datagram.
  ASSERT_EQ(finished.entries.size(), 2u);
  EXPECT_EQ(finished.entries[0].kind, diag::RecordingEntry::Kind::Datagram);
  EXPECT_EQ(finished.entries[1].kind, diag::RecordingEntry::Kind::Wake);
  EXPECT_EQ(finished.entries[1].offset, util::Duration::from_millis(10));
  // The second stop must not reseed. If it did, this agent would be one step ahead of the twin and
  // the tags compared below would differ.
  const auto* again = agent.stop_recording();
  EXPECT_EQ(again, outcome) << "the held outcome is handed out again";

  // The twin reseeds as often (two starts, one stop): the same tags follow,
  // and its recording carries the seed the second start drew.
  twin.start_recording("first");
  twin.start_recording(std::nullopt);
  const auto* twin_outcome = twin.stop_recording();
  ASSERT_TRUE(twin_outcome && twin_outcome->has_value());
  EXPECT_EQ((*twin_outcome)->seed, finished.seed);
  EXPECT_EQ(agent.endpoint().new_tag(), twin.endpoint().new_tag());
  // Discarding also drops the outcome that was being held, so the next stop returns null.
  agent.discard_recording();
  EXPECT_EQ(agent.stop_recording(), nullptr);

  // A note that is not one line fails the recording; its failure is held.
  agent.start_recording("two\nlines");
  const auto* failed = agent.stop_recording();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->has_value());
}

// A credentials record is replaced, not edited: setting or clearing a token puts a new one in the
// account and carries the password over. A record that someone else still holds stays as it was.
TEST(AgentAccounts, AccessTokens) {
  UserAgent agent = make_agent();
  AccountId bare = agent.add_account(account_to());
  // Clearing a token that is not there succeeds and creates no empty credentials.
  EXPECT_TRUE(agent.set_access_token(bare, std::nullopt));
  EXPECT_FALSE(agent.account(bare)->credentials);
  ASSERT_TRUE(agent.set_access_token(bare, "abc.DEF-_~+/=="));
  ASSERT_TRUE(agent.account(bare)->credentials);
  EXPECT_EQ(agent.account(bare)->credentials->token()->text(), "abc.DEF-_~+/==");
  // The token is checked before the account is touched, so a refusal changes nothing.
  auto refused = agent.set_access_token(bare, "with space");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence,
            "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding");
  EXPECT_EQ(agent.account(bare)->credentials->token()->text(), "abc.DEF-_~+/==") << "the old token stays";
  ASSERT_TRUE(agent.set_access_token(bare, std::nullopt));
  EXPECT_FALSE(agent.account(bare)->credentials) << "nothing left: no credentials at all";

  AccountId with_password = agent.add_account(account_to().with_credentials(auth::Credentials::create("alice", "secret")));
  // A shared hold on the record from before the token, read again at the end.
  auto password = agent.account(with_password)->credentials;
  ASSERT_TRUE(agent.set_access_token(with_password, "tok"));
  // A bare pointer into the account's current record. It is read only up to the next
  // set_access_token, which puts another record in its place.
  const auth::Credentials* held = agent.account(with_password)->credentials.get();
  EXPECT_EQ(held->user(), "alice");
  EXPECT_EQ(held->password()->text(), "secret");
  ASSERT_TRUE(agent.set_access_token(with_password, std::nullopt));
  EXPECT_FALSE(agent.account(with_password)->credentials->token()) << "only the token goes";
  EXPECT_EQ(password->token(), nullptr) << "the earlier record is never changed in place";
  EXPECT_EQ(agent.set_access_token(99, "tok").error().sentence, "no such account");
}

}  // namespace
}  // namespace tavrin::ua
