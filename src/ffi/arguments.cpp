// The argument readers and their refusal texts.
#include "ffi/arguments.hpp"

#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

std::unexpected<Refusal> invalid(std::string text) { return refuse(TavrinStatus::InvalidArgument, std::move(text)); }

// Checks the pair without touching the bytes, so it must pass before a view or span is built from
// them. Null with length 0 is accepted and left for the callers to treat as absent.
Outcome check_length(std::string_view name, const void* pointer, size_t length) {
  if (length > kLargestArgument) {
    return invalid(util::format("{} says it is {} bytes, which is longer than this ABI accepts", {name, length}));
  }
  if (pointer == nullptr && length != 0) {
    return invalid(util::format("{} is null and says it is {} bytes long", {name, length}));
  }
  return {};
}

// Decodes one UTF-8 sequence of text already known to be well formed.
uint32_t next_code_point(std::string_view text, size_t& i) {
  // i must be inside text and on a lead byte; nothing here checks bounds or continuation bytes. On
  // return i is on the next sequence.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E2 80
  // 89, extra is 2 and the mask 0x0F, so cp goes 0x2, 0x80, 0x2009, and i moves on by 3.
  size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  uint32_t cp = lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += extra + 1;
  return cp;
}

// A wider set than is_field_separator, which knows only ASCII characters.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims Unicode white space from both ends of well-formed UTF-8.
std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_unicode_space(next_code_point(text, next))) break;
    start = next;
  }
  // The decoder only goes forward, so the end is found by walking the rest and noting where the
  // last code point that is not a space stops. For " a b " start is 1 and end becomes 2, then 4,
  // which keeps the inner space. Text of spaces alone leaves both at its size and gives an empty
  // view.
  size_t end = start;
  size_t i = start;
  while (i < text.size()) {
    uint32_t cp = next_code_point(text, i);
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

// An empty optional means the argument was absent, which is not an error here; null and zero
// length count alike. A present text is returned as a view of the caller's own bytes, so it lasts
// no longer than they do.
Read<std::optional<std::string_view>> read_text(std::string_view name, const char* text, size_t length,
                                                bool separators_allowed) {
  Outcome checked = check_length(name, text, length);
  if (!checked) return std::unexpected(checked.error());
  if (text == nullptr || length == 0) return std::optional<std::string_view>{};
  std::string_view view(text, length);
  if (!util::is_utf8(view)) return invalid(util::format("{} is not UTF-8", {name}));
  for (size_t i = 0; i < view.size(); ++i) {
    // The cast to unsigned matters: where char is signed, the bytes of a non-ASCII character would
    // be negative and be taken for control bytes.
    auto b = static_cast<uint8_t>(view[i]);
    if ((b < 0x20 || b == 0x7F) && !(separators_allowed && is_field_separator(static_cast<char>(b)))) {
      return invalid(util::format(
          "{} carries a control byte at offset {}, and a header field written from it would not be the field the "
          "caller meant",
          {name, i}));
    }
  }
  return std::optional<std::string_view>{view};
}

}  // namespace

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Read<std::optional<std::string_view>> read_text_arg(std::string_view name, const char* text, size_t length) {
  return read_text(name, text, length, false);
}

// Unlike read_text_arg, lets tab, line feed, form feed and carriage return through; other control
// bytes are still refused.
Read<std::optional<std::string_view>> read_fields_text_arg(std::string_view name, const char* text, size_t length) {
  return read_text(name, text, length, true);
}

Read<std::optional<std::span<const uint8_t>>> check_length_arg(std::string_view name, const void* bytes,
                                                               size_t length) {
  Outcome checked = check_length(name, bytes, length);
  if (!checked) return std::unexpected(checked.error());
  if (bytes == nullptr || length == 0) return std::optional<std::span<const uint8_t>>{};
  return std::optional<std::span<const uint8_t>>{std::span(static_cast<const uint8_t*>(bytes), length)};
}

Read<SocketAddress> read_socket_address_arg(std::string_view name, const char* text, size_t length) {
  Read<std::optional<std::string_view>> read = read_text_arg(name, text, length);
  if (!read) return std::unexpected(read.error());
  // The outer test was for a refusal, this one is for absence, which a required argument turns
  // into a refusal of its own.
  if (!*read) return invalid(util::format("{} is required and was not given", {name}));
  std::optional<SocketAddress> address = SocketAddress::parse(**read);
  if (!address) {
    return invalid(util::format("{} is {}, which is not an address and a port", {name, util::quoted(**read)}));
  }
  return *address;
}

Read<bool> read_toggle(std::string_view name, uint32_t value, bool default_on) {
  switch (value) {
    case 0: return default_on;
    case 1: return true;
    case 2: return false;
    default:
      return invalid(
          util::format("{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", {name, value}));
  }
}

// The names are views into text, which must outlive the result. They keep the order and spelling
// given, less the white space around them.
Read<std::vector<std::string_view>> read_codec_list(std::string_view text) {
  if (!util::is_utf8(text)) return invalid("codecs is not UTF-8");
  std::vector<std::string_view> names;
  size_t start = 0;
  // position counts pieces from 0 for the refusal text: "a,,b" is refused at position 1, and so is
  // "a,", whose last piece is empty. Empty text is refused at position 0. After a final comma
  // start equals text.size(), which substr still accepts.
  for (size_t position = 0;; ++position) {
    size_t comma = text.find(',', start);
    std::string_view piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (piece.empty()) {
      return invalid(
          util::format("codecs names nothing at position {}, so the list has a stray comma", {position}));
    }
    // Names that differ only in case count as the same, so "opus,OPUS" is refused.
    for (std::string_view earlier : names) {
      if (util::equals_ignore_case(earlier, piece)) {
        return invalid(util::format("codecs names {} twice, and an offer lists each format once", {piece}));
      }
    }
    names.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

Read<util::Instant> check_now_ms_arg(util::Instant origin, uint64_t now_ms) {
  std::optional<util::Instant> instant;
  // The limit is tested before the conversion, so a larger now_ms never reaches from_millis. A sum
  // that lands on the instant standing for never is refused too, as it could not be told from a
  // real time.
  if (now_ms <= kLargestNowMs) instant = origin.checked_add(util::Duration::from_millis(now_ms));
  if (!instant || instant->is_never()) {
    return invalid(util::format("now_ms is {}, which is further ahead than a clock reaches", {now_ms}));
  }
  return *instant;
}

Read<uint16_t> parse_dns_u16_field(std::span<const std::string_view> fields, size_t index,
                                   std::string_view field_name, size_t record) {
  auto refused = [&] {
    return invalid(util::format("record {} of the answer has no {} a DNS record could carry at field {}",
                                {record, field_name, index}));
  };
  if (index >= fields.size()) return refused();
  std::string_view digits = fields[index];
  // One leading plus is dropped, so "+5060" reads as 5060, while "+" alone and "++1" are refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused();
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refused();
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps value at 65535 or less before the next multiplication, so it
    // cannot overflow however long the field is. "65536" goes from 6553 to 65536 and is refused;
    // leading zeros do no harm.
    if (value > 65535) return refused();
  }
  return static_cast<uint16_t>(value);
}

}  // namespace tavrin::ffi
