// Equality and hashing of dialog ids.
#include "core/dialog/dialog_id.hpp"

#include <functional>

namespace tavrin::dialog {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool tags_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// FNV-1a, 64 bits.
struct Fnv {
  uint64_t state = 0xcbf29ce484222325ULL;
  void byte(uint8_t b) {
    state ^= b;
    state *= 0x100000001b3ULL;
  }
  void text(std::string_view t, bool folded) {
    for (char c : t) byte(static_cast<uint8_t>(folded ? fold(c) : c));
  }
};

}  // namespace

DialogId DialogId::of(std::string_view call_id, std::string_view local_tag, std::optional<std::string_view> remote_tag) {
  return DialogId(share_text(call_id), share_text(local_tag), remote_tag ? share_text(*remote_tag) : nullptr);
}

bool operator==(const DialogId& a, const DialogId& b) {
  if (a.call_id != b.call_id && a.call_id_text() != b.call_id_text()) return false;
  if (!tags_equal(a.local_tag_text(), b.local_tag_text())) return false;
  auto ra = a.remote_tag_text();
  auto rb = b.remote_tag_text();
  if (ra.has_value() != rb.has_value()) return false;
  return !ra || tags_equal(*ra, *rb);
}

size_t DialogIdHash::operator()(const DialogId& id) const {
  Fnv h;
  h.text(id.call_id_text(), false);
  h.text(id.local_tag_text(), true);
  h.byte(0xFF);
  auto remote = id.remote_tag_text();
  h.byte(remote ? 1 : 0);
  if (remote) {
    h.text(*remote, true);
    h.byte(0xFF);
  }
  return static_cast<size_t>(h.state);
}

}  // namespace tavrin::dialog
