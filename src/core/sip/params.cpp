// The quote- and angle-aware scanner and the parameter and element splitters.
#include "core/sip/params.hpp"

#include <emmintrin.h>

#include "core/sip/header_kind.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

namespace {

// The position of the first byte at or after `from` equal to one of a, b, c
// or d, or the text's size: sixteen bytes at a time, then byte by byte.
size_t find_any_of(std::string_view text, size_t from, char a, char b, char c, char d) {
  const char* data = text.data();
  const size_t size = text.size();
  size_t i = from;
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  const __m128i vd = _mm_set1_epi8(d);
  for (; i + 16 <= size; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)),
                                _mm_or_si128(_mm_cmpeq_epi8(chunk, vc), _mm_cmpeq_epi8(chunk, vd)));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; i < size; ++i) {
    char byte = data[i];
    if (byte == a || byte == b || byte == c || byte == d) return i;
  }
  return size;
}

}  // namespace

size_t find_separator(std::string_view text, char separator) {
  bool in_angles = false;
  size_t i = 0;
  for (;;) {
    i = find_any_of(text, i, separator, '"', '<', '>');
    if (i >= text.size()) return std::string_view::npos;
    char c = text[i];
    if (c == '"') {
      // Past the quoted string: a backslash escapes the byte after it.
      for (;;) {
        i = find_any_of(text, i + 1, '"', '\\', '"', '\\');
        if (i >= text.size()) return std::string_view::npos;
        if (text[i] == '"') break;
        ++i;
      }
    } else if (c == '<') {
      in_angles = true;
    } else if (c == '>') {
      in_angles = false;
    } else if (!in_angles) {
      return i;
    }
    ++i;
  }
}

ValueAndParams split_params(std::string_view text) {
  size_t semicolon = find_separator(text, ';');
  if (semicolon == std::string_view::npos) return {trim(text), {}};
  return {trim(text.substr(0, semicolon)), text.substr(semicolon + 1)};
}

std::optional<Param> next_param(std::string_view& remaining) {
  while (!remaining.empty()) {
    size_t semicolon = find_separator(remaining, ';');
    std::string_view piece;
    if (semicolon == std::string_view::npos) {
      piece = remaining;
      remaining = {};
    } else {
      piece = remaining.substr(0, semicolon);
      remaining.remove_prefix(semicolon + 1);
    }
    piece = trim(piece);
    if (piece.empty()) continue;
    size_t equals = find_separator(piece, '=');
    if (equals == std::string_view::npos) return Param{piece, std::nullopt};
    return Param{trim(piece.substr(0, equals)), trim(piece.substr(equals + 1))};
  }
  return std::nullopt;
}

std::optional<MaybeOwned> find_param(std::string_view params, std::string_view name) {
  while (auto param = next_param(params)) {
    if (!header_name_equals(param->name, name)) continue;
    if (!param->value) return MaybeOwned(std::string_view{});
    return unquote(*param->value);
  }
  return std::nullopt;
}

bool has_param(std::string_view params, std::string_view name) {
  while (auto param = next_param(params)) {
    if (header_name_equals(param->name, name)) return true;
  }
  return false;
}

std::expected<void, const char*> check_tag_token(std::string_view params) {
  auto tag = find_param(params, "tag");
  if (tag && !util::is_token(tag->view())) return std::unexpected(kTagIsAToken);
  return {};
}

std::optional<std::string_view> CommaSplitter::split_next() {
  if (done_) return std::nullopt;
  size_t comma = find_separator(remaining_, ',');
  if (comma == std::string_view::npos) {
    done_ = true;
    return trim(remaining_);
  }
  std::string_view element = trim(remaining_.substr(0, comma));
  remaining_.remove_prefix(comma + 1);
  return element;
}

}  // namespace tavrin::sip
