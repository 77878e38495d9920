// Which loops G.711 runs over whole buffers: the portable ones, or ones over
// AVX2, chosen at run time from what the CPU reports. Both give the same bytes
// and samples for every input. Internal to the library; tests and benchmarks
// force a path to compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/path_choice.hpp"

namespace tavrin::media {

// Whether this CPU and its operating system run AVX2 (the compiler's check
// includes the operating system saving the AVX state); asked once.
bool cpu_runs_avx2();

// The choice between a portable path and one over AVX2 that the per-frame
// audio loops make (G.711 here, the speech detector's measure): Path has the
// enumerators Portable and Avx2.
template <class Path>
class Avx2PathChoice {
 public:
  bool supported(Path path) { return path == Path::Portable || best() == Path::Avx2; }
  Path current() { return chosen_.current(&Avx2PathChoice::best); }
  // False (and nothing changed) when the CPU cannot run the path.
  bool hold(Path path) {
    if (!supported(path)) return false;
    chosen_.hold(path);
    return true;
  }

 private:
  static Path best() { return cpu_runs_avx2() ? Path::Avx2 : Path::Portable; }
  util::PathChoice<Path> chosen_;
};

enum class G711Path : uint8_t { Portable, Avx2 };

// Whether this CPU (and its operating system) can run the path.
bool g711_path_supported(G711Path path);

// The path in force: the fastest supported one unless forced.
G711Path g711_path();

// Forces a path for every later G.711 conversion of the process; false (and
// nothing changed) when the CPU cannot run it.
bool set_g711_path(G711Path path);

namespace detail {
// The AVX2 loops over the first whole blocks of 16: they convert n rounded
// down to a multiple of 16 and return that count; the caller converts the
// rest one at a time. Run them only where g711_path_supported(Avx2).
size_t mulaw_decode_avx2(const uint8_t* codes, int16_t* out, size_t n);
size_t alaw_decode_avx2(const uint8_t* codes, int16_t* out, size_t n);
size_t mulaw_encode_avx2(const int16_t* samples, uint8_t* out, size_t n);
size_t alaw_encode_avx2(const int16_t* samples, uint8_t* out, size_t n);
}  // namespace detail

}  // namespace tavrin::media
