// Instant messages through the agent: the refusals of send_message in their
// order, the one MessageSent each MESSAGE ends with (final answers, time-out,
// lost transport, challenges answered or given up, a resend that never gets
// its stream transport), failover to the next located server, redirections
// in q order, and the answers to received MESSAGEs. Also the glare wait of
// a session change answered 491.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/auth/credentials.hpp"
#include "core/sip/sequence_values.hpp"
#include "registrar_script.hpp"
#include "ua/glare_delay.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// Follows single MESSAGEs from send_message to the MessageSent that ends them, with the test
// playing the network: it drains what the agent sent, builds an answer to that request and pumps
// it in at a chosen virtual time. An answer either ends the MESSAGE or silently starts another
// send, with a digest, to the next server or to a redirection's target, so tests look at requests
// and events after an input. The id from send_message stays the same over such resends and finds
// the pending record until the end. Received MESSAGEs and the glare delay have their own tests.
const sip::SipUri kBob = uri("sip:bob@example.com");

// Drains the whole event queue and keeps just the MessageSent events; the others are lost. A test
// that also looks at Located or TransportWanted must drain once itself and filter that list.
std::vector<agent_events::MessageSent> sent_events(UserAgent& agent) {
  return events_of<agent_events::MessageSent>(drain_events(agent));
}

// An account at kRegistrar that answers challenges of realm example.com.
AccountId account_with_password(UserAgent& agent) {
  // The realm list counts as well as the password: in ChallengeGivenUpEndsWithItsStatus no digest
  // goes out for a realm that is not in it.
  return agent.add_account(account_to()
                               .with_realms({"example.com"})
                               .with_credentials(auth::Credentials::create("alice", "secret")));
}

// One MESSAGE sent at `now`, and what went out for it.
std::pair<MessageId, Sent> send_one(UserAgent& agent, AccountId id, const sip::SipUri& target = kBob,
                                    std::string_view body = "hi", util::Instant now = at_ms(0)) {
  auto message = agent.send_message(id, target, "text/plain", body, now);
  EXPECT_TRUE(message) << (message ? "" : message.error().text());
  auto sent = drain_sent(agent);
  EXPECT_EQ(sent.size(), 1u);
  // A refused send trips the first EXPECT, and at(0) throws when nothing went out, so a caller
  // does not go on with an empty request. ASSERT cannot be used in a function that returns a
  // value.
  return {message.value_or(UINT32_MAX), sent.at(0)};
}

// A MESSAGE request as a peer sends it, with the content type line (or none) and body.
std::string incoming_message(std::optional<std::string_view> content_type, std::string_view body,
                             std::string_view branch = "z9hG4bKm1") {
  // The To field has no tag, so the request lies outside any dialog. The Call-ID is made from the
  // branch, so another branch changes both the transaction and the Call-ID. Content-Length is the
  // real size of the body.
  std::string text = "MESSAGE sip:alice@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
                     std::string(branch) +
                     "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
                     "Call-ID: im-" +
                     std::string(branch) + "\r\nCSeq: 1 MESSAGE\r\n";
  if (content_type) text += "Content-Type: " + std::string(*content_type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return text;
}

TEST(AgentMessage, SendRefusalsInTheirOrder) {
  // Datagrams of any size the test sends, so that the ceiling alone decides.
  endpoint::EndpointConfig roomy;
  // Agents with the default configuration are held to 1300 bytes for the whole datagram, headers
  // included; a body of 1300 bytes could not leave under that limit.
  roomy.datagram_limit_without_mtu = 4000;
  UserAgent agent = make_agent(1, roomy);
  AccountId id = agent.add_account(account_to());
  // The ceiling counts the body alone and includes its own value: 1300 bytes are allowed, 1301
  // refused.
  const std::string at_ceiling(1300, 'a'), over(1301, 'a');

  // The body is over the ceiling as well, so this answer shows that the account is looked up
  // before the size is checked.
  EXPECT_EQ(agent.send_message(99, kBob, "text/plain", over, at_ms(0)).error().text(), "no such account");
  // The ceiling comes before the one-per-target rule.
  EXPECT_EQ(agent.send_message(id, kBob, "text/plain", over, at_ms(0)).error().text(),
            "the body is 1301 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
            "congestion-unsafe hop");
  auto first = agent.send_message(id, kBob, "text/plain", at_ceiling, at_ms(0));
  ASSERT_TRUE(first) << first.error().text();
  Sent request = drain_sent(agent).at(0);
  EXPECT_EQ(request.message().body(), at_ceiling);
  EXPECT_EQ(request.message().header(sip::HeaderKind::ContentType), "text/plain");
  EXPECT_FALSE(request.message().header(sip::HeaderKind::Contact)) << "a MESSAGE names no Contact";
  EXPECT_EQ(request.message().header(sip::HeaderKind::To), "<sip:bob@example.com>");

  auto again = agent.send_message(id, kBob, "text/plain", "second", at_ms(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AgentErrorKind::MessagePending);
  EXPECT_EQ(again.error().text(), "an out-of-dialog MESSAGE to this target is already waiting for its final answer");
  // The comparison is byte for byte: another letter case is another target.
  EXPECT_TRUE(agent.send_message(id, uri("sip:BOB@example.com"), "text/plain", "x", at_ms(1)));
  drain_sent(agent);

  std::string storage;
  // The answer belongs to the first request. The MESSAGE to BOB is still unanswered, so exactly
  // one MessageSent comes and the target sip:bob is free again.
  ASSERT_TRUE(agent.pump_input(answer_input(request, 200, storage), at_ms(2)));
  ASSERT_EQ(sent_events(agent).size(), 1u);
  EXPECT_TRUE(agent.send_message(id, kBob, "text/plain", "free again", at_ms(3))) << "free after the final answer";

  // A server URI not located yet, and the endpoint's own refusal.
  UserAgent unlocated = make_agent();
  AccountId waiting = unlocated.add_account(account_to().with_server_uri(uri("sip:example.com"), false));
  EXPECT_EQ(unlocated.send_message(waiting, kBob, "text/plain", "x", at_ms(0)).error().text(),
            "the account's server has not been located yet: no DNS answer has named an address");
  // The account names transport 7, which was never bound in this agent, so the refusal comes from
  // the endpoint. Just the prefix is compared, as the words after it are the endpoint's.
  AccountId unbound = unlocated.add_account(Account::create(uri("sip:alice@example.com"), uri("sip:alice@192.0.2.10"),
                                                            std::nullopt, kRegistrar, 7, std::nullopt,
                                                            util::Duration::zero()));
  auto refused = unlocated.send_message(unbound, kBob, "text/plain", "x", at_ms(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AgentErrorKind::Send);
  EXPECT_TRUE(refused.error().text().starts_with("cannot send it: ")) << refused.error().text();

  // An account with a stream transport may send more than the ceiling.
  EXPECT_TRUE(congestion_safe(sip::TransportProtocol::Tcp));
  EXPECT_TRUE(congestion_safe(sip::TransportProtocol::Wss));
  EXPECT_FALSE(congestion_safe(sip::TransportProtocol::Udp));
  // An unknown protocol is treated like UDP, in line with the refusal's "cannot prove": the
  // transport has to be known as a stream to count.
  EXPECT_FALSE(congestion_safe(std::nullopt));
}

TEST(AgentMessage, OneMessageSentPerOutcome) {
  // The status is what MessageSent reports, and response tells whether a real answer stands behind
  // it: the 408 of a time-out is made by the agent itself, so it has none.
  struct Case {
    const char* name;
    std::optional<uint16_t> answer;  // none: let it time out
    uint16_t status;
    bool response;
  };
  const Case cases[] = {
      {"200", 200, 200, true},
      {"404", 404, 404, true},
      {"a 3xx without Contact ends it", 302, 302, true},
      {"603", 603, 603, true},
      {"no answer: 408", std::nullopt, 408, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(account_to());
    auto [message, request] = send_one(agent, id);
    std::string storage;
    std::vector<agent_events::MessageSent> sent;
    if (c.answer) {
      ASSERT_TRUE(agent.pump_input(answer_input(request, 100, storage), at_ms(5)));
      EXPECT_TRUE(sent_events(agent).empty()) << "a provisional answer changes nothing";
      ASSERT_TRUE(agent.pump_input(answer_input(request, *c.answer, storage), at_ms(10)));
      sent = sent_events(agent);
    } else {
      // Half-second steps up to 40 s pass the 32 s (64 x T1) after which an unanswered request is
      // given up. Events are collected over the whole loop, so a second MessageSent would show up
      // in the count.
      for (uint64_t at = 500; at <= 40000; at += 500) {
        agent.tick(at_ms(at));
        for (auto& e : sent_events(agent)) sent.push_back(e);
      }
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, message);
    EXPECT_EQ(sent[0].status.value, c.status);
    EXPECT_EQ(sent[0].response.has_value(), c.response);
    // The pending record is gone by the time MessageSent is read, so the id finds nothing from
    // then on.
    EXPECT_EQ(agent.pending_message(message), nullptr);
    // Nothing more ever comes for it.
    agent.tick(at_ms(100000));
    EXPECT_TRUE(sent_events(agent).empty());
  }
}

TEST(AgentMessage, LostTransportIs503) {
  UserAgent agent = make_agent();
  const util::SocketAddress server = addr("192.0.2.1:5061");
  const util::SocketAddress local = addr("192.0.2.10:40000");
  // Transport 4 must be bound before the account sends through it; without that the send is
  // refused, as for transport 7 in the refusals test.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{local, server, 4, sip::TransportProtocol::Tcp}, at_ms(0)));
  AccountId id = agent.add_account(Account::create(uri("sip:alice@example.com"), uri("sip:alice@192.0.2.10"),
                                                   std::nullopt, server, 4, sip::TransportProtocol::Tcp,
                                                   util::Duration::zero()));
  const std::string large(4000, 'x');
  auto message = agent.send_message(id, kBob, "text/plain", large, at_ms(1));
  ASSERT_TRUE(message) << message.error().text() << ": over TCP the ceiling does not apply";
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.transport, 4u);
  // Closing the connection ends the MESSAGE at once, not after the 32 s time-out, and the 503 is
  // the agent's own, hence no response.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Closed{4}, at_ms(2)));
  auto outcome = sent_events(agent);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].status.value, 503);
  EXPECT_FALSE(outcome[0].response);
}

TEST(AgentMessage, ChallengeAnsweredWithCredentialsFollowsTheResend) {
  UserAgent agent = make_agent();
  AccountId id = account_with_password(agent);
  auto message = agent.send_message(id, kBob, "text/plain", "secret plans", at_ms(0));
  ASSERT_TRUE(message);
  Sent first = drain_sent(agent).at(0);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(
      registrar_answer(first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n9\"\r\n", storage),
      at_ms(10)));
  EXPECT_TRUE(sent_events(agent).empty());
  auto resent = drain_sent(agent);
  ASSERT_EQ(resent.size(), 1u);
  // The challenge offers no qop, so the expected digest is the short form over user, realm,
  // password, nonce, method and request URI.
  EXPECT_EQ(authorization_param(resent[0], "response"),
            digest_without_qop("alice", "example.com", "secret", "n9", "MESSAGE", "sip:bob@example.com"));
  EXPECT_EQ(resent[0].message().body(), "secret plans");
  // Still pending under its first id: the 401 answered one send of the MESSAGE, not the MESSAGE
  // itself.
  const PendingMessage* pending = agent.pending_message(*message);
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->challenge) << "cleared once the resend went out";

  ASSERT_TRUE(agent.pump_input(answer_input(resent[0], 200, storage), at_ms(20)));
  auto sent = sent_events(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, *message);
  EXPECT_EQ(sent[0].status.value, 200);
}

TEST(AgentMessage, ChallengeGivenUpEndsWithItsStatus) {
  struct Case {
    const char* name;
    bool password;
    const char* realm;
    uint16_t status;
  };
  const Case cases[] = {
      {"no credentials", false, "example.com", 407},
      {"a realm the account never learned", true, "elsewhere.test", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = c.password ? account_with_password(agent) : agent.add_account(account_to());
    Sent first = send_one(agent, id).second;
    // A 407 carries its challenge in Proxy-Authenticate, a 401 in WWW-Authenticate. The name has
    // to fit, so that the MESSAGE ends for want of credentials and not for want of a challenge.
    std::string field = std::string(c.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate") +
                        ": Digest realm=\"" + c.realm + "\", nonce=\"n1\"\r\n";
    std::string storage;
    ASSERT_TRUE(agent.pump_input(registrar_answer(first, c.status, field, storage), at_ms(10)));
    for (const Sent& sent : drain_sent(agent)) {
      EXPECT_EQ(sent.text().find("response="), std::string::npos) << "no digest goes out";
    }
    auto sent = sent_events(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status.value, c.status);
    ASSERT_TRUE(sent[0].response);
    EXPECT_EQ(sent[0].response->status()->value, c.status);
  }
}

// A body that leaves a MESSAGE to sip:bob2@example.com just under the
// datagram limit, so that its resend with an Authorization field is over it:
// measured on a MESSAGE to a target of the same length.
std::string body_at_the_limit(UserAgent& agent, AccountId id) {
  // Sent to bob1 and not bob2, since this probe stays unanswered and a second MESSAGE to the same
  // target would be refused as pending.
  Sent probe = send_one(agent, id, uri("sip:bob1@example.com"), std::string(800, 'p')).second;
  const size_t size = probe.text().size();
  // Guards the subtraction below: in size_t it would wrap to a huge body size if the probe were
  // already over 1300 bytes.
  EXPECT_LT(size, 1300u);
  // A probe of 1200 bytes, for example, leaves 1300 - 1200 = 100, so the body is 800 + 100 - 2 =
  // 898 bytes and the message about 1298. The 2 spare bytes cover small growth such as a fourth
  // digit in Content-Length.
  return std::string(800 + (1300 - size) - 2, 'b');
}

TEST(AgentMessage, ChallengedResendWaitsForAStreamAndFailsWith513) {
  UserAgent agent = make_agent();
  AccountId id = account_with_password(agent);
  const std::string body = body_at_the_limit(agent, id);
  auto message = agent.send_message(id, uri("sip:bob2@example.com"), "text/plain", body, at_ms(1));
  ASSERT_TRUE(message) << message.error().text();
  Sent first = drain_sent(agent).at(0);
  ASSERT_LE(first.text().size(), 1300u);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(
      registrar_answer(first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n9\"\r\n", storage),
      at_ms(10)));
  EXPECT_TRUE(drain_sent(agent).empty()) << "the resend needs a stream transport";
  auto events = drain_events(agent);
  // The agent does not open the connection itself: it asks for one with TransportWanted and keeps
  // the resend until a Bound input or the deadline comes.
  EXPECT_EQ(events_of<agent_events::TransportWanted>(events).size(), 1u);
  EXPECT_TRUE(events_of<agent_events::MessageSent>(events).empty()) << "it waits";
  ASSERT_NE(agent.pending_message(*message), nullptr);
  EXPECT_TRUE(agent.pending_message(*message)->resend_waiting);
  EXPECT_TRUE(agent.has_requests_in_flight());
  ASSERT_TRUE(agent.oversize_deadline());

  // Nothing opens the stream here, so the deadline decides. The 513 (Message Too Large) is the
  // agent's own status, without a response; the 401 that began it is not what gets reported.
  agent.tick(*agent.oversize_deadline());
  auto sent = sent_events(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, *message);
  EXPECT_EQ(sent[0].status.value, 513);
  EXPECT_FALSE(sent[0].response);
  EXPECT_FALSE(agent.has_requests_in_flight());
}

TEST(AgentMessage, ChallengedResendGoesOutWhenTheStreamOpens) {
  UserAgent agent = make_agent();
  AccountId id = account_with_password(agent);
  auto message = agent.send_message(id, uri("sip:bob2@example.com"), "text/plain", body_at_the_limit(agent, id),
                                    at_ms(1));
  ASSERT_TRUE(message) << message.error().text();
  // The probe of body_at_the_limit was already drained by send_one, so the first entry here is the
  // MESSAGE under test.
  Sent first = drain_sent(agent).at(0);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(
      registrar_answer(first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n9\"\r\n", storage),
      at_ms(10)));
  ASSERT_TRUE(drain_sent(agent).empty());
  // The new stream leads to the account's server, and the Bound input itself releases the waiting
  // resend, without a tick.
  ASSERT_TRUE(agent.pump_input(
      endpoint::input::Bound{addr("192.0.2.10:40000"), kRegistrar, 5, sip::TransportProtocol::Tcp}, at_ms(20)));
  auto resent = drain_sent(agent);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].transmit.transport, 5u);
  EXPECT_FALSE(authorization_param(resent[0], "response").empty());
  EXPECT_FALSE(agent.pending_message(*message)->resend_waiting);
  // Here answer_input just fills the string: the datagram it returns is dropped and the same bytes
  // go in as stream data, because the request left over transport 5.
  std::string answer;
  (void)answer_input(resent[0], 200, answer);
  ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{answer, 5}, at_ms(30)));
  auto sent = sent_events(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status.value, 200);
}

// --- Failover and redirections ---

TEST(AgentMessage, FailsOverToTheNextLocatedServer) {
  struct Case {
    const char* name;
    bool time_out;  // else a 503
  };
  for (const Case c : {Case{"503", false}, Case{"time-out", true}}) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = located_account(agent);
    auto [message, first] = send_one(agent, id);
    ASSERT_EQ(first.transmit.destination, kFirst);
    std::string storage;
    std::vector<AgentEvent> events;
    std::vector<Sent> to_second;
    uint64_t at = 10;
    if (c.time_out) {
      // The step runs before the condition is tested, so on leaving the loop the time lies 500 ms
      // past the last tick, and the answer 10 ms later does not go back in time. Retransmissions
      // to the first server are expected and passed over.
      for (; at <= 33000 && to_second.empty(); at += 500) {
        agent.tick(at_ms(at));
        for (auto& e : drain_events(agent)) events.push_back(std::move(e));
        for (Sent& sent : drain_sent(agent)) {
          if (sent.transmit.destination == kSecond) to_second.push_back(std::move(sent));
        }
      }
    } else {
      ASSERT_TRUE(agent.pump_input(answer_input(first, 503, storage), at_ms(at)));
      events = drain_events(agent);
      to_second = drain_sent(agent);
    }
    EXPECT_TRUE(events_of<agent_events::MessageSent>(events).empty()) << "the failure never reaches the MESSAGE";
    EXPECT_EQ(events_of<agent_events::Located>(events).size(), 1u);
    ASSERT_EQ(to_second.size(), 1u);
    EXPECT_EQ(to_second[0].transmit.destination, kSecond);
    EXPECT_EQ(to_second[0].message().body(), "hi");
    EXPECT_EQ(agent.account(id)->address, kSecond);

    // The last server's 503 is the MESSAGE's outcome.
    ASSERT_TRUE(agent.pump_input(answer_input(to_second[0], 503, storage), at_ms(at + 10)));
    auto sent = sent_events(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, message);
    EXPECT_EQ(sent[0].status.value, 503);
    EXPECT_TRUE(drain_sent(agent).empty());
  }
}

// A 3xx to `request` naming the Contact values given.
endpoint::input::Datagram redirect(const Sent& request, uint16_t status, const std::vector<std::string>& contacts,
                                   std::string& storage) {
  std::string fields;
  // One line per contact, in the given order, which decides between contacts of equal q.
  for (const std::string& contact : contacts) fields += "Contact: " + contact + "\r\n";
  return registrar_answer(request, status, fields, storage);
}

TEST(AgentMessage, RedirectionsInQOrder) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  Sent first = send_one(agent, id).second;
  std::string storage;
  ASSERT_TRUE(agent.pump_input(redirect(first,
                                        302,
                                        {"<sip:low@example.com>;q=0.5", "<sip:plain@example.com>",
                                         "<sip:high@example.com>;q=1.0", "<sip:bob@example.com;method=MESSAGE>"},
                                        storage),
                               at_ms(10)));
  std::vector<std::string> order;
  // A contact without q counts as 1.0, so plain ties with high and goes first by its place. The
  // contact for bob differs from the first target by its method parameter alone, and is still
  // taken as the same target and left out. That leaves three sends for the loop.
  Sent current = drain_sent(agent).at(0);
  for (int i = 0; i < 3; ++i) {
    sip::RawMessage request = current.message();
    order.push_back(std::string(request.request_uri_text()));
    EXPECT_EQ(request.header(sip::HeaderKind::To), "<sip:bob@example.com>") << "the To stays the target's";
    EXPECT_EQ(request.call_id(), first.message().call_id());
    EXPECT_EQ(current.transmit.destination, kRegistrar) << "through the account's server";
    EXPECT_TRUE(sent_events(agent).empty());
    // Each target refuses; the next one is tried.
    ASSERT_TRUE(agent.pump_input(answer_input(current, 486, storage), at_ms(20 + i)));
    auto next = drain_sent(agent);
    if (i < 2) {
      ASSERT_EQ(next.size(), 1u);
      current = next[0];
    } else {
      EXPECT_TRUE(next.empty());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sip:plain@example.com", "sip:high@example.com", "sip:low@example.com"}))
      << "q 1000 in Contact order, then 0.5; the first target is never called twice";
  auto sent = sent_events(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status.value, 486) << "the last target's answer";
}

TEST(AgentMessage, AtMostEightRedirectionsAndNeverDownFromSips) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  Sent current = send_one(agent, id).second;
  std::string storage;
  int followed = 0;
  // Nine redirections are offered, to a new name each time so that none is left out as a repeat.
  // The first eight cause a send; the ninth causes none and its own 302 becomes the outcome.
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(agent.pump_input(
        redirect(current, 302, {"<sip:hop" + std::to_string(i) + "@example.com>"}, storage), at_ms(10 * i)));
    auto next = drain_sent(agent);
    if (next.empty()) break;
    ++followed;
    current = next[0];
  }
  EXPECT_EQ(followed, 8);
  auto sent = sent_events(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status.value, 302);

  // A sips: MESSAGE over TLS is not redirected to sip: or tel:; 380 and 6xx end it.
  struct Case {
    const char* name;
    const char* target;
    uint16_t status;
    const char* contact;
  };
  // The connection is TLS in all four rows. The first two are stopped by the scheme of the
  // contact, since sips may not fall to sip or tel; the last two have sip on both sides, so there
  // the status alone stops them.
  const Case cases[] = {
      {"sips to sip", "sips:bob@example.com", 302, "<sip:bob@elsewhere.test>"},
      {"sips to tel", "sips:bob@example.com", 302, "<tel:+15551234567>"},
      {"380", "sip:bob@example.com", 380, "<sip:bob@elsewhere.test>"},
      {"606", "sip:bob@example.com", 606, "<sip:bob@elsewhere.test>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent tls = make_agent();
    const util::SocketAddress server = addr("192.0.2.1:5061");
    ASSERT_TRUE(tls.pump_input(
        endpoint::input::Bound{addr("192.0.2.10:40001"), server, 6, sip::TransportProtocol::Tls}, at_ms(0)));
    AccountId sender = tls.add_account(Account::create(uri("sip:alice@example.com"), uri("sip:alice@192.0.2.10"),
                                                       std::nullopt, server, 6, sip::TransportProtocol::Tls,
                                                       util::Duration::zero()));
    ASSERT_TRUE(tls.send_message(sender, uri(c.target), "text/plain", "hi", at_ms(0)));
    Sent request = drain_sent(tls).at(0);
    std::string answer;
    std::string fields = "Contact: " + std::string(c.contact) + "\r\n";
    (void)registrar_answer(request, c.status, fields, answer);
    ASSERT_TRUE(tls.pump_input(endpoint::input::Stream{answer, 6}, at_ms(5)));
    EXPECT_TRUE(drain_sent(tls).empty());
    auto ended = sent_events(tls);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status.value, c.status);
  }
}

// --- Received MESSAGEs ---

TEST(AgentMessage, ReceivedMessagesAreAnsweredByTheirTypeAndSize) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    size_t body;
    uint16_t status;
  };
  // The size limit includes its own value: 32768 bytes pass, 32769 do not. The type is compared
  // without its parameters or letter case, and a missing Content-Type counts as text/plain. The
  // last row breaks both rules and gets 413, so the size is looked at before the type.
  const Case cases[] = {
      {"text/plain", "text/plain", 5, 200},
      {"with a charset", "text/plain; charset=UTF-8", 5, 200},
      {"in capitals", "TEXT/PLAIN", 5, 200},
      {"no Content-Type", std::nullopt, 5, 200},
      {"32768 bytes pass", "text/plain", 32768, 200},
      {"32769 bytes are too large", "text/plain", 32769, 413},
      {"text/html", "text/html", 5, 415},
      {"too large and of a refused type: the size comes first", "text/html", 32769, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(account_to());
    const std::string body(c.body, 'm');
    std::string text = incoming_message(c.content_type, body);
    ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, text, 0}, at_ms(0)));
    auto answers = drain_sent(agent);
    ASSERT_EQ(answers.size(), 1u);
    sip::RawMessage answer = answers[0].message();
    EXPECT_EQ(answer.status()->value, c.status);
    // Accept goes with the 415 alone and tells the sender which type would have been taken.
    EXPECT_EQ(answer.header(sip::HeaderKind::Accept).has_value(), c.status == 415);
    if (c.status == 415) {
      EXPECT_EQ(answer.header(sip::HeaderKind::Accept), "text/plain");
    }
    auto received = events_of<agent_events::MessageReceived>(drain_events(agent));
    // A refused MESSAGE is answered by the agent and does not reach the application as an event.
    ASSERT_EQ(received.size(), c.status == 200 ? 1u : 0u);
    if (!received.empty()) {
      EXPECT_EQ(received[0].account, id);
      EXPECT_FALSE(received[0].call);
      EXPECT_EQ(received[0].request.body(), body);
    }
  }
}

TEST(GlareDelay, OnTheTenMillisecondGridWithinItsBounds) {
  struct Case {
    const char* tag;
    bool placed_here;
    uint64_t ms;
  };
  // The tag is read as a hex number and reduced to a count of 10 ms steps: modulo 191 from 2100 ms
  // up for the side that placed the call, modulo 201 from 0 for the other. So 000000be is 190 and
  // gives 2100 + 1900 = 4000. For ffffffffabc the first eight digits leave 146, giving 3560 ms.
  const Case cases[] = {
      {"00000000", true, 2100},   {"00000000", false, 0},
      {"000000be", true, 4000},   {"000000bf", true, 2100},   // 190, then 191 wraps
      {"000000c8", false, 2000},  {"000000c9", false, 0},     // 200, then 201 wraps
      {"ffffffffabc", true, 2100 + 10 * (0xffffffffu % 191)},  // only eight digits count
      {"zz", false, 0},                                        // not hex: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(glare_retry_delay(c.tag, c.placed_here), util::Duration::from_millis(c.ms));
  }
  // Fresh tags from the seeded generator stay on the grid and in bounds.
  UserAgent agent = make_agent();
  // Even rounds check the range of the placing side, odd ones the other. The generator is seeded,
  // so a tag that fails comes up again in the next run.
  for (int i = 0; i < 500; ++i) {
    const bool placed = i % 2 == 0;
    uint64_t ms = glare_retry_delay(agent.endpoint().new_tag(), placed).as_millis();
    EXPECT_EQ(ms % 10, 0u);
    EXPECT_GE(ms, placed ? 2100u : 0u);
    EXPECT_LE(ms, placed ? 4000u : 2000u);
  }
}

}  // namespace
}  // namespace tavrin::ua
