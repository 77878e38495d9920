// Fuzz target for SDES a=crypto values: what decodes must write back to a text
// that decodes to the same keys and parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sdp/crypto.hpp"

using namespace tavrin::sdp;

namespace {
bool same(const CryptoKeys& a, const CryptoKeys& b) {
  if (a.tag != b.tag || a.suite != b.suite || !(a.session_params == b.session_params)) return false;
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (!(a.keys[i].mki == b.keys[i].mki) || a.keys[i].lifetime != b.keys[i].lifetime) return false;
    if (!a.keys[i].key.ct_eq(b.keys[i].key)) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (uint8_t s = 0; s < 7; ++s) (void)parse_crypto_key_param(text, static_cast<CryptoSuite>(s));
  auto attribute = CryptoAttribute::parse(text);
  if (!attribute) return 0;
  (void)attribute->to_text();
  auto keys = attribute->decode_keys();
  if (!keys) return 0;
  CryptoAttribute written = CryptoAttribute::write(*keys);
  auto reread = CryptoAttribute::parse(written.to_text());
  if (!reread || !(*reread == written)) std::abort();
  auto decoded = reread->decode_keys();
  if (!decoded || !same(*decoded, *keys)) std::abort();
  return 0;
}
