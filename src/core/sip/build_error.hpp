// BuildError: why a message could not be written, with the sentence text()
// gives. The error of every message writer and of the check of header fields
// an application adds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sip/framing_error.hpp"

namespace tavrin::sip {

class BuildError {
 public:
  enum Kind : uint8_t {
    MissingField = 0,   // "{} is required"
    IllegalValue = 1,   // "illegal value: {}"
    OwnedField = 2,     // "{} is written here and is not taken by name"
    NotWellFormed = 3,  // "the built message does not parse: {}"
  };

  // The texts are literals or header names from the kind table: not copied.
  static constexpr BuildError missing_field(std::string_view name) { return BuildError(MissingField, name); }
  static constexpr BuildError illegal_value(std::string_view what) { return BuildError(IllegalValue, what); }
  static constexpr BuildError owned_field(std::string_view name) { return BuildError(OwnedField, name); }
  static constexpr BuildError not_well_formed(FramingError error) {
    BuildError out(NotWellFormed, {});
    out.framing_ = error;
    return out;
  }

  constexpr Kind kind() const { return kind_; }
  // The name or text the error carries (empty for NotWellFormed).
  constexpr std::string_view detail() const { return detail_; }
  constexpr const FramingError& framing_error() const { return framing_; }

  std::string text() const;
  // MissingField("Via"), NotWellFormed(malformed start line at 0), ...
  std::string debug_text() const;

  friend constexpr bool operator==(const BuildError& a, const BuildError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.framing_ == b.framing_;
  }

 private:
  constexpr BuildError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}

  Kind kind_;
  std::string_view detail_;
  FramingError framing_;
};

}  // namespace tavrin::sip
