// L16 byte order and whole-frame rules.
#include "media/formats/l16.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavrin::media {
namespace {

TEST(L16, NetworkByteOrderBothWays) {
  const std::array<int16_t, 3> samples{0x1234, -2, -32768};
  std::array<uint8_t, 6> bytes{};
  ASSERT_EQ(l16_encode(1, samples, bytes), 3u);
  EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x12, 0x34, 0xff, 0xfe, 0x80, 0x00}));
  std::array<int16_t, 3> back{};
  ASSERT_EQ(l16_decode(1, bytes, back), 3u);
  EXPECT_EQ(back, samples);
}

TEST(L16, WholeFramesOnly) {
  struct Case {
    uint8_t channels;
    size_t bytes;
    size_t out;
    size_t decoded;
  };
  // Decoding: an odd trailing byte or a partial frame is ignored.
  const Case decode_cases[] = {{1, 5, 10, 2}, {1, 8, 3, 3}, {2, 6, 10, 2}, {2, 8, 3, 2}, {1, 0, 4, 0}, {0, 8, 8, 0}};
  for (const Case& c : decode_cases) {
    std::vector<uint8_t> payload(c.bytes, 0x01);
    std::vector<int16_t> out(c.out, 0);
    EXPECT_EQ(l16_decode(c.channels, payload, out), c.decoded) << int(c.channels) << "ch " << c.bytes << " bytes";
  }
  // Encoding into 5 bytes writes 2 samples; stereo needs whole frames of samples.
  const Case encode_cases[] = {{1, 5, 10, 2}, {1, 20, 3, 3}, {2, 20, 3, 2}, {2, 6, 10, 2}, {0, 8, 8, 0}};
  for (const Case& c : encode_cases) {
    std::vector<int16_t> samples(c.out, 7);
    std::vector<uint8_t> out(c.bytes, 0xAA);
    const size_t n = l16_encode(c.channels, samples, out);
    EXPECT_EQ(n, c.decoded) << int(c.channels) << "ch into " << c.bytes << " bytes";
    for (size_t i = 2 * n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << "byte " << i << " written";
  }
}

}  // namespace
}  // namespace tavrin::media
