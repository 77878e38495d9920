// The playout buffer: inserts, pulls, the target and hold levels, and the
// accounting of what leaves the buffer unplayed.
#include "rtp/saturating.hpp"
#include "rtp/playout_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::rtp {

namespace {

constexpr uint32_t kMaxPullGap = 16;
constexpr uint32_t kSumHalving = 3000;
constexpr uint32_t kTargetPatience = 150;
constexpr uint8_t kBatch = 64;
// Payloads up to this size make every buffer room for them at once, in steps
// of kReserveStep bytes; a larger one grows only the buffer it lands in.
constexpr size_t kSharedReserve = 640;
constexpr size_t kReserveStep = 32;
// The arrival statistics' two minimum windows, and how often its histogram halves.
constexpr uint32_t kWindow = 512;
constexpr uint32_t kDecayEvery = 128;

void add32(uint32_t& v, uint64_t n) {
  v = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} + n, std::numeric_limits<uint32_t>::max()));
}
void saturating_increment(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}
uint16_t clamp_to_u16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 65535)); }
// a - b as a signed 16-bit sequence difference.
int32_t seq_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// The square root rounded down, from the double one: a 32-bit n is exact in
// a double and its correctly rounded root never reaches the next integer (for
// n = k² - 1 the root falls short of k by about 1/(2k), far more than a
// double's rounding at k < 2^16), so truncating it is exact.
uint32_t isqrt(uint32_t n) { return static_cast<uint32_t>(std::sqrt(static_cast<double>(n))); }

util::Duration ticks_to_duration(uint64_t ticks, uint32_t clock_rate) {
  __extension__ using u128 = unsigned __int128;
  const u128 nanos = static_cast<u128>(ticks) * 1'000'000'000u / clock_rate;
  return nanos > std::numeric_limits<uint64_t>::max() ? util::Duration::never()
                                                     : util::Duration::from_nanos(static_cast<uint64_t>(nanos));
}

}  // namespace

// The arrival statistics of one packet and the delay level they give, here
// rather than beside the rest of ArrivalStats: every insert records one and
// reads the level, and this keeps both inline there.
void ArrivalStats::record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit) {
  ++decay_count_;  // below kDecayEvery on entry: the halving resets it
  saturating_increment(observations_);

  // Frame-length learning: three equal steps between consecutive packets.
  if (have_last_ && static_cast<uint16_t>(last_sequence_ + 1) == sequence && timestamp != last_timestamp_) {
    const uint32_t step = timestamp - last_timestamp_;
    if (step <= clock_rate_) {
      if (step == candidate_step_) {
        if (repeats_ != 255) ++repeats_;
        if (repeats_ >= 3 && step != frame_len_) {
          frame_len_ = step;
          bins_.fill(0);
          total_ = 0;
        }
      } else {
        candidate_step_ = step;
        repeats_ = 1;
      }
    }
  }
  last_sequence_ = sequence;
  last_timestamp_ = timestamp;
  have_last_ = true;

  const auto transit = static_cast<int32_t>(arrival - timestamp);

  if (marker && (current_min_valid_ || previous_min_valid_)) [[unlikely]] {
    int32_t base = current_min_valid_ ? current_min_ : previous_min_;
    if (current_min_valid_ && previous_min_valid_) base = std::min(current_min_, previous_min_);
    const int64_t rise = int64_t{transit} - base;
    if (rise >= 0 && rise > int64_t{limit}) {
      current_min_valid_ = false;
      previous_min_valid_ = false;
      window_count_ = 0;
    }
  }

  if (have_transit_) {
    const int64_t d = int64_t{transit} - last_transit_;
    const int64_t next = int64_t{jitter_} + (d < 0 ? -d : d) - ((int64_t{jitter_} + 8) >> 4);
    jitter_ = static_cast<uint32_t>(std::clamp<int64_t>(next, 0, std::numeric_limits<uint32_t>::max()));
  }
  last_transit_ = transit;
  have_transit_ = true;

  if (++window_count_ >= kWindow) [[unlikely]] {
    previous_min_ = current_min_;
    previous_min_valid_ = current_min_valid_;
    current_min_valid_ = false;
    window_count_ = 0;
  }
  current_min_ = current_min_valid_ ? std::min(current_min_, transit) : transit;
  current_min_valid_ = true;
  const int32_t base = previous_min_valid_ ? std::min(current_min_, previous_min_) : current_min_;

  const uint64_t delay = static_cast<uint64_t>(int64_t{transit} - base);
  // A delay under one frame, the steady case, is bin 0 without a division.
  const uint32_t frame = frame_len_ == 0 ? 1 : frame_len_;
  const uint64_t bin = delay < frame ? 0 : std::min<uint64_t>(delay / frame, kBins - 1);
  saturating_increment(bins_[bin]);
  saturating_increment(total_);

  if (decay_count_ >= kDecayEvery) [[unlikely]] halve_bins();
}

uint16_t ArrivalStats::level() const {
  if (total_ == 0) return 1;
  const uint64_t goal = uint64_t{total_} * 98;
  uint64_t sum = 0;
  for (size_t j = 0; j < kBins; ++j) {
    sum += bins_[j];
    if (sum * 100 >= goal) return static_cast<uint16_t>(j + 1);
  }
  return kBins;
}

PlayoutBuffer::PlayoutBuffer(uint32_t clock_rate, const PlayoutConfig& config)
    : arrival_(clock_rate, config.frame_ticks) {
  capacity_ = std::min<uint16_t>(config.capacity == 0 ? 1 : config.capacity, kMaxCapacity);
  slots_.resize(capacity_);
  buffers_.resize(capacity_);
  free_buffers_.resize(capacity_);
  free_every_buffer();
  const uint16_t counted_capacity = std::max<uint16_t>(capacity_, 2);
  max_delay_ = config.max_delay == 0 ? 1 : std::min<uint16_t>(config.max_delay, counted_capacity - 1);
  min_delay_ = config.min_delay == 0 ? 1 : std::min(config.min_delay, max_delay_);
  target_ = std::clamp(config.initial_delay, min_delay_, max_delay_);
  clock_rate_ = clock_rate == 0 ? 1 : clock_rate;
  frame_ticks_ = config.frame_ticks == 0 ? 1 : config.frame_ticks;
  hold_cap_ = std::max<uint64_t>(2, std::min<uint64_t>(max_delay_, (clock_rate_ / 10) / frame_ticks_));
  hard_limit_ = std::max<uint32_t>(1, std::min<uint32_t>((clock_rate_ / 5) / frame_ticks_, 65535));
}

uint32_t PlayoutBuffer::buffered() const {
  if (!started_) return 0;
  const int32_t n = seq_diff(highest_seq_, head_seq_) + 1;
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void PlayoutBuffer::advance(uint32_t n) {
  head_ = ring_index(n);
  head_seq_ = static_cast<uint16_t>(head_seq_ + n);
}

void PlayoutBuffer::count_position_lost(uint16_t sequence) {
  loss_map_.set(sequence);
  add(rfc_.expected, 1);
  add(rfc_.rfc_lost, 1);
  rfc_.burst_gap.lost();
}

void PlayoutBuffer::count_position_discarded(uint16_t sequence) {
  loss_map_.clear(sequence);
  add(rfc_.expected, 1);
  add(rfc_.rfc_discarded, 1);
  rfc_.burst_gap.lost();
}

void PlayoutBuffer::free_every_buffer() {
  for (uint32_t i = 0; i < capacity_; ++i) free_buffers_[i] = static_cast<uint16_t>(capacity_ - 1 - i);
  free_count_ = capacity_;
}

void PlayoutBuffer::reserve_buffers(size_t size) {
  if (size > kSharedReserve) return;
  reserved_ = std::min((size + kReserveStep - 1) / kReserveStep * kReserveStep, kSharedReserve);
  for (std::vector<uint8_t>& buffer : buffers_) buffer.reserve(reserved_);
}

[[gnu::always_inline]] inline void PlayoutBuffer::store_payload(PlayoutSlot& slot, std::span<const uint8_t> payload) {
  if (payload.size() > reserved_) [[unlikely]] reserve_buffers(payload.size());
  slot.buffer = free_buffers_[--free_count_];
  buffers_[slot.buffer].assign(payload.begin(), payload.end());
}

PlayoutPacket PlayoutBuffer::packet_of(const PlayoutSlot& slot) const {
  return PlayoutPacket{.payload = buffers_[slot.buffer],
                       .timestamp = slot.timestamp,
                       .sequence = slot.sequence,
                       .payload_type = slot.payload_type,
                       .marker = slot.marker};
}

[[gnu::flatten]] InsertOutcome PlayoutBuffer::insert(uint16_t sequence, uint32_t timestamp, bool marker, uint8_t payload_type,
                                    std::span<const uint8_t> payload, util::Duration arrival) {
  // The steady case, a packet within the ring ahead of the playout point,
  // goes straight to its slot; the rest makes room out of line. A packet
  // behind the head has an offset of at least 2^15, beyond any capacity, so
  // the one comparison sends it out of line too.
  static_assert(kMaxCapacity <= 0x8000);
  uint32_t offset = static_cast<uint16_t>(sequence - head_seq_);
  bool pushed_any = false;
  if (!started_ || offset > uint32_t{capacity_} - 1) [[unlikely]] {
    if (!make_room(sequence, timestamp, arrival, offset, pushed_any)) return InsertOutcome{.result = InsertResult::Late};
  }

  PlayoutSlot& slot = slot_at(offset);
  if (slot.filled) [[unlikely]] {
    add(counts_.duplicates, 1);
    return InsertOutcome{.result = InsertResult::Duplicate, .pushed_out = pushed_any};
  }
  store_payload(slot, payload);
  slot.timestamp = timestamp;
  slot.sequence = sequence;
  slot.filled = true;
  slot.marker = marker;
  slot.payload_type = payload_type;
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

bool PlayoutBuffer::make_room(uint16_t sequence, uint32_t timestamp, util::Duration arrival, uint32_t& offset,
                              bool& pushed_any) {
  if (!started_) {
    started_ = true;
    head_seq_ = sequence;
    head_ = 0;
    highest_seq_ = static_cast<uint16_t>(sequence - 1);
  } else if (seq_diff(sequence, head_seq_) < 0) {
    playout_arrival_stats(sequence, timestamp, false, arrival);
    add(counts_.discarded_late, 1);
    // A packet counted lost that turns up late is a discard, not a loss.
    if (static_cast<uint16_t>(head_seq_ - sequence) <= BitMap512::kBits && loss_map_.test(sequence)) {
      loss_map_.clear(sequence);
      if (rfc_.rfc_lost != 0) {
        --rfc_.rfc_lost;
        add(rfc_.rfc_discarded, 1);
      }
    }
    return false;
  }

  // Move the window over positions the packet lies beyond.
  offset = static_cast<uint16_t>(sequence - head_seq_);
  if (offset > uint32_t{capacity_} - 1) {
    const uint32_t end = offset - (capacity_ - 1);
    const uint32_t walked = std::min<uint32_t>(end, capacity_);
    uint32_t pushed = 0;
    for (uint32_t i = 0; i < walked; ++i) {
      PlayoutSlot& slot = slot_at(i);
      const auto seq = static_cast<uint16_t>(head_seq_ + i);
      if (slot.filled) {
        release(slot);
        ++pushed;
        count_position_discarded(seq);
      } else {
        count_position_lost(seq);
      }
    }
    if (end > walked) {
      // Positions the ring never held: all losses.
      const uint32_t beyond = end - walked;
      for (uint32_t i = 0; i < std::min<uint32_t>(beyond, BitMap512::kBits); ++i) {
        loss_map_.set(static_cast<uint16_t>(head_seq_ + end - 1 - i));
      }
      add(rfc_.expected, beyond);
      add(rfc_.rfc_lost, beyond);
      rfc_.burst_gap.lost(beyond);
    }
    held_ = static_cast<uint16_t>(held_ - pushed);
    add(counts_.discarded_overflow, pushed);
    add(counts_.lost, end - pushed);
    advance(end);
    offset -= end;
    pushed_any = pushed > 0;
  }
  return true;
}

[[gnu::always_inline]] inline void PlayoutBuffer::playout_arrival_stats(uint16_t sequence, uint32_t timestamp, bool marker, util::Duration arrival) {
  // nanos x rate / 10^9 in ticks, of which the low 32 bits are kept: whole
  // seconds give whole ticks, so the sum below, wrapping in 64 bits, has the
  // same low bits as the 128-bit quotient, without a 128-bit division.
  // Below 2^64 ns the time's own seconds and nanoseconds are those of its
  // nanosecond count; a later time saturates to 2^64 - 1 ns first.
  constexpr uint64_t kWholeSecondsBelowSaturation = UINT64_MAX / 1'000'000'000u;
  uint64_t seconds = arrival.secs();
  uint64_t rest = arrival.subsec_nanos();  // times a 32-bit rate stays below 2^62
  if (seconds >= kWholeSecondsBelowSaturation) {
    const uint64_t nanos = arrival.as_nanos_saturating();
    seconds = nanos / 1'000'000'000u;
    rest = nanos % 1'000'000'000u;
  }
  const auto arrival_ticks = static_cast<uint32_t>(seconds * clock_rate_ + rest * clock_rate_ / 1'000'000'000u);
  uint32_t limit = 0;
  if (marker) {
    limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{target_} * arrival_.frame_len(),
                                                     std::numeric_limits<uint32_t>::max()));
  }
  arrival_.record(sequence, timestamp, arrival_ticks, marker, limit);
  apply_target_rule();
}

void PlayoutBuffer::apply_target_rule() {
  const uint16_t level = std::clamp(arrival_.level(), min_delay_, max_delay_);
  uint16_t next = target_;
  if (level > target_) {
    next = level;
  } else if (level < target_ && arrival_.observations() >= kTargetPatience) {
    next = std::max<uint16_t>(target_ - 1, min_delay_);
  }
  if (next != target_) {
    target_ = next;
    arrival_.reset_observations();
  }
}

[[gnu::always_inline]] inline void PlayoutBuffer::track_regularity(uint16_t sequence, uint32_t timestamp, bool marker) {
  const uint32_t pulls = pulls_since_insert_;
  pulls_since_insert_ = 0;
  if (pulls != 0) {
    if (!min_pulls_valid_ || pulls < min_pulls_) min_pulls_ = pulls;
    min_pulls_valid_ = true;
    if (batch_ != 255) ++batch_;
    if (batch_ >= kBatch) {
      extra_ = clamp_to_u16(min_pulls_ == 0 ? 0 : min_pulls_ - 1);
      min_pulls_valid_ = false;
      batch_ = 0;
    }
  }
  const uint16_t d = static_cast<uint16_t>(sequence - last_in_order_seq_);
  const bool continuation = last_in_order_valid_ && d >= 1 && d <= kMaxPullGap && !marker;
  const uint32_t previous_ts = last_in_order_ts_;
  last_in_order_valid_ = true;
  last_in_order_seq_ = sequence;
  last_in_order_ts_ = timestamp;
  if (continuation && timestamp - previous_ts == uint32_t{d} * frame_ticks_) {
    add32(pull_sum_, pulls);
    add32(frame_sum_, d);
    if (frame_sum_ >= kSumHalving) {
      pull_sum_ /= 2;
      frame_sum_ /= 2;
      discontinuities_ -= discontinuities_ / 2;
    }
    return;
  }
  add32(discontinuities_, 1);
}

uint16_t PlayoutBuffer::hold_level() const {
  const uint64_t excess = pull_sum_ > frame_sum_ ? pull_sum_ - frame_sum_ : 0;
  uint64_t g = 2;
  // The bound 2r + 1 is at least 1, so the root matters only from an excess
  // of 2 on: a steady stream, one pull per frame, never takes it.
  if (excess > 1) {
    const uint32_t r = isqrt(discontinuities_);
    if (excess > 2 * uint64_t{r} + 1) {
      const uint64_t numerator = (excess - 2 * uint64_t{r} - 1) * 2 * typical_talk_;
      const uint64_t q = (numerator + pull_sum_ - 1) / pull_sum_;
      const uint64_t k = q / 2 + 1;
      if (k >= 2) g = std::min<uint64_t>(std::min<uint64_t>(k, 65535) + extra_ + 1, 65535);
    }
  }
  return static_cast<uint16_t>(std::max<uint64_t>(target_, std::min(hold_cap_, g)));
}

void PlayoutBuffer::end_talkspurt() {
  if (!in_talk_) return;
  in_talk_ = false;
  typical_talk_ = std::max<uint16_t>(typical_talk_ - typical_talk_ / 4, talk_len_);
  talk_len_ = 0;
}

bool PlayoutBuffer::continues_played(const PlayoutSlot& slot) const {
  if (!last_played_valid_ || slot.marker) return false;
  const uint16_t d = static_cast<uint16_t>(slot.sequence - last_played_seq_);
  return d >= 1 && d <= kMaxPullGap && slot.timestamp - last_played_ts_ == uint32_t{d} * frame_ticks_;
}

void PlayoutBuffer::skip(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    PlayoutSlot& slot = slot_at(0);
    if (slot.filled) {
      release(slot);
      add(counts_.discarded_overflow, 1);
      --held_;
      count_position_discarded(head_seq_);
    } else {
      add(counts_.lost, 1);
      count_position_lost(head_seq_);
    }
    advance(1);
  }
}

PlayoutDecision PlayoutBuffer::empty_result() {
  playing_ = false;
  if (last_played_valid_) add32(empty_pulls_, 1);
  return PlayoutDecision{PlayoutDecisionKind::Empty, {}};
}

PlayoutDecision PlayoutBuffer::next(bool pause) {
  saturating_increment(pulls_since_insert_);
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
  // Speech while playing, within the cut limit: the head plays. Pauses,
  // starts and cuts go out of line.
  if (!pause && playing_) [[likely]] {
    const uint32_t span = buffered();
    if (!(span > play_floor() && span - play_floor() > hard_limit_)) return play_head();
  }
  return next_adjusting(pause, r);
}

PlayoutDecision PlayoutBuffer::next_adjusting(bool pause, uint16_t r) {
  bool adjust = pause;
  if (pause && empty_pulls_ != 0) {
    if (held_ == 0 && !playing_) return empty_result();
    if (held_ > 0) {
      for (uint32_t i = 0; i < capacity_; ++i) {
        const PlayoutSlot& slot = slot_at(i);
        if (slot.filled) {
          if (continues_played(slot)) adjust = false;
          break;
        }
      }
    }
  }

  if (!playing_) {
    if (held_ == 0) return empty_result();
    const uint32_t needed = adjust ? hold_level() : target_;
    uint32_t k = 0;
    while (k < capacity_ && !slot_at(k).filled) ++k;
    const uint32_t span = buffered();
    const uint32_t available = span > k ? span - k : 0;
    if (available < needed) return empty_result();
    skip(k);
    // A run of more than target missing positions: start after the last one.
    const uint32_t positions = buffered();
    uint32_t run = 0;
    uint32_t cut = 0;
    for (uint32_t i = 0; i < positions; ++i) {
      if (!slot_at(i).filled) {
        ++run;
        continue;
      }
      if (run > target_) cut = i;
      run = 0;
    }
    if (cut != 0) {
      skip(cut);
      if (buffered() < needed) return empty_result();
    }
    playing_ = true;
  }

  uint32_t span = buffered();
  // The hold level is never below the target, so neither is the fill level f
  // below this floor: a span the floor does not cut, f does not cut either,
  // and then only a pause needs the hold level at all.
  const uint32_t floor = play_floor();
  if (!adjust && !(span > floor && span - floor > hard_limit_)) return play_head();
  const uint16_t h = hold_level();
  const uint32_t f = std::min<uint32_t>(uint32_t{h} + 1 + extra_, std::numeric_limits<uint16_t>::max());
  if (span > f && span - f > hard_limit_) {
    skip(span - f);
    span = buffered();
  }
  if (adjust) {
    if (span > f) {
      PlayoutSlot& slot = slot_at(0);
      if (slot.filled) {
        release(slot);
        add(counts_.shrunk, 1);
        --held_;
        add(rfc_.expected, 1);
        rfc_.burst_gap.received();
        loss_map_.clear(head_seq_);
      } else {
        add(counts_.lost, 1);
        count_position_lost(head_seq_);
      }
      advance(1);
    } else if (r != 0 && span < h) {
      add(counts_.stretched, 1);
      return PlayoutDecision{PlayoutDecisionKind::Stretch, {}};
    }
  }
  return play_head();
}

[[gnu::always_inline]] inline PlayoutDecision PlayoutBuffer::play_head() {
  PlayoutSlot& slot = slot_at(0);
  if (slot.filled) {
    loss_map_.clear(head_seq_);
    add(rfc_.expected, 1);
    rfc_.burst_gap.received();
    advance(1);
    --held_;
    if (continues_played(slot)) {
      // Empty pulls since the last frame played were silence for the
      // positions skipped and underruns beyond them; a steady stream has none.
      if (const uint32_t v = empty_pulls_; v != 0) {
        const uint32_t gap = static_cast<uint16_t>(slot.sequence - last_played_seq_) - 1u;
        const uint32_t silent = std::min(gap, v);
        add(counts_.silenced, silent);
        add(counts_.underruns, v - silent);
        if (v > gap) window_.enter_bad(v - gap);
      }
    } else {
      end_talkspurt();
    }
    empty_pulls_ = 0;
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
  if (held_ > 0) {
    count_position_lost(head_seq_);
    advance(1);
    add(counts_.lost, 1);
    window_.enter(true);
    if (in_talk_ && talk_len_ != std::numeric_limits<uint16_t>::max()) ++talk_len_;
    return PlayoutDecision{PlayoutDecisionKind::Lost, {}};
  }
  return empty_result();
}

std::optional<PlayoutPacket> PlayoutBuffer::peek() const {
  if (!started_) return std::nullopt;
  const PlayoutSlot& slot = slot_at(0);
  if (!slot.filled) return std::nullopt;
  return packet_of(slot);
}

void PlayoutBuffer::account_pending() {
  const uint32_t positions = buffered();
  for (uint32_t i = 0; i < positions; ++i) {
    const PlayoutSlot& slot = slot_at(i);
    const auto seq = static_cast<uint16_t>(head_seq_ + i);
    if (slot.filled) {
      add(counts_.discarded_overflow, 1);
      count_position_discarded(seq);
    } else {
      add(counts_.lost, 1);
      count_position_lost(seq);
    }
  }
}

void PlayoutBuffer::flush() {
  account_pending();
  for (PlayoutSlot& slot : slots_) slot.filled = false;
  free_every_buffer();
  held_ = 0;
  recent_ = 0;
  started_ = false;
  playing_ = false;
  arrival_.restart();
  last_in_order_valid_ = false;
  end_talkspurt();
  empty_pulls_ = 0;
  loss_map_.reset();
  last_played_valid_ = false;
}

void PlayoutBuffer::reconfigure(uint32_t clock_rate, const PlayoutConfig& config) {
  account_pending();
  PlayoutBuffer fresh(clock_rate, config);
  fresh.counts_ = counts_;
  fresh.rfc_ = rfc_;
  *this = std::move(fresh);
}

void PlayoutBuffer::restart_rfc3611() {
  const uint8_t gmin = rfc_.burst_gap.gmin;
  rfc_ = Rfc3611Counts{};
  rfc_.burst_gap.gmin = gmin;
  loss_map_.reset();
}

Quality PlayoutBuffer::quality() const {
  Quality q = counts_;
  q.delay = ticks_to_duration(uint64_t{buffered()} * frame_ticks_, clock_rate_);
  q.target_delay = ticks_to_duration(uint64_t{target_} * frame_ticks_, clock_rate_);
  q.jitter = ticks_to_duration(arrival_.jitter_x16() / 16, clock_rate_);
  q.loss_rate = window_.loss_rate();
  return q;
}

}  // namespace tavrin::rtp
