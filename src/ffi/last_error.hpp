// The calling thread's last-error text: replaced by every export that fails,
// emptied by every export that succeeds, read by tavrin_last_error_message.
// Once the thread's storage is torn down (thread exit, process exit) the text
// is skipped and reads as empty.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::ffi {

void set_last_error(std::string_view text);
void clear_last_error();
std::string_view last_error();

}  // namespace tavrin::ffi
