// Fuzz target for the streaming dialog-info reader and the lamp it derives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ua/documents/dialog_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto info = tavrin::ua::read_dialog_info(body)) (void)info->lamp();
  return 0;
}
