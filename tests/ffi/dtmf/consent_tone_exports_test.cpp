// The recording consent tone through tavrin.h: the record's checks and the
// tone's bounds as one table on a connected call, and a tone set before the
// call's media starts that plays once the media runs and a recording of
// the call starts (the recording tap started through the call's session):
// 200 ms of 1000 Hz at -20 dBm0 every second in the audio alice sends, and
// in what she plays only when `local` is on. 60 frames of 20 ms per case.
#include <gtest/gtest.h>

#include <memory>

#include "dtmf_fixture.hpp"
#include "engine/media_session.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/media_registry.hpp"

namespace tavrin::test {
namespace {

// A recording tap that keeps nothing.
class DiscardingTap : public engine::CaptureRecording {
 public:
  // An empty expected is success, so a recording fed through this tap goes on without an error
  // however many frames arrive.
  std::expected<void, engine::EngineError> tap_capture(std::span<const int16_t>) override { return {}; }
  std::expected<void, engine::EngineError> tap_playback(std::span<const int16_t>) override { return {}; }
  // Stays at zero even after frames were tapped, so this tap cannot serve a test that measures a
  // recording's length.
  util::Duration written() const override { return {}; }
};

// Starts a recording tap on the call's media session behind the handle.
void start_recording(tavrin_handle_t media) {
  // A failed ASSERT in here returns from this helper only, so the caller has to look at
  // HasFatalFailure before it goes on.
  auto entry = ffi::resolve_media_handle(media);
  ASSERT_TRUE(entry.has_value());
  auto entered = ffi::enter_call_media(**entry);
  ASSERT_TRUE(entered.has_value());
  // Ownership of the tap moves into the session; the test keeps no pointer to it.
  ffi::call_session(*entered).set_recording(std::make_unique<DiscardingTap>());
}

// Every field but size is zero, and zero asks for the default: the first row of the table sends
// exactly this record and is accepted.
tavrin_consent_tone_t base_tone() {
  tavrin_consent_tone_t t{};
  t.size = sizeof t;
  return t;
}

class ConsentToneExports : public EarlyMediaTest {};

// All rows run against one connected call, so a row may follow either an accepted tone or a
// refused one.
TEST_F(ConsentToneExports, TheRecordAndTheBoundsAreChecked) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  constexpr uint32_t S_OK = TAVRIN_STATUS_OK, S_BAD = TAVRIN_STATUS_INVALID_ARGUMENT;
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*mutate)(tavrin_consent_tone_t&);
    uint32_t status;
    const char* text;
  };
  // Most bounds are tried on both sides, such as 49 and 50 ms. The attenuation is a positive
  // number: 41 stands for -41 dBm0 and is refused, 40 is taken. With 200 Hz and 10 ms both out of
  // range, the frequency is the one named. An interval has to exceed the length, so 300 beside 300
  // fails and 301 passes. With enabled at 2 the other values, all out of range, are not checked.
  const Row rows[] = {
      {"the defaults", [](tavrin_consent_tone_t&) {}, S_OK, ""},
      {"49 ms", [](tavrin_consent_tone_t& t) { t.length_ms = 49; }, S_BAD,
       "consent tone: length is outside 50 ms to 2 s"},
      {"50 ms", [](tavrin_consent_tone_t& t) { t.length_ms = 50; }, S_OK, ""},
      {"2000 ms", [](tavrin_consent_tone_t& t) { t.length_ms = 2000; }, S_OK, ""},
      {"2001 ms", [](tavrin_consent_tone_t& t) { t.length_ms = 2001; }, S_BAD,
       "consent tone: length is outside 50 ms to 2 s"},
      {"299 Hz", [](tavrin_consent_tone_t& t) { t.frequency_hz = 299; }, S_BAD,
       "consent tone: frequency_hz is outside 300 to 3400"},
      {"300 Hz", [](tavrin_consent_tone_t& t) { t.frequency_hz = 300; }, S_OK, ""},
      {"3400 Hz", [](tavrin_consent_tone_t& t) { t.frequency_hz = 3400; }, S_OK, ""},
      {"3401 Hz", [](tavrin_consent_tone_t& t) { t.frequency_hz = 3401; }, S_BAD,
       "consent tone: frequency_hz is outside 300 to 3400"},
      {"200 Hz and 10 ms name the frequency", [](tavrin_consent_tone_t& t) { t.frequency_hz = 200; t.length_ms = 10; },
       S_BAD, "consent tone: frequency_hz is outside 300 to 3400"},
      {"-41 dBm0", [](tavrin_consent_tone_t& t) { t.attenuation_db = 41; }, S_BAD,
       "attenuation_db is 41; it is 3 to 40"},
      {"-40 dBm0", [](tavrin_consent_tone_t& t) { t.attenuation_db = 40; }, S_OK, ""},
      {"-3 dBm0", [](tavrin_consent_tone_t& t) { t.attenuation_db = 3; }, S_OK, ""},
      {"-2 dBm0", [](tavrin_consent_tone_t& t) { t.attenuation_db = 2; }, S_BAD, "attenuation_db is 2; it is 3 to 40"},
      {"an interval equal to the length", [](tavrin_consent_tone_t& t) { t.length_ms = 300; t.interval_ms = 300; },
       S_BAD, "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"an interval 1 ms longer", [](tavrin_consent_tone_t& t) { t.length_ms = 300; t.interval_ms = 301; }, S_OK, ""},
      {"600 s", [](tavrin_consent_tone_t& t) { t.interval_ms = 600000; }, S_OK, ""},
      {"600.001 s", [](tavrin_consent_tone_t& t) { t.interval_ms = 600001; }, S_BAD,
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"off reads nothing else", [](tavrin_consent_tone_t& t) { t.enabled = 2; t.frequency_hz = 1; t.attenuation_db = 99; t.local = 7; },
       S_OK, ""},
      {"enabled 3", [](tavrin_consent_tone_t& t) { t.enabled = 3; }, S_BAD,
       "enabled is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"local 3", [](tavrin_consent_tone_t& t) { t.local = 3; }, S_BAD,
       "local is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"a size of 31", [](tavrin_consent_tone_t& t) { t.size = 31; }, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_consent_tone says it is 31 bytes and this build needs at least 32"},
  };
  size_t accepted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row keeps one row's change out of the next.
    tavrin_consent_tone_t t = base_tone();
    row.mutate(t);
    const uint32_t status = tavrin_call_consent_tone(pair.alice.stack, pair.alice.call, &t);
    EXPECT_EQ(status, row.status);
    if (status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(media_error(), row.text);
    }
    accepted += status == TAVRIN_STATUS_OK ? 1 : 0;
  }
  // Counts the rows that expect OK; adding or removing such a row means changing this number.
  EXPECT_EQ(accepted, 10u);
  EXPECT_EQ(tavrin_call_consent_tone(pair.alice.stack, pair.alice.call, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "tavrin_consent_tone is null");
}

TEST_F(ConsentToneExports, AToneSetBeforeMediaPlaysOnceMediaAndARecordingRun) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "heard locally" : "only the far end hears it");
    start_over();
    // The tone is set inside the ring step, ahead of answer().
    ring([&] {
      tavrin_consent_tone_t t = base_tone();
      t.frequency_hz = 1000;
      t.attenuation_db = 20;
      t.length_ms = 200;
      t.interval_ms = 1000;
      // Names on or off outright, so the result does not hang on what the default 0 means.
      t.local = local ? 1 : 2;
      ASSERT_EQ(tavrin_call_consent_tone(pair.alice.stack, pair.alice.call, &t), TAVRIN_STATUS_OK) << media_error();
    });
    // An ASSERT that fails in the lambda leaves only the lambda; this check ends the test itself.
    if (HasFatalFailure()) return;
    answer();
    if (HasFatalFailure()) return;
    // Alice's frames sent and played: 10 before the recording, 60 after.
    std::vector<int16_t> sent, played;
    const std::vector<int16_t> silence(160, 0);
    for (size_t k = 0; k < 70; ++k) {
      // Starts ahead of the capture of frame 10, so the first beep begins in that very frame, at
      // sample 1600.
      if (k == 10) start_recording(alice);
      if (HasFatalFailure()) return;
      OutPacket packet;
      ASSERT_EQ(capture(alice, silence, &packet), TAVRIN_STATUS_OK) << media_error();
      const std::vector<int16_t> frame = decode_pcmu(read_rtp(packet.bytes).payload);
      // The stretches below find a frame at its index times 160, so one short frame would shift
      // all later ones.
      ASSERT_EQ(frame.size(), 160u);
      sent.insert(sent.end(), frame.begin(), frame.end());
      // Playing once per captured frame keeps both recordings in step, so the same frame numbers
      // serve for each.
      const std::vector<int16_t> heard = play(alice);
      played.insert(played.end(), heard.begin(), heard.end());
      ASSERT_TRUE(pair.step(20)) << pair.failure;
    }
    // The span points into the vector and copies nothing. Frame 60 with ten frames covers samples
    // 9600 to 11199, the end of the 70 frames.
    auto stretch = [](const std::vector<int16_t>& audio, size_t first_frame, size_t frames) {
      return std::span<const int16_t>(audio.data() + first_frame * 160, frames * 160);
    };
    EXPECT_LT(level_dbm0(stretch(sent, 0, 10), 1000, 8000), -60) << "no beep before the recording";
    EXPECT_NEAR(level_dbm0(stretch(sent, 10, 10), 1000, 8000), -20, 1) << "the first beep";
    EXPECT_LT(level_dbm0(stretch(sent, 20, 40), 1000, 8000), -60) << "the pause";
    // The interval runs from one beep's start to the next: 1000 ms is 50 frames, so a beep at
    // frame 10 returns at frame 60. The 200 ms beep fills frames 10 to 19, which leaves 20 to 59
    // for the pause.
    EXPECT_NEAR(level_dbm0(stretch(sent, 60, 10), 1000, 8000), -20, 1) << "the second beep, a second later";
    if (local) {
      EXPECT_NEAR(level_dbm0(stretch(played, 10, 10), 1000, 8000), -20, 1);
      EXPECT_NEAR(level_dbm0(stretch(played, 60, 10), 1000, 8000), -20, 1);
    } else {
      // One stretch over all 60 frames takes in both places where the sent audio has a beep.
      EXPECT_LT(level_dbm0(stretch(played, 10, 60), 1000, 8000), -60);
    }
    // Holds for both settings: even with local on, nothing is heard until the recording starts.
    EXPECT_LT(level_dbm0(stretch(played, 0, 10), 1000, 8000), -60);
  }
}

}  // namespace
}  // namespace tavrin::test
