// Parsing test text.
#include "support/sip_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tavrin::test {

sip::RawMessage parse_message(const std::string& text) {
  std::vector<sip::HeaderField> fields;
  auto message = sip::RawMessage::parse_default(text, fields);
  if (!message) {
    ADD_FAILURE() << "does not parse: " << text;
    throw std::runtime_error("test message does not parse");
  }
  return *message;
}

}  // namespace tavrin::test
