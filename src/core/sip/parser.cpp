// The SIP message parser and the forgiving request-head reader.
#include "core/sip/parser.hpp"


#include "core/sip/header_kind.hpp"
#include "core/sip/lexical.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

using util::is_ascii_digit;

bool is_name_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// One physical line: [start, end) without its line ending; `next` is the byte
// after its LF. `stray_cr` tells of a CR inside the line.
struct Line {
  size_t start = 0;
  size_t end = 0;
  size_t next = 0;
  bool stray_cr = false;
};

enum class LineRead { Ok, NoLf, BareLf };

// Reads the line starting at `start` in one pass, dropping one CR before the
// LF.
LineRead read_line(std::string_view bytes, size_t start, Line& line) {
  line.start = start;
  line.stray_cr = false;
  size_t stop = util::find_any_byte(bytes, start, '\r', '\n');
  while (stop < bytes.size() && bytes[stop] == '\r') {
    if (stop + 1 < bytes.size() && bytes[stop + 1] == '\n') {
      line.end = stop;
      line.next = stop + 2;
      return LineRead::Ok;
    }
    line.stray_cr = true;
    stop = util::find_any_byte(bytes, stop + 1, '\r', '\n');
  }
  if (stop >= bytes.size()) return LineRead::NoLf;
  line.end = stop;
  line.next = stop + 1;
  return LineRead::BareLf;
}

// read_line of a header line, which also notes the line's first colon in
// the same pass (kNone when the line has none).
LineRead read_header_line(std::string_view bytes, size_t start, Line& line, size_t& colon) {
  line.start = start;
  line.stray_cr = false;
  colon = kNone;
  LineRead read = LineRead::NoLf;
  const auto lanes = [](__m128i block) { return util::lanes_equal_to_any(block, '\r', '\n', ':'); };
  util::for_each_marked_block(bytes.substr(start), lanes, [&](unsigned mask, size_t base) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = start + base + static_cast<size_t>(__builtin_ctz(mask));
      const char c = bytes[at];
      if (c == ':') {
        if (colon == kNone) colon = at;
      } else if (c == '\n') {
        line.end = at;
        line.next = at + 1;
        read = LineRead::BareLf;
        return false;
      } else if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
        line.end = at;
        line.next = at + 2;
        read = LineRead::Ok;
        return false;
      } else {
        line.stray_cr = true;
      }
    }
    return true;
  });
  return read;
}

// The common header line, in two short scans: up to its first colon, with no
// CR or LF before it, then up to a CR LF with no other CR or LF on the way.
// Any other line gives false, and read_header_line reads it. Passing over the
// value's colons, which read_header_line stops at, is what this saves.
bool read_plain_header_line(std::string_view bytes, size_t start, Line& line, size_t& colon) {
  colon = util::find_any_byte(bytes, start, ':', '\r', '\n');
  if (colon >= bytes.size() || bytes[colon] != ':') return false;
  const size_t stop = util::find_any_byte(bytes, colon + 1, '\r', '\n');
  if (stop + 1 >= bytes.size() || bytes[stop] != '\r' || bytes[stop + 1] != '\n') return false;
  line.start = start;
  line.end = stop;
  line.next = stop + 2;
  line.stray_cr = false;
  return true;
}

// The field name of a header line: the bytes before the colon, trimmed at
// their end; empty when there is no colon or the name is not a token.
struct NameAndColon {
  size_t name_end = 0;
  size_t colon = kNone;
  bool token = false;
  HeaderKind::Known kind = HeaderKind::Other;  // a token's known kind
};

// The name before `colon`, the line's first colon (kNone without one), in a
// line without a CR.
[[gnu::always_inline]] inline NameAndColon name_before(std::string_view bytes, const Line& line, size_t colon) {
  NameAndColon result;
  if (colon == kNone) return result;
  // No colon is a token byte, so the first colon of the line ends the name;
  // the name is a token when the bytes before it, less trailing white space,
  // are all token bytes.
  result.colon = colon;
  size_t end = result.colon;
  while (end > line.start && is_name_trailing_space(bytes[end - 1])) --end;
  result.name_end = end;
  const std::string_view name = bytes.substr(line.start, end - line.start);
  // The kind look-up compares the name folded by OR 0x20, which maps no byte
  // but CR onto a letter or a hyphen: in a line without CR, a name it finds
  // is a token already.
  result.kind = known_kind_of_token_within(bytes, line.start, name.size());
  result.token = result.kind != HeaderKind::Other || util::is_token(name);
  return result;
}

NameAndColon read_name(std::string_view bytes, const Line& line) {
  const std::string_view text = bytes.substr(0, line.end);
  const size_t colon = util::find_any_byte(text, line.start, ':');
  NameAndColon name = name_before(bytes, line, colon < text.size() ? colon : kNone);
  // This line may hold a CR, which the kind look-up would take for a hyphen.
  if (name.colon != kNone) name.token = util::is_token(bytes.substr(line.start, name.name_end - line.start));
  return name;
}

uint32_t u32(size_t value) { return saturate_offset(value); }

}  // namespace

std::expected<MessageKind, FramingError> parse_start_line(std::string_view bytes, uint32_t start, uint32_t end) {
  const auto refuse = std::unexpected(FramingError::malformed_start_line(start));
  if (end < start || end > bytes.size()) return refuse;
  std::string_view line = bytes.substr(start, end - start);
  if (line.starts_with("SIP/")) {
    if (!line.starts_with("SIP/2.0 ") || line.size() < 11) return refuse;
    if (!is_ascii_digit(line[8]) || !is_ascii_digit(line[9]) || !is_ascii_digit(line[10])) return refuse;
    int status = (line[8] - '0') * 100 + (line[9] - '0') * 10 + (line[10] - '0');
    if (status < 100 || status > 699) return refuse;
    StatusCode code{static_cast<uint16_t>(status)};
    if (line.size() == 11) return MessageKind::response(code, Span{end, end});
    if (line[11] != ' ') return refuse;
    return MessageKind::response(code, Span{start + 12, end});
  }
  if (line.empty()) return refuse;
  size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return refuse;
  // A method is any token (Method::parse() of the text, without making it).
  if (!util::is_token(line.substr(0, first_space))) return refuse;
  static constexpr std::string_view kVersion = " SIP/2.0";
  if (!line.ends_with(kVersion)) return refuse;
  size_t last_space = line.size() - kVersion.size();
  if (last_space <= first_space) return refuse;
  std::string_view uri = line.substr(first_space + 1, last_space - first_space - 1);
  // One sixteen-byte scan, where find_first_of would search the set once per byte.
  if (uri.empty() || uri.front() == '<' || util::find_any_byte(uri, 0, ' ', '\t') < uri.size()) return refuse;
  return MessageKind::request(Span{start, u32(start + first_space)},
                              Span{u32(start + first_space + 1), u32(start + last_space)});
}

std::expected<MessageLayout, FramingError> parse_message(std::string_view bytes, const ParseLimits& limits,
                                                         LineEndings line_endings,
                                                         std::vector<HeaderField>& fields) {
  return parse_message(bytes, limits, line_endings, fields, {});
}

std::expected<MessageLayout, FramingError> parse_message(std::string_view bytes, const ParseLimits& limits,
                                                         LineEndings line_endings,
                                                         std::vector<HeaderField>& fields,
                                                         std::span<uint8_t> kinds) {
  fields.clear();
  const bool strict = line_endings == LineEndings::Strict;
  if (bytes.empty()) return std::unexpected(FramingError::empty());
  // A message past 4 GiB could not be addressed by 32-bit spans at all.
  if (bytes.size() > UINT32_MAX || u32(bytes.size()) > limits.max_message_bytes) {
    return std::unexpected(FramingError::too_large(limits.max_message_bytes));
  }

  // The start line.
  Line line;
  LineRead read = read_line(bytes, 0, line);
  if (read == LineRead::NoLf || (strict && read == LineRead::BareLf)) {
    return std::unexpected(FramingError::malformed_start_line(0));
  }
  if (line.stray_cr) return std::unexpected(FramingError::malformed_start_line(0));
  auto kind = parse_start_line(bytes, 0, u32(line.end));
  if (!kind) return std::unexpected(kind.error());
  size_t pos = line.next;
  if (pos >= bytes.size()) return std::unexpected(FramingError::unterminated());

  // Header fields up to the empty line. Every offset below is within the
  // bytes, which fit 32 bits (checked above): the casts to 32 bits keep them.
  const auto at = [](size_t offset) { return static_cast<uint32_t>(offset); };
  std::optional<uint32_t> content_length;
  size_t body_start = 0;
  for (;;) {
    size_t colon = kNone;
    read = read_plain_header_line(bytes, pos, line, colon) ? LineRead::Ok : read_header_line(bytes, pos, line, colon);
    if (read == LineRead::NoLf || (strict && read == LineRead::BareLf)) {
      return std::unexpected(FramingError::unterminated());
    }
    if (line.end == line.start) {
      body_start = line.next;
      break;
    }
    const uint32_t offset = at(line.start);
    const auto malformed = [offset] { return std::unexpected(FramingError::malformed_header_line(offset)); };
    if (line.stray_cr) return malformed();
    NameAndColon name = name_before(bytes, line, colon);
    if (name.colon == kNone || !name.token) return malformed();

    // Continuation lines.
    size_t field_end = line.end;
    size_t next = line.next;
    while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) {
      Line more;
      LineRead more_read = read_line(bytes, next, more);
      if (more_read == LineRead::NoLf || (strict && more_read == LineRead::BareLf)) {
        return std::unexpected(FramingError::unterminated());
      }
      if (more.stray_cr) return malformed();
      field_end = more.end;
      next = more.next;
    }

    Span value = trim_span(bytes, Span{at(name.colon + 1), at(field_end)});
    if (value.size() > limits.max_value_bytes) {
      return std::unexpected(FramingError::value_too_long(offset, limits.max_value_bytes));
    }
    const size_t count = fields.size();
    if (count >= limits.max_headers) {
      return std::unexpected(FramingError::too_many_headers(limits.max_headers));
    }
    if (name.kind == HeaderKind::ContentLength) {
      auto length = parse_content_length(slice(bytes, value));
      if (!length) return malformed();
      if (content_length && *content_length != *length) {
        return std::unexpected(FramingError::conflicting_length(*content_length, *length));
      }
      content_length = *length;
    }
    if (count < kinds.size()) kinds[count] = name.kind;
    fields.push_back(HeaderField{offset, at(name.name_end), value.start, value.end});
    pos = next;
    if (pos >= bytes.size()) return std::unexpected(FramingError::unterminated());
  }

  // The body.
  const uint64_t remaining = bytes.size() - body_start;
  Span body{u32(body_start), u32(bytes.size())};
  if (content_length) {
    if (remaining < *content_length) {
      return std::unexpected(FramingError::body_truncated(*content_length, u32(remaining)));
    }
    body.end = u32(body_start + *content_length);
  }
  return MessageLayout{*kind, body};
}

std::optional<MessageLayout> read_request_head_lenient(std::string_view bytes, uint16_t max_fields,
                                                       std::vector<HeaderField>& fields) {
  fields.clear();
  Line line;
  if (read_line(bytes, 0, line) == LineRead::NoLf) return std::nullopt;
  if (line.stray_cr) return std::nullopt;
  auto kind = parse_start_line(bytes, 0, u32(line.end));
  if (!kind || !kind->is_request()) return std::nullopt;

  size_t pos = line.next;
  for (;;) {
    if (read_line(bytes, pos, line) == LineRead::NoLf) break;
    if (line.end == line.start) {
      pos = line.next;
      break;
    }
    // The whole field, continuation lines included.
    bool stray_cr = line.stray_cr;
    size_t field_end = line.end;
    size_t next = line.next;
    bool complete = true;
    while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) {
      Line more;
      if (read_line(bytes, next, more) == LineRead::NoLf) {
        complete = false;
        break;
      }
      stray_cr = stray_cr || more.stray_cr;
      field_end = more.end;
      next = more.next;
    }
    if (!complete) break;
    pos = next;

    NameAndColon name = read_name(bytes, line);
    if (name.colon == kNone || name.colon == line.start || !name.token) continue;
    auto kind_of_name = header_kind_from_name(bytes.substr(line.start, name.name_end - line.start));
    if (!kind_of_name) continue;
    HeaderKind::Known known = kind_of_name->known();
    if (known != HeaderKind::Via && known != HeaderKind::From && known != HeaderKind::To &&
        known != HeaderKind::CallId && known != HeaderKind::CSeq) {
      continue;
    }
    if (stray_cr) {
      if (known == HeaderKind::Via) return std::nullopt;
      continue;
    }
    if (fields.size() >= max_fields) return std::nullopt;
    Span value = trim_span(bytes, Span{u32(name.colon + 1), u32(field_end)});
    fields.push_back(HeaderField{u32(line.start), u32(name.name_end), value.start, value.end});
  }
  return MessageLayout{*kind, Span{u32(pos), u32(pos)}};
}

}  // namespace tavrin::sip
