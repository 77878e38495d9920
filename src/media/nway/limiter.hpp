// Limiter: turns a 32-bit mix sample into a 16-bit one. An envelope that
// follows the magnitude (quick attack over 48 samples, slow release over
// 3840) scales a loud passage so that its envelope maps to 24576, and a soft
// knee above 24576 bends what is left towards 32767 without reaching it
// (32767 itself comes out as 28671).
#pragma once

#include <cstdint>

namespace tavrin::media::nway {

class Limiter {
 public:
  static constexpr uint64_t kCeiling = 24576ull * 256;
  int16_t process(int32_t sample);
  void reset() { envelope_ = 0; }
  uint64_t envelope() const { return envelope_; }

 private:
  uint64_t envelope_ = 0;  // |sample| x 256
};

}  // namespace tavrin::media::nway
