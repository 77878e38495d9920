// The playout buffer's insert of a packet within its ring, with the arrival
// statistics, the target rule and the regularity tracking it runs, defined
// inline: the buffer's own insert and the stream's receive both expand it, so
// that a received packet reaches its slot without a call. Only those two
// translation units include this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "rtp/playout_buffer.hpp"
#include "rtp/saturating.hpp"

namespace tavrin::rtp {

namespace playout_detail {

inline constexpr uint32_t kSumHalving = 3000;
inline constexpr uint32_t kTargetPatience = 150;
inline constexpr uint8_t kBatch = 64;

inline void add32(uint32_t& v, uint64_t n) {
  v = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} + n, std::numeric_limits<uint32_t>::max()));
}
inline void saturating_increment(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}
inline uint16_t clamp_to_u16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 65535)); }
// a - b as a signed 16-bit sequence difference.
inline int32_t seq_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace playout_detail

inline uint32_t PlayoutBuffer::arrival_ticks(util::Duration arrival) const {
  // nanos x rate / 10^9 in ticks, of which the low 32 bits are kept: whole
  // seconds give whole ticks, so the sum below, wrapping in 64 bits, has the
  // same low bits as the 128-bit quotient, without a 128-bit division.
  // Below 2^64 ns the time's own seconds and nanoseconds are those of its
  // nanosecond count; a later time saturates to 2^64 - 1 ns first.
  uint64_t seconds = arrival.secs();
  uint64_t rest = arrival.subsec_nanos();  // times a 32-bit rate stays below 2^62
  if (seconds >= kWholeSecondsBelowSaturation) [[unlikely]] {
    const uint64_t nanos = arrival.as_nanos_saturating();
    seconds = nanos / 1'000'000'000u;
    rest = nanos % 1'000'000'000u;
  }
  return static_cast<uint32_t>(seconds * clock_rate_ + rest * clock_rate_ / 1'000'000'000u);
}

[[gnu::always_inline]] inline void PlayoutBuffer::store_payload(PlayoutSlot& slot, std::span<const uint8_t> payload) {
  slot.buffer = free_buffers_[--free_count_];
  std::vector<uint8_t>& buffer = buffers_[slot.buffer];
  // Every buffer has room for reserved_ bytes: only a larger payload asks
  // for more.
  if (payload.size() > reserved_) [[unlikely]] make_room_for(buffer, payload.size());
  slot.length = payload.size();
  if (!payload.empty()) [[likely]] std::memcpy(buffer.data(), payload.data(), payload.size());
}

[[gnu::always_inline]] inline InsertOutcome PlayoutBuffer::insert_ticks(uint16_t sequence, uint32_t timestamp,
                                                                        bool marker, uint8_t payload_type,
                                                                        std::span<const uint8_t> payload,
                                                                        uint32_t arrival) {
  using namespace playout_detail;
  // The steady case, a packet within the ring ahead of the playout point,
  // goes straight to its slot; the rest makes room out of line. A packet
  // behind the head has an offset of at least 2^15, beyond any capacity, so
  // the one comparison sends it out of line too.
  static_assert(kMaxCapacity <= 0x8000);
  uint32_t offset = static_cast<uint16_t>(sequence - head_seq_);
  bool pushed_any = false;
  if (!started_ || offset > uint32_t{capacity_} - 1) [[unlikely]] {
    const Room room = make_room(sequence, timestamp, arrival);
    if (!room.taken) return InsertOutcome{.result = InsertResult::Late};
    offset = room.offset;
    pushed_any = room.pushed_any;
  }

  PlayoutSlot& slot = slot_within(offset);
  if (slot.filled) [[unlikely]] {
    add(counts_.duplicates, 1);
    return InsertOutcome{.result = InsertResult::Duplicate, .pushed_out = pushed_any};
  }
  // The slot's fields before the payload's copy, so that none of them has
  // to be kept across the copy's call.
  slot.timestamp = timestamp;
  slot.sequence = sequence;
  slot.filled = true;
  slot.marker = marker;
  slot.payload_type = payload_type;
  store_payload(slot, payload);
  ++held_;
  if (recent_ != std::numeric_limits<uint16_t>::max()) ++recent_;
  add(counts_.received, 1);

  // A reordered packet counts, and its marker starts nothing.
  const bool in_order = seq_diff(sequence, highest_seq_) >= 0;
  if (in_order) [[likely]] {
    highest_seq_ = sequence;
  } else {
    add(counts_.reordered, 1);
  }
  playout_arrival_stats(sequence, timestamp, in_order && marker, arrival);
  if (in_order) track_regularity(sequence, timestamp, marker);
  return InsertOutcome{.result = InsertResult::Inserted, .pushed_out = pushed_any};
}

[[gnu::always_inline]] inline void PlayoutBuffer::playout_arrival_stats(uint16_t sequence, uint32_t timestamp,
                                                                        bool marker, uint32_t arrival) {
  uint32_t limit = 0;
  if (marker) [[unlikely]] {
    limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{target_} * arrival_.frame_len(),
                                                     std::numeric_limits<uint32_t>::max()));
  }
  arrival_.record(sequence, timestamp, arrival, marker, limit);
  apply_target_rule();
}

[[gnu::always_inline]] inline void PlayoutBuffer::apply_target_rule() {
  // A level of 1, the steady case, clamps to the minimum delay, below which
  // the target never goes: it can only lower a target above it, by one.
  if (arrival_.level_is_one()) [[likely]] {
    if (target_ > min_delay_ && arrival_.observations() >= playout_detail::kTargetPatience) [[unlikely]] {
      target_ = static_cast<uint16_t>(target_ - 1);
      refresh_cut_span();
      arrival_.reset_observations();
    }
    return;
  }
  const uint16_t level = std::clamp(arrival_.level(), min_delay_, max_delay_);
  uint16_t next = target_;
  if (level > target_) {
    next = level;
  } else if (level < target_ && arrival_.observations() >= playout_detail::kTargetPatience) {
    next = std::max<uint16_t>(target_ - 1, min_delay_);
  }
  if (next != target_) {
    target_ = next;
    refresh_cut_span();
    arrival_.reset_observations();
  }
}

[[gnu::always_inline]] inline void PlayoutBuffer::track_regularity(uint16_t sequence, uint32_t timestamp, bool marker) {
  using namespace playout_detail;
  const uint32_t pulls = pulls_since_insert_;
  pulls_since_insert_ = 0;
  if (pulls != 0) [[likely]] {
    min_pulls_ = std::min(min_pulls_, pulls);
    ++batch_;  // below kBatch on entry: reaching it resets it
    if (batch_ >= kBatch) [[unlikely]] {
      extra_ = clamp_to_u16(min_pulls_ == 0 ? 0 : min_pulls_ - 1);
      refresh_cut_span();
      min_pulls_ = kNoMinPulls;
      batch_ = 0;
    }
  }
  const uint16_t d = static_cast<uint16_t>(sequence - last_in_order_seq_);
  // The conditions taken together: the steady case is one branch.
  const bool continuation = last_in_order_valid_ & (static_cast<uint16_t>(d - 1) < kMaxPullGap) & !marker;
  const uint32_t previous_ts = last_in_order_ts_;
  last_in_order_valid_ = true;
  last_in_order_seq_ = sequence;
  last_in_order_ts_ = timestamp;
  if (continuation && timestamp - previous_ts == uint32_t{d} * frame_ticks_) [[likely]] {
    add32(pull_sum_, pulls);
    // Below kSumHalving on entry and d at most kMaxPullGap: the sum cannot
    // reach the type's limit.
    static_assert(uint64_t{kSumHalving} + kMaxPullGap < std::numeric_limits<uint32_t>::max());
    frame_sum_ += d;
    if (frame_sum_ >= kSumHalving) [[unlikely]] {
      pull_sum_ /= 2;
      frame_sum_ /= 2;
      discontinuities_ -= discontinuities_ / 2;
    }
    return;
  }
  add32(discontinuities_, 1);
}

}  // namespace tavrin::rtp
