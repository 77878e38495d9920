// Stack creation and destruction through the C interface: the refusals that
// only creation makes (struct size and tail, a short salt after every member
// check, the 257th stack), a stack that asks a STUN server, and destruction
// twice, of the wrong kind, and from inside the stack's own event callback.
#include <gtest/gtest.h>

#include <vector>

#include "ffi/stack.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using Lifecycle = StackFixture;

// Each case starts from a config the fixture supplies and spoils one thing, so the status and text
// can be tied to that one change. The struct is handed over at the front of a buffer 8 bytes
// longer than itself, which is how a caller built against a larger struct would look to the
// library.
TEST_F(Lifecycle, CreationRefusesWhatOnlyCreationChecks) {
  struct Case {
    const char* name;
    // Gets both the struct and the raw buffer. The struct is copied over the front of the buffer
    // afterwards, so a change made to the buffer survives only past sizeof(tavrin_stack_config_t);
    // the tail case writes at offset 3 of the 8 extra bytes.
    std::function<void(tavrin_stack_config_t&, std::vector<uint8_t>&)> change;
    uint32_t status;
    // Left empty where the wording is not pinned; the loop then compares the status alone.
    std::string text;
  };
  // Declared outside the lambda because the config takes a pointer to it, and the bytes must still
  // exist when the stack is created. Its 15 bytes are one short of the minimum of 16.
  const uint8_t salt[15] = {1};
  const std::vector<Case> cases = {
      {"tail byte set", [](tavrin_stack_config_t&, std::vector<uint8_t>& bytes) { bytes[sizeof(tavrin_stack_config_t) + 3] = 1; },
       TAVRIN_STATUS_NOT_SUPPORTED,
       "tavrin_stack_config carries 8 bytes this build does not know, and they are not zero, so something was set "
       "that nothing here reads"},
      {"short salt", [&](tavrin_stack_config_t& c, std::vector<uint8_t>&) {
         c.pseudonym_salt = salt;
         c.pseudonym_salt_len = sizeof salt;
       },
       TAVRIN_STATUS_INVALID_ARGUMENT, "pseudonym_salt: a pseudonym salt of 15 bytes is under the 16 a salt needs"},
      {"host name for an address", [](tavrin_stack_config_t& c, std::vector<uint8_t>&) {
         c.bind_address = "sip.example:5060";
         c.bind_address_len = 16;
       },
       TAVRIN_STATUS_INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_stack_config_t config = this->config();
    std::vector<uint8_t> bytes(sizeof config + 8, 0);
    c.change(config, bytes);
    // The size has to be set before the copy, since the library reads it from the buffer. It
    // counts the tail too, which is what makes those 8 bytes part of the struct being checked.
    config.size = bytes.size();
    std::memcpy(bytes.data(), &config, sizeof config);
    // An arbitrary value that differs from what a cleared handle would hold, so that a write of
    // any kind on the refusal path shows up.
    tavrin_handle_t handle = 12345;
    EXPECT_EQ(tavrin_stack_create(reinterpret_cast<const tavrin_stack_config_t*>(bytes.data()), &handle), c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(last_error(), c.text);
    }
    EXPECT_EQ(handle, 12345u) << "nothing is written on a refusal";
  }
}

// A stack created with STUN asks its server where its main socket is seen
// from at once: the Binding request is the first thing it sends.
TEST_F(Lifecycle, AStackThatAsksStunIsCreatedAndMapsItsMainSocket) {
  tavrin_stack_config_t config = this->config();
  config.nat = TAVRIN_NAT_STUN;
  config.stun_server = "192.0.2.1:3478";
  config.stun_server_len = 14;
  tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_stack_create(&config, &handle), TAVRIN_STATUS_OK) << last_error();
  // The fixture's helpers take no handle and work on stack_, so the new stack is put there before
  // its output is drained. The fixture's first stack moves to the local handle and is the one
  // destroyed at the end of the test.
  std::swap(handle, stack_);
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, "192.0.2.1:3478");
  EXPECT_EQ(sent[0].transport, 0u);
  // A STUN header is 20 bytes long. Stopping here on anything shorter also keeps the substr below
  // within range.
  ASSERT_GE(sent[0].bytes.size(), 20u);
  // The explicit length of 2 is needed because the first byte is zero; built from the literal
  // alone, the string would end there and be empty.
  EXPECT_EQ(sent[0].bytes.substr(0, 2), std::string("\x00\x01", 2)) << "a Binding request";
  EXPECT_EQ(tavrin_stack_destroy(handle), TAVRIN_STATUS_OK);
}

// The accepting side of the tail rule: the same 8 extra bytes are declared in the size, but they
// are all zero, so a larger struct with nothing set in its unknown part still creates a stack.
TEST_F(Lifecycle, AZeroTailAndTheIpv6LoopbackAreAccepted) {
  tavrin_stack_config_t config = this->config();
  config.bind_address = "[::1]:5060";
  config.bind_address_len = 10;
  std::vector<uint8_t> bytes(sizeof config + 8, 0);
  config.size = bytes.size();
  std::memcpy(bytes.data(), &config, sizeof config);
  tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_stack_create(reinterpret_cast<const tavrin_stack_config_t*>(bytes.data()), &handle),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(tavrin_stack_destroy(handle), TAVRIN_STATUS_OK);
}

// Both arguments are wrong at once, so the text shows which check runs first.
TEST_F(Lifecycle, NullOutStackIsReportedBeforeANullConfig) {
  EXPECT_EQ(tavrin_stack_create(nullptr, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_stack is null");
}

TEST_F(Lifecycle, The257thStackIsRefusedUntilOneIsDestroyed) {
  // The fixture's stack holds one slot.
  std::vector<tavrin_handle_t> made;
  // One config serves all the stacks, so creation does not refuse a bind address that another live
  // stack already has.
  tavrin_stack_config_t config = this->config();
  for (;;) {
    tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
    uint32_t status = tavrin_stack_create(&config, &handle);
    if (status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(status, TAVRIN_STATUS_EXHAUSTED);
      EXPECT_EQ(last_error(),
                "no stack tag is free: a process has 256, and a stack holds one from its creation until it is "
                "destroyed and no poll is still running on it");
      break;
    }
    made.push_back(handle);
    // Ends the loop if the limit ever stops being enforced; without it the test would go on
    // creating stacks. It sits well above the 255 expected.
    ASSERT_LT(made.size(), 300u);
  }
  // 256 tags less the one held by the fixture's stack leaves 255, and the refused call is the
  // 256th of this loop and the 257th stack overall.
  EXPECT_EQ(made.size(), 255u);
  // No poll is running on this stack, so its tag comes free at once and the creation below can
  // take it.
  ASSERT_EQ(tavrin_stack_destroy(made.back()), TAVRIN_STATUS_OK);
  tavrin_handle_t again = TAVRIN_HANDLE_NONE;
  EXPECT_EQ(tavrin_stack_create(&config, &again), TAVRIN_STATUS_OK) << last_error();
  // Replaces the handle that was just destroyed. Otherwise the cleanup loop would get a stale
  // handle for it and leave the new stack alive.
  made.back() = again;
  for (tavrin_handle_t handle : made) EXPECT_EQ(tavrin_stack_destroy(handle), TAVRIN_STATUS_OK);
}

TEST_F(Lifecycle, DestroyTwiceIsOkThenStaleAndOtherHandlesAreRefused) {
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_destroy(TAVRIN_HANDLE_NONE), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "not a handle from this library");
  // The account is live and valid, so this refusal rests on the handle's kind and not on whether
  // it still names something.
  EXPECT_EQ(tavrin_stack_destroy(account), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "this handle names an account, and that is not what was asked for here");

  EXPECT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_OK);
  // A handle that once named a stack gets a status of its own, distinct from the invalid one given
  // above to a value that is no stack handle.
  EXPECT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "what the handle named is gone");
  EXPECT_EQ(poll(0), TAVRIN_STATUS_STALE_HANDLE);
  // Cleared so that whatever uses stack_ after the test body does not meet the stale handle.
  stack_ = TAVRIN_HANDLE_NONE;
}

TEST_F(Lifecycle, DestroyingTheStackInsideItsCallbackLetsThePollFinish) {
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_register(stack_, account, 0), TAVRIN_STATUS_OK) << last_error();
  std::vector<uint32_t> statuses;
  on_each_event = [&](const tavrin_event_t&) {
    // Only the first event destroys the stack. The callback runs again for the later events of the
    // same poll, and a second call would add a stale status to the list compared below.
    if (statuses.empty()) statuses.push_back(tavrin_stack_destroy(stack_));
  };
  tavrin_poll_result_t result{};
  result.size = sizeof result;
  ASSERT_EQ(poll(10, &result), TAVRIN_STATUS_OK);
  EXPECT_EQ(statuses, std::vector<uint32_t>{TAVRIN_STATUS_OK});
  // Every event this poll had queued was still delivered.
  EXPECT_EQ(result.events_delivered, events.size());
  // The stack is gone from the first event on, so a second one proves that delivery went on after
  // the destruction.
  EXPECT_GE(events.size(), 2u);
  EXPECT_EQ(poll(20), TAVRIN_STATUS_STALE_HANDLE);
  stack_ = TAVRIN_HANDLE_NONE;
}

TEST_F(Lifecycle, TheFirstPollSaysStartedOnceAndANestedPollLeavesItsEventsQueued) {
  std::vector<tavrin_poll_result_t> nested;
  on_each_event = [&](const tavrin_event_t& event) {
    // The callback stays installed for the later poll(6). Without this return, the registration
    // event delivered there would add another account and poll again.
    if (event.kind != TAVRIN_EVENT_KIND_STARTED) return;
    // The account's registration events are queued by the nested poll.
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    tavrin_account_config_t config = account_config();
    // A failing ASSERT in here leaves only the lambda, not the test. The entry in nested is then
    // missing, and the size check after the outer poll stops the test.
    ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK);
    ASSERT_EQ(tavrin_account_register(stack_, account, 5), TAVRIN_STATUS_OK);
    tavrin_poll_result_t inner{};
    inner.size = sizeof inner;
    ASSERT_EQ(poll(5, &inner), TAVRIN_STATUS_OK);
    nested.push_back(inner);
  };
  tavrin_poll_result_t outer{};
  outer.size = sizeof outer;
  ASSERT_EQ(poll(0, &outer), TAVRIN_STATUS_OK);
  ASSERT_EQ(nested.size(), 1u);
  // The nested poll succeeds but delivers nothing itself, so the application's callback is not
  // entered again while it is still handling an event.
  EXPECT_EQ(nested[0].events_delivered, 0u);
  EXPECT_EQ(outer.events_delivered, 1u);
  EXPECT_EQ(outer.has_deadline, 1u);
  // A wait of 0 ms tells the caller to poll again at once, because the registration event is still
  // queued. The outer poll does not pick it up: it counts just the started event, and poll(6)
  // delivers the other.
  EXPECT_EQ(outer.next_poll_in_ms, 0u);
  ASSERT_EQ(events.size(), 1u);

  ASSERT_EQ(poll(6), TAVRIN_STATUS_OK);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_STARTED).size(), 1u);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_REGISTRATION_CHANGED).size(), 1u);
}

// A poll that produced events keeps a state text for callers that find the
// stack busy, made again at most once a second.
TEST_F(Lifecycle, APollWithEventsKeepsTheStateTextAtMostOncePerSecond) {
  // Goes past the C interface to the object behind the handle, so the kept text can be read
  // directly.
  auto stack = ffi::stack_registry().resolve(stack_);
  ASSERT_TRUE(stack);
  EXPECT_FALSE((*stack)->state_snapshot().has_value());
  // This first poll has the started event to deliver, which is enough for a text to be made.
  ASSERT_EQ(poll(100), TAVRIN_STATUS_OK);
  auto kept = (*stack)->state_snapshot();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->now_ms, 100u);
  EXPECT_EQ(kept->text.rfind("stack ", 0), 0u) << kept->text;

  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_register(stack_, account, 500), TAVRIN_STATUS_OK);
  // The registration gives this poll an event, but 600 - 100 is 500 ms, so the text from 100
  // stays.
  ASSERT_EQ(poll(600), TAVRIN_STATUS_OK);
  EXPECT_EQ((*stack)->state_snapshot()->now_ms, 100u) << "under a second since the last one";
  tavrin_handle_t second = TAVRIN_HANDLE_NONE;
  // A second account is registered so that the next poll has events as well. At 1100 exactly 1000
  // ms have passed since the last text, and that already counts as a full second.
  ASSERT_EQ(tavrin_account_add(stack_, &config, &second), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_register(stack_, second, 1100), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(1100), TAVRIN_STATUS_OK);
  kept = (*stack)->state_snapshot();
  EXPECT_EQ(kept->now_ms, 1100u);
  EXPECT_NE(kept->text.find("sip:"), std::string::npos) << "the account is listed: " << kept->text;
  // An idle poll keeps the text it has.
  ASSERT_EQ(poll(5000), TAVRIN_STATUS_OK);
  EXPECT_EQ((*stack)->state_snapshot()->now_ms, 1100u);
}

}  // namespace
}  // namespace tavrin::test
