// Fuzz target for the certificate DER reader. Every element read lies inside
// the input with its contents at the end of its whole, and writing it again
// with the DER writer gives the same bytes (the reader accepts only minimal
// lengths). A certificate that reads yields views inside the input, and its
// key check answers a point or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dtls/der_reader.hpp"
#include "dtls/der_writer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  while (!input.empty()) {
    const size_t before = input.size();
    const auto element = dtls::der_read_element(input);
    if (!element) {
      check(input.size() == before);
      break;
    }
    check(inside(element->whole, data, size) && element->whole.size() == before - input.size());
    check(element->contents.data() + element->contents.size() == element->whole.data() + element->whole.size());
    std::vector<uint8_t> rewritten;
    check(dtls::der_write_tlv(rewritten, element->tag, element->contents).has_value());
    check(rewritten.size() == element->whole.size() &&
          std::memcmp(rewritten.data(), element->whole.data(), rewritten.size()) == 0);
  }
  const auto info = dtls::dtls_certificate_spki({data, size});
  if (!info) return 0;
  check(inside(info->algorithm, data, size) && inside(info->public_key, data, size));
  if (info->parameters) check(inside(info->parameters->whole, data, size));
  const auto key = dtls::ec_public_key_from_spki(*info);
  if (key) check(key->point()[0] == 0x04);
  return 0;
}
