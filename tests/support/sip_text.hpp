// A SIP message from test text: parsed with the default limits; a text that
// does not parse fails the test that gave it.
#pragma once

#include <string>

#include "core/sip/raw_message.hpp"

namespace tavrin::test {

sip::RawMessage parse_message(const std::string& text);

}  // namespace tavrin::test
