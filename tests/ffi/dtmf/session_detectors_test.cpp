// What a call's media listens for, switched through tavrin.h on a PCMU
// call between two stacks in virtual time: in-band DTMF detection by mode
// and by whether the call agreed named events (bob sends spandsp's DTMF
// tones as audio); a digit bob signals as an RFC 4733 event and as its tone
// reported once; the time line on which an event removes a waiting in-band
// digit; the ringback and busy tones of each region (spandsp's tone
// generator, two cycles and a burst) heard in bob's early media and reported
// with their kind, and the answering-machine verdict after the answer; and
// the call-handle step of the three setting exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../engine/session/session_test_access.hpp"
#include "dtmf_fixture.hpp"
#include "support/tone_measure.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/media_registry.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kNotThisStacksText =
    "this call's media is not this stack's: it was not placed or answered with a media address of its own";

class SessionDetectors : public EarlyMediaTest {
 protected:
  // The in-band digits alice reported, as text.
  std::string in_band_keys() const {
    std::string keys;
    for (const PairEvent& event : events_of(pair.alice, TAVRIN_EVENT_KIND_IN_BAND_DIGIT)) {
      EXPECT_EQ(event.payload.media.source, TAVRIN_DIGIT_SOURCE_IN_BAND);
      keys += static_cast<char>(event.payload.media.digit);
    }
    return keys;
  }
  void detect_progress(const tavrin_progress_config_t& c) {
    ASSERT_EQ(tavrin_call_detect_progress(pair.alice.stack, pair.alice.call, &c), TAVRIN_STATUS_OK) << media_error();
  }
  std::string named_keys() const {
    std::string keys;
    for (const PairEvent& event : events_of(pair.alice, TAVRIN_EVENT_KIND_DIGIT_RECEIVED)) {
      keys += static_cast<char>(event.payload.media.digit);
    }
    return keys;
  }
};

// bob's audio carries the tones of "58" (spandsp, 100 ms each) and then
// 600 ms of silence; what alice reports as in-band digits.
TEST_F(SessionDetectors, InBandDetectionFollowsTheModeAndTheNamedEventsAgreed) {
  struct Row {
    const char* name;
    uint32_t offer_dtmf;
    std::optional<uint32_t> mode_before_answer;  // set before the media starts
    std::optional<uint32_t> mode;                // set once it runs
    const char* heard;
  };
  const Row rows[] = {
      {"auto with named events", 0, std::nullopt, TAVRIN_DTMF_DETECTION_AUTO, ""},
      {"always with named events", 0, std::nullopt, TAVRIN_DTMF_DETECTION_ALWAYS, "58"},
      {"always set before the media", 0, TAVRIN_DTMF_DETECTION_ALWAYS, std::nullopt, "58"},
      {"auto without named events", 2, std::nullopt, TAVRIN_DTMF_DETECTION_AUTO, "58"},
      {"off without named events", 2, std::nullopt, TAVRIN_DTMF_DETECTION_OFF, ""},
  };
  size_t rows_run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_over();
    pair.alice.offer_dtmf = pair.bob.offer_dtmf = row.offer_dtmf;
    ring([&] {
      if (row.mode_before_answer) {
        ASSERT_EQ(tavrin_call_dtmf_detection(pair.alice.stack, pair.alice.call, *row.mode_before_answer),
                  TAVRIN_STATUS_OK)
            << media_error();
      }
    });
    if (HasFatalFailure()) return;
    if (row.mode) {
      ASSERT_EQ(tavrin_call_dtmf_detection(pair.alice.stack, pair.alice.call, *row.mode), TAVRIN_STATUS_OK)
          << media_error();
    }
    bob_sends(spandsp_keys("58", 100, 100, 600));
    EXPECT_EQ(in_band_keys(), row.heard);
    ++rows_run;
  }
  EXPECT_EQ(rows_run, 5u);
  EXPECT_EQ(tavrin_call_dtmf_detection(pair.alice.stack, pair.alice.call, 3), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "mode is 3; it is 0 for auto, 1 for off or 2 for always");
}

// Packets made here as bob's stream: PCMU frames of `audio` and, beside
// them, RFC 4733 events with alice's telephone-event number, one SSRC.
class FarEndStream {
 public:
  FarEndStream(uint8_t event_type) : event_type_(event_type) {}

  std::vector<uint8_t> audio(const std::vector<int16_t>& frame) {
    std::vector<uint8_t> payload;
    for (int16_t x : frame) payload.push_back(linear_to_ulaw(x));
    std::vector<uint8_t> packet = header(0, timestamp_, false);
    packet.insert(packet.end(), payload.begin(), payload.end());
    timestamp_ += 160;
    return packet;
  }

  // One packet of an event that started `held` units ago (the end packet
  // when `end`).
  std::vector<uint8_t> event(uint8_t code, uint16_t held, bool end, bool first) {
    std::vector<uint8_t> packet = header(event_type_, timestamp_ - held, first);
    packet.insert(packet.end(), {code, static_cast<uint8_t>((end ? 0x80 : 0) | 10), static_cast<uint8_t>(held >> 8),
                                 static_cast<uint8_t>(held)});
    return packet;
  }

 private:
  std::vector<uint8_t> header(uint8_t type, uint32_t timestamp, bool marker) {
    std::vector<uint8_t> h = {0x80, static_cast<uint8_t>(type | (marker ? 0x80 : 0)),
                              static_cast<uint8_t>(sequence_ >> 8), static_cast<uint8_t>(sequence_),
                              static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                              0x12, 0x34, 0x56, 0x78};
    ++sequence_;
    return h;
  }
  uint8_t event_type_;
  uint16_t sequence_ = 1000;
  uint32_t timestamp_ = 90000;
};

// Alice listens always; bob's stream carries a tone in the audio and an
// RFC 4733 event of 100 ms (five 20 ms packets, the end one three times)
// whose last packet arrives after frame `event_end_frame`. The same key
// over its own tone is reported once, as the event; another key's tone, or
// the same key's tone well after the event, is reported as well.
TEST_F(SessionDetectors, ADigitSentAsAnEventAndAsItsToneIsReportedOnce) {
  struct Row {
    const char* name;
    const char* tone;  // the key in the audio, from frame 20 for 100 ms
    size_t event_end_frame;
    const char* named;
    const char* in_band;
  };
  const Row rows[] = {
      {"an event over its own tone", "5", 25, "5", ""},
      {"an event over another key's tone", "6", 25, "5", "6"},
      {"an event ending 200 ms before its tone", "5", 5, "5", "5"},
  };
  size_t rows_run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_over();
    ring([] {});
    if (HasFatalFailure()) return;
    ASSERT_EQ(tavrin_call_dtmf_detection(pair.alice.stack, pair.alice.call, TAVRIN_DTMF_DETECTION_ALWAYS),
              TAVRIN_STATUS_OK);
    tavrin_media_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(tavrin_media_info(bob, &info), TAVRIN_STATUS_OK) << media_error();
    ASSERT_EQ(info.has_dtmf, 1u);
    FarEndStream stream(static_cast<uint8_t>(info.dtmf_payload_type));
    std::vector<int16_t> audio(60 * 160, 0);
    const std::vector<int16_t> tone = spandsp_keys(row.tone, 100, 0, 0);
    std::copy(tone.begin(), tone.begin() + 800, audio.begin() + 20 * 160);
    auto deliver = [&](const std::vector<uint8_t>& bytes) {
      uint32_t outcome = 0;
      ASSERT_EQ(tavrin_media_receive(alice, bytes.data(), bytes.size(), pair.bob.media.c_str(), pair.bob.media.size(),
                                     pair.now_ms, &outcome),
                TAVRIN_STATUS_OK)
          << media_error();
    };
    for (size_t k = 0; k * 160 < audio.size(); ++k) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      deliver(stream.audio(std::vector<int16_t>(audio.begin() + k * 160, audio.begin() + (k + 1) * 160)));
      if (k + 4 >= row.event_end_frame && k <= row.event_end_frame) {
        const uint16_t held = static_cast<uint16_t>(160 * (5 - (row.event_end_frame - k)));
        const bool end = k == row.event_end_frame;
        for (int copies = end ? 3 : 1; copies > 0; --copies) {
          deliver(stream.event(5, held, end, k + 4 == row.event_end_frame));
        }
      }
      if (HasFatalFailure()) return;
      play(alice);
    }
    EXPECT_EQ(named_keys(), row.named);
    EXPECT_EQ(in_band_keys(), row.in_band);
    ++rows_run;
  }
  EXPECT_EQ(rows_run, 3u);
}

// The rule itself on the analysis time line of a running session: an
// RFC 4733 event of 100 ms ending 40 ms before a waiting in-band digit of its
// key begins removes it; one ending 80 ms before leaves it; a waiting digit
// of another key always stays.
TEST_F(SessionDetectors, AnEventRemovesAWaitingDigitItCoversWithinSixtyMilliseconds) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  struct Row {
    const char* name;
    char waiting_key;
    uint64_t gap_ms;  // from the event's end to the digit's first instant
    bool removed;
  };
  const Row rows[] = {{"40 ms after", '5', 40, true}, {"80 ms after", '5', 80, false}, {"another key", '6', 40, false},
                      {"inside the event", '5', 0, true}};
  auto entry = ffi::resolve_media_handle(alice);
  ASSERT_TRUE(entry.has_value());
  auto entered = ffi::enter_call_media(**entry);
  ASSERT_TRUE(entered.has_value());
  engine::CallMediaSession& session = ffi::call_session(*entered);
  engine::InBandState& inband = engine::CallMediaSessionTestAccess::inband(session);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inband.unreported_digits.clear();
    // The event ends 100 ms (the delay its audio still has) after the
    // analysis clock's time.
    const util::Duration end = inband.clock.now().saturating_add(util::Duration::from_millis(100));
    const util::Duration first = end.saturating_add(util::Duration::from_millis(row.gap_ms));
    ASSERT_TRUE(inband.unreported_digits.push_back(
        engine::PendingInbandDigit{row.waiting_key, first, first.saturating_add(util::Duration::from_millis(100)),
                                   first.saturating_add(util::Duration::from_millis(350))}));
    session.drop_in_band_duplicates('5', util::Duration::from_millis(100), util::Duration::from_millis(100));
    EXPECT_EQ(inband.unreported_digits.size(), row.removed ? 0u : 1u);
  }
  inband.unreported_digits.clear();
}

struct ToneRow {
  const char* name;
  uint32_t region;
  uint32_t tone;
  int f1, f2;
  int on1, off1, on2, off2;
};

std::vector<int16_t> spandsp_cadence(const ToneRow& row, size_t ms) {
  tone_gen_descriptor_t* descriptor = tone_gen_descriptor_init(nullptr, row.f1, -15, row.f2, row.f2 > 0 ? -15 : 0,
                                                               row.on1, row.off1, row.on2, row.off2, 1);
  tone_gen_state_t* state = tone_gen_init(nullptr, descriptor);
  std::vector<int16_t> out(ms * 8, 0);
  tone_gen(state, out.data(), static_cast<int>(out.size()));
  tone_gen_free(state);
  tone_gen_descriptor_free(descriptor);
  return out;
}

// Ringback and busy of each region's plan in bob's early media, two cycles
// and one more burst: alice's progress analysis reports the tone after at
// least one cycle, and nothing else.
TEST_F(SessionDetectors, RingbackAndBusyOfEachRegionAreReported) {
  const ToneRow rows[] = {
      {"Europe ringback", TAVRIN_TONE_REGION_EUROPE, TAVRIN_PROGRESS_TONE_RINGBACK, 425, 0, 1000, 4000, 0, 0},
      {"Europe busy", TAVRIN_TONE_REGION_EUROPE, TAVRIN_PROGRESS_TONE_BUSY, 425, 0, 500, 500, 0, 0},
      {"North America ringback", TAVRIN_TONE_REGION_NORTH_AMERICA, TAVRIN_PROGRESS_TONE_RINGBACK, 440, 480, 2000,
       4000, 0, 0},
      {"North America busy", TAVRIN_TONE_REGION_NORTH_AMERICA, TAVRIN_PROGRESS_TONE_BUSY, 480, 620, 500, 500, 0, 0},
      {"United Kingdom ringback", TAVRIN_TONE_REGION_UNITED_KINGDOM, TAVRIN_PROGRESS_TONE_RINGBACK, 400, 450, 400,
       200, 400, 2000},
      {"United Kingdom busy", TAVRIN_TONE_REGION_UNITED_KINGDOM, TAVRIN_PROGRESS_TONE_BUSY, 400, 0, 375, 375, 0, 0},
  };
  size_t rows_run = 0;
  for (const ToneRow& row : rows) {
    SCOPED_TRACE(row.name);
    start_over();
    tavrin_progress_config_t c{};
    c.size = sizeof c;
    c.region = row.region;
    ring([&] { detect_progress(c); });
    if (HasFatalFailure()) return;
    const int cycle = row.on1 + row.off1 + row.on2 + row.off2;
    bob_sends(spandsp_cadence(row, static_cast<size_t>(2 * cycle + row.on1 + 300)));
    const std::vector<PairEvent> reports = events_of(pair.alice, TAVRIN_EVENT_KIND_PROGRESS_DETECTED);
    ASSERT_FALSE(reports.empty());
    for (const PairEvent& report : reports) {
      EXPECT_EQ(report.payload.progress.what, TAVRIN_PROGRESS_KIND_TONE);
      EXPECT_EQ(report.payload.progress.tone, row.tone);
    }
    EXPECT_GE(reports[0].payload.progress.at_ms, static_cast<uint64_t>(cycle)) << "after a whole cycle";
    ++rows_run;
  }
  EXPECT_EQ(rows_run, 6u);
}

// After the answer, a one-word greeting and silence is a person; a long
// greeting is a machine. The word is 300 ms of 500 Hz at -20 dBm0.
TEST_F(SessionDetectors, AnAnsweringMachineVerdictFollowsTheAnswer) {
  struct Row {
    const char* name;
    size_t greeting_ms;
    uint32_t verdict;
  };
  const Row rows[] = {{"a person", 300, TAVRIN_AMD_VERDICT_HUMAN}, {"a machine", 4000, TAVRIN_AMD_VERDICT_MACHINE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_over();
    tavrin_progress_config_t c{};
    c.size = sizeof c;
    c.beep = TAVRIN_TOGGLE_OFF;
    ring([&] { detect_progress(c); });
    if (HasFatalFailure()) return;
    bob_sends(std::vector<int16_t>(8000, 0));
    EXPECT_TRUE(events_of(pair.alice, TAVRIN_EVENT_KIND_PROGRESS_DETECTED).empty()) << "no verdict before the answer";
    answer();
    if (HasFatalFailure()) return;
    std::vector<int16_t> audio(200 * 8, 0);
    const std::vector<int16_t> word = tone(row.greeting_ms * 8, 500, 2300, 8000);
    audio.insert(audio.end(), word.begin(), word.end());
    audio.resize(audio.size() + 3000 * 8, 0);
    bob_sends(audio);
    const std::vector<PairEvent> reports = events_of(pair.alice, TAVRIN_EVENT_KIND_PROGRESS_DETECTED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].payload.progress.what, TAVRIN_PROGRESS_KIND_ANSWERED_BY);
    EXPECT_EQ(reports[0].payload.progress.verdict, row.verdict);
  }
}

// The call handle of the three setting exports: not a handle, a handle of
// another kind, a call of another stack, a call whose media the application
// carries, and the control, a call with media of its own.
TEST_F(SessionDetectors, OnlyACallWithMediaOfItsOwnTakesTheSettings) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  // A second call of alice's, described by the application.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42000 RTP/AVP 0\r\n";
  const std::string target = "sip:bob@" + pair.bob.bind;
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.destination = pair.bob.bind.c_str();
  c.destination_len = pair.bob.bind.size();
  c.sdp = reinterpret_cast<const uint8_t*>(sdp.data());
  c.sdp_len = sdp.size();
  tavrin_handle_t described = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(pair.alice.stack, pair.alice.account, &c, &described, pair.now_ms), TAVRIN_STATUS_OK)
      << media_error();
  struct Row {
    const char* name;
    tavrin_handle_t call;
    uint32_t status;
    const char* text;
  };
  const Row rows[] = {
      {"a call with media of its own", pair.alice.call, TAVRIN_STATUS_OK, ""},
      {"not a handle", TAVRIN_HANDLE_NONE, TAVRIN_STATUS_INVALID_HANDLE, "not a handle from this library"},
      {"an account", pair.alice.account, TAVRIN_STATUS_INVALID_HANDLE,
       "this handle names an account, and that is not what was asked for here"},
      {"another stack's call", pair.bob.call, TAVRIN_STATUS_INVALID_HANDLE,
       "the handle was minted by another stack, and a handle names something only on the stack that minted it"},
      {"an application-described call", described, TAVRIN_STATUS_WRONG_STATE, kNotThisStacksText},
  };
  tavrin_progress_config_t progress{};
  progress.size = sizeof progress;
  tavrin_consent_tone_t tone{};
  tone.size = sizeof tone;
  size_t cases = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t statuses[] = {tavrin_call_dtmf_detection(pair.alice.stack, row.call, TAVRIN_DTMF_DETECTION_ALWAYS),
                                 tavrin_call_detect_progress(pair.alice.stack, row.call, &progress),
                                 tavrin_call_consent_tone(pair.alice.stack, row.call, &tone)};
    for (uint32_t status : statuses) {
      EXPECT_EQ(status, row.status);
      ++cases;
    }
    if (row.status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(media_error(), row.text) << "the last export's text";
    }
  }
  EXPECT_EQ(cases, 15u);
}

}  // namespace
}  // namespace tavrin::test
