// ProvisionalHandle: the name of one reliable provisional response (PRACK
// handling) by slot index and generation. Only the name lives here so far:
// the events that carry it are declared with it.
#pragma once

#include <cstdint>

namespace tavrin::endpoint {

struct ProvisionalHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  friend constexpr bool operator==(const ProvisionalHandle&, const ProvisionalHandle&) = default;
};

}  // namespace tavrin::endpoint
