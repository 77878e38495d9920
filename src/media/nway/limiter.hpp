// Limiter: turns a 32-bit mix sample into a 16-bit one. An envelope that
// follows the magnitude (quick attack over 48 samples, slow release over
// 3840) scales a loud passage so that its envelope maps to 24576, and a soft
// knee above 24576 bends what is left towards 32767 without reaching it
// (32767 itself comes out as 28671).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media::nway {

class Limiter {
 public:
  static constexpr uint64_t kCeiling = 24576ull * 256;
  int16_t process(int32_t sample);
  // process() over a block, in[i] to out[i] for i below in.size().
  void process_block(std::span<const int32_t> in, std::span<int16_t> out);
  void reset() { envelope_ = 0; }
  uint64_t envelope() const { return envelope_; }
  void set_envelope(uint64_t envelope) { envelope_ = envelope; }

 private:
  uint64_t envelope_ = 0;  // |sample| x 256
};

// Limiters, each over its own block of `length` samples, run in
// step: limiters[k] turns in[k][i] into out[k][i], with the same results as
// its process_block(). Each envelope is a chain of dependent steps; running
// four chains side by side lets them overlap.
void limit_together(std::span<Limiter* const> limiters, std::span<const int32_t* const> in,
                    std::span<int16_t* const> out, size_t length);

// limit_together() over the differences in[k][i] - less[k][i], which the
// caller keeps inside the 32-bit range, without a pass that makes them
// first where limiters_take_differences() (elsewhere a piece at a time).
void limit_differences(std::span<Limiter* const> limiters, std::span<const int32_t* const> in,
                       std::span<const int32_t* const> less, std::span<int16_t* const> out, size_t length);
bool limiters_take_differences();

}  // namespace tavrin::media::nway
