// The few spandsp declarations the G.722 tests need, behind a small RAII
// wrapper so the tests read as plain calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

namespace tavrin::media::codec_test {

class SpandspG722 {
 public:
  SpandspG722()
      : encoder_(g722_encode_init(nullptr, 64000, 0)), decoder_(g722_decode_init(nullptr, 64000, 0)) {}
  ~SpandspG722() {
    g722_encode_free(encoder_);
    g722_decode_free(decoder_);
  }
  SpandspG722(const SpandspG722&) = delete;
  SpandspG722& operator=(const SpandspG722&) = delete;

  std::vector<uint8_t> encode(std::span<const int16_t> samples) {
    std::vector<uint8_t> out(samples.size() / 2);
    const int n = g722_encode(encoder_, out.data(), samples.data(), static_cast<int>(samples.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  std::vector<int16_t> decode(std::span<const uint8_t> bytes) {
    std::vector<int16_t> out(bytes.size() * 2);
    const int n = g722_decode(decoder_, out.data(), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  g722_encode_state_t* encoder_;
  g722_decode_state_t* decoder_;
};

}  // namespace tavrin::media::codec_test
