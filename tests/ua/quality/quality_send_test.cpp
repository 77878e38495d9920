// Sending the end-of-call quality report through the agent, on virtual time,
// with every PUBLISH read back from the wire: its request line, header
// fields and body, where it goes, when nothing is sent, one challenge
// answered with the account's password and a second one not, the log line
// of each outcome (2xx, refusals, the 32-second time-out), the bound of 32
// reports followed at once, and the endpoint's refusal.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../calls/call_fixture.hpp"
#include "../agent/registrar_script.hpp"
#include "core/auth/credentials.hpp"
#include "support/captured_log.hpp"
#include "ua/quality_report.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// The host differs from the account's own domain, example.com, so the tests can tell a PUBLISH
// sent through the account's server from one sent to the host in this URI.
constexpr std::string_view kCollector = "sip:collector@reports.example.net";

using CapturedLog = ::tavrin::test::CapturedLog;

// Sets only the times, the codec, the addresses and the SSRCs. Every metric keeps its default and
// shows up as a zero in kReportTail, so a change here needs the matching change there. The two
// times are 2213 seconds apart, which is 36 minutes 53 seconds: 18:23:43 becomes 19:00:36.
QualityReport small_report() {
  QualityReport report;
  report.start_unix_seconds = 1097432623;  // 2004-10-10T18:23:43Z
  report.stop_unix_seconds = 1097434836;   // 2004-10-10T19:00:36Z
  report.payload_type = 0;
  report.payload_name = "PCMU";
  report.sample_rate = 8000;
  report.local_address = addr("192.0.2.10:4000");
  report.remote_address = addr("192.0.2.20:4002");
  report.local_ssrc = 0x10;
  report.remote_ssrc = 0x20;
  return report;
}

// The body's lines after the three parties, for small_report().
constexpr std::string_view kReportTail =
    "LocalAddr: IP=192.0.2.10 PORT=4000 SSRC=0x10\r\n"
    "RemoteAddr: IP=192.0.2.20 PORT=4002 SSRC=0x20\r\n"
    "LocalMetrics:\r\n"
    "Timestamps:START=2004-10-10T18:23:43Z STOP=2004-10-10T19:00:36Z\r\n"
    "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
    "JitterBuffer:JBA=0 JBR=0 JBN=0 JBM=0 JBX=0\r\n"
    "PacketLoss:NLR=0.0 JDR=0.0\r\n"
    "BurstGapLoss:BLD=0.0 BD=0 GLD=0.0 GD=0 GMIN=0\r\n"
    "Delay:RTD=0 ESD=0\r\n";

// The destination URI is what makes an account report at all: with plain account_to() the same
// ended call gives NowhereToSend.
Account reporting_account() { return account_to().with_quality_report_uri(uri(kCollector)); }

// The realm must equal the one in the scripted challenges, and the user and password must equal
// the arguments of digest_without_qop below, or the expected digest no longer matches.
Account reporting_account_with_password() {
  return reporting_account().with_realms({"example.com"}).with_credentials(auth::Credentials::create("alice", "secret"));
}

// A call on the account: placed by alice to bob, or from Bob to alice.
CallId insert_call(UserAgent& agent, AccountId account, bool incoming, std::string_view call_id = "q1") {
  Call call;
  call.account = account;
  call.call_id = std::make_shared<const std::string>(call_id);
  // The two directions keep their parties in different places. An incoming call has them in its
  // CallerIdentity, where the from side is the far end; an outgoing one has its own side in `from`
  // and the far end in the place request. The expected LocalID, RemoteID and OrigID lines depend
  // on this split.
  if (incoming) {
    call.incoming = true;
    CallerIdentity identity;
    identity.from_uri = "sip:bob@example.com";
    identity.from_display = "Bob";
    identity.to_uri = "sip:alice@example.com";
    identity.call_id = std::string(call_id);
    call.identity = std::make_shared<const CallerIdentity>(std::move(identity));
  } else {
    call.from = "<sip:alice@example.com>";
    call.place_request.emplace(place_to("sip:bob@example.com"));
  }
  // The record goes straight into the agent, so this helper needs no scripted INVITE exchange.
  return agent.insert_call(std::move(call));
}

// Ends the call and then empties both queues, so that whatever a test reads afterwards was caused
// by the report and not by the hang-up. For a reporting account the agent keeps the parties past
// the end of the call, which is why a report can still be sent with the returned id.
CallId ended_call(UserAgent& agent, AccountId account, bool incoming = false, std::string_view call_id = "q1") {
  CallId id = insert_call(agent, account, incoming, call_id);
  agent.end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
  drain_events(agent);
  drain_sent(agent);
  return id;
}

std::string field(const Sent& sent, std::string_view name) {
  return std::string(sent.message().header_by_name(name).value_or("<none>"));
}

// Empties the agent's whole output and keeps the PUBLISH requests in their order. Other messages
// are lost, and a second call returns only what was sent since the first, so an empty result means
// nothing new went out.
std::vector<Sent> publishes(UserAgent& agent) {
  std::vector<Sent> out;
  for (Sent& sent : drain_sent(agent)) {
    if (sent.text().starts_with("PUBLISH ")) out.push_back(std::move(sent));
  }
  return out;
}

// An agent with one reporting account whose ended call's report went; the
// PUBLISH is in `first`.
struct Reported {
  UserAgent agent = make_agent();
  // Lines of level 2 (failures) and level 3 (reports taken) both have to be captured here, since
  // the tests compare whole lists of log lines.
  CapturedLog log{3};
  AccountId account = 0;
  CallId call = 0;
  Sent first;

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions return from the function,
  // which a constructor does not allow. If no PUBLISH came out, `first` stays default-built and
  // the failure is already recorded.
  explicit Reported(Account shape = reporting_account()) {
    agent.set_logger(log.logger);
    account = agent.add_account(std::move(shape));
    call = ended_call(agent, account);
    // The report leaves at virtual time 0, so the times the tests pass later are also the report's
    // age: a tick at 32000 is 32 seconds after sending.
    auto sent = agent.send_quality_report(call, small_report(), at_ms(0));
    EXPECT_EQ(sent, QualityReportOutcome::Sent);
    auto out = publishes(agent);
    EXPECT_EQ(out.size(), 1u);
    if (!out.empty()) first = out[0];
  }

  // registrar_answer writes the message text into `storage`, so the string has to live until
  // pump_input returns. A failed ASSERT leaves only this method, and the calling test goes on.
  void answer(const Sent& publish, uint16_t status, std::string_view fields, util::Instant now) {
    std::string storage;
    ASSERT_TRUE(agent.pump_input(registrar_answer(publish, status, fields, storage), now));
  }
  // Builds the whole expected log line. The first number is the level and the second the call's
  // id: level 3 and call 1 give "call 3 call 1: quality report taken, status 200".
  std::string line(uint8_t level, std::string_view what) const {
    return "call " + std::to_string(level) + " call " + std::to_string(call) + ": quality report " + std::string(what);
  }
};

TEST(QualityReportSend, OnePublishToTheCollectorThroughTheAccountsServer) {
  struct Case {
    const char* name;
    bool incoming;
    bool held;
    // OrigID names whoever placed the call, so it repeats LocalID for an outgoing call and
    // RemoteID for an incoming one.
    const char* parties;
  };
  const Case cases[] = {
      {"outgoing, ended", false, false,
       "LocalID: <sip:alice@example.com>\r\nRemoteID: <sip:bob@example.com>\r\nOrigID: <sip:alice@example.com>\r\n"},
      {"incoming, ended", true, false,
       "LocalID: <sip:alice@example.com>\r\nRemoteID: Bob <sip:bob@example.com>\r\nOrigID: Bob <sip:bob@example.com>\r\n"},
      {"outgoing, still held", false, true,
       "LocalID: <sip:alice@example.com>\r\nRemoteID: <sip:bob@example.com>\r\nOrigID: <sip:alice@example.com>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId account = agent.add_account(reporting_account());
    // A held call is only inserted, never ended, so its report has to take the parties from the
    // live call instead of from what was stored at its end.
    CallId id = c.held ? insert_call(agent, account, c.incoming) : ended_call(agent, account, c.incoming);
    ASSERT_EQ(agent.send_quality_report(id, small_report(), at_ms(5)), QualityReportOutcome::Sent);
    auto sent = publishes(agent);
    ASSERT_EQ(sent.size(), 1u);
    const std::string text = sent[0].text();
    EXPECT_TRUE(text.starts_with("PUBLISH sip:collector@reports.example.net SIP/2.0\r\n")) << text;
    EXPECT_EQ(sent[0].transmit.destination, kRegistrar) << "to the account's server, not the URI's host";
    EXPECT_EQ(field(sent[0], "To"), "<sip:collector@reports.example.net>");
    // Only the start is compared, because the tag's value is chosen by the agent.
    EXPECT_TRUE(field(sent[0], "From").starts_with("<sip:alice@example.com>;tag=")) << field(sent[0], "From");
    EXPECT_EQ(field(sent[0], "Event"), "vq-rtcpxr");
    EXPECT_EQ(field(sent[0], "Expires"), "0");
    EXPECT_LT(text.find("\r\nEvent: "), text.find("\r\nExpires: ")) << "Event first";
    EXPECT_EQ(field(sent[0], "Content-Type"), "application/vq-rtcpxr");
    // SIP-If-Match would refer to an earlier publication. Without it each report is a publication
    // of its own.
    EXPECT_EQ(field(sent[0], "SIP-If-Match"), "<none>");
    // The body is compared as a whole, so the order of the lines, each CRLF and the absence of
    // anything after the last line are all checked.
    EXPECT_EQ(sent[0].message().body(),
              "VQSessionReport: CallTerm\r\nCallID: q1\r\n" + std::string(c.parties) + std::string(kReportTail));
    EXPECT_EQ(agent.quality_reports().size(), 1u) << "its answer is followed";

    // Asked again (also while the call is still held), and once more after
    // the held call ended: nothing more goes.
    EXPECT_EQ(agent.send_quality_report(id, small_report(), at_ms(6)), QualityReportOutcome::NowhereToSend);
    // Ending a held call is a second chance for the agent to store its parties. It must not do so
    // once the report went, or the same call could be reported twice.
    if (c.held) {
      agent.end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
      EXPECT_TRUE(agent.quality_parties().empty()) << "the report already went";
      EXPECT_EQ(agent.send_quality_report(id, small_report(), at_ms(7)), QualityReportOutcome::NowhereToSend);
    }
    // One check covers all the repeated attempts, since nothing has been drained since the first
    // PUBLISH was read.
    EXPECT_TRUE(publishes(agent).empty());
    EXPECT_TRUE(agent.check()) << agent.check().error();
  }
}

TEST(QualityReportSend, NothingToSendSendsNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing: each row builds its
    // state in the fresh agent it is handed and returns the id to report on.
    CallId (*make)(UserAgent& agent);
  };
  const Case cases[] = {
      {"the control: a reporting account's ended call",
       [](UserAgent& agent) { return ended_call(agent, agent.add_account(reporting_account())); }},
      {"an account without a report destination",
       [](UserAgent& agent) { return ended_call(agent, agent.add_account(account_to())); }},
      {"the account removed since the call ended",
       [](UserAgent& agent) {
         // The call ends while its account still exists, so its parties could be stored. The later
         // removal alone has to leave the report without a destination.
         AccountId account = agent.add_account(reporting_account());
         CallId id = ended_call(agent, account);
         agent.remove_account(account);
         drain_sent(agent);
         return id;
       }},
      {"the account's server not located",
       [](UserAgent& agent) {
         return ended_call(agent, agent.add_account(reporting_account().with_server_uri(uri("sip:example.com"), false)));
       }},
      {"a held call without an account",
       [](UserAgent& agent) {
         // Built by hand because insert_call sets an account. The parties and the Call-ID are
         // present, so the missing account is the only thing that stops the report.
         Call call;
         call.from = "<sip:alice@example.com>";
         call.call_id = std::make_shared<const std::string>("q1");
         call.place_request.emplace(place_to("sip:bob@example.com"));
         return agent.insert_call(std::move(call));
       }},
      {"a held call without parties",
       [](UserAgent& agent) {
         // The reverse of the row above: the account reports, but the call has no `from`, no place
         // request and no caller identity.
         Call call;
         call.account = agent.add_account(reporting_account());
         return agent.insert_call(std::move(call));
       }},
      {"a call the agent never had", [](UserAgent&) { return CallId{77}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    CallId id = c.make(agent);
    // The control row is recognised by its address, so it must stay first in the table and the
    // loop must bind by reference. It shows that the set-up does send when nothing is missing;
    // otherwise the other rows could pass for the wrong reason.
    const bool control = &c == &cases[0];
    EXPECT_EQ(agent.send_quality_report(id, small_report(), at_ms(5)),
              control ? QualityReportOutcome::Sent : QualityReportOutcome::NowhereToSend);
    EXPECT_EQ(publishes(agent).size(), control ? 1u : 0u);
    EXPECT_EQ(agent.quality_reports().size(), control ? 1u : 0u);
  }
}

// A proxy that challenges every request of its local users answers the
// report 407: it goes once more with the account's password, and the
// collector's 200 is logged. A second 407 ends the report: logged as its
// failure, not sent a third time.
TEST(QualityReportSend, OneChallengeAnsweredWithTheAccountsPassword) {
  // Two agents run through the same first challenge. This one then gets a 200, while `twice` is
  // challenged again.
  Reported reported(reporting_account_with_password());
  reported.answer(reported.first, 407,
                  "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n", at_ms(10));
  auto resent = publishes(reported.agent);
  ASSERT_EQ(resent.size(), 1u);
  // The answer to the challenge is a new request with the next CSeq number, whereas a
  // retransmission would still carry 1.
  EXPECT_EQ(field(resent[0], "CSeq"), "2 PUBLISH");
  EXPECT_EQ(field(resent[0], "Event"), "vq-rtcpxr");
  EXPECT_EQ(resent[0].message().body(), reported.first.message().body());
  // The challenge offers no qop, so the response is the short form over user, realm, password,
  // nonce, method and URI. The URI is the collector's, as in the request line, not that of the
  // server that sent the challenge.
  const std::string digest =
      digest_without_qop("alice", "example.com", "secret", "n1", "PUBLISH", "sip:collector@reports.example.net");
  EXPECT_NE(field(resent[0], "Proxy-Authorization").find("response=\"" + digest + "\""), std::string::npos)
      << field(resent[0], "Proxy-Authorization");
  EXPECT_TRUE(reported.log.take().empty()) << "nothing is final yet";

  Reported twice(reporting_account_with_password());
  twice.answer(twice.first, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n", at_ms(10));
  // at(0) throws when nothing was resent, which fails the test instead of reading past the end.
  Sent second = publishes(twice.agent).at(0);

  reported.answer(resent[0], 200, "", at_ms(20));
  EXPECT_EQ(reported.log.take(), std::vector<std::string>{reported.line(3, "taken, status 200")});
  EXPECT_EQ(reported.agent.quality_reports().size(), 0u);

  // The password was not taken: a new nonce, which the endpoint alone would answer again.
  twice.answer(second, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n2\"\r\n", at_ms(20));
  EXPECT_TRUE(publishes(twice.agent).empty()) << "not resent";
  EXPECT_EQ(twice.log.take(), std::vector<std::string>{twice.line(2, "refused, status 407")});
  EXPECT_EQ(twice.agent.quality_reports().size(), 0u);
  // 40 seconds lies past the 32-second time-out of both requests, so a timer left running would
  // show here as another PUBLISH or a second log line.
  twice.agent.tick(at_ms(40000));
  EXPECT_TRUE(publishes(twice.agent).empty());
  EXPECT_TRUE(twice.log.take().empty()) << "logged once";
  EXPECT_TRUE(twice.agent.check()) << twice.agent.check().error();
  for (const AgentEvent& event : drain_events(twice.agent)) {
    EXPECT_FALSE(std::holds_alternative<agent_events::Unclaimed>(event)) << "the agent claims the report's answers";
  }
}

TEST(QualityReportSend, EveryOutcomeIsLogged) {
  struct Case {
    const char* name;
    uint16_t status;  // 0: no answer
    const char* fields;
    uint8_t level;
    const char* what;
  };
  // The account in these runs has no password. A 401 therefore cannot be answered and ends the
  // report like any other refusal.
  const Case cases[] = {
      {"202", 202, "", 3, "taken, status 202"},
      {"404", 404, "", 2, "refused, status 404"},
      {"489", 489, "", 2, "refused, status 489"},
      {"401 without a password", 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n", 2,
       "refused, status 401"},
      {"no answer", 0, "", 2, "failed: no answer came in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reported reported;
    if (c.status != 0) {
      reported.answer(reported.first, 100, "", at_ms(5));
      EXPECT_TRUE(reported.log.take().empty()) << "a provisional answer is not final";
      reported.answer(reported.first, c.status, c.fields, at_ms(10));
    } else {
      // The time-out is checked on both sides of its edge. With SIP's default T1 of 500 ms a
      // request that is not an INVITE gives up after 64 * 500 = 32000 ms, so 31999 must still be
      // silent.
      reported.agent.tick(at_ms(31999));
      EXPECT_TRUE(reported.log.take().empty());
      reported.agent.tick(at_ms(32000));
    }
    // Nothing goes again but the first PUBLISH's retransmissions.
    for (const Sent& sent : publishes(reported.agent)) EXPECT_EQ(field(sent, "CSeq"), "1 PUBLISH");
    EXPECT_EQ(reported.log.take(), std::vector<std::string>{reported.line(c.level, c.what)});
    // Another 32 seconds later nothing may follow: the outcome is logged once and the report is no
    // longer in the list.
    reported.agent.tick(at_ms(64000));
    EXPECT_TRUE(publishes(reported.agent).empty());
    EXPECT_TRUE(reported.log.take().empty());
    EXPECT_EQ(reported.agent.quality_reports().size(), 0u);
    EXPECT_TRUE(reported.agent.check()) << reported.agent.check().error();
  }
}

// 33 reports wait for their answers: the first is let go with a log line,
// and its late answer is no report's.
TEST(QualityReportSend, AtMost32ReportsAreFollowed) {
  UserAgent agent = make_agent();
  CapturedLog log{3};
  agent.set_logger(log.logger);
  AccountId account = agent.add_account(reporting_account());
  std::vector<CallId> calls;
  std::vector<Sent> sent;
  // Each call gets its own Call-ID, q0 to q32, and its report goes one millisecond after the one
  // before, so calls[0] is plainly the oldest.
  for (int i = 0; i < 33; ++i) {
    calls.push_back(ended_call(agent, account, false, "q" + std::to_string(i)));
    ASSERT_EQ(agent.send_quality_report(calls.back(), small_report(), at_ms(i)), QualityReportOutcome::Sent);
    sent.push_back(publishes(agent).at(0));
    // The first 32 reports (i from 0 to 31) fit and log nothing. The line caused by the 33rd is
    // left in the log and read after the loop.
    if (i < 32) {
      EXPECT_TRUE(log.take().empty());
    }
  }
  EXPECT_EQ(agent.quality_reports().size(), 32u);
  EXPECT_EQ(log.take(), std::vector<std::string>{"call 2 call " + std::to_string(calls[0]) +
                                                 ": quality report no longer followed: 32 later reports wait for "
                                                 "their answers"});
  std::string storage;
  ASSERT_TRUE(agent.pump_input(answer_input(sent[0], 200, storage), at_ms(100)));
  EXPECT_TRUE(log.take().empty());
  ASSERT_TRUE(agent.pump_input(answer_input(sent[1], 200, storage), at_ms(101)));
  EXPECT_EQ(log.take(), std::vector<std::string>{"call 3 call " + std::to_string(calls[1]) +
                                                 ": quality report taken, status 200"});
  // 33 were sent and one was let go, leaving 32. The late answer to sent[0] takes none away and
  // the answer to sent[1] takes one, so 31 remain.
  EXPECT_EQ(agent.quality_reports().size(), 31u);
  EXPECT_TRUE(agent.check()) << agent.check().error();
}

// The account's transport is gone: the endpoint refuses the PUBLISH, which
// is the error, logged, and the stored parties are gone all the same.
TEST(QualityReportSend, TheEndpointsRefusalIsTheError) {
  UserAgent agent = make_agent();
  CapturedLog log{3};
  agent.set_logger(log.logger);
  AccountId account = agent.add_account(reporting_account());
  CallId id = ended_call(agent, account);
  // The transport closes after the call ended, so the parties are already stored and the account
  // is still there; only the sending itself can fail.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Closed{0}, at_ms(1)));
  drain_events(agent);
  auto refused = agent.send_quality_report(id, small_report(), at_ms(2));
  // A refusal is an error of the expected result, unlike NowhereToSend, which is an ordinary
  // outcome carried as a value.
  ASSERT_FALSE(refused);
  const std::string text(refused.error().text());
  EXPECT_TRUE(text.starts_with("cannot send it: ")) << text;
  EXPECT_EQ(log.take(), std::vector<std::string>{"call 2 call " + std::to_string(id) + ": quality report not sent: " +
                                                 text});
  EXPECT_TRUE(agent.quality_parties().empty());
  // The failed attempt used up the stored parties, so a retry finds nothing to send and does not
  // repeat the error.
  EXPECT_EQ(agent.send_quality_report(id, small_report(), at_ms(3)), QualityReportOutcome::NowhereToSend);
  EXPECT_TRUE(publishes(agent).empty());
}

// A codec name that leaves the first PUBLISH just under the 1300-byte
// datagram limit, so that its resend with a Proxy-Authorization field is
// over it: measured on an agent of the same seed.
std::string name_at_the_limit() {
  Reported probe(reporting_account_with_password());
  const size_t size = probe.first.text().size();
  EXPECT_LT(size, 1300u);
  // The padding adds up to 1298 bytes: a probe of 900 gives 1300 - 900 - 2 = 398 letters. The 2
  // spare bytes leave room for Content-Length to grow by a digit when the body gets longer.
  return std::string("PCMU").append(1300 - size - 2, 'x');
}

TEST(QualityReportSend, AChallengedResendWaitsForAStream) {
  QualityReport report = small_report();
  report.payload_name = name_at_the_limit();
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the stream opens" : "no stream comes");
    UserAgent agent = make_agent();
    CapturedLog log{3};
    agent.set_logger(log.logger);
    AccountId account = agent.add_account(reporting_account_with_password());
    CallId id = ended_call(agent, account);
    ASSERT_EQ(agent.send_quality_report(id, report, at_ms(0)), QualityReportOutcome::Sent);
    Sent first = publishes(agent).at(0);
    // The first PUBLISH must still fit the limit. If it were already over, the wait below would
    // not be caused by the added Proxy-Authorization field.
    ASSERT_LE(first.text().size(), 1300u);
    std::string storage;
    ASSERT_TRUE(agent.pump_input(
        registrar_answer(first, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n9\"\r\n", storage),
        at_ms(10)));
    EXPECT_TRUE(publishes(agent).empty()) << "the resend needs a stream transport";
    // The agent opens no connection itself; it asks the application for one, and exactly once for
    // this resend.
    EXPECT_EQ(events_of<agent_events::TransportWanted>(drain_events(agent)).size(), 1u);
    EXPECT_TRUE(log.take().empty()) << "it waits";
    ASSERT_TRUE(agent.oversize_deadline());
    const std::string line = "call " + std::string(opens ? "3" : "2") + " call " + std::to_string(id) + ": quality report ";
    if (!opens) {
      // Ticking to exactly the deadline is enough to end the wait. The resend is then dropped,
      // with no request left in flight, and the report is logged as failed with the agent's own
      // reason.
      agent.tick(*agent.oversize_deadline());
      EXPECT_EQ(log.take(), std::vector<std::string>{line + "failed: " + agent.oversize_reason()});
      EXPECT_FALSE(agent.has_requests_in_flight());
      EXPECT_EQ(agent.quality_reports().size(), 0u);
      continue;
    }
    // The new TCP transport to the registrar, number 5, is what releases the waiting resend, which
    // must then leave on that transport with its credentials still in place.
    ASSERT_TRUE(agent.pump_input(
        endpoint::input::Bound{addr("192.0.2.10:40000"), kRegistrar, 5, sip::TransportProtocol::Tcp}, at_ms(20)));
    auto resent = publishes(agent);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].transmit.transport, 5u);
    EXPECT_NE(field(resent[0], "Proxy-Authorization"), "<none>");
    // Over TCP the answer arrives as bytes of stream 5, so only the text that registrar_answer
    // writes here is used and the input it returns is discarded.
    std::string answer;
    (void)registrar_answer(resent[0], 200, "", answer);
    ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{answer, 5}, at_ms(30)));
    EXPECT_EQ(log.take(), std::vector<std::string>{line + "taken, status 200"});
    EXPECT_TRUE(agent.check()) << agent.check().error();
  }
}

}  // namespace
}  // namespace tavrin::ua
