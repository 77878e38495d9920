// The sipp conference focus of this folder driven through tavrin.h alone:
// the application owns the socket and the clock (SocketApplication),
// answers the focus's call, reads its conference URI with
// tavrin_call_conference_uri once the call is confirmed and subscribes with
// tavrin_call_subscribe_conference; the focus's notifier checks the
// SUBSCRIBE and sends its RFC 4575 documents (full, partial, one out of
// sequence, the full state after the refresh, the conference deleted). The
// test reads the subscription's conference view after each "conference
// changed" and hangs up once the subscription is gone. Up to 25 s.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ffi/calls/conference_view.hpp"
#include "support/c_stack_setup.hpp"
#include "support/peer_programs.hpp"
#include "support/sip_text.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_application.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

std::filesystem::path focus_scenario(std::string_view name) {
  return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name;
}

// What the conference view showed after one "conference changed": the last
// document's version and the users, or that the view refused.
struct View {
  uint32_t version = 0;
  std::vector<std::string> users;
  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& out, const View& v) {
  out << "{version " << v.version << ",";
  for (const std::string& user : v.users) out << " " << user;
  return out << "}";
}

std::optional<View> view_of(tavrin_handle_t stack, tavrin_handle_t subscription) {
  tavrin_conference_t conference{};
  conference.size = sizeof conference;
  if (tavrin_subscription_conference(stack, subscription, &conference) != TAVRIN_STATUS_OK) return std::nullopt;
  std::optional<std::vector<std::string>> users = conference_users(stack, subscription);
  if (!users) return std::nullopt;
  return View{conference.version, *users};
}

TEST(CallFocusExports, SippFocusConferenceIsFollowedThroughTheCallExports) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  SippRun notifier(focus_scenario("conference_notifier.xml"), {app.local()});
  const std::string notifier_at = notifier.address().to_string();
  const std::string room = "sip:room@" + notifier_at;

  // Alice's requests outside a dialog go to the focus's notifier.
  const std::string contact = "sip:alice@" + app.local();
  tavrin_account_config_t a = alice_account_config();
  a.registrar_address = notifier_at.c_str();
  a.registrar_address_len = notifier_at.size();
  a.contact = contact.c_str();
  a.contact_len = contact.size();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(app.stack(), &a, &account), TAVRIN_STATUS_OK) << last_error();

  SippRun caller(focus_scenario("focus_call.xml"), {app.local(), "-s", "alice", "-key", "conference", room});
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t subscription = TAVRIN_HANDLE_NONE;
  std::string focus;
  std::vector<std::optional<View>> views;
  bool hung_up = false;
  app.step_until([&] { return notifier.finished().has_value() && caller.finished().has_value(); }, 25'000,
                 [&](const SeenEvent& event) {
    const tavrin_handle_t stack = app.stack();
    if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) {
      call = event.call;
      EXPECT_EQ(tavrin_call_answer(stack, call, reinterpret_cast<const uint8_t*>(kLoopbackAudioOffer.data()),
                                   kLoopbackAudioOffer.size(), app.now_ms()),
                TAVRIN_STATUS_OK)
          << last_error();
    } else if (event.kind == TAVRIN_EVENT_KIND_CALL_CONFIRMED && event.call == call) {
      char buffer[128] = "";
      EXPECT_EQ(tavrin_call_conference_uri(stack, call, buffer, sizeof buffer, nullptr), TAVRIN_STATUS_OK)
          << last_error();
      focus = buffer;
      EXPECT_EQ(tavrin_call_subscribe_conference(stack, call, &subscription, app.now_ms()), TAVRIN_STATUS_OK)
          << last_error();
    } else if (event.kind == TAVRIN_EVENT_KIND_CONFERENCE_CHANGED) {
      views.push_back(view_of(stack, subscription));
    } else if (event.kind == TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED && subscription != TAVRIN_HANDLE_NONE &&
               !hung_up) {
      uint32_t state = 0;
      EXPECT_EQ(tavrin_subscription_state(stack, subscription, &state), TAVRIN_STATUS_OK) << last_error();
      if (state == TAVRIN_SUBSCRIPTION_STATE_NONE || state == TAVRIN_SUBSCRIPTION_STATE_ENDED) {
        hung_up = true;
        EXPECT_EQ(tavrin_call_hangup(stack, call, app.now_ms()), TAVRIN_STATUS_OK) << last_error();
      }
    }
  });
  ASSERT_EQ(notifier.finished(), std::optional(0)) << notifier.transcript();
  ASSERT_EQ(caller.finished(), std::optional(0)) << caller.transcript();

  EXPECT_EQ(focus, room) << "the URI of the focus's Contact";
  const std::vector<std::optional<View>> expected = {
      View{1, {"sip:bob@example.com", "sip:alice@example.com"}},
      // bob deleted, carol added.
      View{2, {"sip:alice@example.com", "sip:carol@example.com"}},
      // Version 4 after 2 is not applied (no dave yet): the refresh's full
      // state replaces the picture.
      View{5, {"sip:alice@example.com", "sip:carol@example.com", "sip:dave@example.com"}},
      // The deleted conference holds nobody.
      View{6, {}},
  };
  EXPECT_EQ(views, expected);
  EXPECT_TRUE(hung_up);
}

}  // namespace
}  // namespace tavrin::test
