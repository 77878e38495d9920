// Which block functions SHA-1 and SHA-256 run on: the portable ones, the ones
// whose message schedule runs on vector registers (AVX2, with the BMI1/BMI2
// forms in the rounds), or the ones over the x86 SHA extensions. The fastest
// path the CPU offers is chosen on first use; tests and benchmarks may pin any
// path the CPU supports.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::crypto {

enum class ShaPath : uint8_t { Portable, VectorSchedule, Extensions };

// The path's name in lower snake case ("portable", "vector_schedule",
// "extensions"), as tests and benchmarks print it.
std::string_view sha_path_name(ShaPath path);

// Whether this CPU has the SHA extensions (with the SSSE3 and SSE4.1 they need).
bool sha_extensions_supported();

// Whether this CPU and system offer AVX2, BMI1 and BMI2 (the system saving the
// vector registers) for the vector-schedule path.
bool sha_vector_schedule_supported();

// Whether `path` can run here; the portable path always can.
bool sha_path_supported(ShaPath path);

// The path SHA-1 and SHA-256 use now.
ShaPath sha_path();

// Pins the path for the whole process. All paths compute the same function,
// so a switch is harmless even while other threads hash. Asking for a path
// this CPU lacks changes nothing and answers false.
bool set_sha_path(ShaPath path);

}  // namespace tavrin::crypto
