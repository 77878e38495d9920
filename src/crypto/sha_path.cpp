// Run-time choice between the portable, the vector-schedule and the
// SHA-extension block functions.
#include "crypto/sha_path.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include "crypto/sha_blocks.hpp"
#include "util/path_choice.hpp"

namespace tavrin::crypto {
namespace {

struct CpuFeatures {
  bool sha_extensions = false;
  bool vector_schedule = false;
};

// The extended control register XCR0 (the register state the system saves).
__attribute__((target("xsave"))) uint64_t saved_register_state() { return _xgetbv(0); }

CpuFeatures detect() {
  CpuFeatures found;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  // The system saves the XMM and YMM registers across context switches.
  const bool vector_state = osxsave && avx && (saved_register_state() & 0x6) == 0x6;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
  const bool bmi1 = (ebx & (1u << 3)) != 0;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool bmi2 = (ebx & (1u << 8)) != 0;
  const bool sha = (ebx & (1u << 29)) != 0;
  found.sha_extensions = ssse3 && sse41 && sha;
  found.vector_schedule = vector_state && avx2 && bmi1 && bmi2;
  return found;
}

const CpuFeatures& features() {
  static const CpuFeatures found = detect();
  return found;
}

util::PathChoice<ShaPath> chosen_path;

ShaPath fastest_path() {
  if (sha_extensions_supported()) return ShaPath::Extensions;
  if (sha_vector_schedule_supported()) return ShaPath::VectorSchedule;
  return ShaPath::Portable;
}

ShaPath current_path() { return chosen_path.current(fastest_path); }

}  // namespace

std::string_view sha_path_name(ShaPath path) {
  switch (path) {
    case ShaPath::Portable:
      return "portable";
    case ShaPath::VectorSchedule:
      return "vector_schedule";
    case ShaPath::Extensions:
      return "extensions";
  }
  return "unknown";
}

bool sha_extensions_supported() { return features().sha_extensions; }

bool sha_vector_schedule_supported() { return features().vector_schedule; }

bool sha_path_supported(ShaPath path) {
  switch (path) {
    case ShaPath::Portable:
      return true;
    case ShaPath::VectorSchedule:
      return sha_vector_schedule_supported();
    case ShaPath::Extensions:
      return sha_extensions_supported();
  }
  return false;
}

ShaPath sha_path() { return current_path(); }

bool set_sha_path(ShaPath path) {
  if (!sha_path_supported(path)) return false;
  chosen_path.hold(path);
  return true;
}

namespace detail {

namespace {

BlockFunction on_current_path(BlockFunction portable, BlockFunction vector, BlockFunction extensions) {
  switch (current_path()) {
    case ShaPath::Extensions:
      return extensions;
    case ShaPath::VectorSchedule:
      return vector;
    case ShaPath::Portable:
      break;
  }
  return portable;
}

}  // namespace

BlockFunction sha1_blocks() { return on_current_path(sha1_blocks_portable, sha1_blocks_vector, sha1_blocks_extensions); }

BlockFunction sha256_blocks() {
  return on_current_path(sha256_blocks_portable, sha256_blocks_vector, sha256_blocks_extensions);
}

}  // namespace detail
}  // namespace tavrin::crypto
