// The thread's memo of one address read and one address printed.
#include "ffi/address_memo.hpp"

#include <cstring>
#include <string>

namespace tavrin::ffi {

namespace {

// Longer texts are read every time: no address and port a media export
// accepts is longer than an IPv6 address with a zone and a port.
inline constexpr size_t kMemoTextBytes = 64;

// Trivially destructible, so that the thread-local needs no guard.
struct AddressMemo {
  char read_text[kMemoTextBytes];
  size_t read_length = 0;  // 0: nothing read yet
  util::SocketAddress read_address;
  char printed_text[kMemoTextBytes];
  size_t printed_length = 0;  // 0: nothing printed yet
  util::SocketAddress printed_address;
};

thread_local AddressMemo g_memo;

}  // namespace

Read<util::SocketAddress> read_socket_address_memo(std::string_view name, const char* text, size_t length) {
  AddressMemo& memo = g_memo;
  if (text != nullptr && length != 0 && length == memo.read_length && std::memcmp(text, memo.read_text, length) == 0) {
    return memo.read_address;
  }
  auto read = read_socket_address_arg(name, text, length);
  if (read && length <= kMemoTextBytes) {
    std::memcpy(memo.read_text, text, length);
    memo.read_length = length;
    memo.read_address = *read;
  }
  return read;
}

std::string_view socket_address_text(const util::SocketAddress& address) {
  AddressMemo& memo = g_memo;
  if (memo.printed_length == 0 || !(address == memo.printed_address)) {
    const std::string text = address.to_string();
    if (text.size() > kMemoTextBytes) {
      // Not kept; never met for an address this library prints.
      memo.printed_length = 0;
      thread_local std::string long_text;
      long_text = text;
      return long_text;
    }
    std::memcpy(memo.printed_text, text.data(), text.size());
    memo.printed_length = text.size();
    memo.printed_address = address;
  }
  return {memo.printed_text, memo.printed_length};
}

}  // namespace tavrin::ffi
