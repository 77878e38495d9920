// Handshake message reassembly with a byte budget, a range limit per message
// and a window of message_seq values.
#include "dtls/reassembler.hpp"

#include <algorithm>
#include <cstring>

namespace tavrin::dtls {

// Builds whole handshake messages from fragments that may come out of order, repeated or
// overlapping. insert filters a fragment by window and size, then merges it into a pending message
// it agrees with, or starts that message afresh once make_room has found budget for it.
// next_complete releases only the message numbered next_expected_ and advances that number, which
// also moves the window. buffered_ has to equal the sum of the declared lengths in pending_, so
// code that adds, replaces or erases an entry must adjust both.
bool HandshakeReassembler::overlap_matches(const PendingMessage& message, const HandshakeFragment& fragment) {
  const uint32_t start = fragment.fragment_offset;
  const uint32_t end = start + fragment.fragment_length;
  for (const Range& range : message.ranges) {
    const uint32_t from = std::max(start, range.start);
    const uint32_t to = std::min(end, range.end);
    if (from < to && std::memcmp(message.body.data() + from, fragment.data.data() + (from - start), to - from) != 0)
      return false;
  }
  return true;
}

// Works on a new range list and commits it last, so hitting the range limit leaves body and ranges
// as they were. insert has already checked that the fragment fits the body.
std::expected<void, DtlsError> HandshakeReassembler::add_range(PendingMessage& message,
                                                               const HandshakeFragment& fragment) const {
  Range merged{fragment.fragment_offset, fragment.fragment_offset + fragment.fragment_length};
  std::vector<Range> ranges;
  ranges.reserve(message.ranges.size() + 1);
  bool placed = false;
  for (const Range& range : message.ranges) {
    // Touching counts as overlapping: [0,10) and [20,30) plus a fragment [10,20) become the single
    // range [0,30), the form next_complete tests for.
    if (range.end >= merged.start && range.start <= merged.end) {
      merged.start = std::min(merged.start, range.start);
      merged.end = std::max(merged.end, range.end);
    } else if (range.end < merged.start) {
      ranges.push_back(range);
    } else {
      if (!placed) ranges.push_back(merged), placed = true;
      ranges.push_back(range);
    }
  }
  if (!placed) ranges.push_back(merged);
  if (ranges.size() > limits_.max_fragment_ranges) return std::unexpected(DtlsError::TooLarge);
  // An empty fragment may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!fragment.data.empty())
    std::memcpy(message.body.data() + fragment.fragment_offset, fragment.data.data(), fragment.data.size());
  message.ranges = std::move(ranges);
  return {};
}

bool HandshakeReassembler::make_room(uint16_t message_seq, uint32_t length, size_t freed) {
  size_t budget_used = buffered_ > freed ? buffered_ - freed : 0;
  size_t later = 0;
  for (const PendingMessage& message : pending_)
    if (message.message_seq > message_seq) later += message.length;
  // Earlier messages are not evicted, so a request that cannot fit beside them is refused before
  // anything is erased.
  const size_t kept = budget_used > later ? budget_used - later : 0;
  if (length + kept > limits_.max_reassembly_bytes) return false;
  // With a limit of 32768 and messages 5 and 6 holding 16384 each, message 4 of 10000 bytes evicts
  // only message 6: 16384 + 10000 fits.
  while (budget_used + length > limits_.max_reassembly_bytes) {
    auto victim = std::max_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.message_seq < b.message_seq;
    });
    // `later` covers the shortfall, so a later message is there to evict.
    budget_used -= victim->length;
    buffered_ -= victim->length;
    pending_.erase(victim);
  }
  return true;
}

std::expected<InsertOutcome, DtlsError> HandshakeReassembler::insert(const HandshakeFragment& fragment) {
  if (fragment.message_seq < next_expected_) return InsertOutcome::Old;
  // With next_expected_ at 3 and a limit of 8, numbers 3 to 10 pass and 11 is beyond the window.
  if (fragment.message_seq - next_expected_ >= limits_.max_messages_ahead) return InsertOutcome::BeyondWindow;
  if (fragment.data.size() != fragment.fragment_length ||
      uint64_t{fragment.fragment_offset} + fragment.fragment_length > fragment.length ||
      (fragment.fragment_length == 0 && fragment.length != 0))
    return std::unexpected(DtlsError::IllegalValue);
  if (fragment.length > limits_.max_message) return std::unexpected(DtlsError::TooLarge);

  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const PendingMessage& m) { return m.message_seq == fragment.message_seq; });
  // Equal lengths are established before overlap_matches runs, which keeps its reads inside the
  // stored body. A fragment that differs in type, length or an already received byte falls through
  // and restarts the message from itself alone.
  if (found != pending_.end() && found->msg_type == fragment.msg_type && found->length == fragment.length &&
      overlap_matches(*found, fragment)) {
    if (auto added = add_range(*found, fragment); !added) return std::unexpected(added.error());
    return InsertOutcome::Added;
  }

  PendingMessage message{fragment.msg_type, fragment.message_seq, fragment.length, {}, {}};
  message.body.resize(fragment.length);
  if (auto added = add_range(message, fragment); !added) return std::unexpected(added.error());
  const size_t freed = found != pending_.end() ? found->length : 0;
  const uint16_t replaced_seq = fragment.message_seq;
  if (!make_room(fragment.message_seq, fragment.length, freed)) return std::unexpected(DtlsError::TooLarge);
  // Eviction touches only later messages, so the one replaced is still there.
  found = std::find_if(pending_.begin(), pending_.end(),
                       [&](const PendingMessage& m) { return m.message_seq == replaced_seq; });
  if (found != pending_.end()) {
    // make_room left the replaced message counted in buffered_, so its old length comes off here.
    buffered_ = buffered_ - found->length + fragment.length;
    *found = std::move(message);
    return InsertOutcome::Replaced;
  }
  buffered_ += fragment.length;
  pending_.push_back(std::move(message));
  return InsertOutcome::Added;
}

std::optional<CompleteMessage> HandshakeReassembler::next_complete() {
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const PendingMessage& m) { return m.message_seq == next_expected_; });
  if (found == pending_.end()) return std::nullopt;
  const bool complete = found->length == 0 || (found->ranges.size() == 1 && found->ranges[0].start == 0 &&
                                               found->ranges[0].end == found->length);
  if (!complete) return std::nullopt;
  // Only the body is moved out; the length is still valid for the budget update below.
  CompleteMessage message{found->msg_type, found->message_seq, std::move(found->body)};
  buffered_ -= found->length;
  pending_.erase(found);
  ++next_expected_;
  return message;
}

void HandshakeReassembler::reset(uint16_t next_expected) {
  pending_.clear();
  buffered_ = 0;
  next_expected_ = next_expected;
}

}  // namespace tavrin::dtls
