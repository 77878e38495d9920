// Thread-local storage of the last-error text; its capacity is reused.
#include "ffi/last_error.hpp"

namespace tavrin::ffi {

namespace {
thread_local std::string g_last_error;
}

void set_last_error(std::string_view text) { g_last_error.assign(text); }
void clear_last_error() { g_last_error.clear(); }
const std::string& last_error() { return g_last_error; }

}  // namespace tavrin::ffi
