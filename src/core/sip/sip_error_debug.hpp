// The debug texts of the message layer's errors: FramingError, UriError and
// MultipartError, written by the shared debug writer.
#pragma once

#include <string>

#include "core/sip/framing_error.hpp"
#include "core/sip/multipart.hpp"
#include "core/sip/uri_error.hpp"

namespace tavrin::sip {

void debug_append(std::string& out, const FramingError& error);  // BadStartLine { at: 12 }
void debug_append(std::string& out, UriError error);             // BadScheme
void debug_append(std::string& out, const MultipartError& error);  // TooDeep { limit: 4 }

}  // namespace tavrin::sip
