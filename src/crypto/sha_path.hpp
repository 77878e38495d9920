// Which block functions SHA-1 and SHA-256 run on: the portable ones, or the
// ones over the x86 SHA extensions. The faster path is chosen on first use
// from what the CPU reports; tests and benchmarks may pin either path.
#pragma once

#include <cstdint>

namespace tavrin::crypto {

enum class ShaPath : uint8_t { Portable, Extensions };

// Whether this CPU has the SHA extensions (with the SSSE3 and SSE4.1 they need).
bool sha_extensions_supported();

// The path SHA-1 and SHA-256 use now.
ShaPath sha_path();

// Pins the path for the whole process. Both paths compute the same function,
// so a switch is harmless even while other threads hash. Asking for the
// extensions on a CPU without them changes nothing and answers false.
bool set_sha_path(ShaPath path);

}  // namespace tavrin::crypto
