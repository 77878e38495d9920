// Audio processors through tavrin.h on a PCMU call between two stacks:
// attach, detach and reset with their outputs, the frames the callback sees,
// and what the callback may call: another media export answers busy, and so
// does a call export of the same stack (tavrin_call_hangup), while
// tavrin_media_release still works and the capture around it goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "media_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kInsideFrame =
    "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media entry "
    "point called from there could wait on a frame that is waiting on this one; call it once the frame has returned";

// What the callback records, and what it tries from inside.
struct Processor {
  std::vector<uint32_t> resets;          // the reset member of each frame
  std::vector<size_t> lengths;           // near_end_len of each ordinary frame
  std::vector<bool> far_silent;          // whether far_end was all zeros
  int16_t write = 0;                     // written over all of out when not 0
  // Tried from inside the callback when set, with the statuses and texts seen.
  tavrin_handle_t media_to_try = TAVRIN_HANDLE_NONE;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE, call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t release_inside = TAVRIN_HANDLE_NONE;
  uint64_t now_ms = 0;
  std::vector<std::pair<uint32_t, std::string>> inside;
};

void on_frame(const tavrin_processor_frame_t* frame, void* user_data) {
  auto* p = static_cast<Processor*>(user_data);
  p->resets.push_back(frame->reset);
  if (frame->reset != 0) return;
  p->lengths.push_back(frame->near_end_len);
  p->far_silent.push_back(std::all_of(frame->far_end, frame->far_end + frame->far_end_len, [](int16_t s) {
    return s == 0;
  }));
  if (p->write != 0) std::fill(frame->out, frame->out + frame->out_len, p->write);
  if (p->media_to_try != TAVRIN_HANDLE_NONE) {
    size_t length = 0;
    const uint32_t played = tavrin_media_playback(p->media_to_try, nullptr, 0, &length, nullptr);
    p->inside.emplace_back(played, media_error());
    const uint32_t hung_up = tavrin_call_hangup(p->stack, p->call, p->now_ms);
    p->inside.emplace_back(hung_up, media_error());
  }
  if (p->release_inside != TAVRIN_HANDLE_NONE) {
    const uint32_t released = tavrin_media_release(p->release_inside);
    p->inside.emplace_back(released, media_error());
    p->release_inside = TAVRIN_HANDLE_NONE;
  }
}

class MediaProcessorExports : public MediaCallTest {
 protected:
  void SetUp() override { connect(CallShape{}); }
};

TEST_F(MediaProcessorExports, AttachDetachAndResetTellWhetherOneWasAttached) {
  EXPECT_EQ(tavrin_media_attach_processor(alice, nullptr, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "callback is null: there is nothing to attach");
  EXPECT_EQ(tavrin_media_attach_processor(TAVRIN_HANDLE_NONE, nullptr, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT)
      << "the callback is checked before the handle";

  uint32_t attached = 7;
  ASSERT_EQ(tavrin_media_reset_processor(alice, &attached), TAVRIN_STATUS_OK);
  EXPECT_EQ(attached, 0u) << "nothing attached: nothing told";

  Processor first, second;
  ASSERT_EQ(tavrin_media_attach_processor(alice, on_frame, &first), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(tavrin_media_attach_processor(alice, on_frame, &second), TAVRIN_STATUS_OK) << media_error();
  EXPECT_TRUE(first.resets.empty()) << "replaced without a reset frame";
  ASSERT_EQ(tavrin_media_reset_processor(alice, &attached), TAVRIN_STATUS_OK);
  EXPECT_EQ(attached, 1u);
  EXPECT_EQ(second.resets, std::vector<uint32_t>{1});

  // An application rate of 16000: the callback still sees 160 samples.
  ASSERT_EQ(tavrin_media_set_app_rate(alice, 16000), TAVRIN_STATUS_OK);
  second.write = 300;
  OutPacket sent;
  ASSERT_EQ(capture(alice, std::vector<int16_t>(320, 5000), &sent), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(second.lengths, std::vector<size_t>{160});
  EXPECT_EQ(second.far_silent, std::vector<bool>{true}) << "nothing played yet";
  EXPECT_TRUE(first.lengths.empty());

  attached = 7;
  ASSERT_EQ(tavrin_media_detach_processor(alice, &attached), TAVRIN_STATUS_OK);
  EXPECT_EQ(attached, 1u);
  ASSERT_EQ(tavrin_media_detach_processor(alice, &attached), TAVRIN_STATUS_OK);
  EXPECT_EQ(attached, 0u);
  ASSERT_EQ(tavrin_media_detach_processor(alice, nullptr), TAVRIN_STATUS_OK) << "out_attached may be null";
  ASSERT_EQ(capture(alice, std::vector<int16_t>(320, 5000), &sent), TAVRIN_STATUS_OK);
  EXPECT_EQ(second.lengths.size(), 1u) << "detached: not called again";
}

TEST_F(MediaProcessorExports, WhatTheCallbackWritesIsSent) {
  // A callback that never writes: every frame sent is silence (PCMU 0xFF).
  Processor quiet;
  ASSERT_EQ(tavrin_media_attach_processor(alice, on_frame, &quiet), TAVRIN_STATUS_OK);
  OutPacket sent;
  ASSERT_EQ(capture(alice, std::vector<int16_t>(160, 12000), &sent), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(sent.bytes.size(), 12u + 160u);
  EXPECT_TRUE(std::all_of(sent.bytes.begin() + 12, sent.bytes.end(), [](uint8_t b) { return b == 0xFF; }))
      << "mu-law silence";
  // One that writes -8031 everywhere: mu-law 0x20 (what Python's
  // audioop.lin2ulaw makes of it).
  quiet.write = -8031;
  ASSERT_EQ(capture(alice, std::vector<int16_t>(160, 12000), &sent), TAVRIN_STATUS_OK) << media_error();
  EXPECT_TRUE(std::all_of(sent.bytes.begin() + 12, sent.bytes.end(), [](uint8_t b) { return b == 0x20; }));
}

TEST_F(MediaProcessorExports, FromInsideTheCallbackMediaAndCallExportsAnswerBusyAndReleaseWorks) {
  tavrin_handle_t spare = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &spare), TAVRIN_STATUS_OK);
  Processor p;
  p.media_to_try = bob;  // another call's media: refused all the same
  p.stack = pair.alice.stack;
  p.call = pair.alice.call;
  p.now_ms = pair.now_ms;
  p.release_inside = spare;
  ASSERT_EQ(tavrin_media_attach_processor(alice, on_frame, &p), TAVRIN_STATUS_OK);
  OutPacket sent;
  ASSERT_EQ(capture(alice, std::vector<int16_t>(160, 1000), &sent), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(sent.bytes.size(), 12u + 160u) << "the capture around the callback goes on";
  ASSERT_EQ(p.inside.size(), 3u);
  EXPECT_EQ(p.inside[0].first, TAVRIN_STATUS_BUSY);
  EXPECT_EQ(p.inside[0].second, kInsideFrame);
  EXPECT_EQ(p.inside[1].first, TAVRIN_STATUS_BUSY) << p.inside[1].second;
  EXPECT_EQ(p.inside[2].first, TAVRIN_STATUS_OK) << "release from inside a callback";
  EXPECT_EQ(tavrin_media_release(spare), TAVRIN_STATUS_STALE_HANDLE) << "released from inside";
  // The call was not hung up from inside: it hangs up now.
  EXPECT_EQ(tavrin_call_hangup(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
}

}  // namespace
}  // namespace tavrin::test
