// Equality and hashing of dialog ids.
#include "core/dialog/dialog_id.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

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

// A multiplicative hash over eight bytes at a time in two lanes: the words
// of each sixteen-byte block go one to each lane, so that the lanes'
// multiplies overlap. The last words are padded with zeros, every text's
// length is mixed in after it, and the lanes are joined at the end.
struct WordHash {
  uint64_t first = 0xcbf29ce484222325ULL;
  uint64_t second = 0x84222325cbf29ce4ULL;

  static uint64_t step(uint64_t state, uint64_t w) {
    state = (state ^ w) * 0x9E3779B97F4A7C15ULL;
    return state ^ (state >> 29);
  }
  static uint64_t load(std::string_view t, size_t at, bool folded) {
    uint64_t w = 0;
    // A whole word is one fixed-size copy, which compiles to a single load;
    // only a text's last, short word takes a copy of variable length.
    if (t.size() - at >= 8) {
      std::memcpy(&w, t.data() + at, 8);
    } else {
      std::memcpy(&w, t.data() + at, t.size() - at);
    }
    return folded ? fold_word(w) : w;
  }
  void word(uint64_t w) { first = step(first, w); }
  void text(std::string_view t, bool folded) {
    size_t at = 0;
    for (; t.size() - at >= 16; at += 16) {
      first = step(first, load(t, at, folded));
      second = step(second, load(t, at + 8, folded));
    }
    if (at < t.size()) first = step(first, load(t, at, folded));
    if (at + 8 < t.size()) second = step(second, load(t, at + 8, folded));
    word(t.size());
  }
  uint64_t finish() const { return step(first, second); }
};

}  // namespace

namespace {

// The three texts of an id in one shared block: each text's pointer shares
// the block's count, so an id costs one block and the texts' own storage.
struct IdTexts {
  IdTexts(std::string_view call, std::string_view local, std::string_view remote)
      : call_id(call), local_tag(local), remote_tag(remote) {}
  const std::string call_id;
  const std::string local_tag;
  const std::string remote_tag;
};

}  // namespace

DialogId DialogId::of(std::string_view call_id, std::string_view local_tag, std::optional<std::string_view> remote_tag) {
  auto texts = std::make_shared<const IdTexts>(call_id, local_tag, remote_tag.value_or(std::string_view()));
  SharedText remote = remote_tag ? SharedText(texts, &texts->remote_tag) : nullptr;
  SharedText local(texts, &texts->local_tag);
  const std::string* call = &texts->call_id;
  return DialogId(SharedText(std::move(texts), call), std::move(local), std::move(remote));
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
  return static_cast<size_t>(h.finish());
}

}  // namespace tavrin::dialog
