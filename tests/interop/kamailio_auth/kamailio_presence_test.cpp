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
// - Alice registers and subscribes over TCP through a relay that keeps one
//   connection to kamailio, and pings every second; the relay goes silent, the ping's pong
//   never comes (10 s), the flow fails, and after the subscription's retry
//   wait (30 s to 60 s) alice subscribes anew over a new connection and is
//   notified again. About 45 s to 75 s in all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// A TCP relay between the agent and kamailio on loopback: it holds one
// connection to kamailio for its whole life (so kamailio sees one source
// address, which the agent's Contact names) and passes bytes between it and
// whichever connection the agent made last. Once silent it drops every
// byte both ways, as a path that died under a live connection does.
class SilentRelay {
 public:
  explicit SilentRelay(const util::SocketAddress& server) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    upstream_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener_, 4) != 0) return;
    sockaddr_storage far{};
    const size_t length = server.to_sockaddr(far);
    if (::connect(upstream_, reinterpret_cast<sockaddr*>(&far), static_cast<socklen_t>(length)) != 0) return;
    address_ = local_of(listener_);
    upstream_local_ = local_of(upstream_);
    worker_ = std::thread([this] { run(); });
  }
  ~SilentRelay() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (int fd : {listener_, upstream_, downstream_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  // Where the agent connects; the address kamailio sees the agent at.
  std::optional<util::SocketAddress> address() const { return address_; }
  std::optional<util::SocketAddress> upstream_local() const { return upstream_local_; }
  void set_silent(bool silent) { silent_ = silent; }
  // Reads from kamailio that held only line ends: the pongs passed on.
  int pongs() const { return pongs_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static std::optional<util::SocketAddress> local_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return util::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  }
  static void send_all(int fd, const char* bytes, size_t size) {
    while (fd >= 0 && size > 0) {
      const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
  }

  void run() {
    std::array<char, 65536> buffer{};
    while (!stop_) {
      std::array<pollfd, 3> fds{pollfd{listener_, POLLIN, 0}, pollfd{upstream_, POLLIN, 0},
                                pollfd{downstream_, POLLIN, 0}};
      if (::poll(fds.data(), downstream_ >= 0 ? 3 : 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept(listener_, nullptr, nullptr);
        if (downstream_ >= 0) ::close(downstream_);
        downstream_ = accepted;
        continue;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::recv(upstream_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        const std::string_view read(buffer.data(), static_cast<size_t>(n));
        if (silent_) continue;
        if (read.find_first_not_of("\r\n") == std::string_view::npos) ++pongs_;
        send_all(downstream_, read.data(), read.size());
      }
      if (downstream_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::recv(downstream_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          ::close(downstream_);
          downstream_ = -1;
          continue;
        }
        if (!silent_) send_all(upstream_, buffer.data(), static_cast<size_t>(n));
      }
    }
  }

  int listener_ = -1;
  int upstream_ = -1;
  int downstream_ = -1;
  std::optional<util::SocketAddress> address_;
  std::optional<util::SocketAddress> upstream_local_;
  std::atomic<bool> silent_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<int> pongs_ = 0;
  std::thread worker_;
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

TEST(KamailioPresence, TcpSubscriptionWhoseFlowFailsComesBack) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  tavrin::test::KamailioPeer kamailio({"WITH_PRESENCE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  SilentRelay relay(kamailio.address());
  ASSERT_TRUE(relay.address() && relay.upstream_local());

  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x7c);
  auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(agent);
  tavrin::test::SocketDriver driver(*agent);
  constexpr endpoint::TransportId kFlow = 1;
  ASSERT_TRUE(driver.connect_tcp(kFlow, *relay.address()));
  // Registered, the account keeps its flow alive with a ping a second.
  auto account = Account::create(uri("sip:alice@sip.test"),
                                 uri("sip:alice@" + relay.upstream_local()->to_string() + ";transport=tcp"),
                                 uri("sip:sip.test"), *relay.address(), kFlow, sip::TransportProtocol::Tcp,
                                 util::Duration::zero())
                     .with_credentials(auth::Credentials::create("alice", "alicepw"))
                     .with_keepalive(util::Duration::from_secs(1));
  ASSERT_TRUE(account);
  const AccountId alice = agent->add_account(std::move(*account));
  std::vector<AgentEvent> events;
  bool flow_failed = false;
  driver.on_agent_event = [&](const AgentEvent& event) {
    if (const auto* failed = std::get_if<agent_events::FlowFailed>(&event)) flow_failed = failed->transport == kFlow;
    events.push_back(event);
  };
  // The application replaces a failed flow with a new connection.
  auto reconnect = [&] {
    if (!flow_failed) return;
    flow_failed = false;
    driver.close_tcp(kFlow);
    relay.set_silent(false);
    EXPECT_TRUE(driver.connect_tcp(kFlow, *relay.address()));
  };
  auto notified = [&] { return ua::test::events_of<agent_events::Notified>(events).size(); };
  auto ended = [&] { return ua::test::events_of<agent_events::SubscriptionEnded>(events); };

  ASSERT_TRUE(agent->register_account(alice, driver.now()));
  ASSERT_TRUE(driver.run_until([&] { return !ua::test::events_of<agent_events::Registered>(events).empty(); },
                               util::Duration::from_secs(5)))
      << kamailio.log_tail();

  SubscribeRequest request = SubscribeRequest::create(uri("sip:bob@sip.test"), "presence");
  request.expires = util::Duration::from_secs(300);
  auto subscription = agent->subscribe(alice, request, driver.now());
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(driver.run_until([&] { return notified() >= 1 && relay.pongs() >= 1; },
                               util::Duration::from_secs(10)))
      << notified() << " NOTIFYs, " << relay.pongs() << " pongs\n" << kamailio.log_tail();
  ASSERT_EQ(agent->subscription_state(*subscription), static_cast<uint8_t>(SubscribeState::Active));
  const std::string first_call = *agent->subscription(*subscription)->call_id;

  // The path dies: the next ping waits 10 s for its pong, and the flow fails.
  relay.set_silent(true);
  const util::Instant silent_at = driver.now();
  ASSERT_TRUE(driver.run_until(
      [&] {
        reconnect();
        return !ended().empty();
      },
      util::Duration::from_secs(15)))
      << kamailio.log_tail();
  const util::Duration noticed = driver.now().saturating_since(silent_at);
  EXPECT_GE(noticed, util::Duration::from_secs(10));
  EXPECT_EQ(ua::test::events_of<agent_events::FlowFailed>(events).size(), 1u);
  const agent_events::SubscriptionEnded failure = ended()[0];
  EXPECT_EQ(failure.subscription, *subscription);
  EXPECT_EQ(failure.reason, SubscriptionEnd::Unreachable);
  EXPECT_FALSE(failure.status);
  ASSERT_TRUE(failure.retry_in);
  EXPECT_GE(failure.retry_in->secs(), 30u);
  EXPECT_LE(failure.retry_in->secs(), 60u);
  EXPECT_EQ(agent->subscription_state(*subscription), static_cast<uint8_t>(SubscribeState::Retrying));

  // After the wait a new SUBSCRIBE goes over the new connection and kamailio notifies again.
  const util::Instant failed_at = driver.now();
  const size_t before = notified();
  ASSERT_TRUE(driver.run_until(
      [&] {
        reconnect();
        return notified() > before;
      },
      failure.retry_in->saturating_add(util::Duration::from_secs(5))))
      << kamailio.log_tail();
  EXPECT_GE(driver.now().saturating_since(failed_at), failure.retry_in->saturating_sub(util::Duration::from_millis(500)));
  EXPECT_EQ(agent->subscription_state(*subscription), static_cast<uint8_t>(SubscribeState::Active));
  EXPECT_NE(*agent->subscription(*subscription)->call_id, first_call) << "a new subscription, not a refresh";
  EXPECT_EQ(ended().size(), 1u) << kamailio.log_tail();
  EXPECT_TRUE(agent->check()) << agent->check().error();
}

}  // namespace
}  // namespace tavrin::ua
