// Telephone events: the receiver's one report per key press (start,
// continuation, three end packets, lost ends, stale and wrapped timestamps),
// the sender plan (marker, updates, three ends, segments past 65535), and a
// planned key press sent by one stream and read back by a receiver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtp/rtp_header.hpp"
#include "rtp/telephone_event.hpp"
#include "stream_support.hpp"

namespace tavrin::rtp {
namespace {

using Kind = TelephoneEventOutcomeKind;
// The receiver reads this payload type as events, and stream_config accepts it too.
constexpr uint8_t kEventPt = 101;

// Encodes the four-octet event payload, so tests feed the receiver wire bytes rather than a
// struct.
std::vector<uint8_t> payload(uint8_t event, bool end, uint8_t volume, uint16_t duration) {
  std::vector<uint8_t> bytes(4);
  TelephoneEventPayload{event, end, volume, duration}.write(bytes.data());
  return bytes;
}

// One packet to feed and the outcome it must produce. The reported fields are compared only for a
// Report, and may describe an earlier press than the packet that triggered it.
struct Step {
  uint32_t timestamp;
  uint8_t event;
  bool end;
  uint16_t duration;
  Kind kind;
  uint16_t reported_duration = 0;  // for a report
  uint32_t reported_timestamp = 0;
  uint8_t reported_event = 0;
};

// Plays the steps in order through a new receiver, so each named case starts with no pending or
// remembered event.
void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  TelephoneEventReceiver receiver(kEventPt);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(testing::Message() << "packet " << i);
    const auto outcome = receiver.receive(kEventPt, step.timestamp, payload(step.event, step.end, 10, step.duration));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, step.kind);
    if (step.kind == Kind::Report) {
      EXPECT_EQ(outcome->report.duration, step.reported_duration);
      EXPECT_EQ(outcome->report.timestamp, step.reported_timestamp);
      EXPECT_EQ(outcome->report.event, step.reported_event);
    }
  }
}

TEST(TelephoneEventReceiver, ReportsEachKeyPressOnce) {
  // The first end packet makes the report. Its two repeats carry the same timestamp and give
  // Nothing, so losing any two of the three still leaves one report.
  run("start, updates, three ends", {{1000, 5, false, 160, Kind::InProgress},
                                     {1000, 5, false, 320, Kind::InProgress},
                                     {1000, 5, false, 480, Kind::InProgress},
                                     {1000, 5, true, 640, Kind::Report, 640, 1000, 5},
                                     {1000, 5, true, 640, Kind::Nothing},
                                     {1000, 5, true, 640, Kind::Nothing}});
  // A later timestamp proves that the press at 1000 is over although its end never came. The
  // report gives 480, the longest duration seen, not the 320 that arrived last, and key 2 is then
  // followed to its own end.
  run("end lost, next key starts", {{1000, 1, false, 160, Kind::InProgress},
                                    {1000, 1, false, 480, Kind::InProgress},
                                    {1000, 1, false, 320, Kind::InProgress},  // reordered: the longest counts
                                    {3000, 2, false, 160, Kind::Report, 480, 1000, 1},
                                    {3000, 2, true, 400, Kind::Report, 400, 3000, 2}});
  // With every update lost, one end packet holds enough to report the press.
  run("a lone end packet", {{500, 11, true, 800, Kind::Report, 800, 500, 11}});
  // After the report for 2000, anything stamped 1500 is stale, whether it is an update or an end.
  run("older than the last report", {{2000, 3, true, 800, Kind::Report, 800, 2000, 3},
                                     {1500, 4, false, 160, Kind::Nothing},
                                     {1500, 4, true, 800, Kind::Nothing}});
  // An older packet neither replaces the pending event nor closes it; the press at 2000 still ends
  // with its own duration.
  run("older than the pending event", {{2000, 3, false, 160, Kind::InProgress},
                                       {1000, 4, false, 160, Kind::Nothing},
                                       {2000, 3, true, 320, Kind::Report, 320, 2000, 3}});
  // 256 - 0xffffff00 is 512 modulo 2^32, so 256 is the later timestamp. A plain comparison of size
  // would drop key 8 as stale.
  run("across the timestamp wrap", {{0xffffff00u, 7, false, 160, Kind::InProgress},
                                    {256, 8, false, 160, Kind::Report, 160, 0xffffff00u, 7},
                                    {256, 8, true, 320, Kind::Report, 320, 256, 8}});
}

TEST(TelephoneEventReceiver, NamesKeysOnlyForTheSixteenDtmfEvents) {
  TelephoneEventReceiver receiver(kEventPt);
  // The position in this string is the event code: * is 10, # is 11 and D is 15.
  const char keys[] = "0123456789*#ABCD";
  for (uint8_t event = 0; event < 18; ++event) {
    // Each event is a lone end packet at a timestamp 1000 beyond the last, so each is a new press
    // and is reported at once.
    auto outcome = receiver.receive(kEventPt, 1000u + event * 1000u, payload(event, true, 0, 800));
    ASSERT_TRUE(outcome && outcome->kind == Kind::Report);
    if (event < 16) {
      EXPECT_EQ(outcome->report.key, keys[event]);
      EXPECT_EQ(telephone_event_code(keys[event]), event);
    } else {
      // Codes 16 and 17 are still reported as events, only without a key.
      EXPECT_FALSE(outcome->report.key.has_value());
    }
  }
  // Letters are accepted in lower case: b is found as B, code 13.
  EXPECT_EQ(telephone_event_code('b'), 13);
  EXPECT_FALSE(telephone_event_code('E').has_value());
}

TEST(TelephoneEventReceiver, ShortPayloadOtherTypesAndFlush) {
  TelephoneEventReceiver receiver(kEventPt);
  // Leaves a press pending; the following calls must not disturb it.
  ASSERT_EQ(receiver.receive(kEventPt, 100, payload(1, false, 0, 160))->kind, Kind::InProgress);
  const std::vector<uint8_t> short_payload{1, 0, 0};
  EXPECT_EQ(receiver.receive(kEventPt, 100, short_payload).error(), TelephoneEventTooShort{3});
  // These bytes would be a valid end packet with a longer duration, but under payload type 0 they
  // are not read as an event.
  EXPECT_EQ(receiver.receive(0, 100, payload(1, true, 0, 999))->kind, Kind::Nothing);  // audio
  // The short packet changed nothing: flush reports the first packet's duration.
  const auto flushed = receiver.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->duration, 160);
  // The first flush handed the pending press over and cleared it, so there is nothing left to
  // report twice.
  EXPECT_FALSE(receiver.flush().has_value());
  // Longer payloads are read by their first four bytes; the reserved bit is ignored.
  std::vector<uint8_t> longer = payload(9, true, 63, 1234);
  // 0x40 sits between the end bit, 0x80, and the six volume bits. With the volume at its maximum
  // of 63, reading the bit as volume would give 127.
  longer[1] |= 0x40;
  longer.insert(longer.end(), {2, 0x80, 0, 50});
  const auto read = receiver.receive(kEventPt, 5000, longer);
  ASSERT_TRUE(read && read->kind == Kind::Report);
  EXPECT_EQ(read->report, (TelephoneEventReport{'9', 9, 63, 5000, 1234}));
}

// Runs a plan for event 4 at volume 10 until it yields no more packets, so tests can check the
// whole sequence at once.
std::vector<TelephoneEventPacket> plan(uint32_t total, uint16_t step, uint32_t start = 8000) {
  TelephoneEventPlan p(4, 10, start, total, step);
  std::vector<TelephoneEventPacket> packets;
  while (auto packet = p.next()) packets.push_back(*packet);
  return packets;
}

TEST(TelephoneEventPlan, MarksTheStartUpdatesAndEndsThreeTimes) {
  const auto packets = plan(640, 160);
  // The values are start timestamp, duration, event, volume, end, marker. The full 640 appears
  // only in the three end packets, with no plain update before them, so the press takes six
  // packets.
  const std::vector<TelephoneEventPacket> want = {
      {8000, 160, 4, 10, false, true}, {8000, 320, 4, 10, false, false}, {8000, 480, 4, 10, false, false},
      {8000, 640, 4, 10, true, false}, {8000, 640, 4, 10, true, false},  {8000, 640, 4, 10, true, false},
  };
  EXPECT_EQ(packets, want);
  // A press shorter than one step is its end packets alone, the first with the marker.
  const auto brief = plan(100, 160);
  ASSERT_EQ(brief.size(), 3u);
  EXPECT_TRUE(brief[0].marker && brief[0].end && brief[0].duration == 100);
}

TEST(TelephoneEventPlan, SplitsDurationsPastTheSixteenBitField) {
  // 150000 units: segments of 65535, 65535 and 18930, each new one at the
  // previous start + 65535; only the last ends.
  const uint32_t start = 0xffff0000u;  // the segments' timestamps wrap
  // The second segment starts at 0xffffffff and the third, 65535 further on, at 0x0000fffe past
  // the wrap.
  const auto packets = plan(150000, 8000, start);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets.front().marker);
  uint32_t covered = 0;
  std::vector<uint32_t> segment_starts;
  for (size_t i = 0; i < packets.size(); ++i) {
    const TelephoneEventPacket& p = packets[i];
    if (i > 0) {
      EXPECT_FALSE(p.marker);
    }
    // A start is recorded only when it changes, so each segment is listed once however many
    // packets it has.
    if (segment_starts.empty() || segment_starts.back() != p.start_timestamp) segment_starts.push_back(p.start_timestamp);
    // Picks the last packet of a segment, the one whose successor has a new start. Its duration is
    // the segment's full length, so only that one is added to the total.
    if (i + 1 < packets.size() && packets[i + 1].start_timestamp != p.start_timestamp) {
      EXPECT_EQ(p.duration, 65535) << "a full segment ends at the field's maximum";
      EXPECT_FALSE(p.end) << "only the last segment carries the end bit";
      covered += p.duration;
    }
  }
  EXPECT_EQ(segment_starts, (std::vector<uint32_t>{start, start + 65535u, start + 131070u}));
  ASSERT_GE(packets.size(), 3u);
  for (size_t i = packets.size() - 3; i < packets.size(); ++i) {
    EXPECT_TRUE(packets[i].end);
    // What remains after two full segments: 150000 - 131070 = 18930.
    EXPECT_EQ(packets[i].duration, 150000 - 131070);
  }
  // The loop adds only segments that have a successor, so the last is added here: 65535 + 65535 +
  // 18930 = 150000, with no gap or overlap.
  covered += packets.back().duration;
  EXPECT_EQ(covered, 150000u);
}

TEST(TelephoneEventSending, StreamWritesPlannedPacketsThatTheReceiverReportsOnce) {
  RtpStream stream(test::stream_config(0x5150), 0.5);
  std::vector<uint8_t> buffer(64);
  // Audio first: next_timestamp moves to 160 and the marker is used up.
  ASSERT_TRUE(stream.send_audio(std::vector<uint8_t>(20, 0xff), 160, std::span(buffer).first(32)));
  EXPECT_FALSE(stream.marker_pending());

  TelephoneEventReceiver receiver(kEventPt);
  // The press starts at 160, where the audio clock stands. Its 800 units in steps of 160 make four
  // updates and three ends, seven packets in all.
  TelephoneEventPlan p(11, 10, stream.next_timestamp(), 800, 160);
  std::vector<TelephoneEventReport> reports;
  // Read before the first send; every packet, repeated ends included, must then take the next
  // number.
  uint16_t expected_sequence = stream.next_sequence();
  while (auto packet = p.next()) {
    auto length = stream.send_telephone_event(*packet, kEventPt, buffer);
    ASSERT_TRUE(length.has_value());
    // Twelve octets of RTP header and four of event payload.
    ASSERT_EQ(*length, 16u);
    auto header = RtpHeader::parse(std::span(buffer).first(*length));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payload_type, kEventPt);
    EXPECT_EQ(header->sequence, expected_sequence++);
    EXPECT_EQ(header->marker, packet->marker);
    // The timestamp stays at the start of the press for all its packets, which is how the receiver
    // knows they belong together.
    EXPECT_EQ(header->timestamp, 160u);
    auto outcome = receiver.receive(header->payload_type, header->timestamp, header->payload);
    if (outcome && outcome->kind == Kind::Report) reports.push_back(outcome->report);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (TelephoneEventReport{'#', 11, 10, 160, 800}));
  // The event moved the audio clock past its end and asks for a marker.
  EXPECT_EQ(stream.next_timestamp(), 960u);
  EXPECT_TRUE(stream.marker_pending());
  auto audio = stream.send_audio(std::vector<uint8_t>(20, 0xff), 160, buffer);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(RtpHeader::parse(std::span(buffer).first(*audio))->marker);
}

TEST(TelephoneEventSending, RefusesLoudVolumesAndShortBuffersWithoutSideEffects) {
  RtpStream stream(test::stream_config(0x5151), 0.5);
  std::vector<uint8_t> buffer(64);
  const uint16_t sequence = stream.next_sequence();
  // The volume field has six bits, so 63 is the largest value it can hold and 64 is refused.
  EXPECT_EQ(stream.send_telephone_event({0, 160, 1, 64, false, true}, kEventPt, buffer).error(),
            (RtpError{.kind = RtpErrorKind::VolumeTooLarge, .value = 64}));
  // A packet needs 16 octets; with 15 the error names both figures.
  EXPECT_EQ(stream.send_telephone_event({0, 160, 1, 10, false, true}, kEventPt, std::span(buffer).first(15)).error(),
            (RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = 16, .capacity = 15}));
  // Neither refusal used up a sequence number or counted as a packet, so the far end sees no gap.
  EXPECT_EQ(stream.next_sequence(), sequence);
  EXPECT_EQ(stream.packets_sent(), 0u);
  // An event that ends before the audio clock leaves the clock alone.
  stream.skip_timestamp(2000);
  // This event ends at 1000 + 800 = 1800, behind the clock at 2000; moving the clock there would
  // make audio timestamps run backwards.
  ASSERT_TRUE(stream.send_telephone_event({1000, 800, 1, 10, true, false}, kEventPt, buffer));
  EXPECT_EQ(stream.next_timestamp(), 2000u);
  // This one ends at 1500 + 800 = 2300, past the clock, so the clock moves up to that end.
  ASSERT_TRUE(stream.send_telephone_event({1500, 800, 1, 10, true, false}, kEventPt, buffer));
  EXPECT_EQ(stream.next_timestamp(), 2300u);
}

}  // namespace
}  // namespace tavrin::rtp
