// An application's C processor callback in a call's capture path, through
// CFrameProcessor over an L16 session (L16 sends samples as they are, so the
// packet shows what the callback left): the frame's members, the far end's
// zeros until a frame's worth was played, the output buffer kept between
// frames, resets (by the application and by nothing else), replacing and
// detaching, and the codec-rate frames under an application rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "engine/session/call_media_session.hpp"
#include "engine/session/session_fixture.hpp"
#include "ffi/c_frame_processor.hpp"

namespace tavrin::ffi {
namespace {

using engine::CallMediaSession;
using engine::session_test::at_ms;

// What the callback saw of one frame, copied while it was valid.
struct Seen {
  size_t size = 0;
  uint32_t reset = 0;
  bool near_null = false, far_null = false, out_null = false;
  std::vector<int16_t> near, far;
  size_t out_len = 0;
};

// The application's side: a log of frames and what to write into `out`.
struct App {
  std::vector<Seen> frames;
  // Written at the start of out; nothing written when empty.
  std::vector<int16_t> write;
};

void record_frame(const tavrin_processor_frame_t* frame, void* user_data) {
  auto* app = static_cast<App*>(user_data);
  Seen seen{.size = frame->size,
            .reset = frame->reset,
            .near_null = frame->near_end == nullptr,
            .far_null = frame->far_end == nullptr,
            .out_null = frame->out == nullptr,
            .near = {},
            .far = {},
            .out_len = frame->out_len};
  if (frame->near_end) seen.near.assign(frame->near_end, frame->near_end + frame->near_end_len);
  if (frame->far_end) seen.far.assign(frame->far_end, frame->far_end + frame->far_end_len);
  if (frame->out) std::copy_n(app->write.begin(), std::min(app->write.size(), frame->out_len), frame->out);
  app->frames.push_back(std::move(seen));
}

std::vector<int16_t> ramp(size_t count, int16_t from) {
  std::vector<int16_t> out(count);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// The samples of the L16 packet one capture sent.
std::vector<int16_t> capture(CallMediaSession& session, const std::vector<int16_t>& frame, uint64_t& ms) {
  auto sent = session.capture(frame, at_ms(ms += 20));
  EXPECT_TRUE(sent && *sent);
  if (!sent || !*sent) return {};
  const auto payload = (*sent)->payload.subspan(12);
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(payload[i] << 8 | payload[i + 1])));
  }
  return out;
}

bool all_zero(const std::vector<int16_t>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

TEST(CFrameProcessor, FarEndIsZerosUntilAFrameWasPlayedAndOutReplacesTheFrame) {
  auto session = engine::session_test::plain_session(media::CodecKind::L16_8000);
  App app;
  session->attach_processor(std::make_unique<CFrameProcessor>(record_frame, &app), 0);
  const auto mic = ramp(160, 1);
  uint64_t ms = 0;

  // 1. Nothing played yet; the callback writes nothing, so silence is sent.
  EXPECT_TRUE(all_zero(capture(*session, mic, ms))) << "out starts as zeros";
  ASSERT_EQ(app.frames.size(), 1u);
  const Seen& first = app.frames[0];
  EXPECT_EQ(first.size, 64u);
  EXPECT_EQ(first.reset, 0u);
  EXPECT_EQ(first.near, mic);
  ASSERT_EQ(first.far.size(), 160u);
  EXPECT_TRUE(all_zero(first.far));
  EXPECT_FALSE(first.out_null);
  EXPECT_EQ(first.out_len, 160u);

  // 2. 80 samples played (1001..1080): the frame's last 80 reach them.
  session->record_played(ramp(80, 1001));
  app.write = ramp(160, -500);
  EXPECT_EQ(capture(*session, mic, ms), ramp(160, -500)) << "what the callback wrote is sent";
  const Seen& half = app.frames[1];
  for (size_t i = 0; i < 160; ++i) {
    EXPECT_EQ(half.far[i], i < 80 ? 0 : 1001 + static_cast<int>(i) - 80) << "sample " << i;
  }

  // 3. 80 more (2001..2080): a whole frame played, no zeros left.
  session->record_played(ramp(80, 2001));
  app.write = std::vector<int16_t>(40, 9);  // only the first 40 samples
  const auto sent = capture(*session, mic, ms);
  ASSERT_EQ(sent.size(), 160u);
  EXPECT_EQ(app.frames[2].far.front(), 1001);
  EXPECT_EQ(app.frames[2].far[79], 1080);
  EXPECT_EQ(app.frames[2].far[80], 2001);
  EXPECT_EQ(app.frames[2].far.back(), 2080);
  for (size_t i = 0; i < 160; ++i) {
    EXPECT_EQ(sent[i], i < 40 ? 9 : -500 + static_cast<int>(i)) << "the rest keeps the previous frame's output";
  }
}

TEST(CFrameProcessor, ResetReachesTheCallbackAsAFrameWithoutBuffersAndEmptiesTheReference) {
  auto session = engine::session_test::plain_session(media::CodecKind::L16_8000);
  EXPECT_FALSE(session->reset_processor()) << "nothing attached: nothing to tell";

  App app;
  session->attach_processor(std::make_unique<CFrameProcessor>(record_frame, &app), 0);
  EXPECT_TRUE(app.frames.empty()) << "attaching calls nothing";
  session->record_played(ramp(160, 100));
  EXPECT_TRUE(session->reset_processor());
  ASSERT_EQ(app.frames.size(), 1u);
  const Seen& reset = app.frames[0];
  EXPECT_EQ(reset.size, 64u);
  EXPECT_EQ(reset.reset, 1u);
  EXPECT_TRUE(reset.near_null && reset.far_null && reset.out_null);
  EXPECT_EQ(reset.out_len, 0u);
  EXPECT_TRUE(reset.near.empty() && reset.far.empty());

  uint64_t ms = 0;
  capture(*session, ramp(160, 1), ms);
  ASSERT_EQ(app.frames.size(), 2u);
  EXPECT_TRUE(all_zero(app.frames[1].far)) << "what was played before the reset is forgotten";
}

TEST(CFrameProcessor, ASecondAttachDropsTheFirstUntoldAndDetachStopsTheCalls) {
  auto session = engine::session_test::plain_session(media::CodecKind::L16_8000);
  App first, second;
  session->attach_processor(std::make_unique<CFrameProcessor>(record_frame, &first), 0);
  session->attach_processor(std::make_unique<CFrameProcessor>(record_frame, &second), 0);
  EXPECT_TRUE(session->has_processor());
  uint64_t ms = 0;
  const auto mic = ramp(160, 1);
  capture(*session, mic, ms);
  EXPECT_TRUE(first.frames.empty()) << "the first is dropped without a reset frame";
  EXPECT_EQ(second.frames.size(), 1u);

  session->detach_processor();
  EXPECT_FALSE(session->has_processor());
  EXPECT_EQ(capture(*session, mic, ms), mic) << "the captured frame goes out as it was";
  EXPECT_EQ(second.frames.size(), 1u);
}

TEST(CFrameProcessor, AnApplicationRateLeavesTheCallbackCodecRateFrames) {
  auto session = engine::session_test::plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(session->set_app_rate(true, 16000));
  App app;
  session->attach_processor(std::make_unique<CFrameProcessor>(record_frame, &app), 0);
  ASSERT_TRUE(session->capture(std::vector<int16_t>(320, 100), at_ms(20)));
  ASSERT_EQ(app.frames.size(), 1u);
  EXPECT_EQ(app.frames[0].near.size(), 160u) << "20 ms at 8000 Hz";
  EXPECT_EQ(app.frames[0].far.size(), 160u);
  EXPECT_EQ(app.frames[0].out_len, 160u);
}

}  // namespace
}  // namespace tavrin::ffi
