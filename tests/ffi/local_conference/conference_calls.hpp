// alice's stack with two connected calls to bob (PCMU, 20 ms, carried on
// virtual time by the pair of tests/support/media_call_pair.hpp), and the
// conferences a test makes on it, destroyed at its end.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "conference_fixture.hpp"
#include "support/media_call_pair.hpp"
#include "tavrin.h"

namespace tavrin::test {

// Builds two connected calls between alice and bob before each test body, and offers creation and
// ticking on alice's stack. Conferences made through the helper are remembered and destroyed in
// the teardown, before the pair itself goes.
class ConferenceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.connect(CallShape{})) << pair.failure;
    first = pair.alice.call;
    ASSERT_TRUE(pair.place(CallShape{}, "127.0.0.1:40020", &second)) << pair.failure;
    // Steps up to 250 times 20 ms, 5 s of virtual time, until bob has seen media start on both
    // calls.
    for (int steps = 0; steps < 250 && pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) < 2; ++steps) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      // The second call is answered once; later steps only wait for its media.
      if (bob_second != TAVRIN_HANDLE_NONE) continue;
      for (const PairEvent& event : pair.bob.events) {
        // Bob's first call is already connected, so the incoming call with a different handle is
        // the second one.
        if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL || event.call == pair.bob.call) continue;
        bob_second = event.call;
        ASSERT_TRUE(pair.answer(bob_second, CallShape{}, "127.0.0.1:50020")) << pair.failure;
      }
    }
    ASSERT_GE(pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED), 2u) << "the second call's media did not start";
  }
  void TearDown() override {
    // The status is ignored, since a test may have destroyed a conference itself.
    for (tavrin_handle_t conference : made) (void)tavrin_local_conference_destroy(conference);
  }

  tavrin_handle_t create(const tavrin_local_conference_config_t& config) {
    tavrin_handle_t conference = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_local_conference_create(pair.alice.stack, &config, &conference), TAVRIN_STATUS_OK)
        << conference_error();
    if (conference != TAVRIN_HANDLE_NONE) made.push_back(conference);
    return conference;
  }

  uint32_t tick(tavrin_handle_t conference, const std::vector<int16_t>& mic, std::vector<int16_t>* speaker = nullptr) {
    // 960 samples hold a 20 ms frame at 48 kHz, the highest rate a conference mixes, so a test
    // that does not look at the speaker can leave it out.
    std::vector<int16_t> ignored(960);
    std::vector<int16_t>& out = speaker != nullptr ? *speaker : ignored;
    return tavrin_local_conference_tick(conference, pair.now_ms, mic.data(), mic.size(), out.data(), out.size(),
                                        nullptr);
  }

  MediaCallPair pair;
  tavrin_handle_t first = TAVRIN_HANDLE_NONE;
  tavrin_handle_t second = TAVRIN_HANDLE_NONE;
  tavrin_handle_t bob_second = TAVRIN_HANDLE_NONE;
  std::vector<tavrin_handle_t> made;
};

}  // namespace tavrin::test
