// The debug text of the library's values: one mechanical rendering of a
// value's name, variant and fields, used wherever a value is printed for a
// developer (logs, state text, test failures).
//
//   unit variant or empty record    NoSuchCall
//   unnamed fields                  Signalling(NoSuchAccount)
//   named fields                    Stalled { silent_for: 2.5s }
//   text, character                 "a \"b\"", 'x'
//   optional, list                  None, Some(3), [1, 2]
//   handle                          CallHandle(7)
//   secret                          <redacted>
//
// A type takes part by offering `void debug_append(std::string&, const T&)` in
// its own namespace (found by argument-dependent lookup) or a `debug_text()`
// member; an enumeration without fields writes its name from a table.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::util {

class SecretBuffer;

// Scalars and the library's own small values.
void debug_append(std::string& out, bool value);
void debug_append(std::string& out, char value);  // 'x', escaped like a text
void debug_append(std::string& out, std::string_view text);
inline void debug_append(std::string& out, const std::string& text) { debug_append(out, std::string_view(text)); }
inline void debug_append(std::string& out, const char* text) { debug_append(out, std::string_view(text)); }
void debug_append(std::string& out, uint64_t value);
void debug_append(std::string& out, int64_t value);
inline void debug_append(std::string& out, uint32_t value) { debug_append(out, uint64_t{value}); }
inline void debug_append(std::string& out, uint16_t value) { debug_append(out, uint64_t{value}); }
inline void debug_append(std::string& out, uint8_t value) { debug_append(out, uint64_t{value}); }
inline void debug_append(std::string& out, int32_t value) { debug_append(out, int64_t{value}); }
inline void debug_append(std::string& out, int8_t value) { debug_append(out, int64_t{value}); }
// Shortest text that reads back to the same value, with ".0" on whole numbers.
void debug_append(std::string& out, double value);
void debug_append(std::string& out, float value);
void debug_append(std::string& out, Duration value);  // "2.5s", "1.5ms", "100ns"
void debug_append(std::string& out, Instant value);   // its time since the origin
void debug_append(std::string& out, const IpAddress& value);
void debug_append(std::string& out, const SocketAddress& value);  // address:port
// A password, key or token never shows: it is written as <redacted>, with
// neither its bytes nor its length.
void debug_append(std::string& out, const SecretBuffer& secret);

// A value whose type has a debug_text() member.
template <class T>
  requires requires(const T& value) {
    { value.debug_text() } -> std::convertible_to<std::string>;
  }
void debug_append(std::string& out, const T& value) {
  out += value.debug_text();
}

template <class T>
void debug_append(std::string& out, const std::optional<T>& value);
template <class T>
void debug_append(std::string& out, const std::vector<T>& values);
template <class T, size_t N>
void debug_append(std::string& out, const std::array<T, N>& values);
template <class T>
void debug_append(std::string& out, std::span<const T> values);
// A shared value is written as the value itself; a null one as None.
template <class T>
void debug_append(std::string& out, const std::shared_ptr<T>& value);

// The whole milliseconds of a duration in decimal, the fraction dropped,
// computed without overflow (as sentences write time spans).
std::string whole_millis(Duration value);

// Calls the right debug_append for any value, from any namespace.
struct DebugAppend {
  template <class T>
  void operator()(std::string& out, const T& value) const {
    debug_append(out, value);
  }
};
inline constexpr DebugAppend append_debug{};

template <class T>
std::string debug_text_of(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Writes a variant or record with named fields:
//   DebugRecord(out, "Stalled").field("silent_for", d).finish();
// With no field, finish() leaves the name alone.
class DebugRecord {
 public:
  DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    out_ += fields_ == 0 ? " { " : ", ";
    ++fields_;
    out_ += name;
    out_ += ": ";
    append_debug(out_, value);
    return *this;
  }
  void finish() {
    if (fields_ > 0) out_ += " }";
  }

 private:
  std::string& out_;
  size_t fields_ = 0;
};

// Writes a variant or record with unnamed fields: Name(a, b).
template <class... T>
void debug_tuple(std::string& out, std::string_view name, const T&... values) {
  out += name;
  if constexpr (sizeof...(T) > 0) {
    out += '(';
    size_t written = 0;
    ((out += written++ == 0 ? "" : ", ", append_debug(out, values)), ...);
    out += ')';
  }
}

// A number that names something (an account, a call, a transport): Name(7).
struct DebugHandle {
  std::string_view name;
  uint64_t value;
};
void debug_append(std::string& out, const DebugHandle& handle);
inline DebugHandle handle(std::string_view name, uint64_t value) { return {name, value}; }
inline std::optional<DebugHandle> handle(std::string_view name, const std::optional<uint32_t>& value) {
  if (!value) return std::nullopt;
  return DebugHandle{name, *value};
}

// The name of an enumerator from its type's table of names in declaration
// order; a value outside the table (never made by the library) writes "?".
template <class E, size_t N>
  requires std::is_enum_v<E>
void debug_enum(std::string& out, E value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<size_t>(static_cast<std::underlying_type_t<E>>(value));
  out += index < N ? names[index] : std::string_view("?");
}

template <class T>
void debug_append(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *value);
  out += ')';
}

template <class T>
void debug_append(std::string& out, std::span<const T> values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug(out, values[i]);
  }
  out += ']';
}

template <class T>
void debug_append(std::string& out, const std::vector<T>& values) {
  debug_append(out, std::span<const T>(values));
}

template <class T, size_t N>
void debug_append(std::string& out, const std::array<T, N>& values) {
  debug_append(out, std::span<const T>(values));
}

template <class T>
void debug_append(std::string& out, const std::shared_ptr<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  append_debug(out, *value);
}

}  // namespace tavrin::util
