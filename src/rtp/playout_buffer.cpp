// The playout buffer: inserts, pulls, the target and hold levels, and the
// accounting of what leaves the buffer unplayed.
#include "rtp/saturating.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/playout_insert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::rtp {

using namespace playout_detail;

namespace {

// Payloads up to this size make every buffer room for them at once, in steps
// of kReserveStep bytes; a larger one grows only the buffer it lands in.
constexpr size_t kSharedReserve = 640;
constexpr size_t kReserveStep = 32;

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
  refresh_cut_span();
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
  for (std::vector<uint8_t>& buffer : buffers_) {
    if (buffer.size() < reserved_) grow_buffer(buffer, reserved_);
  }
}

void PlayoutBuffer::make_room_for(std::vector<uint8_t>& buffer, size_t size) {
  reserve_buffers(size);
  if (size > buffer.size()) grow_buffer(buffer, size);
}

void PlayoutBuffer::grow_buffer(std::vector<uint8_t>& buffer, size_t size) {
  // Exactly `size` bytes, allocated once.
  buffer.reserve(size);
  buffer.resize(size);
}

InsertOutcome PlayoutBuffer::insert(uint16_t sequence, uint32_t timestamp, bool marker, uint8_t payload_type,
                                    std::span<const uint8_t> payload, util::Duration arrival) {
  return insert_ticks(sequence, timestamp, marker, payload_type, payload, arrival_ticks(arrival));
}

PlayoutBuffer::Room PlayoutBuffer::make_room(uint16_t sequence, uint32_t timestamp, uint32_t arrival) {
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
    return Room{};
  }

  // Move the window over positions the packet lies beyond.
  Room room{.offset = static_cast<uint16_t>(sequence - head_seq_), .taken = true};
  uint32_t& offset = room.offset;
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
    room.pushed_any = pushed > 0;
  }
  return room;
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

PlayoutDecision PlayoutBuffer::play_head() {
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
    return hand_out(slot);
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
