// tavrin_account_subscribe: the record's size rule before the stack, its
// members once the account is known, the SUBSCRIBE it sends and the kind-4
// handle; and the rule shared with tavrin_account_message and
// tavrin_account_announce that a full handle table refuses with nothing
// done.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "subscription_support.hpp"

namespace tavrin::test {
namespace {

using AccountSubscribe = SubscriptionFixture;

// Checks what the subscribing call refuses, in which order, and what it sends when it accepts. The
// refusals are tables of input, status and error text that follow the call's own order: out
// pointer, record size, stack handle, then the members on a real stack and account. After refusals
// the tests look at both the queued transmits and the agent's tables, so work done halfway would
// show. The last test runs messages, announcements and subscriptions through one such check, each
// on a fresh stack with a single handle table used up.
TEST_F(AccountSubscribe, RecordCheckedBeforeTheStackAndMembersAfterTheAccount) {
  tavrin_handle_t out = TAVRIN_HANDLE_NONE;
  tavrin_subscribe_config_t short_one = subscribe_config("sip:bob@sip.test", "presence");
  // Below the 88 bytes that the error text names as the least this build takes.
  short_one.size = 80;
  // A record with eight more bytes behind the known ones, as a caller built against a longer
  // record would pass it. The 7 in the tail makes it non-zero, so the call has to refuse it
  // instead of dropping a setting unread.
  struct Wide {
    tavrin_subscribe_config_t known;
    uint64_t unknown;
  };
  Wide wide{subscribe_config("sip:bob@sip.test", "presence"), 7};
  wide.known.size = sizeof wide;
  tavrin_subscribe_config_t fine = subscribe_config("sip:bob@sip.test", "presence");
  struct Before {
    const char* name;
    const tavrin_subscribe_config_t* config;
    tavrin_handle_t* out;
    uint32_t status;
    const char* text;
  };
  // The first row leaves both pointers null and the answer names out_subscription, which shows
  // that this pointer is checked before the record.
  const Before before[] = {
      {"out first", nullptr, nullptr, TAVRIN_STATUS_INVALID_ARGUMENT, "out_subscription is null"},
      {"null record", nullptr, &out, TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_subscribe_config is null"},
      {"80 bytes", &short_one, &out, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_subscribe_config says it is 80 bytes and this build needs at least 88"},
      {"unknown tail set", &wide.known, &out, TAVRIN_STATUS_NOT_SUPPORTED,
       "tavrin_subscribe_config carries 8 bytes this build does not know, and they are not zero, so something was "
       "set that nothing here reads"},
  };
  for (const Before& k : before) {
    SCOPED_TRACE(k.name);
    // No stack: the record is refused before the stack handle is looked at.
    EXPECT_EQ(tavrin_account_subscribe(TAVRIN_HANDLE_NONE, account_, k.config, k.out, 0), k.status);
    EXPECT_EQ(last_error(), k.text);
  }
  // With a record that passes, the same missing stack is now what gets refused, so the answers in
  // the loop came from the record alone.
  EXPECT_EQ(tavrin_account_subscribe(TAVRIN_HANDLE_NONE, account_, &fine, &out, 0), TAVRIN_STATUS_INVALID_HANDLE);

  // The texts are owned here because the configuration only borrows pointers and lengths; they
  // have to outlive the call made with them.
  struct Member {
    const char* name;
    std::string target;
    std::string package;
    std::string destination;
    uint32_t transport;
    std::string text;
  };
  const Member members[] = {
      {"target missing", "", "presence", "", 0, "target is required and was not given"},
      {"target not a URI", "bob at home", "presence", "", 0, "target is \"bob at home\", which is not a URI"},
      {"package missing", "sip:bob@sip.test", "", "", 0, "package is required and was not given"},
      {"package with a space", "sip:bob@sip.test", "message summary", "", 0,
       "package is \"message summary\", and an event package is one token"},
      {"destination unreadable", "sip:bob@sip.test", "presence", "nowhere", 0,
       "destination is \"nowhere\", which is not an address and a port"},
      // Transport 0 exists; a non-zero one without a destination is refused all the same.
      {"transport without destination", "sip:bob@sip.test", "presence", "", 1,
       "transport is read together with destination; a subscription with no destination override already goes out "
       "on its account's own transport"},
  };
  for (const Member& k : members) {
    SCOPED_TRACE(k.name);
    tavrin_subscribe_config_t c = subscribe_config(k.target, k.package);
    // An empty string in the table means "not given", which the record expresses as a null pointer
    // with length 0.
    c.destination = k.destination.empty() ? nullptr : k.destination.data();
    c.destination_len = k.destination.size();
    c.transport = k.transport;
    // Reset for every row, so the check below shows that this very refusal wrote no handle.
    out = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_account_subscribe(stack_, account_, &c, &out, 0), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), k.text);
    EXPECT_EQ(out, TAVRIN_HANDLE_NONE);
  }
  // Checked once for the whole table: none of the refused calls queued a message or left a
  // subscription in the agent.
  EXPECT_TRUE(drain_transmits().empty());
  with_state([](ffi::StackState& state) { EXPECT_EQ(state.user_agent->subscription_table().size(), 0u); });
}

TEST_F(AccountSubscribe, SubscribeGoesOutAndNamesTheSubscriptionByAKindFourHandle) {
  struct Case {
    const char* package;
    const char* accept;
    uint32_t expires_seconds;
    const char* expires;
    const char* accept_sent;
  };
  const Case cases[] = {
      {"message-summary", nullptr, 0, "3600", "<none>"},
      {"dialog", "application/dialog-info+xml", 120, "120", "application/dialog-info+xml"},
  };
  uint64_t now = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.package);
    tavrin_subscribe_config_t c = subscribe_config("sip:bob@sip.test", k.package);
    if (k.accept != nullptr) {
      c.accept = k.accept;
      c.accept_len = std::strlen(k.accept);
    }
    c.expires_seconds = k.expires_seconds;
    tavrin_handle_t out = TAVRIN_HANDLE_NONE;
    // Both rows share one stack, so the time moves on with each, 10 and then 20, and never runs
    // backwards.
    ASSERT_EQ(tavrin_account_subscribe(stack_, account_, &c, &out, now += 10), TAVRIN_STATUS_OK) << last_error();
    // The kind is in the four bits from bit 32 up: 0x400000001 shifted right by 32 leaves 4.
    EXPECT_EQ((out >> 32) & 0xf, 4u) << "a subscription handle";
    auto sent = drain_transmits();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& subscribe = sent[0].bytes;
    EXPECT_TRUE(subscribe.starts_with("SUBSCRIBE sip:bob@sip.test SIP/2.0\r\n")) << subscribe;
    EXPECT_EQ(field_of(subscribe, "Event"), k.package);
    EXPECT_EQ(field_of(subscribe, "Expires"), k.expires);
    EXPECT_EQ(field_of(subscribe, "Accept"), k.accept_sent);
    uint32_t state = 0;
    EXPECT_EQ(tavrin_subscription_state(stack_, out, &state), TAVRIN_STATUS_OK);
    // The notifier has not answered yet, so the subscription is still only asked for.
    EXPECT_EQ(state, TAVRIN_SUBSCRIPTION_STATE_REQUESTING);
  }
}

// A full handle table answers 7 and leaves nothing done: no transmit and no
// message, announcement or subscription in the agent, so a retry once a
// handle is free does the work once.
TEST_F(AccountSubscribe, FullHandleTableRefusesWithNothingDone) {
  // The table and the call are kept as functions because each row gets a new stack: both must be
  // looked up when the row runs, not when the array is built.
  struct Case {
    const char* name;
    std::function<ffi::HandleTable&(ffi::StackState&)> table;
    std::function<uint32_t()> act;
    const char* text;
  };
  // Declared outside the array since the lambdas capture both by reference and run later, in the
  // loop.
  const std::string target = "sip:bob@sip.test";
  const std::string body = "hello";
  const Case cases[] = {
      {"message", [](ffi::StackState& s) -> ffi::HandleTable& { return s.message_sends; },
       [&] {
         tavrin_handle_t out = TAVRIN_HANDLE_NONE;
         return tavrin_account_message(stack_, account_, target.data(), target.size(), "text/plain", 10,
                                       reinterpret_cast<const uint8_t*>(body.data()), body.size(), &out, 0);
       },
       "this stack has handed out every message handle it has room for"},
      {"announcement", [](ffi::StackState& s) -> ffi::HandleTable& { return s.announcements; },
       [&] {
         tavrin_handle_t announcement = TAVRIN_HANDLE_NONE;
         tavrin_handle_t call = TAVRIN_HANDLE_NONE;
         return tavrin_account_announce(stack_, account_, target.data(), target.size(), &announcement, &call, 0);
       },
       "this stack has handed out every announcement handle it has room for"},
      {"announced call", [](ffi::StackState& s) -> ffi::HandleTable& { return s.calls; },
       [&] {
         // The same call as in the row before, but now the announcement table has room and the
         // call table has none. An announcement needs a handle from each, so this row shows that
         // the lack of the second leaves no announcement behind.
         tavrin_handle_t announcement = TAVRIN_HANDLE_NONE;
         tavrin_handle_t call = TAVRIN_HANDLE_NONE;
         return tavrin_account_announce(stack_, account_, target.data(), target.size(), &announcement, &call, 0);
       },
       "this stack has no room left to name the call"},
      {"subscription", [](ffi::StackState& s) -> ffi::HandleTable& { return s.subscriptions; },
       [&] {
         tavrin_subscribe_config_t c = subscribe_config(target, "presence");
         tavrin_handle_t out = TAVRIN_HANDLE_NONE;
         return tavrin_account_subscribe(stack_, account_, &c, &out, 0);
       },
       "this stack has handed out every subscription handle it has room for"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A stack of its own for each case, so one case's full table is not the next one's.
    TearDown();
    // Sets stack_ and account_ anew; the lambdas reach them through the fixture, so act uses the
    // new handles.
    SetUp();
    // Filling the table takes a single handle: exhaust mints and removes it, then sets that
    // entry's generation to the limit, after which the table has no room. The lock is released
    // again before act enters through the C interface.
    with_state([&](ffi::StackState& state) { exhaust(k.table(state)); });
    EXPECT_EQ(k.act(), TAVRIN_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), k.text);
    EXPECT_TRUE(drain_transmits().empty());
    with_state([](ffi::StackState& state) {
      // All three are checked in every row, whichever table was used up.
      EXPECT_EQ(state.user_agent->message_table().size(), 0u);
      EXPECT_TRUE(state.user_agent->announcements().empty());
      EXPECT_EQ(state.user_agent->subscription_table().size(), 0u);
    });
  }
  TearDown();
  // The framework calls TearDown once more after the body, and it must not find a handle that is
  // already destroyed.
  stack_ = TAVRIN_HANDLE_NONE;
}

}  // namespace
}  // namespace tavrin::test
