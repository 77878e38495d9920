// The parser finds a header line's end and its name's colon in one sixteen-
// byte pass, and takes a name its kind table finds for a token. This test keeps the framing written the plain way (one byte at a
// time: the line's end, then its first colon) and compares both, under both
// line-ending rules, on the RFC 4475 torture messages, the whole-message fuzz
// corpus and seeded mutations of them that put stray CRs, bare LFs, colons,
// white space and folding where a line scan can miss them, also across the
// sixteen-byte blocks: the same fields and body, or the same refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/parser.hpp"
#include "support/seeded_draws.hpp"
#include "stored_messages.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using test::stored_messages;

using test_support::SeededDraws;

namespace reference {

struct Line {
  size_t start = 0;
  size_t end = 0;
  size_t next = 0;
  bool stray_cr = false;
  bool lf = false;       // ends in LF at all
  bool bare_lf = false;  // ends in LF without the CR
};

Line read_line(std::string_view bytes, size_t start) {
  Line line{start, start, start, false, false, false};
  for (size_t i = start; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      line.end = i;
      line.next = i + 1;
      line.lf = true;
      line.bare_lf = true;
      return line;
    }
    if (bytes[i] == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        line.end = i;
        line.next = i + 2;
        line.lf = true;
        return line;
      }
      line.stray_cr = true;
    }
  }
  return line;
}

bool cut(const Line& line, bool strict) { return !line.lf || (strict && line.bare_lf); }

std::expected<MessageLayout, FramingError> parse(std::string_view bytes, const ParseLimits& limits, bool strict,
                                                 std::vector<HeaderField>& fields) {
  fields.clear();
  if (bytes.empty()) return std::unexpected(FramingError::empty());
  if (bytes.size() > limits.max_message_bytes) return std::unexpected(FramingError::too_large(limits.max_message_bytes));
  Line line = read_line(bytes, 0);
  if (cut(line, strict) || line.stray_cr) return std::unexpected(FramingError::malformed_start_line(0));
  auto kind = parse_start_line(bytes, 0, static_cast<uint32_t>(line.end));
  if (!kind) return std::unexpected(kind.error());
  size_t pos = line.next;
  if (pos >= bytes.size()) return std::unexpected(FramingError::unterminated());
  std::optional<uint32_t> content_length;
  for (;;) {
    line = read_line(bytes, pos);
    if (cut(line, strict)) return std::unexpected(FramingError::unterminated());
    if (line.end == line.start) break;
    const auto offset = static_cast<uint32_t>(line.start);
    const auto malformed = std::unexpected(FramingError::malformed_header_line(offset));
    if (line.stray_cr) return malformed;
    size_t colon = line.start;
    while (colon < line.end && bytes[colon] != ':') ++colon;
    if (colon == line.end) return malformed;
    size_t name_end = colon;
    while (name_end > line.start && std::string_view(" \t\r\n\f").find(bytes[name_end - 1]) != std::string_view::npos) {
      --name_end;
    }
    const std::string_view name = bytes.substr(line.start, name_end - line.start);
    if (!util::is_token(name)) return malformed;
    size_t field_end = line.end;
    size_t next = line.next;
    while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) {
      const Line more = read_line(bytes, next);
      if (cut(more, strict)) return std::unexpected(FramingError::unterminated());
      if (more.stray_cr) return malformed;
      field_end = more.end;
      next = more.next;
    }
    const Span value =
        trim_span(bytes, Span{static_cast<uint32_t>(colon + 1), static_cast<uint32_t>(field_end)});
    if (value.size() > limits.max_value_bytes) {
      return std::unexpected(FramingError::value_too_long(offset, limits.max_value_bytes));
    }
    if (fields.size() >= limits.max_headers) return std::unexpected(FramingError::too_many_headers(limits.max_headers));
    if (is_content_length_name(name)) {
      auto length = parse_content_length(slice(bytes, value));
      if (!length) return malformed;
      if (content_length && *content_length != *length) {
        return std::unexpected(FramingError::conflicting_length(*content_length, *length));
      }
      content_length = *length;
    }
    fields.push_back(HeaderField{offset, static_cast<uint32_t>(name_end), value.start, value.end});
    pos = next;
    if (pos >= bytes.size()) return std::unexpected(FramingError::unterminated());
  }
  const size_t body_start = line.next;
  Span body{static_cast<uint32_t>(body_start), static_cast<uint32_t>(bytes.size())};
  if (content_length) {
    const size_t remaining = bytes.size() - body_start;
    if (remaining < *content_length) {
      return std::unexpected(FramingError::body_truncated(*content_length, static_cast<uint32_t>(remaining)));
    }
    body.end = static_cast<uint32_t>(body_start + *content_length);
  }
  return MessageLayout{*kind, body};
}

}  // namespace reference

size_t g_compared = 0;

void compare(std::string_view bytes) {
  std::vector<HeaderField> ours_fields;
  std::vector<HeaderField> plain_fields;
  for (LineEndings rule : {LineEndings::Lenient, LineEndings::Strict}) {
    const auto limits = ParseLimits::defaults();
    const auto ours = parse_message(bytes, limits, rule, ours_fields);
    const auto plain = reference::parse(bytes, limits, rule == LineEndings::Strict, plain_fields);
    ASSERT_EQ(ours.has_value(), plain.has_value()) << (ours ? plain.error().text() : ours.error().text());
    if (ours) {
      EXPECT_EQ(ours->kind, plain->kind);
      EXPECT_EQ(ours->body, plain->body);
      EXPECT_EQ(ours_fields, plain_fields);
    } else {
      EXPECT_EQ(ours.error(), plain.error());
    }
    ++g_compared;
  }
}

// The parser takes a name the kind table finds for a token without checking
// its bytes: every byte put into every place of every known name leaves a
// name the table does not find, or a token; CR (which a header line cannot
// hold) is the one byte that can pass for a hyphen.
TEST(FramingReference, ANameTheKindTableFindsIsAToken) {
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    const std::string name(HeaderKind(static_cast<HeaderKind::Known>(known)).name());
    for (size_t at = 0; at < name.size(); ++at) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte == '\r') continue;
        std::string changed = name;
        changed[at] = static_cast<char>(byte);
        ASSERT_TRUE(known_kind_of_token(changed) == HeaderKind::Other || util::is_token(changed))
            << name << " byte " << byte << " at " << at;
      }
    }
  }
}

TEST(FramingReference, StoredMessagesFrameAsThePlainScan) {
  g_compared = 0;
  for (const std::string& text : stored_messages()) {
    SCOPED_TRACE(text.substr(0, 80));
    compare(text);
  }
  EXPECT_GT(g_compared, 600u);
}

TEST(FramingReference, SeededMutationsFrameAsThePlainScan) {
  const uint64_t seed = SeededDraws::announce_seed(3986);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  const std::vector<std::string> stored = stored_messages();
  static constexpr std::string_view kInserts[] = {"\r", "\n", "\r\n", ":", " ", "\t", "\r\n ", "\f", "x", "::", "\r:"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = stored[draws.below(stored.size())];
    for (uint64_t steps = draws.between(1, 3); steps > 0 && !text.empty(); --steps) {
      const size_t empty_line = text.find("\r\n\r\n");
      const size_t at = draws.below(empty_line == std::string::npos ? text.size() : empty_line + 4);
      switch (draws.below(3)) {
        case 0: text.insert(at, kInserts[draws.below(std::size(kInserts))]); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, std::string(draws.between(1, 20), 'a')); break;  // moves the block edges
      }
    }
    SCOPED_TRACE(text);
    compare(text);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tavrin::sip
