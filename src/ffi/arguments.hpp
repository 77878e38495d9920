// Readers of the plain C arguments every export takes: texts and byte strings
// as a pointer and a length, socket addresses as text, three-valued switches,
// codec lists, the clock of an object without a stack, and the decimal fields
// of DNS answer records. Each gives its value or a refusal naming the argument;
// none touches the last-error text. Texts are borrowed for the call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/ip_address.hpp"
#include "ffi/status.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

using util::IpAddress;
using util::SocketAddress;

inline constexpr size_t kLargestArgument = 65536;

template <class T>
using Read = std::expected<T, Refusal>;

// A UTF-8 text without control bytes; nullopt when not given (a null pointer
// or a length of zero).
Read<std::optional<std::string_view>> read_text_arg(std::string_view name, const char* text, size_t length);

// Space, tab, line feed, form feed or carriage return.
bool is_field_separator(char c);

// A text of whitespace-separated fields: as read_text_arg, except that space,
// tab, line feed, form feed and carriage return pass as separators.
Read<std::optional<std::string_view>> read_fields_text_arg(std::string_view name, const char* text, size_t length);

// Bytes with the length and null rules of a text only; nullopt when not given.
Read<std::optional<std::span<const uint8_t>>> check_length_arg(std::string_view name, const void* bytes,
                                                               size_t length);

// A required socket address, "host:port" with a numeric host.
Read<SocketAddress> read_socket_address_arg(std::string_view name, const char* text, size_t length);

// A TavrinToggle: 0 gives `default_on`, 1 on, 2 off.
Read<bool> read_toggle(std::string_view name, uint32_t value, bool default_on);

// The names of a comma-separated codec list in order, trimmed; refuses an empty
// piece and a name repeated ignoring ASCII case. Which names are codecs is the
// caller's to decide.
Read<std::vector<std::string_view>> read_codec_list(std::string_view text);

// The largest now_ms taken: 2^53 ms, some 285,000 years. A monotonic
// millisecond clock never gives more; a larger value is an application's
// stand-in for "no time" (such as UINT64_MAX), and taking it would leave the
// stack's clock where no real reading can follow.
inline constexpr uint64_t kLargestNowMs = uint64_t{1} << 53;

// The instant `origin` + `now_ms` for an object that keeps no stack clock;
// refuses a reading above kLargestNowMs or past the clock's range.
Read<util::Instant> check_now_ms_arg(util::Instant origin, uint64_t now_ms);

// Field `index` of a DNS answer record as a decimal number up to 65535, with at
// most one leading '+'. `record` numbers the record in the refusal text.
Read<uint16_t> parse_dns_u16_field(std::span<const std::string_view> fields, size_t index,
                                   std::string_view field_name, size_t record);

}  // namespace tavrin::ffi
