// tavrin_account_announce and tavrin_announcement_forget: the argument
// checks before the stack is touched, an announcement paired with bob's
// INVITE ("call announced" just before "incoming call", naming the handle
// the export gave), a call that came first named by its call handle, and
// forgetting (once; not a paired announcement; not an account handle).
#include <gtest/gtest.h>

#include <string>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using AccountAnnounce = StackFixture;

uint32_t announce(tavrin_handle_t stack, tavrin_handle_t account, std::string_view caller,
                  tavrin_handle_t* announcement, tavrin_handle_t* call, uint64_t now_ms) {
  return tavrin_account_announce(stack, account, caller.data(), caller.size(), announcement, call, now_ms);
}

std::string bob_invite(std::string_view call_id) {
  return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-" +
         std::string(call_id) +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@sip.test>;tag=b1\r\nTo: <sip:alice@sip.test>\r\nCall-ID: " +
         std::string(call_id) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5080>\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(AccountAnnounce, ArgumentsAreCheckedBeforeTheStack) {
  tavrin_handle_t announcement = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  struct Case {
    const char* name;
    std::string caller;
    tavrin_handle_t* announcement;
    tavrin_handle_t* call;
    std::string text;
  };
  const Case cases[] = {
      {"out_call null", "", &announcement, nullptr,
       "out_announcement and out_call are both written and neither may be null"},
      {"out_announcement null", "sip:bob@sip.test", nullptr, &call,
       "out_announcement and out_call are both written and neither may be null"},
      {"caller missing", "", &announcement, &call, "caller is required and was not given"},
      {"caller unreadable", "bob at home", &announcement, &call, "caller is bob at home, which is not a URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(announce(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, c.caller, c.announcement, c.call, 0),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
  }
}

TEST_F(AccountAnnounce, PairedEitherWayAndForgotten) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();

  // Announced first: the INVITE that follows is paired.
  tavrin_handle_t announcement = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = 7;
  ASSERT_EQ(announce(stack_, account, "sip:bob@SIP.test", &announcement, &call, 10), TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
  EXPECT_EQ((announcement >> 32) & 0xF, 5u) << "an announced call";
  ASSERT_EQ(receive(bob_invite("in1"), 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  std::vector<const DeliveredEvent*> trail;
  for (const DeliveredEvent& event : events) {
    if (event.kind == TAVRIN_EVENT_KIND_CALL_ANNOUNCED || event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) {
      trail.push_back(&event);
    }
  }
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0]->kind, TAVRIN_EVENT_KIND_CALL_ANNOUNCED);
  EXPECT_EQ(trail[0]->payload.announce.announcement, announcement);
  EXPECT_EQ(trail[1]->kind, TAVRIN_EVENT_KIND_INCOMING_CALL);
  EXPECT_EQ(trail[0]->call, trail[1]->call);
  // The handle of a paired announcement is stale once its event was raised.
  EXPECT_EQ(tavrin_announcement_forget(stack_, announcement), TAVRIN_STATUS_STALE_HANDLE);

  // The call came first: the announcement names it.
  events.clear();
  ASSERT_EQ(receive(bob_invite("in2"), 30), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  auto incoming = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
  ASSERT_EQ(incoming.size(), 1u);
  announcement = 7;
  ASSERT_EQ(announce(stack_, account, "sip:bob@sip.test", &announcement, &call, 40), TAVRIN_STATUS_OK);
  EXPECT_EQ(announcement, TAVRIN_HANDLE_NONE);
  EXPECT_EQ(call, incoming[0]->call);

  // A waiting announcement is forgotten once; an account handle is no announcement.
  ASSERT_EQ(announce(stack_, account, "sip:carol@sip.test", &announcement, &call, 50), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_announcement_forget(stack_, announcement), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_announcement_forget(stack_, announcement), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "this announcement had already been answered by a call or had already run out of time");
  EXPECT_EQ(tavrin_announcement_forget(stack_, account), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "this handle names an account, and that is not what was asked for here");
  // A forgotten announcement raises no event; its handle goes stale at the
  // next poll, so announcing and forgetting never use the table up.
  ASSERT_EQ(poll(60), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_announcement_forget(stack_, announcement), TAVRIN_STATUS_STALE_HANDLE);

  // One that runs out of time is stale once "announced call missing" was raised.
  ASSERT_EQ(announce(stack_, account, "sip:dave@sip.test", &announcement, &call, 70), TAVRIN_STATUS_OK);
  events.clear();
  ASSERT_EQ(poll(70 + 20000), TAVRIN_STATUS_OK);
  auto missing = events_of(TAVRIN_EVENT_KIND_ANNOUNCED_CALL_MISSING);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]->payload.announce.announcement, announcement) << "the event still names the live handle";
  EXPECT_EQ(tavrin_announcement_forget(stack_, announcement), TAVRIN_STATUS_STALE_HANDLE);
}

}  // namespace
}  // namespace tavrin::test
