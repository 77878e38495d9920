// The subscription views and tavrin_subscription_end: the state that never
// refuses a handle, the dialog views and busy lamp fed dialog-info documents
// (RFC 4235's examples), the conference views fed RFC 4575's example, the
// output size rule, the text length query, the refusals of a view asked of
// the wrong package, and ending behind the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "subscription_support.hpp"

namespace tavrin::test {
namespace {

using SubscriptionViews = SubscriptionFixture;

// Feeds XML documents to subscriptions and reads them back through the C views. The usual path is
// notified, which subscribes, plays the notifier's 200 and NOTIFY and polls; the dialog, lamp and
// conference views then answer from what the subscription has kept. Refusals are tables of calls
// with status and error text, because many share a status and only the text tells them apart. The
// tests of state and ending turn on handle lifetime and the clock instead, so the order of their
// end calls, polls and reads matters.
constexpr const char* kDialogType = "application/dialog-info+xml";
constexpr const char* kConferenceType = "application/conference-info+xml";
// One text covers several causes. The tests reach it in two ways: by asking a dialog subscription
// for a conference, and by asking a conference subscription before any document has come.
constexpr const char* kNoConference =
    "this subscription holds no conference: either it is not to the `conference` package, no document has named the "
    "conference yet, or it is not live and what it had been told is no longer evidence about anything";
// Expected when a conference subscription is asked for its dialogs.
constexpr const char* kNoDialogState =
    "this subscription has no dialog state: either it is not a `dialog` subscription, or it is not live and what it "
    "had been told is no longer evidence about anything";

// RFC 4235 section 5.2's second example, a dialog still ringing, and one
// that has ended, which the subscription does not keep.
const std::string kDialogInfo = R"(<?xml version="1.0"?>
<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:alice@example.com">
  <dialog id="as7d900as8" call-id="a84b4c76e66710" local-tag="1928301774" remote-tag="456887766" direction="initiator">
    <state>confirmed</state>
    <duration>274</duration>
    <local>
      <identity display="Alice">sip:alice@example.com</identity>
      <target uri="sip:alice@pc33.example.com"/>
    </local>
    <remote>
      <identity display="Bob">sip:bob@example.org</identity>
      <target uri="sip:bobster@phone21.example.org"/>
    </remote>
  </dialog>
  <dialog id="zxcvbnm3" call-id="b84b4c76e66710" direction="recipient">
    <state>early</state>
  </dialog>
  <dialog id="qwerty9" call-id="c84b4c76e66710" direction="recipient">
    <state event="rejected" code="486">terminated</state>
  </dialog>
</dialog-info>
)";

// Builds a full-state document with one dialog per entry, numbered in order: {"early",
// "confirmed"} gives d0 early and d1 confirmed, and an empty list gives a document without
// dialogs. The states go in as written, unchecked and unescaped, so a test can also pass a word
// that is no dialog state.
std::string dialog_document(uint32_t version, const std::vector<std::string>& states) {
  std::string body = "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
                     std::to_string(version) + "\" state=\"full\" entity=\"sip:alice@example.com\">\n";
  for (size_t i = 0; i < states.size(); ++i) {
    body += "<dialog id=\"d" + std::to_string(i) + "\"><state>" + states[i] + "</state></dialog>\n";
  }
  return body + "</dialog-info>\n";
}

// RFC 4575 section 6's example, with a third user who has no endpoint yet
// and without the conference's display text.
const std::string kConferenceInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<conference-info xmlns="urn:ietf:params:xml:ns:conference-info" entity="sips:conf233@example.com" state="full" version="1">
  <conference-description>
    <subject>Agenda: This month's goals</subject>
    <service-uris>
      <entry><uri>http://sharepoint/salesgroup/</uri><purpose>web-page</purpose></entry>
    </service-uris>
  </conference-description>
  <host-info>
    <display-text>Sales Host</display-text>
    <uris><entry><uri>sip:sales@example.com</uri></entry></uris>
  </host-info>
  <conference-state>
    <user-count>33</user-count>
  </conference-state>
  <users>
    <user entity="sip:bob@example.com" state="full">
      <display-text>Bob Hoskins</display-text>
      <endpoint entity="sip:bob@pc33.example.com">
        <display-text>Bob's Laptop</display-text>
        <status>disconnected</status>
        <disconnection-method>departed</disconnection-method>
        <disconnection-info>
          <when>2005-03-04T20:00:00Z</when>
          <reason>bad voice quality</reason>
          <by>sip:mike@example.com</by>
        </disconnection-info>
        <media id="1">
          <display-text>main audio</display-text>
          <type>audio</type>
          <label>34567</label>
          <src-id>432424</src-id>
          <status>sendrecv</status>
        </media>
      </endpoint>
    </user>
    <user entity="sip:alice@example.com" state="full">
      <display-text>Alice</display-text>
      <endpoint entity="sip:4kfk4j392jsu@example.com;grid=433kj4j3u">
        <status>connected</status>
        <joining-method>dialed-out</joining-method>
        <joining-info>
          <when>2005-03-04T20:00:00Z</when>
          <by>sip:mike@example.com</by>
        </joining-info>
        <media id="1"><type>audio</type><label>34567</label><src-id>534232</src-id><status>sendrecv</status></media>
        <media id="2"><type>video</type><label>34568</label><status>sendrecv</status></media>
      </endpoint>
    </user>
    <user entity="sip:carol@example.com" state="full"/>
  </users>
</conference-info>
)";

// A text view read whole: first the length, then the text.
std::string text_of(uint32_t (*view)(tavrin_handle_t, tavrin_handle_t, size_t, uint32_t, char*, size_t, size_t*),
                    tavrin_handle_t stack, tavrin_handle_t subscription, size_t index, uint32_t which) {
  size_t needed = 0;
  // No buffer and capacity 0 make this a length query. Its expected answer is BUFFER_TOO_SMALL,
  // even for an empty text, which still needs one byte for the terminator.
  uint32_t status = view(stack, subscription, index, which, nullptr, 0, &needed);
  // Any other status is handed back as text, so it shows up in the caller's failed comparison.
  if (status != TAVRIN_STATUS_BUFFER_TOO_SMALL) return "<status " + std::to_string(status) + ">";
  // Filled with a byte other than zero, so that the terminator found below was written by the
  // view.
  std::string text(needed, '\x7f');
  // The capacity is exactly what the query asked for, and the out length may be null.
  EXPECT_EQ(view(stack, subscription, index, which, text.data(), needed, nullptr), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(text.back(), '\0');
  // The length counted the terminator, which a std::string must not hold as a character of its
  // own.
  text.pop_back();
  return text;
}

// Reading the state always succeeds here as long as there is somewhere to write it: a handle that
// names no subscription of this stack gives OK and NONE, whether it is of another kind, another
// stack, made up, ended or stale.
TEST_F(SubscriptionViews, StateReadsZeroForEveryHandleThatNamesNoSubscription) {
  std::string request;
  // Never answered by a notifier, so it stays in REQUESTING while the other handles are tried.
  tavrin_handle_t live = subscribe("sip:bob@sip.test", "presence", &request);
  tavrin_handle_t ended = subscribe("sip:carol@sip.test", "presence", nullptr);
  // Without a dialog the subscription ends at once; its handle stays
  // until the next poll while the agent already knows nothing of it.
  ASSERT_EQ(tavrin_subscription_end(stack_, ended, 0), TAVRIN_STATUS_OK) << last_error();
  // Ended in the same way, but read only after the poll below, when its handle has gone stale.
  tavrin_handle_t gone_later = subscribe("sip:dave@sip.test", "presence", nullptr);
  ASSERT_EQ(tavrin_subscription_end(stack_, gone_later, 0), TAVRIN_STATUS_OK) << last_error();

  tavrin_stack_config_t c = config();
  // A second stack gives a handle that is a real, live subscription, only not one of stack_.
  tavrin_handle_t other_stack = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_stack_create(&c, &other_stack), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t foreign = TAVRIN_HANDLE_NONE;
  {
    tavrin_account_config_t a = account_config();
    tavrin_handle_t other_account = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_account_add(other_stack, &a, &other_account), TAVRIN_STATUS_OK) << last_error();
    tavrin_subscribe_config_t s = subscribe_config("sip:bob@sip.test", "presence");
    ASSERT_EQ(tavrin_account_subscribe(other_stack, other_account, &s, &foreign, 0), TAVRIN_STATUS_OK);
  }

  struct Case {
    const char* name;
    tavrin_handle_t handle;
    uint32_t state;
  };
  // These rows have to run before the poll, which is what makes the handle of the ended
  // subscription stale.
  const Case before_poll[] = {
      {"live", live, TAVRIN_SUBSCRIPTION_STATE_REQUESTING},
      {"an account", account_, TAVRIN_SUBSCRIPTION_STATE_NONE},
      {"another stack's", foreign, TAVRIN_SUBSCRIPTION_STATE_NONE},
      {"not a handle", 12345, TAVRIN_SUBSCRIPTION_STATE_NONE},
      {"ended, handle not yet stale", ended, TAVRIN_SUBSCRIPTION_STATE_NONE},
  };
  for (const Case& k : before_poll) {
    SCOPED_TRACE(k.name);
    // Starts at 99, so that the value compared below was written by the call.
    uint32_t state = 99;
    EXPECT_EQ(tavrin_subscription_state(stack_, k.handle, &state), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(state, k.state);
  }
  ASSERT_EQ(poll(0), TAVRIN_STATUS_OK);
  uint32_t state = 99;
  EXPECT_EQ(tavrin_subscription_state(stack_, gone_later, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_SUBSCRIPTION_STATE_NONE) << "a stale handle";
  // The handle is good here, so the refusal is for the missing output alone.
  EXPECT_EQ(tavrin_subscription_state(stack_, live, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_state is null");
  // The other views do refuse such handles.
  size_t count = 0;
  // The account's handle is live but of the wrong kind, while the ended one is of the right kind
  // but gone, and the two get different statuses.
  EXPECT_EQ(tavrin_subscription_dialog_count(stack_, account_, &count), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "this handle names an account, and that is not what was asked for here");
  EXPECT_EQ(tavrin_subscription_dialog_count(stack_, gone_later, &count), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "what the handle named is gone");
  // Made by this test and not held in the fixture's stack_, so it is destroyed here.
  tavrin_stack_destroy(other_stack);
}

TEST_F(SubscriptionViews, DialogViewsAndLampFromDialogInfo) {
  tavrin_handle_t subscription = notified("dialog", kDialogType, kDialogInfo);
  size_t count = 0;
  ASSERT_EQ(tavrin_subscription_dialog_count(stack_, subscription, &count), TAVRIN_STATUS_OK) << last_error();
  // The document lists three dialogs and the terminated one is dropped. The other two keep their
  // order, so index 0 is the confirmed dialog and index 1 the early one.
  ASSERT_EQ(count, 2u);

  tavrin_watched_dialog_t confirmed{};
  // The caller states the record's size before the call, which checks it before filling anything
  // in.
  confirmed.size = sizeof confirmed;
  ASSERT_EQ(tavrin_subscription_dialog_at(stack_, subscription, 0, &confirmed), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(confirmed.phase, TAVRIN_DIALOG_PHASE_CONFIRMED);
  EXPECT_EQ(confirmed.direction, TAVRIN_DIALOG_DIRECTION_INITIATOR);
  EXPECT_EQ(confirmed.ended, TAVRIN_DIALOG_ENDED_NONE);
  EXPECT_EQ(confirmed.status_code, 0u);
  // The document gives the duration in seconds and the view in milliseconds: 274 * 1000 = 274000.
  EXPECT_EQ(confirmed.duration_ms, 274000u);
  tavrin_watched_dialog_t early{};
  early.size = sizeof early;
  ASSERT_EQ(tavrin_subscription_dialog_at(stack_, subscription, 1, &early), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(early.phase, TAVRIN_DIALOG_PHASE_EARLY);
  EXPECT_EQ(early.direction, TAVRIN_DIALOG_DIRECTION_RECIPIENT);
  EXPECT_EQ(early.ended, TAVRIN_DIALOG_ENDED_NONE);
  EXPECT_EQ(early.status_code, 0u);
  EXPECT_EQ(early.duration_ms, 0u) << "no duration given";

  // In the order of the text kinds, which count from 1: id, call id, local identity and display
  // name, remote identity and display name, then the local and remote targets. Kind 5, for
  // example, is first[4], Bob's address.
  const std::vector<std::string> first = {"as7d900as8",
                                          "a84b4c76e66710",
                                          "sip:alice@example.com",
                                          "Alice",
                                          "sip:bob@example.org",
                                          "Bob",
                                          "sip:alice@pc33.example.com",
                                          "sip:bobster@phone21.example.org"};
  for (uint32_t which = 1; which <= 8; ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(text_of(tavrin_subscription_dialog_text, stack_, subscription, 0, which), first[which - 1]);
  }
  // A text the document did not give reads as empty and is not refused.
  EXPECT_EQ(text_of(tavrin_subscription_dialog_text, stack_, subscription, 1, 4), "") << "no local display name";

  // The length query, and a buffer of exactly the length needed.
  size_t needed = 0;
  EXPECT_EQ(tavrin_subscription_dialog_text(stack_, subscription, 0, 1, nullptr, 0, &needed),
            TAVRIN_STATUS_BUFFER_TOO_SMALL);
  // The ten characters of "as7d900as8" and the terminator.
  EXPECT_EQ(needed, 11u);
  EXPECT_EQ(last_error(), "11 bytes are needed to hold this and 0 were given");
  char exact[11];
  EXPECT_EQ(tavrin_subscription_dialog_text(stack_, subscription, 0, 1, exact, sizeof exact, &needed),
            TAVRIN_STATUS_OK);
  EXPECT_STREQ(exact, "as7d900as8");

  uint32_t lamp = 0;
  ASSERT_EQ(tavrin_subscription_lamp(stack_, subscription, &lamp), TAVRIN_STATUS_OK) << last_error();
  // The early dialog at index 1 does not pull the lamp down from the confirmed one.
  EXPECT_EQ(lamp, TAVRIN_DIALOG_PHASE_CONFIRMED);

  struct Refused {
    const char* name;
    uint32_t status;
    const char* text;
    std::function<uint32_t()> act;
  };
  // Too short for the id's 11 bytes, but the rows that pass it are refused for the text kind
  // before the length matters.
  char buffer[8];
  tavrin_watched_dialog_t small{};
  // Below the 32 bytes that the error text names as the least.
  small.size = 24;
  // The rows that pass no stack show that the text kind and the record's size are checked before
  // the stack handle; otherwise the answer would be about the handle. With two dialogs known,
  // indexes 0 and 1 exist and 2 is the first to be refused.
  const Refused refused[] = {
      {"dialog index", TAVRIN_STATUS_INVALID_ARGUMENT, "there is no dialog 2; this subscription has been told about 2",
       [&] { return tavrin_subscription_dialog_at(stack_, subscription, 2, &early); }},
      {"text kind 9", TAVRIN_STATUS_INVALID_ARGUMENT, "9 is not a piece of text a watched dialog has",
       [&] { return tavrin_subscription_dialog_text(TAVRIN_HANDLE_NONE, subscription, 0, 9, buffer, 8, nullptr); }},
      {"text kind 0", TAVRIN_STATUS_INVALID_ARGUMENT, "0 is not a piece of text a watched dialog has",
       [&] { return tavrin_subscription_dialog_text(stack_, subscription, 0, 0, buffer, 8, nullptr); }},
      {"null buffer", TAVRIN_STATUS_INVALID_ARGUMENT, "buffer is null and capacity is not zero",
       [&] { return tavrin_subscription_dialog_text(stack_, subscription, 0, 1, nullptr, 8, nullptr); }},
      {"record too small", TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_watched_dialog says it is 24 bytes and this build needs at least 32",
       [&] { return tavrin_subscription_dialog_at(TAVRIN_HANDLE_NONE, subscription, 0, &small); }},
      {"null record", TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_watched_dialog is null",
       [&] { return tavrin_subscription_dialog_at(stack_, subscription, 0, nullptr); }},
      {"null lamp", TAVRIN_STATUS_INVALID_ARGUMENT, "out_phase is null",
       [&] { return tavrin_subscription_lamp(stack_, subscription, nullptr); }},
      {"null count", TAVRIN_STATUS_INVALID_ARGUMENT, "out_count is null",
       [&] { return tavrin_subscription_dialog_count(stack_, subscription, nullptr); }},
      {"conference of a dialog subscription", TAVRIN_STATUS_NOT_SUPPORTED, kNoConference,
       [&] {
         // The record itself is in order, so what is refused is the question: this subscription is
         // not to the conference package.
         tavrin_conference_t c{};
         c.size = sizeof c;
         return tavrin_subscription_conference(stack_, subscription, &c);
       }},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.act(), k.status);
    // Read straight after the call it belongs to, before another call can replace the text.
    EXPECT_EQ(last_error(), k.text);
  }
}

// The two rows with early and confirmed swapped show that the order in the document does not
// matter. Terminated dialogs do not count, so a document with nothing else gives NONE like an
// empty one, and an unknown state such as "ringing-loudly" does not outrank trying.
TEST_F(SubscriptionViews, LampIsTheMostAdvancedLiveDialog) {
  struct Case {
    std::vector<std::string> states;
    uint32_t lamp;
  };
  const Case cases[] = {
      {{}, TAVRIN_DIALOG_PHASE_NONE},
      {{"terminated", "terminated"}, TAVRIN_DIALOG_PHASE_NONE},
      {{"early", "confirmed"}, TAVRIN_DIALOG_PHASE_CONFIRMED},
      {{"confirmed", "early"}, TAVRIN_DIALOG_PHASE_CONFIRMED},
      {{"terminated", "trying", "proceeding"}, TAVRIN_DIALOG_PHASE_PROCEEDING},
      {{"ringing-loudly", "trying"}, TAVRIN_DIALOG_PHASE_TRYING},
  };
  uint64_t now = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.states));
    // Each row subscribes anew on the same stack, 10 ms after the last, so every document can be
    // version 1 without following an earlier one in its subscription.
    tavrin_handle_t subscription = notified("dialog", kDialogType, dialog_document(1, k.states), now += 10);
    uint32_t lamp = 99;
    ASSERT_EQ(tavrin_subscription_lamp(stack_, subscription, &lamp), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(lamp, k.lamp);
  }
}

TEST_F(SubscriptionViews, ConferenceViewsFromConferenceInfo) {
  tavrin_handle_t subscription = notified("conference", kConferenceType, kConferenceInfo);
  // A caller whose record is longer than the one this build knows. For an output record that is no
  // refusal, unlike the set tail of a subscribe configuration: the call fills the part it knows
  // and zeroes the rest.
  struct Wide {
    tavrin_conference_t known;
    uint64_t tail;
  };
  Wide wide{};
  // Garbage everywhere first, so each zero found below was written by the call. The size is set
  // afterwards, since this would overwrite it.
  std::memset(&wide, 0xab, sizeof wide);
  wide.known.size = sizeof wide;
  ASSERT_EQ(tavrin_subscription_conference(stack_, subscription, &wide.known), TAVRIN_STATUS_OK) << last_error();
  // The size comes back as what this build filled in, not as what the caller offered.
  EXPECT_EQ(wide.known.size, 32u);
  EXPECT_EQ(wide.tail, 0u) << "the caller's tail is zeroed";
  EXPECT_EQ(wide.known.version, 1u);
  // Two different numbers: three users are listed in the document, while its user-count element
  // claims 33. The view passes on both without reconciling them.
  EXPECT_EQ(wide.known.users, 3u);
  EXPECT_EQ(wide.known.has_user_count, 1u);
  EXPECT_EQ(wide.known.user_count, 33u);
  // The document's conference-state holds only the user count, and an absent active or locked
  // reads as 0.
  EXPECT_EQ(wide.known.active, 0u);
  EXPECT_EQ(wide.known.locked, 0u);

  // What is expected of one user; status, media and the endpoint's address all come from the
  // user's endpoint.
  struct User {
    uint32_t endpoints;
    uint32_t status;
    uint32_t media;
    const char* entity;
    const char* display;
    const char* endpoint;
  };
  // Bob's endpoint has one media stream and Alice's two, audio and video. Carol is listed without
  // an endpoint, which gives status NONE, no media and an empty endpoint text instead of an error.
  const User users[] = {
      {1, TAVRIN_ENDPOINT_STATUS_DISCONNECTED, 1, "sip:bob@example.com", "Bob Hoskins", "sip:bob@pc33.example.com"},
      {1, TAVRIN_ENDPOINT_STATUS_CONNECTED, 2, "sip:alice@example.com", "Alice",
       "sip:4kfk4j392jsu@example.com;grid=433kj4j3u"},
      {0, TAVRIN_ENDPOINT_STATUS_NONE, 0, "sip:carol@example.com", "", ""},
  };
  for (size_t i = 0; i < std::size(users); ++i) {
    SCOPED_TRACE(i);
    tavrin_conference_user_t user{};
    user.size = sizeof user;
    ASSERT_EQ(tavrin_subscription_conference_user_at(stack_, subscription, i, &user), TAVRIN_STATUS_OK)
        << last_error();
    EXPECT_EQ(user.endpoints, users[i].endpoints);
    EXPECT_EQ(user.status, users[i].status);
    EXPECT_EQ(user.media, users[i].media);
    EXPECT_EQ(user.reserved, 0u);
    // Kinds 4 to 6 belong to the user at the index: address, display name and the endpoint's
    // address. Kinds 1 to 3, read after the loop, belong to the conference.
    EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, i, 4), users[i].entity);
    EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, i, 5), users[i].display);
    EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, i, 6), users[i].endpoint);
  }
  // The conference's own texts take any user index.
  EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, 99, 1), "sips:conf233@example.com");
  EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, 99, 2), "Agenda: This month's goals");
  // Kind 3 is the conference's own display text, which the document leaves out; the "Sales Host"
  // given under host-info is not taken in its place.
  EXPECT_EQ(text_of(tavrin_subscription_conference_text, stack_, subscription, 99, 3), "");

  tavrin_conference_t small{};
  // Half of the 32 bytes that the error text names as the least.
  small.size = 16;
  tavrin_conference_user_t user{};
  // A valid size, so that the row with user index 3 gets past the record check and is refused for
  // the index.
  user.size = sizeof user;
  char buffer[64];
  size_t count = 0;
  struct Refused {
    const char* name;
    uint32_t status;
    const char* text;
    std::function<uint32_t()> act;
  };
  // Users 0 to 2 exist, so 3 is the first index refused, also for text kind 4, which reads a user;
  // kinds 1 to 3 took index 99 above. The undersized record is passed without a stack, which shows
  // that its size is checked before the handle.
  const Refused refused[] = {
      {"16-byte record", TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_conference says it is 16 bytes and this build needs at least 32",
       [&] { return tavrin_subscription_conference(TAVRIN_HANDLE_NONE, subscription, &small); }},
      {"null record", TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_conference_user is null",
       [&] { return tavrin_subscription_conference_user_at(stack_, subscription, 0, nullptr); }},
      {"user index", TAVRIN_STATUS_INVALID_ARGUMENT, "there is no user 3; the conference holds 3",
       [&] { return tavrin_subscription_conference_user_at(stack_, subscription, 3, &user); }},
      {"user text index", TAVRIN_STATUS_INVALID_ARGUMENT, "there is no user 3; the conference holds 3",
       [&] { return tavrin_subscription_conference_text(stack_, subscription, 3, 4, buffer, 64, nullptr); }},
      {"text kind 7", TAVRIN_STATUS_INVALID_ARGUMENT, "7 is not a piece of text a conference has",
       [&] { return tavrin_subscription_conference_text(stack_, subscription, 0, 7, buffer, 64, nullptr); }},
      {"dialogs of a conference subscription", TAVRIN_STATUS_NOT_SUPPORTED, kNoDialogState,
       [&] { return tavrin_subscription_dialog_count(stack_, subscription, &count); }},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.act(), k.status);
    EXPECT_EQ(last_error(), k.text);
  }
}

// The package is the right one here, but neither a 200 nor a NOTIFY has arrived, so no document
// has named the conference.
TEST_F(SubscriptionViews, ConferenceNotNamedYetHasNoView) {
  std::string request;
  tavrin_handle_t subscription = subscribe("sip:conf@sip.test", "conference", &request);
  tavrin_conference_t c{};
  c.size = sizeof c;
  EXPECT_EQ(tavrin_subscription_conference(stack_, subscription, &c), TAVRIN_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error(), kNoConference);
}

TEST_F(SubscriptionViews, EndSendsExpiresZeroInTheDialogAndNothingBehindTheClock) {
  std::string request;
  tavrin_handle_t subscription = subscribe("sip:bob@sip.test", "dialog", &request);
  // The 200 and the NOTIFY set up the dialog first. Without one the subscription would end at
  // once, and there would be no dialog for the closing SUBSCRIBE to go out in.
  ASSERT_EQ(receive(accept_subscribe(request), 0), TAVRIN_STATUS_OK);
  ASSERT_EQ(receive(notify(request, 1, kDialogType, dialog_document(1, {"early"})), 0), TAVRIN_STATUS_OK);
  // Moves the stack's clock to 1000, the time the two end calls below are measured against.
  ASSERT_EQ(poll(1000), TAVRIN_STATUS_OK);
  // Empties the queue, so that whatever is drained from here on comes from the end calls.
  drain_transmits();
  // 949 is 51 ms behind the clock and is refused, while 950 further down is 50 ms behind and is
  // still accepted.
  EXPECT_EQ(tavrin_subscription_end(stack_, subscription, 949), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_TRUE(drain_transmits().empty());
  uint32_t state = 0;
  ASSERT_EQ(tavrin_subscription_state(stack_, subscription, &state), TAVRIN_STATUS_OK);
  // The refused call changed nothing: the subscription is still active, and the same handle can be
  // ended again below.
  EXPECT_EQ(state, TAVRIN_SUBSCRIPTION_STATE_ACTIVE);

  ASSERT_EQ(tavrin_subscription_end(stack_, subscription, 950), TAVRIN_STATUS_OK) << last_error();
  auto sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].bytes.starts_with("SUBSCRIBE sip:notifier@127.0.0.1:5080 SIP/2.0\r\n")) << sent[0].bytes;
  // An Expires of 0 is how a SUBSCRIBE ends a subscription.
  EXPECT_EQ(field_of(sent[0].bytes, "Expires"), "0");
  // The tag that accept_subscribe put into the 200, which ties this request to the same dialog.
  EXPECT_NE(field_of(sent[0].bytes, "To").find("tag=nt1"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
