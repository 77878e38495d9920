// The quote- and angle-aware scanner and the parameter and element splitters.
#include "core/sip/params.hpp"

#include <array>

#include "core/sip/header_kind.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

namespace {

// The bytes the short scan stops at: those that change its state, and the
// separators its callers look for.
constexpr std::array<bool, 256> make_short_scan_stops() {
  std::array<bool, 256> stops{};
  for (char c : std::string_view(";,=\"<>\\")) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}
constexpr std::array<bool, 256> kShortScanStops = make_short_scan_stops();

// What one byte that can change the scan's state does to it.
enum class Step { Go, SkipNext, Separator };

struct ScanState {
  bool in_quotes = false;
  bool in_angles = false;
};

// Moves the state by the byte `c` at `at`: inside quotes a backslash passes
// over the byte after it and a quote ends them; outside, quotes and angle
// brackets open and close, and the separator ends the scan unless in angle
// brackets. With kNoteAlso, the first `also` outside both is noted.
template <bool kNoteAlso>
[[gnu::always_inline]] inline Step scan_step(ScanState& state, char c, size_t at, char separator, char also,
                                             size_t& also_at) {
  if (state.in_quotes) {
    if (c == '"') {
      state.in_quotes = false;
    } else if (c == '\\') {
      return Step::SkipNext;
    }
    return Step::Go;
  }
  if (c == '"') {
    state.in_quotes = true;
  } else if (c == '<') {
    state.in_angles = true;
  } else if (c == '>') {
    state.in_angles = false;
  } else if (c == separator && !state.in_angles) {
    return Step::Separator;
  } else if (kNoteAlso && c == also && !state.in_angles && also_at == std::string_view::npos) {
    also_at = at;
  }
  return Step::Go;
}

// scan_separator over a text shorter than one block, a byte at a time: a
// parameter or a short element is over before a block's set-up would pay.
template <bool kNoteAlso>
size_t scan_short(std::string_view text, char separator, char also, size_t& also_at) {
  ScanState state;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kShortScanStops[static_cast<unsigned char>(c)]) continue;
    const Step step = scan_step<kNoteAlso>(state, c, i, separator, also, also_at);
    if (step == Step::Separator) return i;
    if (step == Step::SkipNext) ++i;
  }
  return std::string_view::npos;
}

// find_separator, and with kNoteAlso the position of the first `also` outside
// quotes and angle brackets before the separator (npos when there is none),
// from the same pass.
template <bool kNoteAlso>
size_t scan_separator(std::string_view text, char separator, char also, size_t& also_at) {
  if constexpr (kNoteAlso) also_at = std::string_view::npos;
  if (text.size() < 16 && kShortScanStops[static_cast<unsigned char>(separator)] &&
      kShortScanStops[static_cast<unsigned char>(also)]) {
    return scan_short<kNoteAlso>(text, separator, also, also_at);
  }
  // One sixteen-byte block at a time: the block's mask marks every byte that
  // can change the state (the separator, quotes, angle brackets and
  // backslashes), and its marked bytes are walked in order without another
  // load.
  const char* data = text.data();
  const size_t size = text.size();
  ScanState state;
  bool skip_first = false;  // a backslash ended the last block inside quotes
  // A mark on a byte that changes nothing (an `=` looked for by no one) only
  // costs a step: the bytes from `;` to `>` are one range, one compare.
  const auto lanes = [separator, also](__m128i block) {
    const __m128i marks = _mm_or_si128(util::lanes_in_range(block, ';', 4), util::lanes_equal_to_any(block, '"', '\\'));
    const bool separator_in_range = separator >= ';' && separator <= '>';
    const bool also_in_range = !kNoteAlso || (also >= ';' && also <= '>');
    if (separator_in_range && also_in_range) return marks;
    if constexpr (kNoteAlso) return _mm_or_si128(marks, util::lanes_equal_to_any(block, separator, also));
    return _mm_or_si128(marks, util::lanes_equal_to_any(block, separator));
  };
  for (size_t base = 0; base < size; base += 16) {
    unsigned marked = base + 16 <= size
                          ? static_cast<unsigned>(_mm_movemask_epi8(
                                lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base)))))
                          : util::tail_mask(text, base, lanes);
    if (skip_first) {
      marked &= ~1u;
      skip_first = false;
    }
    while (marked != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(marked));
      marked &= marked - 1;
      const Step step = scan_step<kNoteAlso>(state, data[base + bit], base + bit, separator, also, also_at);
      if (step == Step::Separator) return base + bit;
      if (step == Step::SkipNext) {
        // The escaped byte is passed over, in this block or the next.
        if (bit == 15) {
          skip_first = true;
        } else {
          marked &= ~(2u << bit);
        }
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

size_t find_separator(std::string_view text, char separator) {
  size_t unused = 0;
  return scan_separator<false>(text, separator, separator, unused);
}

ValueAndParams split_params(std::string_view text) {
  size_t semicolon = find_separator(text, ';');
  if (semicolon == std::string_view::npos) return {trim(text), {}};
  return {trim(text.substr(0, semicolon)), text.substr(semicolon + 1)};
}

namespace {

// next_param into the caller's Param, which then holds the parameter taken
// off the front; false, with the Param left as it was, once the text is used
// up. Filling the caller's object in place spares its reader a copy of
// fields just stored in pieces.
bool read_next_param(std::string_view& remaining, Param& param) {
  while (!remaining.empty()) {
    // The piece's first `=` comes from the pass that finds its end: a piece
    // starts where `remaining` does, so both see the same quotes and angles.
    size_t equals = std::string_view::npos;
    const size_t semicolon = scan_separator<true>(remaining, ';', '=', equals);
    const std::string_view whole = remaining;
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
    if (equals == std::string_view::npos) {
      param.name = piece;
      param.value.reset();
      return true;
    }
    // No `=` is white space, so it lies inside the trimmed piece: the name
    // can only end in white space and the value only start with it.
    equals -= static_cast<size_t>(piece.data() - whole.data());
    std::string_view name = piece.substr(0, equals);
    std::string_view value = piece.substr(equals + 1);
    while (!name.empty() && is_sip_whitespace(name.back())) name.remove_suffix(1);
    while (!value.empty() && is_sip_whitespace(value.front())) value.remove_prefix(1);
    param.name = name;
    param.value = value;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Param> next_param(std::string_view& remaining) {
  std::optional<Param> param(std::in_place);
  if (!read_next_param(remaining, *param)) param.reset();
  return param;
}

void find_first_param(std::string_view params, std::string_view name, std::optional<Param>& found) {
  found.emplace();
  while (read_next_param(params, *found)) {
    if (header_name_equals(found->name, name)) return;
  }
  found.reset();
}

std::optional<Param> first_param(std::string_view params, std::string_view name) {
  std::optional<Param> found;
  find_first_param(params, name, found);
  return found;
}

MaybeOwned unquoted_value(const Param& param) {
  if (!param.value) return MaybeOwned(std::string_view{});
  return unquote(*param.value);
}

namespace {

// The common first parameter: `name` (a token), "=" and a value that holds
// no quote or angle bracket before the next ";" (or the end). The walk would
// find it first under that name: with none of the bytes that change its
// state, the next ";" ends the piece, whose first "=" is the one after the
// name; the value is the rest of the piece, trimmed, and holds no quote to
// take off. Any other text gives false, and the walk reads it.
bool read_plain_first_param(std::string_view params, std::string_view name, std::string_view& value) {
  if (params.size() <= name.size() || params[name.size()] != '=' || !params.starts_with(name)) return false;
  const std::string_view rest = params.substr(name.size() + 1);
  const size_t stop = util::find_any_byte(rest, 0, ';', '"', '<', '>');
  if (stop < rest.size() && rest[stop] != ';') return false;
  if (!util::is_token(name)) return false;
  value = trim(rest.substr(0, stop));
  return true;
}

}  // namespace

std::optional<MaybeOwned> find_param(std::string_view params, std::string_view name) {
  std::optional<MaybeOwned> found;
  if (std::string_view value; read_plain_first_param(params, name, value)) {
    found.emplace(value);
    return found;
  }
  const std::optional<Param> param = first_param(params, name);
  if (!param) return found;
  // A value that does not open with a quote is its own unquoted text, built
  // in place: a text moved in would copy its freshly written buffer.
  const std::string_view value = param->value.value_or(std::string_view{});
  if (value.empty() || value.front() != '"') {
    found.emplace(value);
  } else {
    found.emplace(unquoted_value(*param));
  }
  return found;
}

bool has_param(std::string_view params, std::string_view name) {
  std::optional<Param> found;
  find_first_param(params, name, found);
  return found.has_value();
}

std::expected<void, const char*> check_tag_token(std::string_view params) {
  return check_tag_token(first_param(params, "tag"));
}

std::expected<void, const char*> check_tag_token(const std::optional<Param>& first_tag) {
  if (!first_tag) return {};
  // A value that does not open with a quote is its own unquoted text.
  const std::string_view value = first_tag->value.value_or(std::string_view{});
  const bool token = !value.empty() && value.front() != '"' ? !has_non_token_char(value)
                                                             : util::is_token(unquoted_value(*first_tag).view());
  if (!token) return std::unexpected(kTagIsAToken);
  return {};
}

std::optional<std::string_view> CommaSplitter::split_next() {
  if (done_) return std::nullopt;
  // Most values hold one element and no comma at all: a plain search for
  // the byte settles that without following quotes and brackets.
  const size_t any_comma = util::find_any_byte(remaining_, 0, ',');
  size_t comma = any_comma == remaining_.size() ? std::string_view::npos : find_separator(remaining_, ',');
  if (comma == std::string_view::npos) {
    done_ = true;
    return trim(remaining_);
  }
  std::string_view element = trim(remaining_.substr(0, comma));
  remaining_.remove_prefix(comma + 1);
  return element;
}

}  // namespace tavrin::sip
