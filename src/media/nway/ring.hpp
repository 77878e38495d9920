// SampleRing: a fixed ring of 16-bit samples with a read position and a
// fill count. Pushing more than it holds keeps the newest samples; popping
// more than it holds gives what there is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::media::nway {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : samples_(capacity) {}
  // Appends, overwriting the oldest samples when full.
  void push(std::span<const int16_t> samples);
  // Copies out up to out.size() of the oldest samples; the count.
  size_t pop(std::span<int16_t> out);
  size_t size() const { return fill_; }
  size_t capacity() const { return samples_.size(); }

 private:
  std::vector<int16_t> samples_;
  size_t read_ = 0;
  size_t fill_ = 0;
};

}  // namespace tavrin::media::nway
