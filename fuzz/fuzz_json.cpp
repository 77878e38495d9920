// Fuzz target for the strict JSON reader and the canonical writer: whatever
// reads must write a canonical text that reads back to the same canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "json/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = tavrin::json::JsonValue::parse(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  std::string first;
  value->write(first);
  auto again = tavrin::json::JsonValue::parse(first);
  if (!again) std::abort();
  std::string second;
  again->write(second);
  if (second != first) std::abort();
  return 0;
}
