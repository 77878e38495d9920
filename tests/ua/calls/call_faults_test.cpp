// Calls left in a wrong state by the paths that refuse, end or repeat, on
// virtual time against a scripted bob: an INVITE the endpoint refuses, an
// ACK it refuses and the 2xx that comes again, INVITEs still waiting when
// their call ends, Replaces between two streams that name no address, a
// hang-up before the ACK and a late ACK of a call this end is ending, an
// ACK keyed like the INVITE that names no dialog, a re-INVITE that ends the
// dialog, a cancelled INVITE that is never answered, deferred answers that
// cannot go, the call counter after it wrapped, and the order calls come
// out in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "../calls_incoming/incoming_support.hpp"
#include "diag/logger.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
namespace ae = agent_events;

// The agent's log at level 2 and below, as "target level text" lines.
struct CapturedLog {
  CapturedLog() : logger(diag::Logger::create(std::array<uint8_t, 32>{})) {
    logger->set_sink(std::make_shared<const diag::LogSinkFunction>([this](const diag::LogRecord& record) {
      lines.push_back(std::string(diag::log_target_text(record.target)) + " " + std::to_string(record.level) + " " +
                      record.message);
    }),
                     2);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<std::string> take() {
    logger->flush();
    return std::exchange(lines, {});
  }
  std::shared_ptr<diag::Logger> logger;
  std::vector<std::string> lines;
};

// "487 INVITE", "ACK", ...: the start of each message the agent sent, but 100 Trying.
std::vector<std::string> kinds_of(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& one : without_trying(sent)) {
    sip::RawMessage message = one.message();
    if (auto status = message.status(); status && !message.is_request()) {
      out.push_back(std::to_string(status->value) + " " + std::string(message.cseq()->method.text()));
    } else {
      out.push_back(std::string(message.method_text()));
    }
  }
  return out;
}

bool starts_with(const std::string& line, std::string_view prefix) { return line.starts_with(prefix); }

// --- An INVITE the endpoint refuses ---

// With the endpoint's dialog limit at one, a second call's INVITE is refused:
// place_call returns the endpoint's refusal, and the call it would have been
// is nowhere (no number in the table, no entry in any map, no CallEnded).
TEST(CallFaults, AnInviteTheEndpointRefusesLeavesNoCallBehind) {
  endpoint::EndpointConfig config;
  config.max_dialogs = 1;
  UserAgent agent = make_agent(1, config);
  AccountId account = agent.add_account(account_to());
  PlaceRequest request = place_to("sip:bob@example.com");
  request.destination = kBob;

  auto first = agent.place_call(account, request, at_ms(0));
  ASSERT_TRUE(first) << first.error().text();
  auto second = agent.place_call(account, request, at_ms(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("cannot send it: ")) << second.error().text();
  EXPECT_EQ(agent.call_handles(), std::vector<CallId>{*first});
  EXPECT_TRUE(ended_events(agent).empty());
  EXPECT_TRUE(agent.check()) << agent.check().error();

  // Alone at the limit, the one call placed is gone too.
  config.max_dialogs = 0;
  UserAgent none = make_agent(1, config);
  account = none.add_account(account_to());
  EXPECT_FALSE(none.place_call(account, request, at_ms(0)));
  EXPECT_TRUE(none.call_handles().empty());
  EXPECT_TRUE(none.check()) << none.check().error();
}

// --- An ACK the endpoint refuses ---

// Bob's phone rings from its own address, which it names in a Contact with
// transport=tcp; the early dialog's next hop becomes the TCP connection to
// it. The connection drops before the 200: the ACK cannot go (no such
// transport, not a missing stream), which is logged at level 2; the call is
// confirmed once, and it had its own description, so no answer is wanted.
// With the connection back, the 200 again sends the one ACK over it and
// confirms nothing more.
TEST(CallFaults, AnAckTheEndpointRefusesIsTriedAgainByThe2xxAlone) {
  PlacedCall placed;
  UserAgent& agent = placed.agent;
  CapturedLog log;
  agent.set_logger(log.logger);
  const util::SocketAddress phone = addr("192.0.2.3:5062");
  const util::SocketAddress tcp_local = addr("192.0.2.10:40000");
  const std::string contact = "Contact: <sip:bob@192.0.2.3:5062;transport=tcp>\r\n";
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{tcp_local, phone, 1, sip::TransportProtocol::Tcp}, at_ms(1)));

  from_bob(agent, answer_text(placed.invite, 183, contact), at_ms(10));
  auto resolve = events_of<ae::ResolveNeeded>(drain_events(agent));
  ASSERT_EQ(resolve.size(), 1u);
  const std::array<util::SocketAddress, 1> hop{phone};
  agent.endpoint().resolved(resolve[0].dialog, hop, sip::TransportProtocol::Tcp);
  ASSERT_TRUE(agent.pump_input(endpoint::input::Closed{1}, at_ms(20)));
  drain_events(agent);

  const std::string ok = answer_text(placed.invite, 200, contact);
  from_bob(agent, ok, at_ms(30));
  EXPECT_TRUE(kinds_of(drain_sent(agent)).empty()) << "no ACK went";
  auto confirmed = events_of<ae::CallConfirmed>(drain_events(agent));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(confirmed[0].answer_wanted) << "the call described itself: no answer is owed";
  EXPECT_EQ(agent.call_state(placed.id), static_cast<uint8_t>(CallState::Confirmed));
  EXPECT_FALSE(agent.call(placed.id)->acked);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "call 2 call " + std::to_string(placed.id) + ": the ACK of its 2xx did not go: "))
      << lines[0];

  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{tcp_local, phone, 1, sip::TransportProtocol::Tcp}, at_ms(40)));
  from_bob(agent, ok, at_ms(50));
  auto sent = drain_sent(agent);
  ASSERT_EQ(kinds_of(sent), std::vector<std::string>{"ACK"});
  EXPECT_EQ(sent[0].transmit.transport, 1u);
  EXPECT_EQ(sent[0].transmit.destination, phone);
  EXPECT_TRUE(events_of<ae::CallConfirmed>(drain_events(agent)).empty()) << "confirmed once";
  EXPECT_TRUE(agent.call(placed.id)->acked);
  EXPECT_TRUE(log.take().empty());
}

// Keeping every fork, a branch that answers after another was confirmed,
// with no provisional response before, is a call of its own that its 2xx
// confirms and acknowledges like the first.
TEST(CallFaults, ABranchAnsweringAfterTheFirstIsConfirmedItself) {
  PlacedCall placed([](PlaceRequest& request) { request.keep_all_forks = true; });
  UserAgent& agent = placed.agent;
  const std::string contact = "Contact: <sip:bob@192.0.2.2:5060>\r\n";
  from_bob(agent, with_body(answer_text(placed.invite, 200, contact, "b1"), kBobSdp), at_ms(10));
  from_bob(agent, with_body(answer_text(placed.invite, 200, contact, "b2"), kBobSdp), at_ms(20));
  auto confirmed = events_of<ae::CallConfirmed>(drain_events(agent));
  ASSERT_EQ(confirmed.size(), 2u);
  EXPECT_EQ(confirmed[0].call, placed.id);
  EXPECT_NE(confirmed[1].call, placed.id);
  EXPECT_EQ(kinds_of(drain_sent(agent)), (std::vector<std::string>{"ACK", "ACK"}));
  EXPECT_EQ(agent.call_state(confirmed[1].call), static_cast<uint8_t>(CallState::Confirmed));
}

// --- INVITEs still waiting when their call ends ---

// A confirmed incoming call (bob refreshes its 90 s session timer) whose
// far end has sent a re-INVITE with a new offer that the application has
// not answered, ended by a path that is not a hang-up: its session timer
// runs out (at 60 s), or it is replaced by an answered call that named it
// in Replaces. The waiting re-INVITE gets 487 beside the BYE, and the call
// ends once.
TEST(CallFaults, AnInviteStillWaitingWhenItsCallEndsIsAnswered487) {
  enum class Ending { SessionTimer, Replaced };
  struct Case {
    const char* name;
    Ending ending;
    CallEndReason reason;
  };
  const std::vector<Case> cases = {
      {"the session timer runs out", Ending::SessionTimer, CallEndReason::Expired},
      {"an answered call replaces it", Ending::Replaced, CallEndReason::LocalHangup},
  };
  // Bob offers another codec, which only the application can answer.
  const std::string re_offer =
      "v=0\r\no=bob 1 2 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "wait-1", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n", kOffer,
                            at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
    Sent ok = responses_with(drain_sent(agent), 200).at(0);
    from_bob(agent, ack_text("wait-1", ok, "z9hG4bKack-w1"), at_ms(20));
    from_bob(agent,
             bob_text("INVITE", 2, "wait-1", to_of(ok), "z9hG4bKre-w1", "Content-Type: application/sdp\r\n", re_offer),
             at_ms(1000));
    ASSERT_EQ(events_of<ae::Reoffer>(drain_events(agent)).size(), 1u);
    drain_sent(agent);

    std::vector<Sent> sent;
    if (c.ending == Ending::SessionTimer) {
      sent = run_clock(agent, at_ms(61000));
    } else {
      const std::string replaces =
          "Replaces: wait-1;to-tag=" + ok.message().to_header()->tag()->into_string() + ";from-tag=b1\r\n";
      auto replacing = invited(agent, "wait-2", replaces, kOffer, at_ms(2000));
      ASSERT_TRUE(replacing);
      ASSERT_TRUE(agent.answer(replacing->call, kAnswer, at_ms(2010)));
      sent = drain_sent(agent);
      for (const Sent& one : sent) {
        if (one.message().is_request() && one.message().method_text() == "BYE") {
          from_bob(agent, answer_text(one, 200), at_ms(2020));
        }
      }
      for (Sent& one : drain_sent(agent)) sent.push_back(std::move(one));
    }
    auto kinds = kinds_of(sent);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "487 INVITE"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "BYE"), 1);
    for (const Sent& one : responses_with(sent, 487)) EXPECT_EQ(one.message().cseq()->number, 2u);
    std::vector<ae::CallEnded> ended;
    for (const auto& one : ended_events(agent)) {
      if (one.call == id) ended.push_back(one);
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, c.reason);
    EXPECT_FALSE(agent.call(id));
  }
}

// --- Replaces between streams that name no address ---

// Two TCP connections bound without their far end's address: the call made
// over the first is confirmed; an INVITE whose Replaces names it is taken
// over the same connection and refused 403 (and counted) over the other.
TEST(CallFaults, ReplacesFromAnotherUnaddressedStreamIsRefused403) {
  struct Case {
    const char* name;
    TransportId stream;
    uint16_t status;  // 0: the new call replaces the old one
  };
  const std::vector<Case> cases = {
      {"the same stream", 1, 0},
      {"another stream", 2, 403},
  };
  auto over_tcp = [](std::string text) {
    text.replace(text.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    for (TransportId stream : {1u, 2u}) {
      ASSERT_TRUE(agent.pump_input(
          endpoint::input::Bound{addr("192.0.2.10:5060"), std::nullopt, stream, sip::TransportProtocol::Tcp}, at_ms(0)));
    }
    auto stream_in = [&](TransportId stream, const std::string& text, util::Instant now) {
      const std::string bytes = over_tcp(text);
      auto taken = agent.pump_input(endpoint::input::Stream{bytes, stream}, now);
      ASSERT_TRUE(taken) << taken.error().text();
    };
    stream_in(1, invite_text("unaddressed", "", kOffer), at_ms(10));
    auto first = events_of<ae::IncomingCall>(drain_events(agent));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(agent.answer(first[0].call, kAnswer, at_ms(20)));
    Sent ok = responses_with(drain_sent(agent), 200).at(0);
    EXPECT_EQ(ok.transmit.transport, 1u);
    stream_in(1, ack_text("unaddressed", ok, "z9hG4bKack-un"), at_ms(30));
    ASSERT_EQ(agent.call_state(first[0].call), static_cast<uint8_t>(CallState::Confirmed));

    const std::string replaces =
        "Replaces: unaddressed;to-tag=" + ok.message().to_header()->tag()->into_string() + ";from-tag=b1\r\n";
    stream_in(c.stream, invite_text("taking-over", replaces, kOffer), at_ms(40));
    auto answers = without_trying(drain_sent(agent));
    auto taken = events_of<ae::IncomingCall>(drain_events(agent));
    if (c.status == 0) {
      EXPECT_TRUE(answers.empty());
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(agent.call(taken[0].call)->replaces, first[0].call);
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].message().status()->value, c.status);
      EXPECT_EQ(answers[0].transmit.transport, c.stream);
      EXPECT_TRUE(taken.empty());
    }
    EXPECT_EQ(agent.invite_limiter().replaces_refusals, c.status == 403 ? 1u : 0u);
  }
}

// --- A hang-up before the ACK ---

// The requests among what the agent sent, by method.
std::vector<Sent> requests_of(const std::vector<Sent>& sent, std::string_view method) {
  std::vector<Sent> out;
  for (const Sent& one : sent) {
    if (one.message().is_request() && one.message().method_text() == method) out.push_back(one);
  }
  return out;
}

std::vector<ae::CallEnded> ended_of(UserAgent& agent, CallId id) {
  std::vector<ae::CallEnded> out;
  for (auto& one : ended_events(agent)) {
    if (one.call == id) out.push_back(std::move(one));
  }
  return out;
}

// An incoming call is answered at 10 ms and hung up (Q.850 cause 16) at
// 20 ms, before bob's ACK: the hang-up succeeds, the call is Terminating,
// and up to 1.9 s only the 200 goes again, no BYE (the BYE may not overtake
// the 2xx). The BYE goes with its Reason when the ACK arrives at 2 s, and
// bob's 200 to it ends the call; or, with no ACK ever, when the 200's
// resends give up at 32.01 s, and the call ends then.
TEST(CallFaults, AHangUpBeforeTheAckHoldsTheByeForIt) {
  struct Case {
    const char* name;
    bool ack;
    std::optional<uint16_t> status;
  };
  const Case cases[] = {
      {"the ACK comes at 2 s", true, 200},
      {"no ACK ever comes", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "held-bye", "", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
    Sent ok = responses_with(drain_sent(agent), 200).at(0);
    drain_events(agent);

    auto hung_up = agent.hangup_with_reason(id, {ReasonValue::q850(16, "")}, at_ms(20));
    ASSERT_TRUE(hung_up) << hung_up.error().text();
    EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating));
    EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
    auto waiting = kinds_of(run_clock(agent, at_ms(1900)));
    EXPECT_EQ(waiting, (std::vector<std::string>{"200 INVITE", "200 INVITE"}));

    std::vector<Sent> sent;
    if (c.ack) {
      from_bob(agent, ack_text("held-bye", ok, "z9hG4bKack-held"), at_ms(2000));
      sent = drain_sent(agent);
    } else {
      EXPECT_TRUE(requests_of(run_clock(agent, at_ms(32000)), "BYE").empty());
      sent = run_clock(agent, at_ms(32100));
    }
    auto byes = requests_of(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].message().header(sip::HeaderKind::other("Reason")), "Q.850;cause=16");
    if (c.ack) {
      EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating)) << "until the BYE's outcome";
      from_bob(agent, answer_text(byes[0], 200), at_ms(2100));
    }
    auto events = drain_events(agent);
    EXPECT_TRUE(events_of<ae::CallConfirmed>(events).empty());
    auto ended = events_of<ae::CallEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
    EXPECT_EQ(ended[0].status ? std::optional<uint16_t>(ended[0].status->value) : std::nullopt, c.status);
    EXPECT_FALSE(agent.call(id));
    // No other BYE goes (only that one's resends while bob leaves it
    // unanswered), and nothing is left.
    const auto later = requests_of(run_clock(agent, at_ms(300000)), "BYE");
    EXPECT_EQ(later.empty(), c.ack);
    for (const Sent& again : later) EXPECT_EQ(again.text(), byes[0].text());
    EXPECT_EQ(agent.endpoint().transactions().live_servers(), 0u);
  }
}

// --- A late ACK of a call this end is ending ---

// An incoming call is answered and hung up before bob's ACK came. The ACK
// then arrives: it stops the wait for it and lets the held BYE go, nothing
// else; the call stays Terminating and is not confirmed.
TEST(CallFaults, AnAckNeverRevivesACallThisEndIsEnding) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "late-ack", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  const CallId id = incoming->call;
  ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
  Sent ok = responses_with(drain_sent(agent), 200).at(0);
  ASSERT_TRUE(agent.hangup_with_reason(id, {}, at_ms(20)));
  ASSERT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating));

  from_bob(agent, ack_text("late-ack", ok, "z9hG4bKack-late"), at_ms(30));
  EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating));
  EXPECT_FALSE(agent.call(id)->awaiting_ack);
  EXPECT_TRUE(events_of<ae::CallConfirmed>(drain_events(agent)).empty());
  EXPECT_EQ(kinds_of(drain_sent(agent)), std::vector<std::string>{"BYE"});
}

// --- An ACK keyed like the INVITE that names no dialog ---

// Bob acknowledges the 200 (sent at 10 ms) with an ACK keyed like his
// INVITE, its branch, whose To names no dialog (no tag, or a stray one).
// The ACK is not the 200's: the 200 is still resent and the call waits; no
// right ACK comes, so when the resends give up at 32.01 s the call ends
// (BYE, Unreachable). Hung up meanwhile, it ends LocalHangup at the same
// moment, its held BYE going then.
TEST(CallFaults, AnAckKeyedLikeTheInviteThatNamesNoDialogLeavesTheAnswerWaiting) {
  struct Case {
    const char* name;
    std::string to;
    bool hangup;
    CallEndReason reason;
  };
  const std::vector<Case> cases = {
      {"no To tag", "<sip:alice@example.com>", false, CallEndReason::Unreachable},
      {"a stray To tag", "<sip:alice@example.com>;tag=stray", false, CallEndReason::Unreachable},
      {"no To tag, then a hang-up", "<sip:alice@example.com>", true, CallEndReason::LocalHangup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "branch-ack", "", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
    drain_sent(agent);
    drain_events(agent);
    from_bob(agent, bob_text("ACK", 1, "branch-ack", c.to, "z9hG4bKi-branch-ack", ""), at_ms(100));
    EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Ringing));
    EXPECT_TRUE(agent.call(id)->awaiting_ack);
    EXPECT_TRUE(drain_events(agent).empty());
    if (c.hangup) {
      ASSERT_TRUE(agent.hangup_with_reason(id, {}, at_ms(200)));
      EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating));
    }
    auto resent = kinds_of(run_clock(agent, at_ms(1900)));
    EXPECT_EQ(resent, (std::vector<std::string>{"200 INVITE", "200 INVITE"}));
    EXPECT_TRUE(ended_of(agent, id).empty());

    EXPECT_TRUE(requests_of(run_clock(agent, at_ms(32000)), "BYE").empty());
    EXPECT_EQ(requests_of(run_clock(agent, at_ms(32100)), "BYE").size(), 1u);
    auto ended = ended_of(agent, id);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, c.reason);
    EXPECT_FALSE(agent.call(id));
  }
}

// --- A re-INVITE of this end that ends the dialog ---

// A confirmed incoming call; at 1 s this end re-offers. Bob never answers
// the re-INVITE (it times out at 33 s), or answers 408 or 481: each ends the
// dialog, and with it the call, once, Unreachable with that status (408 for
// the time-out), after SessionChangeFailed. Nothing is left at 300 s.
TEST(CallFaults, AReinviteThatEndsTheDialogEndsItsCall) {
  struct Case {
    const char* name;
    std::optional<uint16_t> answer;
    uint16_t status;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, 408},
      {"408", 408, 408},
      {"481", 481, 481},
  };
  const std::string reoffer =
      "v=0\r\no=alice 1 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "gone", "", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
    Sent ok = responses_with(drain_sent(agent), 200).at(0);
    from_bob(agent, ack_text("gone", ok, "z9hG4bKack-gone"), at_ms(20));
    drain_events(agent);

    auto offered = agent.reoffer(id, reoffer, at_ms(1000));
    ASSERT_TRUE(offered) << offered.error().text();
    auto invites = invites_of(drain_sent(agent));
    ASSERT_EQ(invites.size(), 1u);
    if (c.answer) {
      from_bob(agent, answer_text(invites[0], *c.answer), at_ms(1100));
    } else {
      run_clock(agent, at_ms(32900));
      EXPECT_TRUE(ended_of(agent, id).empty());
      run_clock(agent, at_ms(33100));
    }
    auto events = drain_events(agent);
    EXPECT_EQ(events_of<ae::SessionChangeFailed>(events).size(), 1u);
    auto ended = events_of<ae::CallEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable);
    ASSERT_TRUE(ended[0].status);
    EXPECT_EQ(ended[0].status->value, c.status);
    EXPECT_FALSE(agent.call(id));
    run_clock(agent, at_ms(300000));
    EXPECT_TRUE(ended_events(agent).empty());
    EXPECT_EQ(agent.endpoint().dialogs().live_slots(), 0u);
  }
}

// A confirmed call whose dialog the endpoint no longer holds: hanging it up
// ends it here (LocalHangup, no status) and sends nothing, instead of
// failing because no BYE can go.
TEST(CallFaults, AHangUpOfACallWhoseDialogIsGoneEndsIt) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "no-dialog", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  const CallId id = incoming->call;
  ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(10)));
  Sent ok = responses_with(drain_sent(agent), 200).at(0);
  from_bob(agent, ack_text("no-dialog", ok, "z9hG4bKack-nd"), at_ms(20));
  drain_events(agent);
  ASSERT_TRUE(agent.call(id)->dialog);
  agent.endpoint().drop_dialog(*agent.call(id)->dialog);

  auto hung_up = agent.hangup_with_reason(id, {}, at_ms(30));
  ASSERT_TRUE(hung_up) << hung_up.error().text();
  EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
  auto ended = ended_of(agent, id);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
  EXPECT_FALSE(ended[0].status);
  EXPECT_FALSE(agent.call(id));
}

// --- A cancelled INVITE that no final response answers ---

// Alice's call rings (180 at 100 ms) and is hung up at 1 s: the CANCEL goes
// and bob answers it 200, but never sends a final response to the INVITE.
// The INVITE gives up 64 x T1 after its CANCEL (at 33 s): the call ends
// once, Cancelled, and its INVITE's transaction is gone.
TEST(CallFaults, ACancelledInviteWithoutAFinalResponseEndsItsCall) {
  PlacedCall placed;
  UserAgent& agent = placed.agent;
  const CallId id = placed.id;
  from_bob(agent, answer_text(placed.invite, 180), at_ms(100));
  drain_sent(agent);
  drain_events(agent);
  const transaction::SlotHandle invite = *agent.call(id)->invite_client;

  ASSERT_TRUE(agent.hangup_with_reason(id, {}, at_ms(1000)));
  auto cancels = requests_of(drain_sent(agent), "CANCEL");
  ASSERT_EQ(cancels.size(), 1u);
  from_bob(agent, answer_text(cancels[0], 200), at_ms(1100));
  run_clock(agent, at_ms(32900));
  EXPECT_TRUE(ended_of(agent, id).empty());
  EXPECT_EQ(agent.call_state(id), static_cast<uint8_t>(CallState::Terminating));

  run_clock(agent, at_ms(33100));
  auto ended = ended_of(agent, id);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
  EXPECT_FALSE(ended[0].status);
  EXPECT_FALSE(agent.call(id));
  EXPECT_EQ(agent.endpoint().invite_client_state(invite.index, invite.generation), 255);
  run_clock(agent, at_ms(300000));
  EXPECT_TRUE(ended_events(agent).empty());
}

// --- Deferred answers ---

// A 183 with this end's description went reliably, so an answer waits for
// its PRACK; the answer is still judged now, as an answer sent at once
// would be: refused for a call whose INVITE was given up (bob never sent the
// PRACK, the endpoint gave the INVITE its 500 after 64 T1, which ended the
// call, Refused, and bob acknowledged it; 100 s of virtual time), and for a
// description that bob cannot reach.
TEST(CallFaults, ADeferredAnswerIsJudgedWhenItIsGiven) {
  const std::string loopback_answer =
      "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  struct Case {
    const char* name;
    bool invite_ended;
    std::string description;
    std::string refusal;  // empty: deferred
  };
  const std::vector<Case> cases = {
      {"a call waiting for its PRACK", false, kAnswer, ""},
      {"its INVITE was given up", true, kAnswer, "no such call"},
      {"a description bob cannot reach", false, loopback_answer,
       "127.0.0.1 is not an address 192.0.2.2 can reach this end at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "deferred", "Supported: 100rel\r\n", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    ASSERT_TRUE(agent.ring(id, kAnswer, at_ms(10)));
    ASSERT_EQ(responses_with(drain_sent(agent), 183).size(), 1u);
    if (c.invite_ended) {
      auto sent = run_clock(agent, at_ms(70000));
      auto refused = responses_with(sent, 500);
      ASSERT_FALSE(refused.empty()) << "the endpoint gave up waiting for the PRACK";
      auto ended = ended_events(agent);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
      from_bob(agent, bob_text("ACK", 1, "deferred", to_of(refused[0]), "z9hG4bKi-deferred", ""), at_ms(70000));
      (void)run_clock(agent, at_ms(90000));
      EXPECT_FALSE(agent.call(id));
    }
    auto answered = agent.answer(id, c.description, at_ms(100000));
    if (c.refusal.empty()) {
      EXPECT_TRUE(answered);
      ASSERT_TRUE(agent.call(id)->reliable_provisional);
      ASSERT_TRUE(agent.call(id)->reliable_provisional->deferred_answer);
      EXPECT_EQ(*agent.call(id)->reliable_provisional->deferred_answer, c.description);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_TRUE(answered.error().text().starts_with(c.refusal)) << answered.error().text();
      ASSERT_EQ(agent.call(id) != nullptr, !c.invite_ended);
      if (agent.call(id) && agent.call(id)->reliable_provisional) {
        EXPECT_FALSE(agent.call(id)->reliable_provisional->deferred_answer);
      }
    }
    EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
  }
}

// The deferred answer's description is 70 000 bytes: the 200 that would
// carry it is longer than any SIP message this end writes, so when bob's
// PRACK releases it the endpoint refuses it. That is logged at level 2, the
// INVITE is answered 500 instead, and the call ends once, LocalHangup with
// status 500.
TEST(CallFaults, ADeferred200TheEndpointRefusesEndsTheCall) {
  UserAgent agent = make_agent();
  CapturedLog log;
  agent.set_logger(log.logger);
  auto incoming = invited(agent, "too-long", "Supported: 100rel\r\n", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  const CallId id = incoming->call;
  ASSERT_TRUE(agent.ring(id, kAnswer, at_ms(10)));
  auto early = responses_with(drain_sent(agent), 183);
  ASSERT_EQ(early.size(), 1u);
  const std::string long_answer = kAnswer + "a=x-padding:" + std::string(70000, 'p') + "\r\n";
  ASSERT_TRUE(agent.answer(id, long_answer, at_ms(20))) << "deferred until the PRACK";

  std::string rack = "RAck: " + std::string(*early[0].message().header(sip::HeaderKind::RSeq)) + " 1 INVITE\r\n";
  from_bob(agent, bob_text("PRACK", 2, "too-long", to_of(early[0]), "z9hG4bKprack-long", rack), at_ms(30));
  EXPECT_EQ(kinds_of(drain_sent(agent)), (std::vector<std::string>{"200 PRACK", "500 INVITE"}));
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, id);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
  EXPECT_EQ(ended[0].status, sip::StatusCode{500});
  EXPECT_FALSE(agent.call(id));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "call 2 call " + std::to_string(id) +
                                        ": its 200 held back for the PRACK did not go: cannot answer it: "))
      << lines[0];
}

// --- The counter after it wrapped ---

// The counter comes round to numbers still held: they are passed over, so
// no live call or referral is replaced. With call 0 alive and the counter
// at 2^32-1, the calls take 2^32-1 and then 1; with a referral on 2, the
// next takes 3.
TEST(CallFaults, TheWrappedCounterPassesOverNumbersStillHeld) {
  CallTable table;
  Call first;
  first.from = "<sip:first@example.com>";
  ASSERT_EQ(table.insert(std::move(first)), 0u);
  table.set_next_number(UINT32_MAX);
  EXPECT_EQ(table.insert(Call{}), UINT32_MAX);
  EXPECT_EQ(table.insert(Call{}), 1u);
  ASSERT_TRUE(table.find(0));
  EXPECT_EQ(table.find(0)->from, "<sip:first@example.com>") << "call 0 is the call it was";

  table.set_next_number(2);
  EXPECT_EQ(table.insert_referral(Referral{}), 2u);
  table.set_next_number(0);
  EXPECT_EQ(table.insert(Call{}), 3u);
  EXPECT_EQ(table.insert_referral(Referral{}), 4u);
  EXPECT_EQ(table.handles(), (std::vector<CallId>{0, 1, 3, UINT32_MAX}));
  EXPECT_EQ(table.referrals(), 2u);
  EXPECT_TRUE(table.check()) << table.check().error();
}

// --- The order calls come out in ---

// One scripted run: alice's INVITE forks to five branches of bob's, which
// ring in the order 4, 1, 5, 2, 3 (each a call of its own); branch 2
// answers; a caller's INVITE names the confirmed call in Replaces and is
// answered, which hangs the confirmed call up. Its trace: every byte sent,
// then each event with its call, then the call numbers left.
struct OrderedRun {
  std::vector<std::string> trace;
  std::vector<CallId> fork_lost;  // the calls ended ForkLost, in event order
};

std::string event_line(const AgentEvent& event) {
  if (const auto* e = std::get_if<ae::CallForked>(&event)) {
    return "forked " + std::to_string(e->call) + " " + std::to_string(e->sibling);
  }
  if (const auto* e = std::get_if<ae::CallProgress>(&event)) return "progress " + std::to_string(e->call);
  if (const auto* e = std::get_if<ae::CallConfirmed>(&event)) return "confirmed " + std::to_string(e->call);
  if (const auto* e = std::get_if<ae::IncomingCall>(&event)) return "incoming " + std::to_string(e->call);
  if (const auto* e = std::get_if<ae::CallReplaced>(&event)) {
    return "replaced " + std::to_string(e->replaced) + " by " + std::to_string(e->call);
  }
  if (const auto* e = std::get_if<ae::CallEnded>(&event)) {
    return "ended " + std::to_string(e->call) + " " + std::to_string(static_cast<int>(e->reason));
  }
  return "other";
}

OrderedRun ordered_run() {
  OrderedRun run;
  PlacedCall placed;
  UserAgent& agent = placed.agent;
  auto take = [&] {
    for (const Sent& one : drain_sent(agent)) run.trace.push_back(one.text());
    for (const AgentEvent& event : drain_events(agent)) {
      run.trace.push_back(event_line(event));
      if (const auto* ended = std::get_if<ae::CallEnded>(&event); ended && ended->reason == CallEndReason::ForkLost) {
        run.fork_lost.push_back(ended->call);
      }
    }
  };
  uint64_t ms = 100;
  for (const char* branch : {"b4", "b1", "b5", "b2", "b3"}) {
    from_bob(agent, answer_text(placed.invite, 180, "Contact: <sip:bob@192.0.2.2:5060>\r\n", branch), at_ms(ms += 10));
    take();
  }
  const std::string ok = answer_text(placed.invite, 200, "Contact: <sip:bob@192.0.2.2:5060>\r\n", "b2");
  from_bob(agent, with_body(ok, kBobSdp), at_ms(ms += 10));
  take();

  CallId kept = 0;
  for (CallId id : agent.call_handles()) kept = id;
  const dialog::Dialog* dialog = agent.endpoint().dialogs().get(*agent.call(kept)->dialog);
  const std::string replaces = "Replaces: " + *dialog->id.call_id + ";to-tag=" + *dialog->id.local_tag +
                               ";from-tag=" + *dialog->id.remote_tag + "\r\n";
  from_bob(agent, invite_text("ordered-replacing", replaces, kOffer), at_ms(ms += 10));
  take();
  std::optional<CallId> replacing;
  for (CallId id : agent.call_handles()) {
    if (agent.call(id)->replaces) replacing = id;
  }
  EXPECT_TRUE(replacing);
  if (replacing) {
    EXPECT_TRUE(agent.answer(*replacing, kAnswer, at_ms(ms += 10)));
  }
  take();
  std::string handles = "handles";
  for (CallId id : agent.call_handles()) handles += " " + std::to_string(id);
  run.trace.push_back(handles);
  return run;
}

// The run twice from the same seed gives the same bytes and events, and the
// branches that lost end in the order of their numbers, not of any table's.
TEST(CallFaults, CallsComeOutInTheOrderOfTheirNumbers) {
  OrderedRun first = ordered_run();
  OrderedRun second = ordered_run();
  EXPECT_EQ(first.trace, second.trace);
  ASSERT_EQ(first.fork_lost.size(), 4u);
  EXPECT_TRUE(std::is_sorted(first.fork_lost.begin(), first.fork_lost.end()));
  EXPECT_EQ(std::count(first.trace.begin(), first.trace.end(), "other"), 0) << "every event is one the trace names";
}

}  // namespace
}  // namespace tavrin::ua
