// The sample ring against a plain queue: pushes and pops of every size from
// none to past the capacity, in a seeded random order, for capacities from
// one sample to a 60 ms frame at 48 kHz; what comes out, the fill, and the
// oldest samples given up when a push overflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "media/nway/ring.hpp"

namespace tavrin::media::nway {
namespace {

TEST(SampleRing, MatchesAPlainQueue) {
  uint64_t state = 0x243f6a8885a308d3ull;
  const auto next = [&state] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
  size_t overflowed = 0, wrapped_pops = 0;
  for (const size_t capacity : {1u, 2u, 7u, 160u, 320u, 961u, 2880u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    SampleRing ring(capacity);
    std::deque<int16_t> plain;
    int16_t value = 0;
    size_t read = 0;  // where the ring's oldest sample sits in its storage
    for (int step = 0; step < 4000; ++step) {
      const size_t size = next() >> 32 & 3 ? static_cast<size_t>(next() >> 40) % (capacity + 2)
                                           : static_cast<size_t>(next() >> 40) % (2 * capacity + 3);
      if ((next() >> 20) % 2 == 0) {
        std::vector<int16_t> in(size);
        for (int16_t& s : in) s = value++;
        ring.push(in);
        // The ring keeps the last `capacity` of a longer push; stored ones
        // past the room push the oldest out.
        const size_t stored = std::min(size, capacity);
        read = (read + (plain.size() + stored > capacity ? plain.size() + stored - capacity : 0)) % capacity;
        for (const int16_t s : in) plain.push_back(s);
        while (plain.size() > capacity) {
          plain.pop_front();
          ++overflowed;
        }
      } else {
        std::vector<int16_t> out(size, -1);
        const size_t count = ring.pop(out);
        ASSERT_EQ(count, std::min(size, plain.size())) << "step " << step;
        if (read + count > capacity) ++wrapped_pops;
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(out[i], plain.front()) << "step " << step << ", sample " << i;
          plain.pop_front();
        }
        read = (read + count) % capacity;
        for (size_t i = count; i < size; ++i) ASSERT_EQ(out[i], -1) << "step " << step << ", past the count";
      }
      ASSERT_EQ(ring.size(), plain.size()) << "step " << step;
    }
  }
  EXPECT_GT(overflowed, 10000u) << "pushes past the capacity";
  EXPECT_GT(wrapped_pops, 1000u) << "pops across the end of the storage";
}

}  // namespace
}  // namespace tavrin::media::nway
