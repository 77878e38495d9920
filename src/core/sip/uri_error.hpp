// UriError: why a text is not a URI the library can keep, with the sentence
// text() gives.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::sip {

enum class UriError : uint8_t {
  MalformedScheme = 0,  // "missing or malformed scheme"
  NoHost = 1,           // "no host"
  MalformedHost = 2,    // "malformed host"
  MalformedPort = 3,    // "malformed port"
  UnclosedIpv6 = 4,     // "unclosed IPv6 reference"
  NotUtf8 = 5,          // "not UTF-8"
  NotSipUri = 6,        // "not a sip: or sips: URI" (given by callers that want SIP or SIPS only)
  TooLong = 7,          // "URI too long to keep"
  UnescapedByte = 8,    // "a space, a control byte, or a quote or angle bracket, unescaped"
};

std::string_view uri_error_text(UriError error);

}  // namespace tavrin::sip
