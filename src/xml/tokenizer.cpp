// The XML tokenizer step.
#include "xml/tokenizer.hpp"

#include <algorithm>

#include "util/byte_scan.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

namespace {

// The position of the first byte at or after `from` that is not white space
// between markup, or the text's size.
std::size_t skip_xml_space(std::string_view text, std::size_t from) {
  return util::find_first_byte(text, from, [](__m128i block) {
    return _mm_andnot_si128(util::lanes_equal_to_any(block, ' ', '\t', '\n', '\r'), _mm_set1_epi8(-1));
  });
}

// The position of the first `>` outside a quoted stretch, or npos. A quoted
// stretch is skipped in one search for its closing quote.
std::size_t find_tag_end(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    i = util::find_any_byte(text, i, '"', '\'', '>');
    if (i == text.size()) return std::string_view::npos;
    if (text[i] == '>') return i;
    i = util::find_any_byte(text, i + 1, text[i]);
    if (i == text.size()) return std::string_view::npos;
    ++i;
  }
}

}  // namespace

std::expected<std::optional<XmlToken>, XmlError> xml_next_token(std::string_view& cursor) {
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
        if (!skip_to(blank)) return std::unexpected(XmlError::too_large("element count"));
        continue;
      }
      const std::size_t end = std::min(cursor.find('<', blank), cursor.size());
      const std::string_view run = cursor.substr(0, end);
      if (run.size() > kMaxTextRun) return std::unexpected(XmlError::too_large("element content"));
      cursor.remove_prefix(end);
      return XmlToken{XmlTokenKind::Text, {}, {}, run};
    }
    if (cursor.size() == 1) return std::unexpected(XmlError::malformed("a tag that never opens"));
    switch (cursor[1]) {
      case '!': {
        if (!cursor.starts_with("<!--")) {
          return std::unexpected(XmlError::refused("a declaration or CDATA section"));
        }
        // Searched from the `<` itself, so "<!-->" is a whole comment.
        const std::size_t close = cursor.find("-->");
        if (close == std::string_view::npos) return std::unexpected(XmlError::malformed("a comment"));
        if (!skip_to(close + 3)) return std::unexpected(XmlError::too_large("element count"));
        continue;
      }
      case '?': {
        const std::size_t close = cursor.find("?>");
        if (close == std::string_view::npos) {
          return std::unexpected(XmlError::malformed("a processing instruction"));
        }
        if (!skip_to(close + 2)) return std::unexpected(XmlError::too_large("element count"));
        continue;
      }
      case '/': {
        const std::size_t close = find_tag_end(cursor);
        if (close == std::string_view::npos) return std::unexpected(XmlError::malformed("a tag that never ends"));
        const std::string_view name = trim_ascii_space(cursor.substr(2, close - 2));
        cursor.remove_prefix(close + 1);
        return XmlToken{XmlTokenKind::End, name, {}, {}};
      }
      default: {
        const std::size_t close = find_tag_end(cursor);
        if (close == std::string_view::npos) return std::unexpected(XmlError::malformed("a tag that never ends"));
        std::string_view inner = cursor.substr(1, close - 1);
        XmlTokenKind kind = XmlTokenKind::Start;
        if (inner.ends_with('/')) {
          inner.remove_suffix(1);
          kind = XmlTokenKind::Empty;
        }
        if (inner.empty() || is_ascii_space(inner.front())) {
          return std::unexpected(XmlError::malformed("a tag with no name"));
        }
        const std::size_t name_end = util::find_any_byte(inner, 0, ' ', '\t', '\n', '\f', '\r');
        cursor.remove_prefix(close + 1);
        return XmlToken{kind, inner.substr(0, name_end), inner.substr(name_end), {}};
      }
    }
  }
}

}  // namespace tavrin::xml
