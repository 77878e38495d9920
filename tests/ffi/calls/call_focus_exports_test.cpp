// The conference focus exports of a call through tavrin.h, the far end
// written as text: the conference URI read from the far end's Contact on
// incoming and placed calls, the URI's text rule, ";isfocus" on this end's
// Contact set and cleared, and a conference subscription at the focus whose
// NOTIFY carries an RFC 4575 document, with the refusals of each export and
// whether the stack keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference_view.hpp"
#include "far_end_calls.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kNotAFocusText = "the far end of the call did not say it is a conference focus";

// Two users, after RFC 4575's example: the focus's full document.
constexpr std::string_view kConferenceDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:room@127.0.0.1:5090\" "
    "state=\"full\" version=\"1\">\n"
    "  <conference-description><subject>Weekly sales</subject></conference-description>\n"
    "  <conference-state><user-count>2</user-count></conference-state>\n"
    "  <users>\n"
    "    <user entity=\"sip:bob@example.com\" state=\"full\"><display-text>Bob Hoskins</display-text>\n"
    "      <endpoint entity=\"sip:bob@pc33.example.com\"><status>connected</status></endpoint></user>\n"
    "    <user entity=\"sip:alice@sip.test\" state=\"full\">\n"
    "      <endpoint entity=\"sip:alice@127.0.0.1:5070\"><status>connected</status></endpoint></user>\n"
    "  </users>\n"
    "</conference-info>\n";

// How many times `piece` stands in `text`.
size_t count_of(const std::string& text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

class CallFocusExports : public FarEndCalls {
 protected:
  // The call's conference URI, or the status it was refused with.
  std::string uri_of(tavrin_handle_t call) {
    char buffer[256] = "";
    size_t out_len = 0;
    uint32_t status = tavrin_call_conference_uri(stack_, call, buffer, sizeof buffer, &out_len);
    if (status != TAVRIN_STATUS_OK) return "status " + std::to_string(status);
    EXPECT_EQ(out_len, std::strlen(buffer) + 1);
    return buffer;
  }

  // The one message the stack sends next, after `act` ran.
  std::string sent_after(const std::function<uint32_t()>& act) {
    EXPECT_EQ(act(), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : sent.front().bytes;
  }
};

// Whether the far end is a focus follows its Contact's own isfocus
// parameter (any case, with or without a value), on an INVITE received as on
// a 200 to an INVITE sent; isfocus inside the URI, or none, is no focus, and
// that refusal is kept.
TEST_F(CallFocusExports, ConferenceUriComesFromTheFarEndsContact) {
  struct Case {
    const char* what;
    bool incoming;
    std::string contact;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"incoming from a focus", true, "<sip:room@127.0.0.1:5090>;isfocus", "sip:room@127.0.0.1:5090"},
      {"mark in another case, with a value", true, "<sip:conf-7@127.0.0.1:5090;transport=udp>;IsFocus=\"yes\"",
       "sip:conf-7@127.0.0.1:5090;transport=udp"},
      {"answered by a focus", false, "<sip:room@127.0.0.1:5090>;expires=60;isfocus", "sip:room@127.0.0.1:5090"},
      {"incoming, no mark", true, "<sip:bob@127.0.0.1:5090>", "status 21"},
      {"mark inside the URI", true, "<sip:bob@127.0.0.1:5090;isfocus>", "status 21"},
      {"answered by an ordinary far end", false, "<sip:bob@127.0.0.1:5090>", "status 21"},
  };
  uint64_t now = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 10;
    tavrin_handle_t call =
        c.incoming ? incoming("focus-" + std::to_string(++n) + "@far", c.contact, now) : placed(c.contact, now);
    EXPECT_EQ(uri_of(call), c.uri);
    const std::vector<std::string> kept = refusal_texts();
    if (c.uri == "status 21") {
      EXPECT_EQ(last_error(), kNotAFocusText);
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(kept.back(), kNotAFocusText);
    }
  }
}

// The URI's copy runs while the stack is held: it follows the text rule,
// and each of its refusals is kept. The URI is 23 bytes.
TEST_F(CallFocusExports, ConferenceUriCopyFollowsTheTextRule) {
  tavrin_handle_t call = incoming("copy@far", "<sip:room@127.0.0.1:5090>;isfocus");
  const std::vector<std::string> refused =
      expect_text_rule("sip:room@127.0.0.1:5090", [&](char* buffer, size_t capacity, size_t* out_len) {
        return tavrin_call_conference_uri(stack_, call, buffer, capacity, out_len);
      });
  EXPECT_EQ(refused, (std::vector<std::string>{"24 bytes are needed to hold this and 0 were given",
                                               "24 bytes are needed to hold this and 23 were given",
                                               "buffer is null and capacity is not zero"}));
  EXPECT_EQ(refusal_texts(), refused);
}

// set_focus on an incoming call: set twice, the 180 carries one ";isfocus";
// cleared (twice), the 200 carries none. A focus of 2 is refused before the
// stack is taken and not kept.
TEST_F(CallFocusExports, SetFocusMarksAndUnmarksThisEndsContact) {
  tavrin_handle_t call = incoming("mark@far", "<sip:bob@127.0.0.1:5090>");
  EXPECT_EQ(tavrin_call_set_focus(stack_, call, 2), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "focus is 2, and it is one or zero");
  EXPECT_EQ(tavrin_call_set_focus(stack_, call, 0xFFFFFFFFu), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "focus is 4294967295, and it is one or zero");
  EXPECT_EQ(refusal_texts(), std::vector<std::string>{});

  ASSERT_EQ(tavrin_call_set_focus(stack_, call, 1), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_call_set_focus(stack_, call, 1), TAVRIN_STATUS_OK) << last_error();
  const std::string ringing = sent_after([&] { return tavrin_call_ring(stack_, call, nullptr, 0, 10); });
  ASSERT_EQ(ringing.substr(0, 12), "SIP/2.0 180 ");
  EXPECT_EQ(count_of(field_of(ringing, "Contact"), ";isfocus"), 1u) << ringing;

  ASSERT_EQ(tavrin_call_set_focus(stack_, call, 0), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_call_set_focus(stack_, call, 0), TAVRIN_STATUS_OK) << last_error();
  const std::string answer = sent_after([&] {
    return tavrin_call_answer(stack_, call, reinterpret_cast<const uint8_t*>(kLoopbackAudioOffer.data()),
                              kLoopbackAudioOffer.size(), 20);
  });
  ASSERT_EQ(answer.substr(0, 12), "SIP/2.0 200 ");
  const std::string contact = field_of(answer, "Contact");
  EXPECT_NE(contact, "<none>");
  EXPECT_EQ(count_of(contact, "isfocus"), 0u) << answer;
}

// A call to a focus subscribes to its conference: the SUBSCRIBE asks for the
// conference package at the focus URI, and once the focus accepts it and
// notifies its document, the subscription's conference view lists the users.
TEST_F(CallFocusExports, SubscribeConferenceFollowsTheFocusDocument) {
  tavrin_handle_t call = placed("<sip:room@127.0.0.1:5090>;isfocus", 10);
  tavrin_handle_t subscription = TAVRIN_HANDLE_NONE;
  const std::string subscribe =
      sent_after([&] { return tavrin_call_subscribe_conference(stack_, call, &subscription, 20); });
  EXPECT_EQ((subscription >> 32) & 0xF, 4u) << "a subscription's handle";
  EXPECT_EQ(subscribe.substr(0, subscribe.find("\r\n")), "SUBSCRIBE sip:room@127.0.0.1:5090 SIP/2.0");
  EXPECT_EQ(field_of(subscribe, "Event"), "conference");
  EXPECT_EQ(field_of(subscribe, "Accept"), "application/conference-info+xml");

  ASSERT_EQ(receive(accept_subscribe(subscribe), 30), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(receive(notify(subscribe, 1, "application/conference-info+xml", kConferenceDocument), 30),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK) << last_error();
  auto changed = events_of(TAVRIN_EVENT_KIND_CONFERENCE_CHANGED);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(conference_users(stack_, subscription),
            (std::vector<std::string>{"sip:bob@example.com", "sip:alice@sip.test"}));
  uint32_t state = 0;
  ASSERT_EQ(tavrin_subscription_state(stack_, subscription, &state), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(state, TAVRIN_SUBSCRIPTION_STATE_ACTIVE);
}

// The subscription's refusals: a null out_subscription before the stack
// (not kept); an ordinary far end (21, kept, nothing sent); a full
// subscription table (7, kept, nothing sent). Each leaves the output alone.
TEST_F(CallFocusExports, SubscribeConferenceRefusals) {
  tavrin_handle_t ordinary = placed("<sip:bob@127.0.0.1:5090>", 10);
  tavrin_handle_t focus = placed("<sip:room@127.0.0.1:5090>;isfocus", 10);
  struct Case {
    const char* what;
    tavrin_handle_t call;
    bool null_out;
    bool full_table;
    uint32_t status;
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"null out_subscription", focus, true, false, TAVRIN_STATUS_INVALID_ARGUMENT, "out_subscription is null", false},
      {"ordinary far end", ordinary, false, false, TAVRIN_STATUS_NOT_A_FOCUS, kNotAFocusText, true},
      {"no handle left", focus, false, true, TAVRIN_STATUS_EXHAUSTED,
       "this stack has handed out every subscription handle it has room for", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.full_table) with_state([](ffi::StackState& state) { exhaust(state.subscriptions); });
    const size_t kept_before = refusal_texts().size();
    tavrin_handle_t out = 0x77;
    EXPECT_EQ(tavrin_call_subscribe_conference(stack_, c.call, c.null_out ? nullptr : &out, 20), c.status);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(out, 0x77u);
    EXPECT_EQ(drain_transmits().size(), 0u) << "nothing sent";
    const std::vector<std::string> kept = refusal_texts();
    EXPECT_EQ(kept.size(), kept_before + (c.kept ? 1 : 0));
    if (c.kept && !kept.empty()) {
      EXPECT_EQ(kept.back(), c.text);
    }
  }
}

// The four exports of a call's views resolve their handles in the call
// frame: a stack handle of none is refused before the stack and not kept;
// an account's handle where a call's is wanted is refused once the stack is
// held, and kept.
TEST_F(CallFocusExports, EachExportResolvesItsHandlesInTheCallFrame) {
  const std::string not_ours = "not a handle from this library";
  const std::string an_account = "this handle names an account, and that is not what was asked for here";
  tavrin_handle_t out = 0;
  char buffer[64];
  struct Case {
    const char* what;
    std::function<uint32_t(tavrin_handle_t, tavrin_handle_t)> run;
  };
  const std::vector<Case> cases = {
      {"conference_uri",
       [&](tavrin_handle_t s, tavrin_handle_t c) { return tavrin_call_conference_uri(s, c, buffer, 64, nullptr); }},
      {"set_focus", [](tavrin_handle_t s, tavrin_handle_t c) { return tavrin_call_set_focus(s, c, 1); }},
      {"subscribe_conference",
       [&](tavrin_handle_t s, tavrin_handle_t c) { return tavrin_call_subscribe_conference(s, c, &out, 10); }},
      {"record_json",
       [&](tavrin_handle_t s, tavrin_handle_t c) { return tavrin_call_record_json(s, c, buffer, 64, nullptr); }},
  };
  std::vector<std::string> expected_kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(TAVRIN_HANDLE_NONE, account_), TAVRIN_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error(), not_ours);
    EXPECT_EQ(c.run(stack_, account_), TAVRIN_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error(), an_account);
    expected_kept.push_back(an_account);
  }
  EXPECT_EQ(refusal_texts(), expected_kept);
}

}  // namespace
}  // namespace tavrin::test
