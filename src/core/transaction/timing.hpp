// The retransmission arithmetic the transaction machines share: T1 times 2^n
// with the factor held at 4294967295 from n = 32 on and the product
// saturating, and the timer values copied from the endpoint at creation.
#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace tavrin::transaction {

struct TimerValues {
  util::Duration t1;
  util::Duration t2;
  util::Duration t4;
};

inline util::Duration doubled(util::Duration t1, uint32_t exponent) {
  uint64_t factor = exponent < 32 ? (uint64_t{1} << exponent) : uint64_t{4294967295u};
  return t1.saturating_mul(factor);
}

inline uint32_t raise_saturating(uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

}  // namespace tavrin::transaction
