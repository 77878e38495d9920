// What the local-conference tests share: a loopback stack whose events are
// kept, conference creation from the three config members, and the info and
// member records read back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/c_stack_setup.hpp"
#include "tavrin.h"

namespace tavrin::test {

// Reads the text of the last failure, which is empty after a success. A message that does not fit
// the 1024 bytes, or any other refusal, gives a fixed text, so the helper can be used inside an
// assertion's output.
inline std::string conference_error() {
  char text[1024];
  size_t needed = 0;
  if (tavrin_last_error_message(text, sizeof text, &needed) != TAVRIN_STATUS_OK) return "(too long)";
  return std::string(text);
}

// The record starts zeroed and carries its own size, which the library checks before it reads the
// rest.
inline tavrin_local_conference_config_t conference_config(uint32_t max_members, uint32_t local,
                                                          uint32_t sample_rate) {
  tavrin_local_conference_config_t c{};
  c.size = sizeof c;
  c.max_members = max_members;
  c.local = local;
  c.sample_rate = sample_rate;
  return c;
}

// A failed read is recorded without ending the test, so the caller goes on with whatever the
// record then holds.
inline tavrin_local_conference_info_t conference_info(tavrin_handle_t conference) {
  tavrin_local_conference_info_t info{};
  info.size = sizeof info;
  EXPECT_EQ(tavrin_local_conference_info(conference, &info), TAVRIN_STATUS_OK) << conference_error();
  return info;
}

inline tavrin_local_conference_member_t conference_member(tavrin_handle_t conference, size_t index) {
  tavrin_local_conference_member_t member{};
  member.size = sizeof member;
  EXPECT_EQ(tavrin_local_conference_member_at(conference, index, &member), TAVRIN_STATUS_OK) << conference_error();
  return member;
}

// A stack on loopback with no calls, keeping the local-conference events
// its polls deliver.
class ConferenceStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture itself is the callback's user data and lends its entropy and seed arrays, so the
    // stack is destroyed in the teardown while all of them still exist.
    tavrin_stack_config_t c = loopback_stack_config(&ConferenceStack::on_event, this, entropy_.data(), seed_.data());
    c.bind_address = "127.0.0.1:0";
    c.bind_address_len = 11;
    ASSERT_EQ(tavrin_stack_create(&c, &stack), TAVRIN_STATUS_OK) << conference_error();
  }
  void TearDown() override {
    // Conferences go before the stack. A test that destroys the stack itself has to reset the
    // handle to none, or it would be destroyed again here.
    for (tavrin_handle_t conference : made) (void)tavrin_local_conference_destroy(conference);
    if (stack != TAVRIN_HANDLE_NONE) (void)tavrin_stack_destroy(stack);
  }

  // A conference that the test's end destroys; none on a refusal.
  tavrin_handle_t create(const tavrin_local_conference_config_t& config) {
    tavrin_handle_t conference = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_local_conference_create(stack, &config, &conference), TAVRIN_STATUS_OK) << conference_error();
    if (conference != TAVRIN_HANDLE_NONE) made.push_back(conference);
    return conference;
  }

  // A failed assertion here ends only this helper; the test body carries on.
  void poll(uint64_t now_ms) { ASSERT_EQ(tavrin_stack_poll(stack, now_ms, nullptr), TAVRIN_STATUS_OK); }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<ConferenceStack*>(user_data);
    if (event->kind == TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED) {
      // The payload is stored by value, so tests can inspect it after the poll has returned. Other
      // event kinds are dropped.
      self->conference_events.push_back(event->payload.local_conference);
    }
  }

  std::array<uint8_t, 32> entropy_{7, 1, 7};
  std::array<uint8_t, 32> seed_{8, 2, 8};
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  std::vector<tavrin_handle_t> made;
  std::vector<tavrin_local_conference_event_t> conference_events;
};

}  // namespace tavrin::test
