// Reference decoding.
#include "xml/references.hpp"

#include <cstdint>

#include "util/unicode.hpp"

namespace tavrin::xml {

namespace {

// The name between `&` and `;` holds at most this many bytes.
constexpr std::size_t kMaxReferenceName = 15;

bool is_xml_char(uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of a reference name that begins with `#`, or nothing.
std::optional<char32_t> character_reference(std::string_view name) {
  name.remove_prefix(1);
  uint32_t radix = 10;
  if (name.starts_with('x')) {
    radix = 16;
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    const int digit = digit_value(c);
    if (digit < 0 || static_cast<uint32_t>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<uint32_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (!is_xml_char(static_cast<uint32_t>(value))) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

std::expected<void, XmlError> append_decoded_xml_references(std::string_view raw, std::string& out) {
  if (raw.size() > kMaxReferenceInput) return std::unexpected(XmlError::too_large("value"));
  out.reserve(out.size() + raw.size());
  for (;;) {
    const std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) break;
    out.append(raw.substr(0, amp));
    raw.remove_prefix(amp + 1);
    const std::size_t semicolon = raw.substr(0, kMaxReferenceName + 1).find(';');
    if (semicolon == std::string_view::npos) {
      return std::unexpected(XmlError::malformed("a reference that never ends"));
    }
    const std::string_view name = raw.substr(0, semicolon);
    raw.remove_prefix(semicolon + 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.starts_with('#')) {
      const auto c = character_reference(name);
      if (!c) return std::unexpected(XmlError::refused("a character reference"));
      util::append_utf8(*c, out);
    } else {
      return std::unexpected(XmlError::refused("an entity reference"));
    }
  }
  out.append(raw);
  return {};
}

std::expected<std::string, XmlError> decode_xml_references(std::string_view raw) {
  std::string out;
  auto decoded = append_decoded_xml_references(raw, out);
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

std::expected<void, XmlError> decode_xml_references_view(std::string_view raw, std::string& scratch,
                                                         std::string_view& out) {
  if (raw.size() > kMaxReferenceInput) return std::unexpected(XmlError::too_large("value"));
  if (raw.find('&') == std::string_view::npos) {
    out = raw;
    return {};
  }
  scratch.clear();
  if (auto decoded = append_decoded_xml_references(raw, scratch); !decoded) return std::unexpected(decoded.error());
  out = scratch;
  return {};
}

}  // namespace tavrin::xml
