// HeaderError: the error of every typed header value and getter, with the
// fixed English sentence its text() gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::sip {

class HeaderError {
 public:
  enum Kind : uint8_t {
    Missing = 0,
    Malformed = 1,
    UnexpectedRepeat = 2,
    OutOfRange = 3,
    NotUtf8 = 4,
  };

  constexpr HeaderError(Kind kind) : kind_(kind) {}
  // Malformed, naming the fault with a fixed phrase (a literal: it is not copied).
  static constexpr HeaderError malformed(const char* fault) {
    HeaderError error(Malformed);
    error.fault_ = fault;
    return error;
  }

  constexpr Kind kind() const { return kind_; }
  // The phrase a Malformed error carries; empty for the other kinds.
  constexpr std::string_view fault() const { return kind_ == Malformed ? fault_ : ""; }

  // "header field is absent", "malformed header field: <fault>",
  // "header field appears more than once", "numeric value out of range",
  // "not UTF-8".
  std::string text() const;
  // The variant name, with the fault for Malformed: Malformed("Via sent-by").
  std::string debug_text() const;

  friend constexpr bool operator==(const HeaderError& a, const HeaderError& b) {
    return a.kind_ == b.kind_ && a.fault() == b.fault();
  }

 private:
  Kind kind_;
  const char* fault_ = "";
};

}  // namespace tavrin::sip
