// Run-time choice between the portable and the SHA-extension block functions.
#include "crypto/sha_path.hpp"

#include <cpuid.h>

#include <atomic>

#include "crypto/sha_blocks.hpp"

namespace tavrin::crypto {
namespace {

bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 29)) != 0;
}

// 0 until the first use; then 1 + the ShaPath in force.
std::atomic<uint8_t> chosen_path{0};

uint8_t encode(ShaPath path) { return static_cast<uint8_t>(1 + static_cast<uint8_t>(path)); }

ShaPath current_path() {
  uint8_t value = chosen_path.load(std::memory_order_relaxed);
  if (value == 0) {
    // Both paths compute the same function, so a race here is harmless.
    value = encode(sha_extensions_supported() ? ShaPath::Extensions : ShaPath::Portable);
    uint8_t expected = 0;
    if (!chosen_path.compare_exchange_strong(expected, value, std::memory_order_relaxed)) value = expected;
  }
  return static_cast<ShaPath>(value - 1);
}

}  // namespace

bool sha_extensions_supported() {
  static const bool supported = detect_sha_extensions();
  return supported;
}

ShaPath sha_path() { return current_path(); }

bool set_sha_path(ShaPath path) {
  if (path == ShaPath::Extensions && !sha_extensions_supported()) return false;
  chosen_path.store(encode(path), std::memory_order_relaxed);
  return true;
}

namespace detail {

BlockFunction sha1_blocks() {
  return current_path() == ShaPath::Extensions ? sha1_blocks_extensions : sha1_blocks_portable;
}

BlockFunction sha256_blocks() {
  return current_path() == ShaPath::Extensions ? sha256_blocks_extensions : sha256_blocks_portable;
}

}  // namespace detail
}  // namespace tavrin::crypto
