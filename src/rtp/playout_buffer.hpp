// PlayoutBuffer: the adaptive receive-side jitter buffer of an RTP stream.
//
// Received packets sit in a ring of slots indexed by sequence number; the owner
// pulls once per played frame and says whether the frame it last played was a
// pause. The target delay follows the 98th percentile of the measured delay
// (raised at once, lowered one frame at a time); in pauses the buffer drops
// frames when it holds too much and asks for concealment when it holds too
// little. It keeps the counts behind the stream's quality record and the RFC
// 3611 VoIP metrics. Inserts carry the arrival time; pulls carry none.
//
// A filled slot holds one of the buffer's payload buffers; a slot that empties
// gives its buffer back, and the next insert takes the one given back last, so
// a running stream writes and reads the same few buffers, which stay in cache
// however many slots the ring has. Once a payload of a size has been seen
// (up to 640 bytes, for every buffer at once; beyond that, per buffer), neither
// insert nor pull allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "rtp/arrival_stats.hpp"
#include "rtp/playout_loss.hpp"
#include "rtp/saturating.hpp"
#include "util/time.hpp"

namespace tavrin::rtp {

struct PlayoutConfig {
  uint32_t frame_ticks = 0;  // one frame in RTP timestamp units; 0 is taken as 1
  uint16_t capacity = 0;     // slots; 0 is taken as 1, at most 512
  uint16_t min_delay = 0;    // frames
  uint16_t initial_delay = 0;
  uint16_t max_delay = 0;
};

struct Quality {
  util::Duration delay{};
  util::Duration target_delay{};
  util::Duration jitter{};
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t discarded_late = 0;
  uint64_t discarded_overflow = 0;
  uint64_t duplicates = 0;
  uint64_t reordered = 0;
  uint64_t shrunk = 0;
  uint64_t stretched = 0;
  uint64_t underruns = 0;
  uint64_t silenced = 0;
  float loss_rate = 0.0f;
};

// The RFC 3611 counts the VoIP metrics are made from.
struct Rfc3611Counts {
  uint64_t rfc_lost = 0;
  uint64_t rfc_discarded = 0;
  uint64_t expected = 0;
  BurstGapCounts burst_gap{};
};

// A packet handed out by a pull or shown by peek. The payload borrows the
// slot's buffer: valid until the next insert, flush or reconfigure.
struct PlayoutPacket {
  std::span<const uint8_t> payload{};
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
};

// One slot of the ring. While filled it holds payload buffer `buffer`, whose
// first `length` bytes are the payload.
struct PlayoutSlot {
  size_t length = 0;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint16_t buffer = 0;
  bool filled = false;
  bool marker = false;
  uint8_t payload_type = 0;
};

enum class PlayoutDecisionKind : uint8_t {
  Packet,   // play this packet
  Lost,     // a packet is missing at the head: conceal one frame
  Stretch,  // conceal one frame without consuming anything
  Empty,    // nothing to play
};

struct PlayoutDecision {
  PlayoutDecisionKind kind = PlayoutDecisionKind::Empty;
  PlayoutPacket packet{};  // for Packet only
};

enum class InsertResult : uint8_t { Inserted, Duplicate, Late };

struct InsertOutcome {
  InsertResult result = InsertResult::Inserted;
  bool pushed_out = false;  // the window moved over packets still held
  friend bool operator==(const InsertOutcome&, const InsertOutcome&) = default;
};

class PlayoutBuffer {
 public:
  static constexpr uint16_t kMaxCapacity = 512;

  PlayoutBuffer(uint32_t clock_rate, const PlayoutConfig& config);

  // arrival: the time since the owner's epoch.
  InsertOutcome insert(uint16_t sequence, uint32_t timestamp, bool marker, uint8_t payload_type,
                       std::span<const uint8_t> payload, util::Duration arrival);
  // The same with the arrival already in clock units, as arrival_ticks gives
  // it. Defined in playout_insert.hpp.
  InsertOutcome insert_ticks(uint16_t sequence, uint32_t timestamp, bool marker, uint8_t payload_type,
                             std::span<const uint8_t> payload, uint32_t arrival);
  // A time in this buffer's clock units, truncated to 32 bits; a time of
  // kWholeSecondsBelowSaturation seconds or more is first taken as whole
  // nanoseconds, saturating. Defined in playout_insert.hpp.
  uint32_t arrival_ticks(util::Duration arrival) const;
  static constexpr uint64_t kWholeSecondsBelowSaturation = UINT64_MAX / 1'000'000'000u;
  // pause: the frame last played was not speech. Inline below.
  PlayoutDecision next(bool pause);
  // The head packet, when the buffer has started and the head slot is filled.
  std::optional<PlayoutPacket> peek() const;
  Quality quality() const;
  // On a sequence restart: accounts what is held and starts over, keeping the
  // target, the counters, the delay histogram and the RFC 3611 counts.
  void flush();
  // A new clock rate and configuration; keeps the counters.
  void reconfigure(uint32_t clock_rate, const PlayoutConfig& config);
  // Starts the RFC 3611 counts and the loss map afresh (a new far end),
  // keeping Gmin.
  void restart_rfc3611();

  Rfc3611Counts rfc3611_counts() const { return rfc_; }
  // The level pauses aim at, in frames.
  uint16_t hold_level() const;

  uint16_t capacity() const { return capacity_; }
  uint16_t min_delay() const { return min_delay_; }
  uint16_t max_delay() const { return max_delay_; }
  uint16_t target() const { return target_; }
  uint16_t held() const { return held_; }
  uint16_t extra() const { return extra_; }
  bool playing() const { return playing_; }
  uint32_t frame_ticks() const { return frame_ticks_; }
  uint32_t clock_rate() const { return clock_rate_; }
  const ArrivalStats& arrival_stats() const { return arrival_; }
  uint32_t discontinuities() const { return discontinuities_; }
  uint32_t pull_sum() const { return pull_sum_; }
  uint32_t frame_sum() const { return frame_sum_; }
  uint16_t typical_talk() const { return typical_talk_; }

 private:
  uint32_t buffered() const {
    if (!started_) return 0;
    const int32_t n = static_cast<int16_t>(static_cast<uint16_t>(highest_seq_ - head_seq_)) + 1;
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }
  PlayoutSlot& slot_at(uint32_t offset) { return slots_[ring_index(offset)]; }
  const PlayoutSlot& slot_at(uint32_t offset) const { return slots_[ring_index(offset)]; }
  // (head_ + offset) % capacity_, by a subtraction when the offset is within
  // the ring, as every caller's is.
  uint32_t ring_index(uint32_t offset) const {
    const uint32_t index = head_ + offset;
    if (index < capacity_) return index;
    return index - capacity_ < capacity_ ? index - capacity_ : index % capacity_;
  }
  void advance(uint32_t n) {
    head_ = ring_index(n);
    head_seq_ = static_cast<uint16_t>(head_seq_ + n);
  }
  // The hot paths' forms of the three above, for an offset known to be
  // below the capacity (head_ always is): one comparison each.
  PlayoutSlot& head_slot() { return slots_[head_]; }
  PlayoutSlot& slot_within(uint32_t offset) {
    const uint32_t index = head_ + offset;
    return slots_[index < capacity_ ? index : index - capacity_];
  }
  void advance_one() {
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    head_seq_ = static_cast<uint16_t>(head_seq_ + 1);
  }
  void playout_arrival_stats(uint16_t sequence, uint32_t timestamp, bool marker, uint32_t arrival);
  void apply_target_rule();
  void track_regularity(uint16_t sequence, uint32_t timestamp, bool marker);
  void end_talkspurt();
  // Its conditions are taken together, so that a pull's steady case is one
  // branch.
  bool continues_played(const PlayoutSlot& slot) const {
    const uint16_t d = static_cast<uint16_t>(slot.sequence - last_played_seq_);
    return last_played_valid_ & !slot.marker & (static_cast<uint16_t>(d - 1) < kMaxPullGap) &
           (slot.timestamp - last_played_ts_ == uint32_t{d} * frame_ticks_);
  }
  void count_position_lost(uint16_t sequence);
  void count_position_discarded(uint16_t sequence);
  PlayoutPacket packet_of(const PlayoutSlot& slot) const {
    return PlayoutPacket{.payload = std::span<const uint8_t>(buffers_[slot.buffer].data(), slot.length),
                         .timestamp = slot.timestamp,
                         .sequence = slot.sequence,
                         .payload_type = slot.payload_type,
                         .marker = slot.marker};
  }
  // Empties a filled slot and gives its payload buffer back.
  void release(PlayoutSlot& slot) {
    slot.filled = false;
    free_buffers_[free_count_++] = slot.buffer;
  }
  void store_payload(PlayoutSlot& slot, std::span<const uint8_t> payload);
  // Room in every buffer for a payload of `size` bytes, up to the shared limit.
  [[gnu::cold, gnu::noinline]] void reserve_buffers(size_t size);
  // Room in one buffer for a payload of `size` bytes, beyond the shared limit.
  [[gnu::cold, gnu::noinline]] static void grow_buffer(std::vector<uint8_t>& buffer, size_t size);
  // Room in `buffer` for a payload larger than reserved_: every buffer's up
  // to the shared limit, this one's beyond it.
  [[gnu::cold, gnu::noinline]] void make_room_for(std::vector<uint8_t>& buffer, size_t size);
  // What make_room did, returned in registers so that the insert's steady
  // case keeps nothing on the stack for it.
  struct Room {
    uint32_t offset = 0;      // the packet's offset from the head, when taken
    bool taken = false;       // false: a late packet, accounted
    bool pushed_any = false;  // the window moved over packets still held
  };
  // For a packet not in the ring ahead of the playout point: starts the
  // buffer, or accounts a late packet, or moves the window over the
  // positions the packet lies beyond.
  [[gnu::cold, gnu::noinline]] Room make_room(uint16_t sequence, uint32_t timestamp, uint32_t arrival);
  // A pull in a pause, before playing or beyond the cut limit. r: the recent
  // inserts as the pull found them, capped at held.
  [[gnu::cold, gnu::noinline]] PlayoutDecision next_adjusting(bool pause, uint16_t r);
  // The least the fill level can be: the target, one, and the extra pulls.
  uint32_t play_floor() const {
    return std::min<uint32_t>(uint32_t{target_} + 1 + extra_, std::numeric_limits<uint16_t>::max());
  }
  // Keeps cut_span_ in step with the target and the extra pulls: called
  // wherever either changes.
  void refresh_cut_span() { cut_span_ = play_floor() + hard_limit_; }
  void free_every_buffer();
  void skip(uint32_t n);
  void account_pending();
  PlayoutDecision empty_result();
  // Plays the head slot: its packet, a loss, or nothing.
  PlayoutDecision play_head();
  // Plays the filled head slot, which continues the frame played last with
  // no empty pull between: play_head's steady case, inline below.
  PlayoutDecision play_continuing(PlayoutSlot& slot);
  // A packet handed out: what every pull that plays one records.
  PlayoutDecision hand_out(PlayoutSlot& slot);

  // The largest sequence step still counted as a continuation.
  static constexpr uint32_t kMaxPullGap = 16;

  std::vector<PlayoutSlot> slots_{};
  // One payload buffer per slot, each as long as its room, and the buffers no
  // slot holds: the first free_count_ entries, the one given back last at the
  // end.
  std::vector<std::vector<uint8_t>> buffers_{};
  std::vector<uint16_t> free_buffers_{};
  uint32_t free_count_ = 0;
  // Every buffer has room for this many bytes.
  size_t reserved_ = 0;
  uint16_t capacity_ = 1;
  uint32_t head_ = 0;
  uint16_t head_seq_ = 0;
  uint16_t highest_seq_ = 0;
  uint16_t held_ = 0;
  bool started_ = false;
  bool playing_ = false;
  uint16_t recent_ = 0;

  uint32_t clock_rate_ = 1;
  uint32_t frame_ticks_ = 1;
  // From the two above, fixed at construction: the hold level's cap (100 ms
  // of frames, at least 2, at most the maximum delay) and the span beyond
  // the fill level that is cut at once (200 ms of frames).
  uint64_t hold_cap_ = 2;
  uint32_t hard_limit_ = 1;
  uint16_t min_delay_ = 1;
  uint16_t max_delay_ = 1;
  uint16_t target_ = 1;
  // The floor plus the hard limit: a span above it is cut at once. Both
  // terms are at most 65535, so the sum cannot wrap.
  uint32_t cut_span_ = 3;
  ArrivalStats arrival_;

  uint32_t pulls_since_insert_ = 0;
  // The fewest pulls before an insert of the batch; kNoMinPulls before the
  // batch's first, which it then replaces, being the largest count there is.
  static constexpr uint32_t kNoMinPulls = std::numeric_limits<uint32_t>::max();
  uint32_t min_pulls_ = kNoMinPulls;
  uint8_t batch_ = 0;
  uint16_t extra_ = 0;
  bool last_in_order_valid_ = false;
  uint16_t last_in_order_seq_ = 0;
  uint32_t last_in_order_ts_ = 0;
  uint32_t pull_sum_ = 0;
  uint32_t frame_sum_ = 0;
  uint32_t discontinuities_ = 0;

  bool in_talk_ = false;
  uint16_t talk_len_ = 0;
  uint16_t typical_talk_ = 0;

  bool last_played_valid_ = false;
  uint16_t last_played_seq_ = 0;
  uint32_t last_played_ts_ = 0;
  uint32_t empty_pulls_ = 0;
  bool delivered_last_ = false;

  ConcealmentWindow window_;
  Quality counts_;  // the ten counters only
  BitMap512 loss_map_;
  Rfc3611Counts rfc_;
};

// The pull, inline so that the owner's pull expands its steady case: speech
// while playing, within the cut limit, the head filled and continuing the
// frame played last. Pauses, starts, cuts, losses and gaps go out of line.
inline PlayoutDecision PlayoutBuffer::next(bool pause) {
  increment(pulls_since_insert_);
  if (delivered_last_) {
    if (!pause && !in_talk_) {
      in_talk_ = true;
      talk_len_ = 1;
    } else if (pause && in_talk_) {
      end_talkspurt();
    }
  }
  delivered_last_ = false;
  const uint16_t r = std::min(held_, recent_);
  recent_ = r > 0 ? static_cast<uint16_t>(r - 1) : 0;
  if (!started_) [[unlikely]] return PlayoutDecision{PlayoutDecisionKind::Empty, {}};
  if (!pause && playing_) [[likely]] {
    // span - floor > hard limit, for a span above the floor, is span > cut_span_.
    if (buffered() <= cut_span_) {
      PlayoutSlot& slot = head_slot();
      const bool continuing = continues_played(slot);
      if (slot.filled & (empty_pulls_ == 0) & continuing) [[likely]] return play_continuing(slot);
      return play_head();
    }
  }
  return next_adjusting(pause, r);
}

inline PlayoutDecision PlayoutBuffer::play_continuing(PlayoutSlot& slot) {
  loss_map_.clear(head_seq_);
  add(rfc_.expected, 1);
  rfc_.burst_gap.received();
  advance_one();
  --held_;
  return hand_out(slot);
}

inline PlayoutDecision PlayoutBuffer::hand_out(PlayoutSlot& slot) {
  last_played_valid_ = true;
  last_played_seq_ = slot.sequence;
  last_played_ts_ = slot.timestamp;
  window_.enter(false);
  if (in_talk_ && talk_len_ != std::numeric_limits<uint16_t>::max()) ++talk_len_;
  delivered_last_ = true;
  // The buffer goes back but keeps its bytes until the next insert.
  release(slot);
  return PlayoutDecision{.kind = PlayoutDecisionKind::Packet, .packet = packet_of(slot)};
}

}  // namespace tavrin::rtp
