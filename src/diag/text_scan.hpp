// Small scanning helpers the redaction rules share: ASCII case-insensitive
// search and prefix tests, and the reading of bytes as UTF-8 with each bad
// sequence written as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::diag {

// The first position at or after `from` where `text` reads `lower_needle`
// with ASCII case ignored (the needle is given in lower case), or npos.
size_t find_ignore_case(std::string_view text, std::string_view lower_needle, size_t from = 0);

// Whether `text` begins or ends with `lower_needle`, ASCII case ignored.
bool starts_with_ignore_case(std::string_view text, std::string_view lower_needle);
bool ends_with_ignore_case(std::string_view text, std::string_view lower_needle);

// The line ending at the end of `line`: "\r\n", "\n", "\r" or empty.
std::string_view line_ending_of(std::string_view line);

// Appends the character at `pos` of `text` (at least one byte, not ASCII):
// a well-formed UTF-8 character as it is, or U+FFFD for the longest start of
// a character the bytes there make before they go wrong. Advances `pos`.
void append_utf8_or_replacement(std::string_view text, size_t& pos, std::string& out);

// The text with each bad UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
void append_utf8_lossy(std::string_view text, std::string& out);

}  // namespace tavrin::diag
