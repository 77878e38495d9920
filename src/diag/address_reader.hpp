// The reading of an address header element (a name-addr or a bare addr-spec
// followed by header parameters) that message redaction needs: the display
// name as written, whether the URI stood in angle brackets, the URI and the
// header parameter text. It accepts exactly what the SIP address parser
// accepts; redaction keeps any element it refuses as written.
#pragma once

#include <optional>
#include <string_view>

#include "core/sip/uri.hpp"

namespace tavrin::diag {

struct AddressReading {
  // A quoted string with its quotes and escapes, or a run of tokens; absent
  // when none was written.
  std::optional<std::string_view> display;
  bool bracketed = false;
  sip::SipUri uri;
  // The header parameters: everything after the first ";" outside quotes and
  // angle brackets.
  std::string_view params;
};

std::optional<AddressReading> read_address(std::string_view element);

}  // namespace tavrin::diag
