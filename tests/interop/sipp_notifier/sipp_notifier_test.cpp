// sipp (Debian sip-tester) scripts what kamailio does not produce against a
// user agent run over a loopback UDP socket: a notifier that forks and
// misbehaves, a NOTIFY before the SUBSCRIBE's 200 and a giveup with a
// retry-after, a compositor that answers 412, 489 or nothing, and a sender
// of a MESSAGE over the size limit. sipp's scenario checks what the agent
// answers; the test checks what the agent told the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"
#include "ua/agent/agent_fixture.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {
namespace {

using ua::test::uri;
std::filesystem::path scenario(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

// One agent on a loopback UDP socket whose account sends to `server`.
struct AgentRun {
  explicit AgentRun(endpoint::EndpointConfig config = {}) {
    std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
    entropy.fill(0x7a);
    agent.emplace(std::move(*UserAgent::create(config, entropy)));
    driver = std::make_unique<tavrin::test::SocketDriver>(*agent);
    local = driver->bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
    driver->on_agent_event = [this](const AgentEvent& event) { events.push_back(event); };
  }
  AccountId account_at(const util::SocketAddress& server) {
    return agent->add_account(Account::create(uri("sip:alice@example.com"), uri("sip:alice@" + local->to_string()),
                                              std::nullopt, server, 0, std::nullopt, util::Duration::zero()));
  }
  template <class T>
  std::vector<T> seen() const {
    return ua::test::events_of<T>(events);
  }
  // Runs until sipp ended; its exit status (-1 when it did not end in time).
  int until_sipp_ends(tavrin::test::SippRun& sipp, uint64_t seconds = 20) {
    if (!driver->run_until([&] { return sipp.finished().has_value(); }, util::Duration::from_secs(seconds))) return -1;
    return *sipp.finished();
  }

  std::optional<UserAgent> agent;
  std::unique_ptr<tavrin::test::SocketDriver> driver;
  std::optional<util::SocketAddress> local;
  std::vector<AgentEvent> events;
};

TEST(SippNotifier, ForkingNotifierWithWrongEventsAndStates) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  AgentRun run;
  ASSERT_TRUE(run.local);
  tavrin::test::SippRun sipp(scenario("two_notifiers.xml"), {run.local->to_string()});
  const AccountId account = run.account_at(sipp.address());
  auto id = run.agent->subscribe(account, SubscribeRequest::create(uri("sip:bob@example.com"), "dialog"),
                                 run.driver->now());
  ASSERT_TRUE(id);
  ASSERT_EQ(run.until_sipp_ends(sipp), 0) << sipp.transcript();
  run.driver->run_until([] { return false; }, util::Duration::from_millis(100));

  auto forked = run.seen<agent_events::SubscriptionForked>();
  ASSERT_EQ(forked.size(), 1u) << "notifier B made a sibling, notifier C's terminating NOTIFY none";
  EXPECT_EQ(forked[0].subscription, *id);
  auto ended = run.seen<agent_events::SubscriptionEnded>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].subscription, forked[0].sibling);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::NoResource);
  EXPECT_EQ(ended[1].subscription, *id);
  EXPECT_EQ(ended[1].reason, SubscriptionEnd::Rejected);
  EXPECT_FALSE(ended[1].retry_in);
  EXPECT_TRUE(run.agent->subscription_table().size() == 0);
}

TEST(SippNotifier, NotifyBeforeTheAnswerThenGiveupWithRetryAfter) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  AgentRun run;
  ASSERT_TRUE(run.local);
  tavrin::test::SippRun sipp(scenario("notify_first_and_retry.xml"), {run.local->to_string()});
  const AccountId account = run.account_at(sipp.address());
  auto id = run.agent->subscribe(account, SubscribeRequest::create(uri("sip:bob@example.com"), "message-summary"),
                                 run.driver->now());
  ASSERT_TRUE(id);
  ASSERT_EQ(run.until_sipp_ends(sipp), 0) << sipp.transcript();
  run.driver->run_until([] { return false; }, util::Duration::from_millis(100));

  // The NOTIFY that came first made the dialog and carried the counts.
  auto waiting = run.seen<agent_events::MessagesWaiting>();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].waiting);
  EXPECT_EQ(waiting[0].new_messages, 3u);
  EXPECT_EQ(waiting[0].old_messages, 1u);
  EXPECT_EQ(waiting[0].urgent_new, 1u);
  auto ended = run.seen<agent_events::SubscriptionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::GaveUp);
  EXPECT_EQ(ended[0].retry_in, std::optional(util::Duration::from_secs(90))) << "the retry-after, over the backoff";
  EXPECT_EQ(run.agent->subscription_state(*id), static_cast<uint8_t>(SubscribeState::Retrying));
}

// A compositor's scenario: one PUBLISH, answered with `status` (0: never).
std::string compositor(uint16_t status) {
  std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"compositor\">\n"
                     "  <recv request=\"PUBLISH\"/>\n";
  if (status != 0) {
    text += "  <send>\n    <![CDATA[\n\nSIP/2.0 " + std::to_string(status) +
            " Refused\n[last_Via:]\n[last_From:]\n[last_To:];tag=compositor\n[last_Call-ID:]\n[last_CSeq:]\n"
            "Content-Length: 0\n\n    ]]>\n  </send>\n";
  }
  return text + "</scenario>\n";
}

// Each PUBLISH goes with a Call-ID of its own and sipp follows one call per
// run: one run per answer. A first PUBLISH answered 412 (it had no
// SIP-If-Match), 489, or never (T1 of 50 ms: it times out after 3.2 s).
TEST(SippNotifier, CompositorAnswers412And489OrNothing) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  struct Case {
    uint16_t status;
    PublishFailure reason;
    std::optional<uint16_t> reported;
  };
  const Case cases[] = {{412, PublishFailure::Refused, 412},
                        {489, PublishFailure::BadEvent, 489},
                        {0, PublishFailure::Unreachable, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint::EndpointConfig config;
    config.timers.t1 = util::Duration::from_millis(50);
    AgentRun run(config);
    ASSERT_TRUE(run.local);
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("tavrin-sipp-compositor-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(c.status) + ".xml");
    std::ofstream(file) << compositor(c.status);
    tavrin::test::SippRun sipp(file, {run.local->to_string()});
    const AccountId account = run.account_at(sipp.address());
    Presence document("sip:alice@example.com");
    document.tuples.emplace_back("t1", Basic::Open);
    ASSERT_TRUE(run.agent->publish_presence(account, document, run.driver->now()));
    const bool told = run.driver->run_until([&] { return !run.seen<agent_events::Publication>().empty(); },
                                            util::Duration::from_secs(6));
    const int exit_status = run.until_sipp_ends(sipp, 5);
    std::filesystem::remove(file);
    ASSERT_TRUE(told) << sipp.transcript();
    EXPECT_EQ(exit_status, 0) << sipp.transcript();
    auto reported = run.seen<agent_events::Publication>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].event.kind, PublicationEvent::Kind::Failed);
    EXPECT_EQ(reported[0].event.reason, c.reason);
    EXPECT_EQ(reported[0].event.status ? std::optional<uint16_t>(reported[0].event.status->value) : std::nullopt,
              c.reported);
  }
}

// A MESSAGE scenario whose sender sends a body of `size` bytes (sipp ends it
// with CR LF) and expects `status`.
std::string message_step(size_t size, uint16_t status, int cseq) {
  return "  <send>\n    <![CDATA[\n\nMESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\nMax-Forwards: 70\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]sender\nTo: <sip:alice@example.com>\n"
         "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " MESSAGE\nContent-Type: text/plain\n"
         "Content-Length: [len]\n\n" + std::string(size - 2, 'm') + "\n    ]]>\n  </send>\n"
         "  <recv response=\"" + std::to_string(status) + "\"/>\n";
}

TEST(SippNotifier, MessageOverTheSizeLimitIsRefused413AndNotReported) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  AgentRun run;
  ASSERT_TRUE(run.local);
  run.account_at(*util::SocketAddress::parse("127.0.0.1:9"));
  // One sipp run per body, each scenario written for the run (sipp reads
  // scenario files of at most 64 KB): 32769 bytes, then 32768.
  for (auto [size, status] : {std::pair<size_t, uint16_t>{32769, 413}, {32768, 200}}) {
    SCOPED_TRACE(size);
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("tavrin-sipp-message-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(size) + ".xml");
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"large MESSAGE\">\n"
                        << message_step(size, status, 1) << "</scenario>\n";
    tavrin::test::SippRun sipp(file, {run.local->to_string()});
    const int exit_status = run.until_sipp_ends(sipp);
    std::filesystem::remove(file);
    ASSERT_EQ(exit_status, 0) << sipp.transcript();
  }
  auto received = run.seen<agent_events::MessageReceived>();
  ASSERT_EQ(received.size(), 1u) << "only the one within the limit";
  EXPECT_EQ(received[0].request.body().size(), 32768u);
}

}  // namespace
}  // namespace tavrin::ua
