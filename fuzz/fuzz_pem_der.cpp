// Fuzz target for the certificate container reader, the PEM key-block reader
// and the P-256 private key reader. A DER chain that reads must be the input
// cut into pieces, in order. Text holding a PEM begin line reads as PEM even
// when it starts with '0', the byte a DER sequence starts with, so the chain
// is checked as DER only for input without one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ua/stir/pem.hpp"
#include "ua/stir/private_key.hpp"

using namespace tavrin::stir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto fetched = read_pem_certificates(input, 262144, 10);
  auto anchors = read_pem_certificates(input, SIZE_MAX, SIZE_MAX);
  if (fetched && (!anchors || *anchors != *fetched)) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (anchors && size > 0 && text.find("-----BEGIN ") == std::string_view::npos) {
    size_t start = 0;
    while (start < size && (data[start] == ' ' || (data[start] >= '\t' && data[start] <= '\r' && data[start] != 0x0B))) {
      ++start;
    }
    if (start < size && data[start] == 0x30) {
      size_t total = 0;
      for (const auto& der : *anchors) {
        if (der.empty() || der[0] != 0x30 || der.size() > size - start - total) std::abort();
        if (!std::equal(der.begin(), der.end(), data + start + total)) std::abort();
        total += der.size();
      }
      if (start + total != size) std::abort();
    }
  }
  if (auto der = read_pem_private_key(input)) {
    if (auto key = read_private_key_der(der->view()); key && key->size() != kP256ScalarBytes) std::abort();
  }
  if (auto key = read_private_key_der(input); key && key->size() != kP256ScalarBytes) std::abort();
  return 0;
}
