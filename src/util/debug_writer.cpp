// The scalar debug texts: quoted texts and characters, numbers, time spans
// and addresses.
#include "util/debug_writer.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include "util/text.hpp"

namespace tavrin::util {

namespace {

__extension__ using u128 = unsigned __int128;

template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Plain digits between 1e-4 and 1e16, otherwise "1e20" and "1e-7"; the
  // shortest digits that read back to the same value either way.
  const F magnitude = value < 0 ? -value : value;
  const bool scientific = magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16));
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  if (!scientific) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  const size_t e = text.find('e');
  out += text.substr(0, e);
  out += 'e';
  std::string_view exponent = text.substr(e + 1);
  if (exponent.starts_with('+')) {
    exponent.remove_prefix(1);
  } else if (exponent.starts_with('-')) {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace

void debug_append(std::string& out, bool value) { out += value ? "true" : "false"; }

void debug_append(std::string& out, char value) {
  // The text form escapes the same bytes; only the quotes differ: a
  // character escapes ' and leaves " alone.
  const std::string inner = quoted(std::string_view(&value, 1));
  std::string_view body(inner);
  body = body.substr(1, body.size() - 2);
  out += '\'';
  if (body == "\\\"") {
    out += '"';
  } else if (body == "'") {
    out += "\\'";
  } else {
    out += body;
  }
  out += '\'';
}

void debug_append(std::string& out, std::string_view text) { out += quoted(text); }
void debug_append(std::string& out, uint64_t value) { append_decimal(out, value); }
void debug_append(std::string& out, int64_t value) { append_decimal(out, value); }
void debug_append(std::string& out, double value) { append_float(out, value); }
void debug_append(std::string& out, float value) { append_float(out, value); }
void debug_append(std::string& out, Duration value) { out += value.debug_text(); }
void debug_append(std::string& out, Instant value) { out += value.debug_text(); }
void debug_append(std::string& out, const IpAddress& value) { out += value.to_string(); }
void debug_append(std::string& out, const SocketAddress& value) { out += value.to_string(); }

std::string whole_millis(Duration value) {
  u128 millis = static_cast<u128>(value.secs()) * 1000 + value.subsec_nanos() / 1'000'000;
  char digits[40];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(millis % 10));
    millis /= 10;
  } while (millis != 0);
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

void debug_append(std::string& out, const SecretBuffer&) { out += "<redacted>"; }

void debug_append(std::string& out, const DebugHandle& handle) {
  out += handle.name;
  out += '(';
  append_decimal(out, handle.value);
  out += ')';
}

}  // namespace tavrin::util
