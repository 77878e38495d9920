// Texts of HeaderError.
#include "core/sip/header_error.hpp"

#include "util/text.hpp"

namespace tavrin::sip {

std::string HeaderError::text() const {
  switch (kind_) {
    case Missing: return "header field is absent";
    case Malformed: return std::string("malformed header field: ") + fault_;
    case UnexpectedRepeat: return "header field appears more than once";
    case OutOfRange: return "numeric value out of range";
    case NotUtf8: return "not UTF-8";
  }
  return "header field error";
}

std::string HeaderError::debug_text() const {
  switch (kind_) {
    case Missing: return "Missing";
    case Malformed: return "Malformed(" + util::quoted(fault_) + ")";
    case UnexpectedRepeat: return "UnexpectedRepeat";
    case OutOfRange: return "OutOfRange";
    case NotUtf8: return "NotUtf8";
  }
  return "HeaderError";
}

}  // namespace tavrin::sip
