// Unicode helpers over the generated tables of unicode_tables.cpp: the
// White_Space class and trimming by it, a strict UTF-8 decoder step and
// encoder, and the full (one-to-many) lowercase mapping of a character, the
// same as Rust's char::to_lowercase: the simple mapping of UnicodeData plus
// the unconditional mappings of SpecialCasing (U+0130 becomes "i\u0307").
// Language- and context-dependent mappings (final sigma) are not applied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::util {

// The version of the Unicode Character Database the tables were made from.
std::string_view unicode_version();

// The White_Space property: TAB, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Reads one UTF-8 character at `pos`. On success advances `pos` past it; a
// truncated, overlong or surrogate sequence, a stray continuation byte or a
// value above U+10FFFF gives nothing and leaves `pos` unchanged. `pos` at or
// past the end gives nothing.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`. A surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append_utf8(char32_t c, std::string& out);

// Appends the lowercase form of `c` (one to three characters).
void append_lowercase(char32_t c, std::u32string& out);
void append_lowercase_utf8(char32_t c, std::string& out);

// The text with every character replaced by its full lowercase form. Bytes
// that are not UTF-8 are copied unchanged.
std::string to_lowercase_full(std::string_view text);

// The text without the White_Space characters at its start and end. Trimming
// stops at the first byte that is not UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace tavrin::util
