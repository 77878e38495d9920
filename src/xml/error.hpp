// XmlError: the failure of every operation of the XML reader. The texts are
// fixed phrases of the reader (string literals), so an error is two words.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::xml {

enum class XmlErrorKind : uint8_t {
  Malformed,  // the input is not XML the reader understands; text says what
  Refused,    // a construct the reader does not accept; text names it
  TooLarge,   // a limit was hit; text names the limit
  NotUtf8,    // a text or value that is not UTF-8; no text
};

struct XmlError {
  XmlErrorKind kind;
  std::string_view text;  // a string literal; empty for NotUtf8

  static constexpr XmlError malformed(std::string_view t) { return {XmlErrorKind::Malformed, t}; }
  static constexpr XmlError refused(std::string_view t) { return {XmlErrorKind::Refused, t}; }
  static constexpr XmlError too_large(std::string_view t) { return {XmlErrorKind::TooLarge, t}; }
  static constexpr XmlError not_utf8() { return {XmlErrorKind::NotUtf8, {}}; }

  friend bool operator==(const XmlError&, const XmlError&) = default;
};

}  // namespace tavrin::xml
