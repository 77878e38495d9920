// The strict JSON reader behind JsonValue::parse.
#include "json/json_reader.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::json {

namespace {

std::optional<uint8_t> hex_value(uint8_t c) {
  const int value = util::hex_digit_value(static_cast<char>(c));
  if (value < 0) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

void JsonReader::skip_white_space() {
  while (pos_ < input_.size()) {
    uint8_t c = input_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::optional<JsonValue> JsonReader::read_value(size_t depth) {
  if (at_end()) return std::nullopt;
  switch (input_[pos_]) {
    case '"': {
      auto text = read_string();
      if (!text) return std::nullopt;
      return JsonValue::string(std::move(*text));
    }
    case '[':
      return read_array(depth);
    case '{':
      return read_object(depth);
    case 't':
      if (!read_literal("true")) return std::nullopt;
      return JsonValue::boolean(true);
    case 'f':
      if (!read_literal("false")) return std::nullopt;
      return JsonValue::boolean(false);
    case 'n':
      if (!read_literal("null")) return std::nullopt;
      return JsonValue::null();
    default:
      if (input_[pos_] == '-' || peek_digit()) return read_number();
      return std::nullopt;
  }
}

bool JsonReader::read_literal(std::string_view word) {
  if (input_.size() - pos_ < word.size()) return false;
  if (!std::equal(word.begin(), word.end(), input_.begin() + static_cast<std::ptrdiff_t>(pos_))) return false;
  pos_ += word.size();
  return true;
}

std::optional<JsonValue> JsonReader::read_array(size_t depth) {
  if (depth + 1 > kJsonMaxDepth) return std::nullopt;
  ++pos_;  // '['
  JsonValue array = JsonValue::array();
  skip_white_space();
  if (peek_is(']')) {
    ++pos_;
    return array;
  }
  for (;;) {
    skip_white_space();
    auto item = read_value(depth + 1);
    if (!item) return std::nullopt;
    array.append(std::move(*item));
    skip_white_space();
    if (peek_is(',')) {
      ++pos_;
    } else if (peek_is(']')) {
      ++pos_;
      return array;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<JsonValue> JsonReader::read_object(size_t depth) {
  if (depth + 1 > kJsonMaxDepth) return std::nullopt;
  ++pos_;  // '{'
  JsonValue object = JsonValue::object();
  skip_white_space();
  if (peek_is('}')) {
    ++pos_;
    return object;
  }
  for (;;) {
    skip_white_space();
    if (!peek_is('"')) return std::nullopt;
    auto name = read_string();
    if (!name) return std::nullopt;
    skip_white_space();
    if (!peek_is(':')) return std::nullopt;
    ++pos_;
    skip_white_space();
    auto value = read_value(depth + 1);
    if (!value) return std::nullopt;
    object.append_member(std::move(*name), std::move(*value));
    skip_white_space();
    if (peek_is(',')) {
      ++pos_;
    } else if (peek_is('}')) {
      ++pos_;
      break;
    } else {
      return std::nullopt;
    }
  }
  // A name read twice refuses the object. Sorting references to the names
  // finds a repeat in n log n, so a large object costs no quadratic scan.
  auto members = object.members();
  std::vector<const std::string*> names;
  names.reserve(members.size());
  for (const auto& member : members) names.push_back(&member.name);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (size_t i = 1; i < names.size(); ++i) {
    if (*names[i - 1] == *names[i]) return std::nullopt;
  }
  return object;
}

std::optional<JsonValue> JsonReader::read_number() {
  size_t start = pos_;
  if (peek_is('-')) ++pos_;
  if (!peek_digit()) return std::nullopt;
  if (input_[pos_] == '0') {
    ++pos_;
  } else {
    while (peek_digit()) ++pos_;
  }
  if (peek_is('.')) {
    ++pos_;
    if (!peek_digit()) return std::nullopt;
    while (peek_digit()) ++pos_;
  }
  if (peek_is('e') || peek_is('E')) {
    ++pos_;
    if (peek_is('+') || peek_is('-')) ++pos_;
    if (!peek_digit()) return std::nullopt;
    while (peek_digit()) ++pos_;
  }
  return JsonValue::number(std::string(reinterpret_cast<const char*>(input_.data()) + start, pos_ - start));
}

std::optional<uint16_t> JsonReader::read_hex4() {
  if (input_.size() - pos_ < 4) return std::nullopt;
  uint16_t unit = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto digit = hex_value(input_[pos_ + i]);
    if (!digit) return std::nullopt;
    unit = static_cast<uint16_t>((unit << 4) | *digit);
  }
  pos_ += 4;
  return unit;
}

// Reads one escape; the cursor is on the byte after the backslash.
bool JsonReader::read_escape(std::string& out) {
  if (at_end()) return false;
  uint8_t c = input_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += static_cast<char>(c);
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  auto unit = read_hex4();
  if (!unit) return false;
  if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;  // a low unit on its own
  if (*unit < 0xD800 || *unit > 0xDBFF) {
    util::append_utf8(*unit, out);
    return true;
  }
  // A high unit: a low one must follow at once.
  if (input_.size() - pos_ < 2 || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') return false;
  pos_ += 2;
  auto low = read_hex4();
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
  util::append_utf8(0x10000 + ((uint32_t{*unit} - 0xD800) << 10) + (uint32_t{*low} - 0xDC00), out);
  return true;
}

std::optional<std::string> JsonReader::read_string() {
  if (!peek_is('"')) return std::nullopt;
  ++pos_;
  std::string out;
  for (;;) {
    if (at_end()) return std::nullopt;
    uint8_t c = input_[pos_++];
    if (c == '"') break;
    if (c < 0x20) return std::nullopt;
    if (c == '\\') {
      if (!read_escape(out)) return std::nullopt;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!util::is_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tavrin::json
