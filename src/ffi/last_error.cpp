// Thread-local storage of the last-error text; its capacity is reused.
//
// The text is destroyed with its thread, and at process exit before the
// destructors of static objects run, so an export called from such a
// destructor (a stack destroyed by a static owner) must not touch it: a
// flag of a type without a destructor, which outlives the text, says the
// text is gone, and from then on it is skipped and reads as empty.
#include "ffi/last_error.hpp"

#include <string>

namespace tavrin::ffi {

namespace {

thread_local bool g_text_gone = false;

struct LastErrorText {
  std::string text;
  ~LastErrorText() { g_text_gone = true; }
};

thread_local LastErrorText g_last_error;

}  // namespace

void set_last_error(std::string_view text) {
  if (!g_text_gone) g_last_error.text.assign(text);
}

void clear_last_error() {
  if (!g_text_gone) g_last_error.text.clear();
}

std::string_view last_error() { return g_text_gone ? std::string_view() : std::string_view(g_last_error.text); }

}  // namespace tavrin::ffi
