// Loss tracking, NACK building and feedback counting.
#include "rtp/saturating.hpp"
#include "rtp/feedback_state.hpp"

#include <algorithm>
#include <bit>

#include "rtp/rtcp_packet.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

// Turns gaps in received sequence numbers into NACK entries and counts the feedback sent and
// received. track_loss collects missing numbers and requests early feedback, build_nack packs and
// empties that collection, and count_sent tallies the result. A NACK entry names its pid plus one
// packet per set bit in blp, so blp 0x0005 makes three; both directions count packets this way.
uint64_t packets_named(uint16_t blp) { return 1 + static_cast<uint64_t>(std::popcount(blp)); }

}  // namespace

uint64_t NackList::packets() const {
  uint64_t n = 0;
  for (size_t i = 0; i < count; ++i) add(n, packets_named(entries[i].blp));
  return n;
}

bool FeedbackState::track_loss(uint16_t sequence, util::Duration now) {
  if (!last_seen_) {
    last_seen_ = sequence;
    return false;
  }
  if (sequence == *last_seen_) return false;
  // The subtraction wraps at 16 bits: from 65534 to 1 the gap is 3, so 65535 and 0 are missing. A
  // gap of 0x8000 or more means a number from behind.
  const uint16_t gap = static_cast<uint16_t>(sequence - *last_seen_);
  if (gap >= 0x8000) {
    // An older number arrived after all: it is no longer missing.
    auto end = std::remove(missing_.begin(), missing_.begin() + static_cast<ptrdiff_t>(missing_count_), sequence);
    missing_count_ = static_cast<size_t>(end - missing_.begin());
    return false;
  }
  const uint16_t old_last = *last_seen_;
  last_seen_ = sequence;
  // A jump past kMaxMissing lists nothing, but last_seen_ has already moved, so those numbers are
  // not looked at again.
  if (gap < 2 || gap > kMaxMissing || !options_.generic_nack) return false;
  bool appended = false;
  for (uint16_t i = 1; i < gap && missing_count_ < kMaxMissing; ++i) {
    const uint16_t number = static_cast<uint16_t>(old_last + i);
    const auto held = missing_.begin() + static_cast<ptrdiff_t>(missing_count_);
    if (std::find(missing_.begin(), held, number) != held) continue;
    missing_[missing_count_++] = number;
    appended = true;
  }
  if (!appended) return false;
  // With no latest time the answer is never too late, so the list stays.
  timing_.request_early(now, std::nullopt, 0.0);
  return true;
}

NackList FeedbackState::build_nack() {
  NackList list;
  for (size_t i = 0; i < missing_count_; ++i) {
    const uint16_t number = missing_[i];
    bool covered = false;
    for (size_t e = 0; e < list.count && !covered; ++e) {
      const uint16_t offset = static_cast<uint16_t>(number - list.entries[e].pid);
      covered = offset == 0 || (offset <= 16 && (list.entries[e].blp >> (offset - 1) & 1));
    }
    if (covered) continue;
    // Bit offset - 1 stands for pid + offset: with 100, 102 and 117 missing, 102 sets bit 1 of
    // entry 100, and 117, 17 away, starts a new entry.
    if (list.count > 0) {
      NackEntry& last = list.entries[list.count - 1];
      const uint16_t offset = static_cast<uint16_t>(number - last.pid);
      if (offset >= 1 && offset <= 16) {
        last.blp = static_cast<uint16_t>(last.blp | (1u << (offset - 1)));
        continue;
      }
    }
    list.entries[list.count++] = NackEntry{number, 0};
  }
  missing_count_ = 0;
  return list;
}

void FeedbackState::count_sent(bool reduced_size, const NackList& nack) {
  if (reduced_size) {
    add(counts_.reduced_size_packets, 1);
  } else {
    compound_sent_ = true;
  }
  if (nack.count == 0) return;
  add(counts_.nacks_sent, 1);
  add(counts_.packets_nacked, nack.packets());
}

void FeedbackState::reset_loss_tracking() {
  last_seen_.reset();
  missing_count_ = 0;
}

void FeedbackState::update(const Negotiated& options) {
  options_ = options;
  if (!options.generic_nack) missing_count_ = 0;
}

void count_received_nacks(uint32_t ssrc, FeedbackCounts& counts, std::span<const uint8_t> datagram) {
  size_t offset = 0;
  // The offset never passes the end, because len is checked before it is added, so this
  // subtraction cannot wrap.
  while (datagram.size() - offset >= 4) {
    const uint8_t* p = datagram.data() + offset;
    if (p[0] >> 6 != 2) return;
    const size_t len = (size_t{util::load_be16(p + 2)} + 1) * 4;
    if (len > datagram.size() - offset) return;
    // Moving on before the filters lets each continue below go to the next packet.
    offset += len;
    if (p[1] != kRtcpTransportFeedback || (p[0] & 0x1f) != 1 || len < 12) continue;
    size_t payload = len - 4;
    // The last byte counts the padding, itself included, so 0 is invalid.
    if (p[0] & 0x20) {
      const uint8_t padding = p[len - 1];
      if (padding == 0 || padding > payload) continue;
      payload -= padding;
    }
    if (payload < 8) continue;
    const size_t fci = payload - 8;
    // The entries follow two SSRCs of 4 bytes each; the second, at byte 8, is the one compared.
    if (fci == 0 || fci % 4 != 0 || util::load_be32(p + 8) != ssrc) continue;
    add(counts.nacks_received, 1);
    uint64_t named = 0;
    for (size_t at = 12; at < 12 + fci; at += 4) add(named, packets_named(util::load_be16(p + at + 2)));
    add(counts.packets_asked_for, named);
  }
}

}  // namespace tavrin::rtp
