// sipp (Debian sip-tester) as a conference focus: one sipp calls the agent
// with its Contact at the conference URI and isfocus; once the call is
// answered the application subscribes to that conference, and a second sipp,
// the focus's notifier at the conference URI, checks the SUBSCRIBE (the
// conference package, Accept application/conference-info+xml, Expires 3600)
// and sends RFC 4575's full and partial documents, a partial one out of
// sequence, the full state after the refresh, and a deleted conference,
// which the agent answers by unsubscribing. sipp's scenarios check what the
// agent sends; the test checks what it told the application and the
// picture after each applied document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/sip_text.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"
#include "ua/agent_focus.hpp"
#include "ua/documents/conference_info.hpp"

namespace tavrin::ua {
namespace {

std::filesystem::path scenario(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

// The picture as the application reads it after a ConferenceChanged: the
// version, the users' entities in order, and the user count when told.
struct Picture {
  ConferenceUpdate update;
  uint64_t version = 0;
  std::vector<std::string> users;
  std::optional<uint64_t> user_count;
  bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Picture& p) {
  out << "{update " << static_cast<int>(p.update) << ", version " << p.version << ", users";
  for (const std::string& user : p.users) out << " " << user;
  return out << ", count " << (p.user_count ? std::to_string(*p.user_count) : "none") << "}";
}

// One agent on a loopback socket that answers the call it is offered and,
// once the call is confirmed, subscribes to its conference; it hangs up
// when the subscription has ended.
struct Application {
  Application() {
    std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
    entropy.fill(0x5c);
    agent.emplace(std::move(*UserAgent::create(endpoint::EndpointConfig{}, entropy)));
    driver = std::make_unique<tavrin::test::SocketDriver>(*agent);
    local = *driver->bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
    driver->on_agent_event = [this](const AgentEvent& event) { act(event); };
  }

  void act(const AgentEvent& event) {
    const util::Instant now = driver->now();
    if (const auto* incoming = std::get_if<agent_events::IncomingCall>(&event)) {
      call = incoming->call;
      EXPECT_TRUE(agent->ring(incoming->call, std::nullopt, now));
      EXPECT_TRUE(agent->answer(incoming->call, tavrin::test::kLoopbackAudioOffer, now));
    } else if (const auto* confirmed = std::get_if<agent_events::CallConfirmed>(&event)) {
      focus = conference_uri(*agent, confirmed->call);
      auto subscribed = subscribe_conference(*agent, confirmed->call, now);
      EXPECT_TRUE(subscribed) << subscribed.error().text();
      if (subscribed) subscription = *subscribed;
    } else if (const auto* changed = std::get_if<agent_events::ConferenceChanged>(&event)) {
      EXPECT_EQ(changed->subscription, subscription);
      Picture picture{changed->update, 0, {}, std::nullopt};
      if (const ConferenceInfo* held = agent->conference_of(changed->subscription)) {
        picture.version = held->version.value_or(0);
        for (const ConferenceUser& user : held->users) picture.users.push_back(user.entity);
        if (held->conference_state) picture.user_count = held->conference_state->user_count;
      }
      pictures.push_back(picture);
    } else if (const auto* ended = std::get_if<agent_events::SubscriptionEnded>(&event)) {
      endings.push_back(*ended);
      if (call) agent->hangup(*call, now);
    } else if (std::holds_alternative<agent_events::CallEnded>(event)) {
      call_ended = true;
    }
  }

  std::optional<UserAgent> agent;
  std::unique_ptr<tavrin::test::SocketDriver> driver;
  util::SocketAddress local;
  AccountId account = 0;
  std::optional<CallId> call;
  std::optional<std::string> focus;
  std::optional<SubscriptionId> subscription;
  std::vector<Picture> pictures;
  std::vector<agent_events::SubscriptionEnded> endings;
  bool call_ended = false;
};

TEST(SippFocus, ConferenceOfAFocusCallIsFollowedToItsEnd) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Application app;
  tavrin::test::SippRun notifier(scenario("conference_notifier.xml"), {app.local.to_string()});
  const std::string room = "sip:room@" + notifier.address().to_string();
  // The account sends out of dialog to the notifier; the call comes from
  // the focus's own sipp.
  app.account = app.agent->add_account(
      Account::create(*sip::SipUri::parse("sip:alice@example.com"), *sip::SipUri::parse("sip:alice@" + app.local.to_string()),
                      std::nullopt, notifier.address(), 0, std::nullopt, util::Duration::zero()));
  tavrin::test::SippRun caller(scenario("focus_call.xml"),
                               {app.local.to_string(), "-s", "alice", "-key", "conference", room});
  app.driver->run_until([&] { return notifier.finished().has_value() && caller.finished().has_value(); },
                        util::Duration::from_secs(25));
  ASSERT_EQ(notifier.finished(), std::optional(0)) << notifier.transcript();
  ASSERT_EQ(caller.finished(), std::optional(0)) << caller.transcript();

  EXPECT_EQ(app.focus, room) << "the Contact's URI, read for its isfocus";
  ASSERT_TRUE(app.subscription);
  const std::vector<Picture> expected = {
      {ConferenceUpdate::Applied, 1, {"sip:bob@example.com", "sip:alice@example.com"}, 33},
      // bob deleted, alice's endpoint changed, carol added.
      {ConferenceUpdate::Applied, 2, {"sip:alice@example.com", "sip:carol@example.com"}, 34},
      // Version 4 right after 2 is not applied (dave does not appear): the
      // agent refreshes, and the full state that answers replaces the picture.
      {ConferenceUpdate::Applied, 5, {"sip:alice@example.com", "sip:carol@example.com", "sip:dave@example.com"}, 3},
      // A deleted conference holds nothing any more.
      {ConferenceUpdate::Ended, 6, {}, std::nullopt},
  };
  EXPECT_EQ(app.pictures, expected);
  ASSERT_EQ(app.endings.size(), 1u);
  EXPECT_EQ(app.endings[0].subscription, *app.subscription);
  EXPECT_EQ(app.endings[0].reason, SubscriptionEnd::Unsubscribed);
  EXPECT_EQ(app.agent->subscription_state(*app.subscription), kNoSuchRecord) << "nothing is left of it";
  EXPECT_TRUE(app.call_ended);
}

}  // namespace
}  // namespace tavrin::ua
