// The telephone-event payload, key map, receiver and sender plan.
#include "rtp/telephone_event.hpp"

#include <algorithm>

#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {
// The receiver gathers packets that share a timestamp into one pending event and reports it at its
// end packet, when a later event replaces it, or on flush(). The timestamp last reported is
// remembered, so repeated end packets and stale ones are ignored. On the sending side, a plan
// hands out one packet per next() call until the end repeats are used up. The position of a key in
// this string is its event code.
constexpr char kKeys[] = "0123456789*#ABCD";
constexpr uint32_t kMaxSegment = 0xffff;

// a is later than b by the signed 32-bit difference.
bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
}  // namespace

std::optional<TelephoneEventPayload> TelephoneEventPayload::read(std::span<const uint8_t> payload) {
  // Longer payloads are accepted, but only the first 4 bytes count. A second byte of 0x8A reads as
  // end set and volume 10.
  if (payload.size() < kTelephoneEventPayloadLen) return std::nullopt;
  return TelephoneEventPayload{.event = payload[0],
                               .end = (payload[1] & 0x80) != 0,
                               .volume = static_cast<uint8_t>(payload[1] & 0x3f),
                               .duration = util::load_be16(payload.data() + 2)};
}

void TelephoneEventPayload::write(uint8_t out[kTelephoneEventPayloadLen]) const {
  out[0] = event;
  out[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (volume & 0x3f));
  util::store_be16(out + 2, duration);
}

std::optional<char> telephone_event_key(uint8_t event) {
  if (event > 15) return std::nullopt;
  return kKeys[event];
}

std::optional<uint8_t> telephone_event_code(char key) {
  const char upper = key >= 'a' && key <= 'd' ? static_cast<char>(key - 'a' + 'A') : key;
  for (uint8_t i = 0; i < 16; ++i) {
    if (kKeys[i] == upper) return i;
  }
  return std::nullopt;
}

TelephoneEventReport TelephoneEventReceiver::finish(const Pending& event) {
  // Every report passes through here, which is what lets receive() drop later packets of the same
  // event.
  last_reported_ = event.timestamp;
  return TelephoneEventReport{.key = telephone_event_key(event.event),
                              .event = event.event,
                              .volume = event.volume,
                              .timestamp = event.timestamp,
                              .duration = event.duration};
}

std::expected<TelephoneEventOutcome, TelephoneEventTooShort> TelephoneEventReceiver::receive(
    uint8_t payload_type, uint32_t timestamp, std::span<const uint8_t> payload) {
  using Kind = TelephoneEventOutcomeKind;
  if (payload_type != payload_type_) return TelephoneEventOutcome{};
  const std::optional<TelephoneEventPayload> read = TelephoneEventPayload::read(payload);
  if (!read) return std::unexpected(TelephoneEventTooShort{payload.size()});
  if (last_reported_ && *last_reported_ == timestamp) return TelephoneEventOutcome{};
  const Pending incoming{.timestamp = timestamp, .duration = read->duration, .event = read->event,
                         .volume = read->volume};

  if (pending_) {
    if (timestamp != pending_->timestamp) {
      // An older event arriving late must not replace the pending one.
      if (!later(timestamp, pending_->timestamp)) return TelephoneEventOutcome{};
      // The pending event's end was never seen: report what it gathered.
      const TelephoneEventReport report = finish(*pending_);
      pending_ = incoming;
      return TelephoneEventOutcome{Kind::Report, report};
    }
    pending_->volume = read->volume;
    // Packets may arrive out of order, so the duration never shrinks: 480 after 640 stays 640.
    pending_->duration = std::max(pending_->duration, read->duration);
    if (!read->end) return TelephoneEventOutcome{Kind::InProgress, {}};
    const TelephoneEventReport report = finish(*pending_);
    // Cleared only after finish(), which reads the pending event through a reference.
    pending_.reset();
    return TelephoneEventOutcome{Kind::Report, report};
  }

  if (last_reported_ && !later(timestamp, *last_reported_)) return TelephoneEventOutcome{};
  // One end packet is enough for a report, even if every update before it was lost.
  if (read->end) return TelephoneEventOutcome{Kind::Report, finish(incoming)};
  pending_ = incoming;
  return TelephoneEventOutcome{Kind::InProgress, {}};
}

// For an event whose end packets never came. Its timestamp counts as reported, so stragglers give
// Nothing.
std::optional<TelephoneEventReport> TelephoneEventReceiver::flush() {
  if (!pending_) return std::nullopt;
  const TelephoneEventReport report = finish(*pending_);
  pending_.reset();
  return report;
}

TelephoneEventPlan::TelephoneEventPlan(uint8_t event, uint8_t volume, uint32_t start_timestamp, uint32_t total,
                                       uint16_t step, uint8_t end_repeats)
    : event_(event),
      volume_(volume),
      segment_start_(start_timestamp),
      remaining_(total),
      step_(step),
      end_repeats_(std::max<uint8_t>(end_repeats, 1)) {}

std::optional<TelephoneEventPacket> TelephoneEventPlan::next() {
  if (done_) return std::nullopt;
  const uint32_t segment_len = std::min(remaining_, kMaxSegment);
  // A remainder of exactly 65535 is still the last segment, so no empty one follows.
  const bool last_segment = remaining_ <= kMaxSegment;
  TelephoneEventPacket packet{.start_timestamp = segment_start_, .event = event_, .volume = volume_,
                              .marker = first_};
  first_ = false;
  if (sent_in_segment_ < segment_len) {
    // An update: the duration grows by one step, up to the segment's end.
    const uint32_t step = step_ == 0 ? segment_len : step_;
    // A step of 0 reaches the segment's end in one update. The sum cannot overflow, as both parts
    // are at most 65535.
    sent_in_segment_ = std::min(segment_len, sent_in_segment_ + step);
    packet.duration = static_cast<uint16_t>(sent_in_segment_);
    // In the last segment, the packet that reaches the full length goes on below and becomes the
    // first end packet. A total of 400 with step 160 gives 160, 320, then 400 with the end bit,
    // repeated.
    if (sent_in_segment_ < segment_len) return packet;
    if (!last_segment) {
      // The segment is full: the next packet opens a new one.
      segment_start_ += kMaxSegment;
      // A total of 70000 leaves 4465 for the second segment, whose duration counts from 0 again.
      remaining_ -= kMaxSegment;
      sent_in_segment_ = 0;
      return packet;
    }
  }
  // The end packet, repeated.
  packet.duration = static_cast<uint16_t>(segment_len);
  packet.end = true;
  // The constructor raises end_repeats to at least 1, so a plan cannot finish without an end
  // packet.
  if (++ends_sent_ >= end_repeats_) done_ = true;
  return packet;
}

}  // namespace tavrin::rtp
