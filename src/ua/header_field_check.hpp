// The check of a header field the application asks the stack to add (to a
// call's messages or to an account's REGISTER): a token name, a value of one
// line, and not a field the stack writes itself. Also escape_uri_param, the
// percent-escaping of a URI parameter value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/sip/header_kind.hpp"

namespace tavrin::ua {

class HeaderFieldError {
 public:
  enum Kind : uint8_t { NotAName = 0, ControlByte = 1, WrittenByTheStack = 2 };

  static HeaderFieldError not_a_name() { return HeaderFieldError(NotAName, 0, {}); }
  static HeaderFieldError control_byte(uint64_t offset) { return HeaderFieldError(ControlByte, offset, {}); }
  static HeaderFieldError written_by_the_stack(std::string_view canonical) {
    return HeaderFieldError(WrittenByTheStack, 0, canonical);
  }

  Kind kind() const { return kind_; }
  uint64_t offset() const { return offset_; }
  // The canonical name of a field the stack writes (static text).
  std::string_view field() const { return field_; }
  // "the name is not a token", "the value carries a control byte at offset
  // {}, ...", "{} is written by the stack itself, ...".
  std::string text() const;

  friend bool operator==(const HeaderFieldError&, const HeaderFieldError&) = default;

 private:
  HeaderFieldError(Kind kind, uint64_t offset, std::string_view field) : kind_(kind), offset_(offset), field_(field) {}
  Kind kind_;
  uint64_t offset_;
  std::string_view field_;
};

// Which fields besides the eleven every request has the stack writes: a
// call's (Allow, Supported, Require, RSeq, Session-Expires, Min-SE and the
// two authorisations) or a REGISTER's (Expires and the two authorisations).
enum class HeaderFieldMode : uint8_t { Call, Register };

// The name read case-insensitively, compact forms naming their fields; the
// value refused at its first byte below 0x20 other than tab, or 0x7F.
// Returns the field's kind.
std::expected<sip::HeaderKind, HeaderFieldError> check_extra_header_field(HeaderFieldMode mode, std::string_view name,
                                                                         std::string_view value);

// Appends `text` percent-escaped for a URI parameter value: letters, digits,
// the marks - _ . ! ~ * ' ( ) and the param-unreserved [ ] / : & + $ stay;
// every other byte becomes "%" and two upper-case hex digits.
void escape_uri_param(std::string& out, std::string_view text);

}  // namespace tavrin::ua
