// Sending keypad digits through tavrin.h on a PCMU call between two stacks
// in virtual time: the argument refusals in their order (the method before
// the stack handle is read); RFC 4733 named events as they leave alice
// (volume 10, durations in timestamp units, the end packet three times)
// and as bob reports them; tones in the audio, by method 4 and by method 1
// on a call that agreed no named events, heard by spandsp's DTMF receiver
// at -10 dBm0 per tone with 60 ms of silence after each key; the two INFO
// forms; one refusal for too many digits whatever the method; a call whose
// media has not started; and the dialling report frame by frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dtmf_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kNoMediaText =
    "this call has no media to put a digit in: it was not placed or answered with a media address of its own, or "
    "its negotiation has not settled yet";
constexpr const char* kTooManyText = "too many digits are already waiting to be sent";

class DtmfExports : public EarlyMediaTest {
 protected:
  uint32_t send(const std::string& digits, uint32_t method, uint32_t tone_ms = 0) {
    return tavrin_call_send_dtmf(pair.alice.stack, pair.alice.call, digits.data(), digits.size(), method, tone_ms,
                                 pair.now_ms);
  }

  // `frames` silent frames captured at alice, every packet carried to bob
  // and the link stepped after each; the packets in order.
  std::vector<OutPacket> capture_silence(size_t frames) {
    std::vector<OutPacket> out;
    const std::vector<int16_t> silence(160, 0);
    for (size_t k = 0; k < frames; ++k) {
      OutPacket packet;
      EXPECT_EQ(capture(alice, silence, &packet), TAVRIN_STATUS_OK) << media_error();
      if (!packet.bytes.empty()) {
        EXPECT_TRUE(pair.deliver(pair.alice, bob, packet).has_value()) << pair.failure;
        out.push_back(packet);
      }
      EXPECT_TRUE(pair.step(20)) << pair.failure;
      play(bob);
    }
    return out;
  }

  std::pair<uint32_t, size_t> dialling() {
    uint32_t on = 99;
    size_t pending = 99;
    EXPECT_EQ(tavrin_media_dialling(alice, &on, &pending), TAVRIN_STATUS_OK) << media_error();
    return {on, pending};
  }
};

TEST_F(DtmfExports, RefusalsComeInTheirOrderAndQueueNothing) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  const tavrin_handle_t not_a_stack = 0x0102030405060708ull;
  struct Row {
    const char* name;
    bool bad_stack;
    const char* digits;  // null: no pointer
    size_t length;
    uint32_t method;
    uint32_t tone_ms;
    uint32_t status;
    const char* text;
  };
  const Row rows[] = {
      {"method 4 and 40 ms", false, "1", 1, 4, 40, TAVRIN_STATUS_OK, ""},
      {"method 0 before a bad stack handle", true, "1", 1, 0, 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "0 is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for INFO "
       "with application/dtmf and 4 for the tones in the audio"},
      {"method 5 before a bad stack handle", true, "1", 1, 5, 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "5 is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for INFO "
       "with application/dtmf and 4 for the tones in the audio"},
      {"a bad stack handle with method 1", true, "1", 1, 1, 0, TAVRIN_STATUS_INVALID_HANDLE, nullptr},
      {"no digits", false, nullptr, 0, 1, 0, TAVRIN_STATUS_INVALID_ARGUMENT, "digits is required and was not given"},
      {"an empty text", false, "", 0, 1, 0, TAVRIN_STATUS_INVALID_ARGUMENT, "there are no digits to send"},
      {"a one and an e", false, "1e", 2, 1, 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "digit 1 is not one of the sixteen a keypad has"},
      {"an e with an acute accent first", false, "\xc3\xa9" "1", 3, 1, 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "digit 0 is not one of the sixteen a keypad has"},
      {"a key after a two-byte character counts it once", false, "1\xc3\xa9", 3, 2, 0,
       TAVRIN_STATUS_INVALID_ARGUMENT, "digit 1 is not one of the sixteen a keypad has"},
      {"39 ms", false, "1", 1, 4, 39, TAVRIN_STATUS_INVALID_ARGUMENT,
       "a tone of 39 ms is shorter than the 40 ms equipment recognises"},
      {"10001 ms", false, "1", 1, 4, 10001, TAVRIN_STATUS_INVALID_ARGUMENT,
       "a tone of 10001 ms is longer than any key is held"},
      {"a bad key before a bad length", false, "x", 1, 4, 5, TAVRIN_STATUS_INVALID_ARGUMENT,
       "digit 0 is not one of the sixteen a keypad has"},
      {"10000 ms, lower-case letters", false, "abcd", 4, 4, 10000, TAVRIN_STATUS_OK, ""},
  };
  size_t accepted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t status = tavrin_call_send_dtmf(row.bad_stack ? not_a_stack : pair.alice.stack, pair.alice.call,
                                                  row.digits, row.length, row.method, row.tone_ms, pair.now_ms);
    EXPECT_EQ(status, row.status);
    if (row.text != nullptr) {
      EXPECT_EQ(media_error(), row.text);
    }
    accepted += status == TAVRIN_STATUS_OK ? 1 : 0;
  }
  EXPECT_EQ(accepted, 2u);
  // The two accepted texts queued five tones; the refusals nothing.
  uint32_t on = 0;
  size_t pending = 0;
  ASSERT_EQ(tavrin_media_dialling(alice, &on, &pending), TAVRIN_STATUS_OK);
  EXPECT_EQ(on, 1u);
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(tavrin_media_stop_dialling(alice), TAVRIN_STATUS_OK);
}

// "1#" by method 1 at 100 ms (800 units at 8000 Hz): each key's packets
// carry its code, volume 10 and a growing duration, the first with the
// marker, the last three the end bit and the full 800; bob reports each
// once, from RFC 4733, held 100 ms.
TEST_F(DtmfExports, MethodOneSendsNamedEventsTheFarEndReportsOnce) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  ASSERT_EQ(send("1#", 1), TAVRIN_STATUS_OK) << media_error();
  const std::vector<OutPacket> packets = capture_silence(30);
  std::vector<std::vector<NamedEvent>> keys;
  std::vector<bool> markers;
  uint8_t event_type = 0;
  size_t audio = 0;
  for (const OutPacket& packet : packets) {
    const RtpRead rtp = read_rtp(packet.bytes);
    if (rtp.payload_type == 0) {
      ++audio;
      continue;
    }
    event_type = rtp.payload_type;
    const NamedEvent event = read_event(rtp.payload);
    if (keys.empty() || (keys.back().back().end && !event.end)) {
      keys.emplace_back();
      markers.push_back(rtp.marker);
    }
    keys.back().push_back(event);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_GE(event_type, 96u);
  const uint8_t codes[] = {1, 11};
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<NamedEvent>& run = keys[k];
    ASSERT_GE(run.size(), 4u);
    EXPECT_TRUE(markers[k]) << "the first packet of an event carries the marker";
    uint16_t last = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(run[i].event, codes[k]);
      EXPECT_EQ(run[i].volume, 10u);
      EXPECT_GE(run[i].duration, last);
      last = run[i].duration;
      EXPECT_EQ(run[i].end, i + 3 >= run.size()) << "packet " << i;
    }
    EXPECT_EQ(run.back().duration, 800u);
  }
  EXPECT_GT(audio, 0u) << "audio goes on after the digits";
  const std::vector<PairEvent> heard = events_of(pair.bob, TAVRIN_EVENT_KIND_DIGIT_RECEIVED);
  ASSERT_EQ(heard.size(), 2u);
  const char digits[] = {'1', '#'};
  for (size_t k = 0; k < heard.size(); ++k) {
    EXPECT_EQ(heard[k].payload.media.digit, static_cast<uint32_t>(digits[k]));
    EXPECT_EQ(heard[k].payload.media.event_code, codes[k]);
    EXPECT_EQ(heard[k].payload.media.source, TAVRIN_DIGIT_SOURCE_RTP);
    EXPECT_EQ(heard[k].payload.media.held_ms, 100u);
  }
}

// Tones in the audio: method 4 on a call with named events, and method 1 on
// one that agreed none. "12" at 100 ms in 20 ms frames: five frames of each
// key's two tones at -10 dBm0 (within 1 dB), then three silent frames;
// spandsp hears "12".
TEST_F(DtmfExports, TonesCarryBothFrequenciesAtTheirLevelWithSixtyMillisecondGaps) {
  struct Row {
    const char* name;
    uint32_t offer_dtmf;
    uint32_t method;
  };
  const Row rows[] = {{"method 4 beside named events", 0, 4}, {"method 1 without named events", 2, 1}};
  // The row and column frequencies of 1 and 2.
  const double low[] = {697, 697};
  const double high[] = {1209, 1336};
  size_t rows_run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_over();
    pair.alice.offer_dtmf = pair.bob.offer_dtmf = row.offer_dtmf;
    connect(CallShape{});
    if (HasFatalFailure()) return;
    ASSERT_EQ(send("12", row.method), TAVRIN_STATUS_OK) << media_error();
    const std::vector<OutPacket> packets = capture_silence(20);
    std::vector<int16_t> sent;
    std::vector<double> frame_level;
    for (const OutPacket& packet : packets) {
      const RtpRead rtp = read_rtp(packet.bytes);
      ASSERT_EQ(rtp.payload_type, 0u) << "audio only";
      const std::vector<int16_t> frame = decode_pcmu(rtp.payload);
      sent.insert(sent.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(sent.size(), 20u * 160);
    EXPECT_EQ(spandsp_heard(sent), "12");
    for (size_t key = 0; key < 2; ++key) {
      const std::span<const int16_t> tone(sent.data() + key * 8 * 160, 5 * 160);
      EXPECT_NEAR(level_dbm0(tone, low[key], 8000), -10.0, 1.0) << "key " << key;
      EXPECT_NEAR(level_dbm0(tone, high[key], 8000), -10.0, 1.0) << "key " << key;
      for (size_t gap = 5; gap < 8; ++gap) {
        const std::span<const int16_t> quiet(sent.data() + (key * 8 + gap) * 160, 160);
        int peak = 0;
        for (int16_t x : quiet) peak = std::max(peak, std::abs(int{x}));
        EXPECT_LT(peak, 64) << "frame " << key * 8 + gap << " lies in the gap";
      }
    }
    EXPECT_TRUE(events_of(pair.bob, TAVRIN_EVENT_KIND_DIGIT_RECEIVED).empty()) << "no named event was sent";
    ++rows_run;
  }
  EXPECT_EQ(rows_run, 2u);
}

// Method 2 sends "5" as application/dtmf-relay (bob reads Duration=100),
// method 3 "7" as application/dtmf (no duration); alice hears each answer.
TEST_F(DtmfExports, InfoMethodsSendEachBodyForm) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  ASSERT_EQ(send("5", 2), TAVRIN_STATUS_OK) << media_error();
  ASSERT_TRUE(pair.step(20)) << pair.failure;
  ASSERT_EQ(send("7", 3, 250), TAVRIN_STATUS_OK) << media_error();
  ASSERT_TRUE(pair.step(20)) << pair.failure;
  const std::vector<PairEvent> heard = events_of(pair.bob, TAVRIN_EVENT_KIND_DIGIT_RECEIVED);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].payload.media.digit, uint32_t{'5'});
  EXPECT_EQ(heard[0].payload.media.source, TAVRIN_DIGIT_SOURCE_INFO);
  EXPECT_EQ(heard[0].payload.media.held_ms, 100u);
  EXPECT_EQ(heard[1].payload.media.digit, uint32_t{'7'});
  EXPECT_EQ(heard[1].payload.media.source, TAVRIN_DIGIT_SOURCE_INFO);
  EXPECT_EQ(heard[1].payload.media.held_ms, 0u) << "application/dtmf carries no duration";
  const std::vector<PairEvent> answered = events_of(pair.alice, TAVRIN_EVENT_KIND_DTMF_SENT);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].payload.call.digit, uint32_t{'5'});
  EXPECT_EQ(answered[0].payload.call.status_code, 200u);
  EXPECT_EQ(answered[1].payload.call.digit, uint32_t{'7'});
}

// More digits than a method's queue holds: status 7 and one text for the
// media's named events (32), its tones (32) and INFO (64); the queues keep
// what they held.
TEST_F(DtmfExports, TooManyDigitsReadTheSameWhateverTheMethod) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  struct Row {
    uint32_t method;
    size_t refused;  // a count refused on an idle call
  };
  const Row rows[] = {{1, 33}, {4, 33}, {2, 65}, {3, 65}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(send(std::string(row.refused, '5'), row.method), TAVRIN_STATUS_EXHAUSTED);
    EXPECT_EQ(media_error(), kTooManyText);
  }
  ASSERT_EQ(send(std::string(32, '5'), 1), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(send("5", 1), TAVRIN_STATUS_EXHAUSTED);
  EXPECT_EQ(media_error(), kTooManyText);
  EXPECT_EQ(dialling().second, 32u) << "the queue keeps its 32";
  ASSERT_EQ(send(std::string(64, '5'), 2), TAVRIN_STATUS_OK) << media_error();
}

// Before the answer alice's call has no media session: methods 1 and 4 are
// refused with the no-media text, method 2 goes to the agent (which finds no
// dialog yet); once the call is up, method 1 is taken.
TEST_F(DtmfExports, ACallWhoseMediaHasNotStartedTakesOnlyInfo) {
  ASSERT_TRUE(pair.create()) << pair.failure;
  ASSERT_TRUE(pair.place(CallShape{}, pair.alice.media, &pair.alice.call)) << pair.failure;
  for (uint32_t method : {1u, 4u}) {
    EXPECT_EQ(send("1", method), TAVRIN_STATUS_WRONG_STATE) << method;
    EXPECT_EQ(media_error(), kNoMediaText);
  }
  EXPECT_EQ(send("1", 2), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "the call is calling") << "the agent's answer";
}

// "12" as tones: dialling with both waiting, then one, then none waiting
// while the second plays and during its 60 ms pause; then not dialling.
// Named events "123": stopping drops the waiting ones and the report turns
// false at once; the event under way ends with its three end packets, so
// that the far end does not hold the key, and audio follows.
TEST_F(DtmfExports, TheDiallingReportFollowsTheDigitsAndStoppingEndsThem) {
  connect(CallShape{});
  if (HasFatalFailure()) return;
  EXPECT_EQ(tavrin_media_dialling(alice, nullptr, nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(dialling(), std::make_pair(0u, size_t{0}));
  ASSERT_EQ(send("12", 4), TAVRIN_STATUS_OK);
  EXPECT_EQ(dialling(), std::make_pair(1u, size_t{2}));
  // After k frames: (dialling, waiting).
  const std::vector<std::pair<uint32_t, size_t>> after = {
      {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1},  // key 1 and its pause
      {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},          // key 2 and most of its pause
      {0, 0}};
  for (size_t k = 0; k < after.size(); ++k) {
    capture_silence(1);
    EXPECT_EQ(dialling(), after[k]) << "after frame " << k + 1;
  }
  ASSERT_EQ(send("123", 1), TAVRIN_STATUS_OK);
  EXPECT_EQ(dialling(), std::make_pair(1u, size_t{3}));
  const std::vector<OutPacket> first = capture_silence(2);
  EXPECT_EQ(dialling(), std::make_pair(1u, size_t{2}));
  EXPECT_EQ(tavrin_media_stop_dialling(alice), TAVRIN_STATUS_OK);
  EXPECT_EQ(dialling(), std::make_pair(0u, size_t{0}));
  const std::vector<OutPacket> rest = capture_silence(10);
  size_t events = 0;
  for (const OutPacket& packet : first) events += read_rtp(packet.bytes).payload_type != 0;
  EXPECT_EQ(events, 2u);
  std::vector<NamedEvent> ending;
  size_t audio = 0;
  for (const OutPacket& packet : rest) {
    const RtpRead rtp = read_rtp(packet.bytes);
    if (rtp.payload_type == 0) {
      ++audio;
      continue;
    }
    EXPECT_EQ(audio, 0u) << "no event after the audio resumed";
    ending.push_back(read_event(rtp.payload));
  }
  ASSERT_EQ(ending.size(), 3u);
  for (const NamedEvent& event : ending) {
    EXPECT_TRUE(event.end);
    EXPECT_EQ(event.event, 1u);
    EXPECT_EQ(event.duration, ending[0].duration);
    EXPECT_LT(event.duration, 800u) << "the key stopped where it stood";
  }
  EXPECT_EQ(audio, 7u);
}

}  // namespace
}  // namespace tavrin::test
