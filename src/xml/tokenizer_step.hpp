// The XML tokenizer's step as an inline function, for the readers that
// drive the tokenizer over a whole document, and the searches it is made of.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "util/byte_scan.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/attributes.hpp"
#include "xml/text.hpp"
#include "xml/tokenizer.hpp"

namespace tavrin::xml {

// The position of the first byte at or after `from` that is not white space
// between markup, or the text's size. Inline: it runs before nearly every
// tag.
[[gnu::always_inline]] inline std::size_t skip_xml_space(std::string_view text, std::size_t from) {
  return util::find_first_byte(text, from, [](__m128i block) {
    return _mm_andnot_si128(util::lanes_equal_to_any(block, ' ', '\t', '\n', '\r'), _mm_set1_epi8(-1));
  });
}

// The position of the first `>` outside a quoted stretch, or npos.
std::size_t find_tag_end(std::string_view text);

// local_name(name) for a name that lies within `input`: a name that fits in
// the sixteen bytes the input holds from its start is searched for its last
// colon in one block.
[[gnu::always_inline]] inline std::string_view local_part(std::string_view name, std::string_view input) {
  const std::size_t room = static_cast<std::size_t>(input.data() + input.size() - name.data());
  if (name.size() > 16 || room < 16) return local_name(name);
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
  const unsigned colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(':')))) &
                          ((1u << name.size()) - 1u);
  if (colons == 0) return name;
  return name.substr(static_cast<std::size_t>(32 - __builtin_clz(colons)));
}

struct TagName {
  std::string_view name;
  std::string_view local;
};

// The name at the front of a start or empty-element tag's inner text (up to
// the first ASCII white space) and its local part. Where the input holds
// sixteen bytes from the name's start, one block gives both the end of a
// name of up to sixteen bytes and its last colon.
[[gnu::always_inline]] inline TagName tag_name(std::string_view inner, std::string_view input) {
  const std::size_t room = static_cast<std::size_t>(input.data() + input.size() - inner.data());
  if (room >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner.data()));
    const unsigned valid = inner.size() >= 16 ? 0xFFFFu : (1u << inner.size()) - 1u;
    const unsigned spaces =
        static_cast<unsigned>(_mm_movemask_epi8(util::lanes_equal_to_any(block, ' ', '\t', '\n', '\f', '\r'))) & valid;
    if (spaces != 0 || inner.size() <= 16) {
      const std::size_t end = spaces != 0 ? static_cast<std::size_t>(__builtin_ctz(spaces)) : inner.size();
      const unsigned colons =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(':')))) & ((1u << end) - 1u);
      const std::size_t local_at = colons != 0 ? static_cast<std::size_t>(32 - __builtin_clz(colons)) : 0;
      return {std::string_view(inner.data(), end), std::string_view(inner.data() + local_at, end - local_at)};
    }
  }
  const std::string_view name = inner.substr(0, util::find_any_byte(inner, 0, ' ', '\t', '\n', '\f', '\r'));
  return {name, local_name(name)};
}

// The name at the front of a tag, from `at` (just past its `<`), where it
// ends at ASCII white space, a `>` or a `/`, and the position just past it;
// false for any other name, to be read the general way. One block gives both
// the end of a name of up to fifteen bytes and its last colon where the
// input holds sixteen bytes from its start.
[[gnu::always_inline]] inline bool plain_tag_name(std::string_view input, std::size_t at, TagName& out,
                                                  std::size_t& end) {
  if (input.size() - at < 16) return false;
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input.data() + at));
  // Every byte up to 0x20 stops the search (one unsigned minimum finds
  // them, where the white space alone takes five compares); a control byte
  // other than white space belongs to the name, which is then read the
  // general way.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x20)), block);
  const unsigned stops = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(low, util::lanes_equal_to_any(block, '>', '/', '"', '\''))));
  if (stops == 0) return false;
  const std::size_t size = static_cast<std::size_t>(__builtin_ctz(stops));
  const char stop = input[at + size];
  if (size == 0 || stop == '"' || stop == '\'') return false;
  if (static_cast<unsigned char>(stop) < 0x20 && !is_ascii_space(stop)) [[unlikely]] return false;
  const unsigned colons =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(':')))) & ((1u << size) - 1u);
  const std::size_t local_at = colons != 0 ? static_cast<std::size_t>(32 - __builtin_clz(colons)) : 0;
  // Slices made directly: the block lies within the input.
  out.name = std::string_view(input.data() + at, size);
  out.local = std::string_view(input.data() + at + local_at, size - local_at);
  end = at + size;
  return true;
}

// The end tag at the front of `cursor` (its `</` seen), found without the
// reader's awaited name.
[[gnu::always_inline]] inline std::expected<std::optional<XmlToken>, XmlError> next_end_tag(
    std::string_view& cursor) {
  // A closing tag whose name of up to fifteen bytes ends at its `>`,
  // with no white space or quote before: one block gives its end and
  // its last colon.
  if (cursor.size() - 2 >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor.data() + 2));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
        util::lanes_equal_to_any(block, ' ', '\t', '\n', '\f', '\r', '>', '"', '\'')));
    if (stops != 0 && cursor[2 + static_cast<std::size_t>(__builtin_ctz(stops))] == '>') {
      const std::size_t size = static_cast<std::size_t>(__builtin_ctz(stops));
      const unsigned colons =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(':')))) & ((1u << size) - 1u);
      const std::size_t local_at = colons != 0 ? static_cast<std::size_t>(32 - __builtin_clz(colons)) : 0;
      const std::string_view name(cursor.data() + 2, size);  // within the block read
      const std::string_view local(name.data() + local_at, size - local_at);
      cursor.remove_prefix(size + 3);
      return XmlToken{XmlTokenKind::End, name, {}, {}, local};
    }
  }
  const std::size_t close = find_tag_end(cursor);
  if (close == std::string_view::npos) [[unlikely]] return std::unexpected(XmlError::malformed("a tag that never ends"));
  const std::string_view name = trim_ascii_space(cursor.substr(2, close - 2));
  const std::string_view local = local_part(name, cursor);
  cursor.remove_prefix(close + 1);
  return XmlToken{XmlTokenKind::End, name, {}, {}, local};
}

// A start or empty-element tag at the front of `cursor`, found by the
// general search for its end; with kWithAttributes, its attributes read
// into `*attributes` from its attribute text.
template <bool kWithAttributes>
[[gnu::always_inline]] inline std::expected<std::optional<XmlToken>, XmlError> next_general_tag(
    std::string_view& cursor, XmlAttributes* attributes) {
  const std::size_t close = find_tag_end(cursor);
  if (close == std::string_view::npos) [[unlikely]] return std::unexpected(XmlError::malformed("a tag that never ends"));
  std::string_view inner = cursor.substr(1, close - 1);
  XmlTokenKind kind = XmlTokenKind::Start;
  if (inner.ends_with('/')) {
    inner.remove_suffix(1);
    kind = XmlTokenKind::Empty;
  }
  if (inner.empty() || is_ascii_space(inner.front())) {
    return std::unexpected(XmlError::malformed("a tag with no name"));
  }
  const TagName name = tag_name(inner, cursor);
  cursor.remove_prefix(close + 1);
  const std::string_view text = inner.substr(name.name.size());
  if constexpr (kWithAttributes) attributes->assign(text);
  return XmlToken{kind, name.name, text, {}, name.local};
}

// The two above out of line, for the step that reads attributes on the way
// to a plainly written tag's end: there nearly every tag is written
// plainly and nearly every end tag is the awaited one, and these would only
// stretch the loop the step is inlined into.
[[gnu::noinline]] inline std::expected<std::optional<XmlToken>, XmlError> next_end_tag_apart(
    std::string_view& cursor) {
  return next_end_tag(cursor);
}
[[gnu::noinline]] inline std::expected<std::optional<XmlToken>, XmlError> next_general_tag_apart(
    std::string_view& cursor, XmlAttributes* attributes) {
  return next_general_tag<true>(cursor, attributes);
}

// The length of the comment or processing instruction at the front of
// `cursor` (its `<!` or `<?` seen), up to and including its close; out of
// line, as a document holds few of them.
[[gnu::noinline]] inline std::expected<std::size_t, XmlError> markup_end(std::string_view cursor) {
  if (cursor[1] == '!') {
    if (!cursor.starts_with("<!--")) {
      return std::unexpected(XmlError::refused("a declaration or CDATA section"));
    }
    // Searched from the `<` itself, so "<!-->" is a whole comment.
    const std::size_t close = cursor.find("-->");
    if (close == std::string_view::npos) [[unlikely]] return std::unexpected(XmlError::malformed("a comment"));
    return close + 3;
  }
  const std::size_t close = cursor.find("?>");
  if (close == std::string_view::npos) {
    return std::unexpected(XmlError::malformed("a processing instruction"));
  }
  return close + 2;
}

// The tokenizer's step, xml_next_token, inline where a reader drives the
// tokenizer itself; with kWithAttributes, a start or empty-element tag's
// attributes are read into `*attributes` as xml_next_token's second form
// reads them. `expected` may name the end tag the reader awaits, a name
// with no colon, ASCII white space, `>`, `/` or quote (a plain local name):
// an end tag written as that name right before `>` is then taken without a
// search, as the search would find it.
template <bool kWithAttributes>
[[gnu::always_inline]] inline std::expected<std::optional<XmlToken>, XmlError> next_xml_token(
    std::string_view& cursor, XmlAttributes* attributes, std::string_view expected = {}) {
  std::size_t skipped = 0;
  const auto skip_to = [&](std::size_t pos) -> bool {
    cursor.remove_prefix(pos);
    return ++skipped < kMaxSkippedItems;
  };
  for (;;) {
    if (cursor.empty()) return std::nullopt;
    if (cursor.front() != '<') {
      // White space up to the next tag (or the end) is a blank run, skipped;
      // anything else makes the run up to the next tag a text.
      const std::size_t blank = skip_xml_space(cursor, 0);
      if (blank == cursor.size() || cursor[blank] == '<') {
        if (!skip_to(blank)) [[unlikely]] return std::unexpected(XmlError::too_large("element count"));
        continue;
      }
      // The search for the run's end also stops at an ampersand or a byte
      // from 0x80 (its own top bit), so that a run that is its own decoded,
      // valid UTF-8 text is known without a second scan; the blank bytes
      // before `blank` are neither.
      std::size_t end = util::find_first_byte(cursor, blank, [](__m128i block) {
        return _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('<')), _mm_cmpeq_epi8(block, _mm_set1_epi8('&'))), block);
      });
      bool plain = true;
      if (end != cursor.size() && cursor[end] != '<') {
        plain = false;
        end = util::find_any_byte(cursor, end + 1, '<');
      }
      const std::string_view run(cursor.data(), end);  // end is within the cursor
      if (run.size() > kMaxTextRun) [[unlikely]] return std::unexpected(XmlError::too_large("element content"));
      cursor.remove_prefix(end);
      return XmlToken{XmlTokenKind::Text, {}, {}, run, {}, plain};
    }
    if (cursor.size() == 1) [[unlikely]] return std::unexpected(XmlError::malformed("a tag that never opens"));
    switch (cursor[1]) {
      case '!':
      case '?': [[unlikely]] {
        auto end = markup_end(cursor);
        if (!end) return std::unexpected(end.error());
        if (!skip_to(*end)) [[unlikely]] return std::unexpected(XmlError::too_large("element count"));
        continue;
      }
      case '/': {
        if (!expected.empty() && cursor.size() > expected.size() + 2 && cursor[expected.size() + 2] == '>' &&
            same_bytes(cursor.data() + 2, expected.data(), expected.size())) {
          const std::string_view name(cursor.data() + 2, expected.size());
          cursor.remove_prefix(expected.size() + 3);
          return XmlToken{XmlTokenKind::End, name, {}, {}, name};
        }
        if constexpr (kWithAttributes) {
          return next_end_tag_apart(cursor);
        } else {
          return next_end_tag(cursor);
        }
      }
      default: {
        if constexpr (kWithAttributes) {
          // A plainly written tag: its attributes are read on the way to its
          // end, which a `/` just before makes an empty-element tag.
          TagName name;
          std::size_t name_end = 0;
          if (plain_tag_name(cursor, 1, name, name_end)) {
            const std::size_t close = attributes->read_plain_tag(cursor, name_end);
            if (close != std::string_view::npos) {
              const XmlTokenKind kind = cursor[close - 1] == '/' ? XmlTokenKind::Empty : XmlTokenKind::Start;
              const std::string_view text = attributes->text();
              cursor.remove_prefix(close + 1);
              return XmlToken{kind, name.name, text, {}, name.local, false, true};
            }
          }
        }
        if constexpr (kWithAttributes) {
          return next_general_tag_apart(cursor, attributes);
        } else {
          return next_general_tag<false>(cursor, attributes);
        }
      }
    }
  }
}

}  // namespace tavrin::xml
