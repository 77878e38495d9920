// The thread's memo of the last few addresses read and printed.
#include "ffi/address_memo.hpp"

#include <cstring>
#include <string>

namespace tavrin::ffi {

namespace {

// Longer texts are read every time: no address and port a media export
// accepts is longer than an IPv6 address with a zone and a port.
inline constexpr size_t kMemoTextBytes = 64;

// A thread that drives several calls alternates between their addresses
// (each end of a call pair on one thread reads the other's), so the memo
// keeps a few of each and replaces the oldest kept.
inline constexpr size_t kMemoSlots = 4;

// An address and its text.
struct MemoSlot {
  char text[kMemoTextBytes]{};
  size_t length = 0;  // 0: empty
  util::SocketAddress address;
};

// Trivially destructible, so that the thread-local needs no guard.
struct AddressMemo {
  MemoSlot read[kMemoSlots];
  size_t next_read = 0;
  MemoSlot printed[kMemoSlots];
  size_t next_printed = 0;
};

thread_local AddressMemo g_memo;

}  // namespace

Read<util::SocketAddress> read_socket_address_memo(std::string_view name, const char* text, size_t length) {
  AddressMemo& memo = g_memo;
  if (text != nullptr && length != 0) {
    for (const MemoSlot& slot : memo.read) {
      if (length == slot.length && std::memcmp(text, slot.text, length) == 0) return slot.address;
    }
  }
  auto read = read_socket_address_arg(name, text, length);
  if (read && length <= kMemoTextBytes) {
    MemoSlot& slot = memo.read[memo.next_read];
    memo.next_read = (memo.next_read + 1) % kMemoSlots;
    std::memcpy(slot.text, text, length);
    slot.length = length;
    slot.address = *read;
  }
  return read;
}

std::string_view socket_address_text(const util::SocketAddress& address) {
  AddressMemo& memo = g_memo;
  for (const MemoSlot& slot : memo.printed) {
    if (slot.length != 0 && address == slot.address) return {slot.text, slot.length};
  }
  const std::string text = address.to_string();
  if (text.size() > kMemoTextBytes) {
    // Not kept; never met for an address this library prints.
    thread_local std::string long_text;
    long_text = text;
    return long_text;
  }
  MemoSlot& slot = memo.printed[memo.next_printed];
  memo.next_printed = (memo.next_printed + 1) % kMemoSlots;
  std::memcpy(slot.text, text.data(), text.size());
  slot.length = text.size();
  slot.address = address;
  return {slot.text, slot.length};
}

}  // namespace tavrin::ffi
