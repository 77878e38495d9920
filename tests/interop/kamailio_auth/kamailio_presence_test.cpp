// Subscriptions, publications and messages against kamailio's presence
// server over real loopback sockets, one user agent driven as an
// application drives it, holding two accounts: alice watches bob, bob
// publishes his presence. kamailio challenges every SUBSCRIBE and PUBLISH
// (407) and answers them with its presence module (presence_xml with every
// watcher allowed).
// - Alice subscribes to bob's presence for 20 s: active, refreshed inside
//   the dialog after about 10 s; bob publishes open, then closed
//   (Modify), then removes it (Remove): alice is told each document; she ends
//   with Expires 0 and kamailio's final NOTIFY ends the subscription.
// - With min_expires 7200 the PUBLISH asking 3600 is answered 423 and goes
//   again asking 7200, which is granted.
// - The proxy with MESSAGE: a MESSAGE to a user who never registered is
//   answered 404 after the 407 is answered.
// - sipp publishes bob's dialog-info (one confirmed dialog) and message
//   summary (2 new, 5 old, 1 urgent new); alice's dialog and message-summary
//   subscriptions are told the busy lamp and the counts.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"
#include "ua/agent/agent_fixture.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {
namespace {

using ua::test::uri;

// One agent on a loopback UDP socket with alice's and bob's accounts at kamailio.
struct PresenceRun {
  explicit PresenceRun(const tavrin::test::KamailioPeer& kamailio) {
    std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
    entropy.fill(0x5e);
    agent.emplace(std::move(*UserAgent::create(endpoint::EndpointConfig{}, entropy)));
    driver = std::make_unique<tavrin::test::SocketDriver>(*agent);
    local = driver->bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
    for (auto [user, password] : {std::pair<std::string, std::string>{"alice", "alicepw"}, {"bob", "bobpw"}}) {
      Account account = Account::create(uri("sip:" + user + "@sip.test"), uri("sip:" + user + "@" + local->to_string()),
                                        uri("sip:sip.test"), kamailio.address(), 0, std::nullopt,
                                        util::Duration::from_secs(60))
                            .with_credentials(auth::Credentials::create(user, password));
      accounts.push_back(agent->add_account(std::move(account)));
    }
    driver->on_agent_event = [this](const AgentEvent& event) { events.push_back(event); };
  }

  template <class T>
  std::vector<T> seen() const {
    return ua::test::events_of<T>(events);
  }
  template <class T>
  bool wait_for(size_t count, uint64_t seconds = 5) {
    return driver->run_until([&] { return seen<T>().size() >= count; }, util::Duration::from_secs(seconds));
  }
  std::vector<PublicationEvent::Kind> publication_kinds() const {
    std::vector<PublicationEvent::Kind> out;
    for (const auto& one : seen<agent_events::Publication>()) out.push_back(one.event.kind);
    return out;
  }

  std::optional<UserAgent> agent;
  std::unique_ptr<tavrin::test::SocketDriver> driver;
  std::optional<util::SocketAddress> local;
  std::vector<AccountId> accounts;
  std::vector<AgentEvent> events;
};

Presence bob_is(Basic basic, std::string_view note) {
  Presence document("sip:bob@sip.test");
  Tuple tuple("t1", basic);
  tuple.notes.emplace_back(std::string(note));
  document.tuples.push_back(std::move(tuple));
  return document;
}

// The basic status of the first tuple of the last presence alice was told.
std::optional<Basic> last_basic(const PresenceRun& run) {
  auto changed = run.seen<agent_events::PresenceChanged>();
  if (changed.empty() || !changed.back().presence || changed.back().presence->tuples.empty()) return std::nullopt;
  return changed.back().presence->tuples[0].basic;
}

TEST(KamailioPresence, WatcherSeesEachPublicationAndRefreshesItsSubscription) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  tavrin::test::KamailioPeer kamailio({"WITH_PRESENCE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  PresenceRun run(kamailio);
  ASSERT_TRUE(run.local);
  const AccountId alice = run.accounts[0];
  const AccountId bob = run.accounts[1];

  SubscribeRequest request = SubscribeRequest::create(uri("sip:bob@sip.test"), "presence");
  request.expires = util::Duration::from_secs(20);
  auto subscription = run.agent->subscribe(alice, request, run.driver->now());
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(run.wait_for<agent_events::Subscribed>(1)) << kamailio.log_tail();
  auto subscribed = run.seen<agent_events::Subscribed>();
  EXPECT_EQ(subscribed[0].subscription, *subscription);
  EXPECT_EQ(subscribed[0].state, SubscribeState::Active);
  EXPECT_LE(subscribed[0].expires, util::Duration::from_secs(20));
  EXPECT_TRUE(run.seen<agent_events::SubscriptionEnded>().empty());

  // Bob's presence, open: alice is told.
  auto publication = run.agent->publish_presence(bob, bob_is(Basic::Open, "at my desk"), run.driver->now());
  ASSERT_TRUE(publication) << publication.error().text();
  ASSERT_TRUE(run.wait_for<agent_events::PresenceChanged>(1)) << kamailio.log_tail();
  ASSERT_EQ(run.publication_kinds(), std::vector{PublicationEvent::Kind::Published});
  const std::string first_tag = run.seen<agent_events::Publication>()[0].event.etag;
  EXPECT_FALSE(first_tag.empty());
  EXPECT_EQ(last_basic(run), std::optional(Basic::Open));
  EXPECT_EQ(run.seen<agent_events::PresenceChanged>().back().presence->tuples[0].notes.at(0).text, "at my desk");

  // Modify: closed.
  ASSERT_EQ(run.agent->publish_presence(bob, bob_is(Basic::Closed, "gone home"), run.driver->now()), *publication);
  ASSERT_TRUE(run.driver->run_until([&] { return last_basic(run) == Basic::Closed; }, util::Duration::from_secs(5)))
      << kamailio.log_tail();
  ASSERT_EQ(run.publication_kinds().size(), 2u);
  EXPECT_EQ(run.publication_kinds()[1], PublicationEvent::Kind::Published);

  // The subscription is refreshed inside its dialog before its 20 s run out.
  const size_t notified = run.seen<agent_events::Notified>().size();
  ASSERT_TRUE(run.driver->run_until([&] { return run.seen<agent_events::Notified>().size() > notified; },
                                    util::Duration::from_secs(18)))
      << kamailio.log_tail();
  EXPECT_TRUE(run.seen<agent_events::SubscriptionEnded>().empty()) << kamailio.log_tail();
  EXPECT_EQ(run.agent->subscription_state(*subscription), static_cast<uint8_t>(SubscribeState::Active));
  EXPECT_EQ(run.agent->subscription(*subscription)->cseq, 2u)
      << "the first SUBSCRIBE and its resend with credentials; no new SUBSCRIBE outside the dialog";

  // Remove: the publication is gone and alice hears of the change.
  const size_t before_removal = run.seen<agent_events::Notified>().size();
  ASSERT_TRUE(run.agent->unpublish_presence(*publication, run.driver->now()));
  ASSERT_TRUE(run.driver->run_until(
      [&] {
        return run.publication_kinds().size() >= 3 && run.seen<agent_events::Notified>().size() > before_removal;
      },
      util::Duration::from_secs(5)))
      << kamailio.log_tail();
  EXPECT_EQ(run.publication_kinds()[2], PublicationEvent::Kind::Removed);
  EXPECT_FALSE(run.agent->presence_publication(bob));

  // Expires 0 ends the subscription with kamailio's final NOTIFY.
  ASSERT_TRUE(run.agent->end_subscription(*subscription, run.driver->now()));
  ASSERT_TRUE(run.wait_for<agent_events::SubscriptionEnded>(1)) << kamailio.log_tail();
  EXPECT_EQ(run.seen<agent_events::SubscriptionEnded>()[0].reason, SubscriptionEnd::Unsubscribed);
  EXPECT_EQ(run.agent->subscription_state(*subscription), kNoSuchRecord);
}

TEST(KamailioPresence, PublicationBelowMinExpiresGoesAgainWithTheRaisedExpiry) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  tavrin::test::KamailioPeer kamailio({"WITH_PRESENCE", "WITH_PRESENCE_MIN_EXPIRES"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  PresenceRun run(kamailio);
  ASSERT_TRUE(run.local);
  auto publication = run.agent->publish_presence(run.accounts[1], bob_is(Basic::Open, "here"), run.driver->now());
  ASSERT_TRUE(publication);
  ASSERT_TRUE(run.wait_for<agent_events::Publication>(1)) << kamailio.log_tail();
  auto reported = run.seen<agent_events::Publication>();
  ASSERT_EQ(reported[0].event.kind, PublicationEvent::Kind::Published) << kamailio.log_tail();
  EXPECT_EQ(reported[0].event.expires, util::Duration::from_secs(7200)) << kamailio.log_tail();
}

TEST(KamailioPresence, MessageToAUserWhoNeverRegisteredIs404) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  tavrin::test::KamailioPeer kamailio({"WITH_MESSAGE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  PresenceRun run(kamailio);
  ASSERT_TRUE(run.local);
  auto message = run.agent->send_message(run.accounts[0], uri("sip:carol@sip.test"), "text/plain", "anyone there?",
                                         run.driver->now());
  ASSERT_TRUE(message) << message.error().text();
  ASSERT_TRUE(run.wait_for<agent_events::MessageSent>(1)) << kamailio.log_tail();
  auto sent = run.seen<agent_events::MessageSent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, *message);
  EXPECT_EQ(sent[0].status.value, 404) << "after the 407 was answered";
}

TEST(KamailioPresence, DialogAndMessageSummaryPublishedBySipp) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  tavrin::test::KamailioPeer kamailio({"WITH_PRESENCE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  PresenceRun run(kamailio);
  ASSERT_TRUE(run.local);
  tavrin::test::SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "publish_documents.xml",
                     {kamailio.address().to_string()});
  ASSERT_TRUE(run.driver->run_until([&] { return sipp.finished().has_value(); }, util::Duration::from_secs(20)));
  ASSERT_EQ(*sipp.finished(), 0) << sipp.transcript() << kamailio.log_tail();

  const AccountId alice = run.accounts[0];
  auto lamp = run.agent->subscribe(alice, SubscribeRequest::create(uri("sip:bob@sip.test"), "dialog"),
                                   run.driver->now());
  auto summary = run.agent->subscribe(alice, SubscribeRequest::create(uri("sip:bob@sip.test"), "message-summary"),
                                      run.driver->now());
  ASSERT_TRUE(lamp && summary);
  ASSERT_TRUE(run.driver->run_until(
      [&] {
        const auto* dialogs = run.agent->watched_dialogs(*lamp);
        return dialogs && !dialogs->empty() && !run.seen<agent_events::MessagesWaiting>().empty();
      },
      util::Duration::from_secs(5)))
      << kamailio.log_tail();
  const auto& dialogs = *run.agent->watched_dialogs(*lamp);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].id, "bob-call-1");
  EXPECT_EQ(dialogs[0].phase, DialogPhase::Confirmed);
  auto waiting = run.seen<agent_events::MessagesWaiting>();
  EXPECT_EQ(waiting.back().subscription, *summary);
  EXPECT_TRUE(waiting.back().waiting);
  EXPECT_EQ(waiting.back().new_messages, 2u);
  EXPECT_EQ(waiting.back().old_messages, 5u);
  EXPECT_EQ(waiting.back().urgent_new, 1u);
  EXPECT_TRUE(run.seen<agent_events::SubscriptionEnded>().empty());
}

}  // namespace
}  // namespace tavrin::ua
