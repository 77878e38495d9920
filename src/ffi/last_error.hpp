// The calling thread's last-error text: replaced by every export that fails,
// emptied by every export that succeeds, read by tavrin_last_error_message.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::ffi {

void set_last_error(std::string_view text);
void clear_last_error();
const std::string& last_error();

}  // namespace tavrin::ffi
