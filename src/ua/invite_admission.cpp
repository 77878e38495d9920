// The per-source token buckets, the screening verdicts and the Replaces rule.
#include "ua/invite_admission.hpp"

#include <algorithm>
#include <cstring>

namespace tavrin::ua {

namespace {

using util::Duration;
__extension__ using u128 = unsigned __int128;

u128 total_nanos(Duration d) {
  return static_cast<u128>(d.secs()) * Duration::kNanosPerSecond + d.subsec_nanos();
}

uint32_t saturating_add_u32(uint32_t a, uint64_t b) {
  uint64_t sum = uint64_t{a} + std::min<uint64_t>(b, UINT32_MAX);
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

void count(uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

}  // namespace

InviteVerdict screen_answer_verdict(uint32_t answer) {
  if (answer == 200) return InviteVerdict::allow();
  if (answer >= 400 && answer <= 699) return InviteVerdict::refuse(static_cast<uint16_t>(answer));
  return InviteVerdict::refuse(500);
}

InviteVerdict replaces_rule(bool from_call_address) {
  return from_call_address ? InviteVerdict::allow() : InviteVerdict::refuse(403);
}

InviteVerdict InviteScreen::default_refusal(const std::optional<util::SocketAddress>&, const sip::RawMessage&, CallId,
                                            bool from_call_address) {
  return replaces_rule(from_call_address);
}

std::expected<InviteLimiter::Rate, RateError> InviteLimiter::Rate::limited(Duration interval, uint32_t burst) {
  if (burst == 0) return std::unexpected(RateError::ZeroBurst);
  if (interval.is_zero()) return std::unexpected(RateError::ZeroInterval);
  return Rate{interval, burst};
}

InviteLimiter::SeatKey InviteLimiter::SeatKey::of_address(const util::IpAddress& address) {
  SeatKey out;
  out.is_v6 = address.is_v6();
  std::memcpy(out.key.data(), address.octets(), address.size());
  return out;
}

InviteLimiter::SeatKey InviteLimiter::SeatKey::of_stream(endpoint::TransportId stream) {
  SeatKey out;
  out.by_stream = true;
  static_assert(sizeof stream <= sizeof out.key);
  std::memcpy(out.key.data(), &stream, sizeof stream);
  return out;
}

std::optional<InviteLimiter::SeatKey> InviteLimiter::current_key() const {
  if (current_source) return SeatKey::of_address(current_source->ip);
  if (current_stream) return SeatKey::of_stream(*current_stream);
  return std::nullopt;
}

void InviteLimiter::forget_stream(endpoint::TransportId stream) {
  const SeatKey key = SeatKey::of_stream(stream);
  if (std::erase_if(seats_, [&](const Seat& seat) { return seat.key == key; }) != 0) note_all();
}

void InviteLimiter::refill(Seat& seat, util::Instant now) const {
  if (!rate.interval || rate.interval->is_zero()) {
    seat.tokens = rate.burst;
    seat.last = now;
    return;
  }
  const Duration interval = *rate.interval;
  const Duration elapsed = now.saturating_since(seat.last);
  if (elapsed < interval) return;
  const u128 whole = total_nanos(elapsed) / total_nanos(interval);
  const uint64_t earned = static_cast<uint64_t>(std::min<u128>(whole, UINT32_MAX));
  seat.tokens = std::min(rate.burst, saturating_add_u32(seat.tokens, earned));
  // The part of an interval already elapsed counts toward the next token.
  // A gap of more intervals than can be counted starts afresh at now: left
  // behind, the seat would earn a full bucket again at every refill.
  auto moved = seat.last.checked_add(interval.saturating_mul(earned));
  seat.last = moved && whole <= UINT32_MAX ? *moved : now;
}

namespace {

// SeatKey equality over the 16 key bytes as two words.
bool same_key(const InviteLimiter::SeatKey& a, const InviteLimiter::SeatKey& b) {
  uint64_t a_words[2], b_words[2];
  std::memcpy(a_words, a.key.data(), sizeof a_words);
  std::memcpy(b_words, b.key.data(), sizeof b_words);
  static_assert(sizeof a_words == sizeof a.key);
  return a_words[0] == b_words[0] && a_words[1] == b_words[1] && a.by_stream == b.by_stream && a.is_v6 == b.is_v6;
}

constexpr uint64_t kEachByte = 0x0101010101010101ull;

// One byte of a hash of the whole key.
uint8_t key_byte(const InviteLimiter::SeatKey& key) {
  uint64_t words[2];
  std::memcpy(words, key.key.data(), sizeof words);
  const uint64_t flags = (key.by_stream ? 1u : 0u) | (key.is_v6 ? 2u : 0u);
  const uint64_t mixed = (words[0] * 0x9E3779B97F4A7C15ull) ^ (words[1] * 0xC2B2AE3D27D4EB4Full) ^ flags;
  return static_cast<uint8_t>((mixed * 0xFF51AFD7ED558CCDull) >> 56);
}

void set_byte(std::array<uint64_t, InviteLimiter::kMaxSeats / 8>& words, size_t at, uint8_t byte) {
  const unsigned shift = static_cast<unsigned>(at % 8) * 8;
  uint64_t& word = words[at / 8];
  word = (word & ~(uint64_t{0xFF} << shift)) | (uint64_t{byte} << shift);
}

}  // namespace

size_t InviteLimiter::find_seat(const SeatKey& key) const {
  const uint64_t pattern = key_byte(key) * kEachByte;
  const size_t held = seats_.size();
  for (size_t word = 0; word * 8 < held; ++word) {
    // A high bit for each byte equal to the key's byte (and possibly for a
    // byte above an equal one); every candidate is checked whole.
    const uint64_t x = key_bytes_[word] ^ pattern;
    uint64_t candidates = (x - kEachByte) & ~x & (kEachByte << 7);
    while (candidates != 0) {
      const size_t at = word * 8 + static_cast<size_t>(__builtin_ctzll(candidates)) / 8;
      if (at >= held) break;
      if (same_key(seats_[at].key, key)) return at;
      candidates &= candidates - 1;
    }
  }
  return kMaxSeats;
}

void InviteLimiter::place(size_t at, const Seat& seat) {
  if (at == seats_.size()) {
    seats_.push_back(seat);
  } else {
    seats_[at] = seat;
  }
  set_byte(key_bytes_, at, key_byte(seat.key));
  note(at);
}

void InviteLimiter::note(size_t at) {
  const Seat& seat = seats_[at];
  const uint64_t bit = uint64_t{1} << at;
  idle_ = seat.tokens >= idle_burst_ ? idle_ | bit : idle_ & ~bit;
  earliest_last_ = std::min(earliest_last_, seat.last);
}

void InviteLimiter::note_all() {
  idle_ = 0;
  idle_burst_ = rate.burst;
  earliest_last_ = util::Instant::never();
  for (size_t at = 0; at < seats_.size(); ++at) {
    set_byte(key_bytes_, at, key_byte(seats_[at].key));
    note(at);
  }
}

std::optional<uint16_t> InviteLimiter::take_token(const SeatKey& key, util::Instant now) {
  if (idle_burst_ != rate.burst) note_all();
  if (const size_t at = find_seat(key); at != kMaxSeats) {
    Seat& seat = seats_[at];
    refill(seat, now);
    if (seat.tokens == 0) {
      note(at);
      count(rate_refusals);
      return kRateRefusal;
    }
    --seat.tokens;
    note(at);
    return std::nullopt;
  }
  const Seat fresh{now, key, rate.burst == 0 ? 0 : rate.burst - 1};
  if (seats_.size() < kMaxSeats) {
    place(seats_.size(), fresh);
    return std::nullopt;
  }
  // Every seat refilled: under a limited rate only a seat last refilled an
  // interval or more before now earns anything (refill leaves the others
  // untouched), so the others are passed over by one comparison, and all
  // of them at once while no seat was refilled that long ago.
  if (rate.interval && !rate.interval->is_zero() && !now.is_never()) {
    if (auto due_by = now.since_origin().checked_sub(*rate.interval);
        due_by && earliest_last_.since_origin() <= *due_by) {
      earliest_last_ = util::Instant::never();
      for (size_t at = 0; at < seats_.size(); ++at) {
        if (seats_[at].last.since_origin() <= *due_by) refill(seats_[at], now);
        note(at);
      }
    }
  } else {
    earliest_last_ = util::Instant::never();
    for (size_t at = 0; at < seats_.size(); ++at) {
      refill(seats_[at], now);
      note(at);
    }
  }
  // A source idle long enough for its bucket to fill again is forgotten:
  // the first such seat in order.
  if (idle_ == 0) {
    count(crowding_refusals);
    return kRateRefusal;
  }
  place(static_cast<size_t>(__builtin_ctzll(idle_)), fresh);
  return std::nullopt;
}

InviteVerdict InviteLimiter::admit(const sip::RawMessage& invite, util::Instant now) {
  if (auto key = current_key()) {
    if (auto refused = take_token(*key, now)) return InviteVerdict::refuse(*refused);
  }
  if (!screen) return InviteVerdict::allow();
  InviteVerdict verdict = screen->screen(current_source, invite);
  if (verdict.allowed()) return verdict;
  // A policy refuses with a final status of 400 to 699, nothing else.
  if (*verdict.refusal < 400 || *verdict.refusal > 699) verdict = InviteVerdict::refuse(500);
  count(policy_refusals);
  return verdict;
}

InviteVerdict InviteLimiter::authorise_replaces(const sip::RawMessage& invite, CallId replaced,
                                                bool from_call_address) {
  InviteVerdict verdict = screen ? screen->default_refusal(current_source, invite, replaced, from_call_address)
                                 : replaces_rule(from_call_address);
  if (verdict.refusal == 403) count(replaces_refusals);
  return verdict;
}

}  // namespace tavrin::ua
