// Fuzz target for the PIDF reader and writer: every presence document that
// reads is written again, and what is written must read back to the same
// tuples and person, unless escaping made a text or the whole too large for
// the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ua/documents/presence.hpp"

using namespace tavrin::ua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto presence = read_pidf(body)) {
    (void)presence->any_tuple_open();
    (void)presence->activities();
    if (const auto written = write_pidf(*presence)) {
      const auto back = read_pidf(*written);
      if (!back && back.error().kind != PresenceDocumentError::Kind::TooLarge) std::abort();
      if (back && (back->tuples != presence->tuples || back->person != presence->person)) std::abort();
    }
  }
  return 0;
}
