// Readable test output for the XML reader's error.
#pragma once

#include <ostream>

#include "xml/error.hpp"

namespace tavrin::xml {

inline void PrintTo(const XmlError& error, std::ostream* out) {
  static constexpr const char* kKinds[] = {"Malformed", "Refused", "TooLarge", "NotUtf8"};
  *out << kKinds[static_cast<int>(error.kind)] << " \"" << error.text << "\"";
}

}  // namespace tavrin::xml
