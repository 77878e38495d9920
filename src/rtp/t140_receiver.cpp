// The real-time text receiver: reordering, loss, UTF-8 and control functions.
#include "rtp/t140_receiver.hpp"

#include <algorithm>
#include <string_view>

#include "util/unicode.hpp"

namespace tavrin::rtp {

namespace {

constexpr uint64_t kFirstOffset = uint64_t{1} << 32;
constexpr uint64_t kLargestJump = 1024;
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

T140Receiver::T140Receiver(const T140ReceiverConfig& config) : config_(config) { blocks_.reserve(8); }

T140ReceiveOutcome T140Receiver::receive(uint8_t payload_type, uint16_t sequence, std::span<const uint8_t> payload,
                                         util::Duration arrival) {
  // The packet's blocks and their ages (how many packets earlier each was new).
  size_t redundant = 0;
  if (payload_type == config_.t140_payload_type) {
    blocks_.clear();
    blocks_.push_back(RedBlock{payload_type, 0, payload});
  } else if (config_.red_payload_type && payload_type == *config_.red_payload_type) {
    if (!read_red_payload(payload, blocks_)) return T140ReceiveOutcome::Dropped;
    redundant = blocks_.size() - 1;
  } else {
    return T140ReceiveOutcome::NotText;
  }

  uint64_t o;
  if (!expected_) {
    o = sequence + kFirstOffset;
    expected_ = o - redundant;
  } else {
    const auto difference = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(*expected_)));
    o = *expected_ + static_cast<uint64_t>(static_cast<int64_t>(difference));
    const uint64_t distance = o > *expected_ ? o - *expected_ : *expected_ - o;
    if (distance > kLargestJump) {
      while (!store_.empty()) give_up_first_gap();
      emit(TextItem{TextItem::Kind::Lost});
      reset_decoding();
      expected_ = o >= redundant ? o - redundant : 0;
    }
  }

  bool added = false;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const RedBlock& block = blocks_[i];
    if (block.payload_type != config_.t140_payload_type) continue;
    const uint64_t age = i < redundant ? redundant - i : 0;
    if (o < age) continue;
    const uint64_t number = o - age;
    if (number < *expected_ || store_.contains(number)) continue;
    added = true;
    if (number == *expected_) {
      // The block in turn is decoded in place, then whatever it unblocks.
      for (const uint8_t b : block.data) decode_byte(b);
      ++*expected_;
      deliver();
    } else {
      store_.emplace(number, Stored{std::vector<uint8_t>(block.data.begin(), block.data.end()), arrival});
    }
  }
  while (store_.size() > config_.max_buffered) give_up_first_gap();
  return added ? T140ReceiveOutcome::AcceptedNew : T140ReceiveOutcome::AcceptedNothingNew;
}

void T140Receiver::deliver() {
  while (!store_.empty() && store_.begin()->first == *expected_) {
    const std::vector<uint8_t> bytes = std::move(store_.begin()->second.bytes);
    store_.erase(store_.begin());
    for (uint8_t b : bytes) decode_byte(b);
    ++*expected_;
  }
}

void T140Receiver::give_up_first_gap() {
  if (store_.empty()) return;
  const uint64_t first = store_.begin()->first;
  if (*expected_ < first) {
    for (uint64_t missing = *expected_; missing < first; ++missing) emit(TextItem{TextItem::Kind::Lost});
    reset_decoding();
  }
  expected_ = first;
  deliver();
}

std::optional<util::Duration> T140Receiver::next_deadline() const {
  if (store_.empty()) return std::nullopt;
  util::Duration earliest = util::Duration::never();
  for (const auto& [number, stored] : store_) earliest = std::min(earliest, stored.arrival);
  return earliest.saturating_add(config_.wait);
}

void T140Receiver::advance(util::Duration now) {
  while (true) {
    const std::optional<util::Duration> deadline = next_deadline();
    if (!deadline || *deadline > now) return;
    give_up_first_gap();
  }
}

std::optional<TextItem> T140Receiver::pop_char() {
  if (!output_.empty()) {
    const TextItem item = output_.front();
    output_.pop_front();
    return item;
  }
  if (overflow_) {
    overflow_ = false;
    return TextItem{TextItem::Kind::Lost};
  }
  return std::nullopt;
}

void T140Receiver::emit(TextItem item) {
  if (!overflow_ && output_.size() < config_.max_output) {
    output_.push_back(item);
  } else {
    overflow_ = true;
  }
}

void T140Receiver::reset_decoding() {
  sequence_length_ = 0;
  sequence_fill_ = 0;
  state_ = FilterState::Normal;
  control_bytes_ = 0;
  last_was_cr_ = false;
}

void T140Receiver::decode_byte(uint8_t byte) {
  const bool continuation = byte >= 0x80 && byte <= 0xBF;
  if (sequence_length_ != 0) {
    if (continuation) {
      sequence_[sequence_fill_++] = byte;
      if (sequence_fill_ < sequence_length_) return;
      const std::string_view gathered(reinterpret_cast<const char*>(sequence_.data()), sequence_length_);
      sequence_length_ = 0;
      size_t pos = 0;
      filter(util::decode_utf8(gathered, pos).value_or(kReplacement));
      return;
    }
    // The byte ends the sequence as one bad character, then counts afresh.
    sequence_length_ = 0;
    filter(kReplacement);
  }
  if (byte < 0x80) {
    filter(byte);
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    sequence_length_ = byte <= 0xDF ? 2 : byte <= 0xEF ? 3 : 4;
    sequence_[0] = byte;
    sequence_fill_ = 1;
  } else {
    filter(kReplacement);
  }
}

// T.140 control functions: ESC sequences and C0/C1 controls leave no trace;
// BEL, BS and the line breaks become their items.
void T140Receiver::filter(char32_t c) {
  switch (state_) {
    case FilterState::Escape:
      if (c == U'[') {
        state_ = FilterState::ControlSequence;
        control_bytes_ = 0;
      } else {
        state_ = FilterState::Normal;
      }
      return;
    case FilterState::ControlSequence:
      ++control_bytes_;
      if ((c >= 0x40 && c <= 0x7E) || control_bytes_ >= 33) state_ = FilterState::Normal;
      return;
    case FilterState::Normal:
      break;
  }
  const bool after_cr = last_was_cr_;
  last_was_cr_ = false;
  switch (c) {
    case 0x07: emit(TextItem{TextItem::Kind::Bell}); return;
    case 0x08: emit(TextItem{TextItem::Kind::Erase}); return;
    case 0x0D:
      emit(TextItem{TextItem::Kind::NewLine});
      last_was_cr_ = true;
      return;
    case 0x0A:
      if (!after_cr) emit(TextItem{TextItem::Kind::NewLine});
      return;
    case 0x2028:
    case 0x2029: emit(TextItem{TextItem::Kind::NewLine}); return;
    case 0x1B: state_ = FilterState::Escape; return;
    case 0xFEFF: return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
  emit(TextItem{TextItem::Kind::Character, c});
}

T140ReceiveOutcome t140_receive(T140Receiver& receiver, uint8_t payload_type, uint16_t sequence,
                                std::span<const uint8_t> payload, util::Duration arrival) {
  return receiver.receive(payload_type, sequence, payload, arrival);
}

std::optional<uint32_t> red_generations(std::string_view fmtp, uint8_t t140_payload_type) {
  std::string_view rest = util::trim_white_space(fmtp);
  uint32_t parts = 0;
  while (true) {
    const size_t slash = rest.find('/');
    std::string_view part = util::trim_white_space(rest.substr(0, slash));
    if (++parts >= 257) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint32_t value = 0;
    for (const char ch : part) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(ch - '0');
      if (value > 255) return std::nullopt;
    }
    if (value != t140_payload_type) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts - 1;
}

}  // namespace tavrin::rtp
