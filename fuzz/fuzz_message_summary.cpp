// Fuzz target for the message-summary reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ua/documents/message_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto summary = tavrin::ua::read_message_summary(body)) (void)summary->voice_message();
  return 0;
}
