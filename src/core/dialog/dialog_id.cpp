// Equality and hashing of dialog ids.
#include "core/dialog/dialog_id.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace tavrin::dialog {

namespace {

bool tags_equal(std::string_view a, std::string_view b) { return a == b || util::equals_ignore_case(a, b); }

constexpr uint64_t kEachByte = 0x0101010101010101ULL;

// The eight bytes with the ASCII capitals among them made small: a byte
// below 0x80 from 'A' to 'Z' gains 0x20, every other byte stays.
uint64_t fold_word(uint64_t word) {
  const uint64_t heptets = word & (0x7F * kEachByte);
  const uint64_t from_a = heptets + (0x80 - 'A') * kEachByte;  // top bit: at least 'A'
  const uint64_t past_z = heptets + (0x7F - 'Z') * kEachByte;  // top bit: above 'Z'
  const uint64_t capitals = from_a & ~past_z & ~word & (0x80 * kEachByte);
  return word | (capitals >> 2);
}

// A multiplicative hash over eight bytes at a time, the last word padded
// with zeros and every text's length mixed in after it.
struct WordHash {
  uint64_t state = 0xcbf29ce484222325ULL;
  void word(uint64_t w) {
    state = (state ^ w) * 0x9E3779B97F4A7C15ULL;
    state ^= state >> 29;
  }
  void text(std::string_view t, bool folded) {
    size_t at = 0;
    for (; at < t.size(); at += 8) {
      uint64_t w = 0;
      std::memcpy(&w, t.data() + at, std::min<size_t>(8, t.size() - at));
      word(folded ? fold_word(w) : w);
    }
    word(t.size());
  }
};

}  // namespace

DialogId DialogId::of(std::string_view call_id, std::string_view local_tag, std::optional<std::string_view> remote_tag) {
  return DialogId(share_text(call_id), share_text(local_tag), remote_tag ? share_text(*remote_tag) : nullptr);
}

bool operator==(const DialogIdView& a, const DialogIdView& b) {
  if (a.call_id != b.call_id) return false;
  if (!tags_equal(a.local_tag, b.local_tag)) return false;
  if (a.remote_tag.has_value() != b.remote_tag.has_value()) return false;
  return !a.remote_tag || tags_equal(*a.remote_tag, *b.remote_tag);
}

bool operator==(const DialogId& a, const DialogId& b) {
  // Ids that share their Call-ID text skip its compare.
  if (a.call_id == b.call_id) return DialogIdView{{}, a.local_tag_text(), a.remote_tag_text()} ==
                                        DialogIdView{{}, b.local_tag_text(), b.remote_tag_text()};
  return a.view() == b.view();
}

size_t DialogIdHash::operator()(const DialogIdView& id) const {
  WordHash h;
  h.text(id.call_id, false);
  h.text(id.local_tag, true);
  h.word(id.remote_tag ? 1 : 0);
  if (id.remote_tag) h.text(*id.remote_tag, true);
  return static_cast<size_t>(h.state);
}

}  // namespace tavrin::dialog
