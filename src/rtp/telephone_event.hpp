// Named telephone events (RFC 4733): the 4-byte event payload, the key map,
// the receiver that turns a run of event packets into one report per key
// press, and the sender plan that cuts one key press into the packets the RTP
// stream writes (first packet with the marker, updates, the end packet three
// times, and new segments when the duration passes 65535 clock units).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace tavrin::rtp {

inline constexpr size_t kTelephoneEventPayloadLen = 4;
inline constexpr uint8_t kMaxEventVolume = 63;

struct TelephoneEventPayload {
  uint8_t event = 0;
  bool end = false;
  uint8_t volume = 0;  // 0..63, in -dBm0
  uint16_t duration = 0;

  // Reads bytes 0 to 3; none when fewer than 4 are given. The reserved bit is ignored.
  static std::optional<TelephoneEventPayload> read(std::span<const uint8_t> payload);
  // Writes 4 bytes; the reserved bit is 0 and only the low 6 bits of the volume are kept.
  void write(uint8_t out[kTelephoneEventPayloadLen]) const;
};

// '0'..'9', '*', '#', 'A'..'D' for events 0 to 15; none for any other event.
std::optional<char> telephone_event_key(uint8_t event);
// The event of a key (digits, '*', '#', 'A'..'D' in either case); none for another character.
std::optional<uint8_t> telephone_event_code(char key);

struct TelephoneEventReport {
  std::optional<char> key;
  uint8_t event = 0;
  uint8_t volume = 0;
  uint32_t timestamp = 0;
  uint16_t duration = 0;  // RTP clock units
  friend bool operator==(const TelephoneEventReport&, const TelephoneEventReport&) = default;
};

enum class TelephoneEventOutcomeKind : uint8_t {
  Nothing,     // not for the receiver, a repeat, or stale
  InProgress,  // an event is pending
  Report,
};

struct TelephoneEventOutcome {
  TelephoneEventOutcomeKind kind = TelephoneEventOutcomeKind::Nothing;
  TelephoneEventReport report{};  // for Report only
};

// The payload was shorter than 4 bytes.
struct TelephoneEventTooShort {
  size_t length = 0;
  friend bool operator==(const TelephoneEventTooShort&, const TelephoneEventTooShort&) = default;
};

class TelephoneEventReceiver {
 public:
  explicit TelephoneEventReceiver(uint8_t payload_type) : payload_type_(payload_type) {}

  // One received RTP packet's payload type, timestamp and payload. Timestamps
  // are compared by their signed 32-bit difference, so they survive wrapping.
  // A short payload changes nothing.
  std::expected<TelephoneEventOutcome, TelephoneEventTooShort> receive(uint8_t payload_type, uint32_t timestamp,
                                                                       std::span<const uint8_t> payload);
  // Ends the pending event, if any, and reports it.
  std::optional<TelephoneEventReport> flush();

  uint8_t payload_type() const { return payload_type_; }
  bool pending() const { return pending_.has_value(); }

 private:
  struct Pending {
    uint32_t timestamp = 0;
    uint16_t duration = 0;
    uint8_t event = 0;
    uint8_t volume = 0;
  };
  TelephoneEventReport finish(const Pending& event);

  uint8_t payload_type_;
  std::optional<Pending> pending_;
  std::optional<uint32_t> last_reported_;
};

// One packet of a planned key press, as RtpStream::send_telephone_event takes it.
struct TelephoneEventPacket {
  uint32_t start_timestamp = 0;
  uint16_t duration = 0;
  uint8_t event = 0;
  uint8_t volume = 0;  // 0..63
  bool end = false;
  bool marker = false;
  friend bool operator==(const TelephoneEventPacket&, const TelephoneEventPacket&) = default;
};

// The packets of one key press of `total` clock units starting at
// `start_timestamp`, one update every `step` units (RFC 4733 2.5.1): the first
// packet carries the marker, each later one the duration so far, and the last
// the full duration with the end bit, sent `end_repeats` times. An event
// longer than 65535 units is cut into segments of 65535 (2.5.1.3): each new
// segment starts at the previous one's timestamp plus 65535, without the
// marker, and only the last segment's final packets carry the end bit.
class TelephoneEventPlan {
 public:
  TelephoneEventPlan(uint8_t event, uint8_t volume, uint32_t start_timestamp, uint32_t total, uint16_t step,
                     uint8_t end_repeats = 3);

  // The next packet, or none when the plan is done.
  std::optional<TelephoneEventPacket> next();

 private:
  uint8_t event_;
  uint8_t volume_;
  uint32_t segment_start_;
  uint32_t remaining_;  // clock units of the event from the current segment's start
  uint16_t step_;
  uint8_t end_repeats_;
  uint32_t sent_in_segment_ = 0;  // duration reached in this segment
  uint8_t ends_sent_ = 0;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace tavrin::rtp
