// A thread's memo of the last few socket address texts it read and socket
// addresses it printed. A call's packets keep coming from and going to the
// same address, so the media exports parse a `from` text and print a
// destination once per change instead of once per packet, also on a thread
// that drives several calls in turn. Parsing and
// printing depend on nothing but their input, so an answer from the memo is
// the answer the work would give; only texts that were accepted are kept.
#pragma once

#include <cstddef>
#include <string_view>

#include "ffi/arguments.hpp"
#include "util/ip_address.hpp"

namespace tavrin::ffi {

// read_socket_address_arg(name, text, length), with the statuses and texts
// it gives, answered from the memo when the bytes are those it last
// accepted.
Read<util::SocketAddress> read_socket_address_memo(std::string_view name, const char* text, size_t length);

// address.to_string(), as a view the memo owns until this thread's next call.
std::string_view socket_address_text(const util::SocketAddress& address);

}  // namespace tavrin::ffi
