// What the stack keeps for its poll behind the stack lock: the started flag,
// the transport failures the application reported since the last poll, the
// farewell queue, and the bookkeeping event conversion does across polls
// (caller presentations, the calls whose media is the stack's own, the
// running network tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ffi/farewell_queue.hpp"
#include "ffi/network_test.hpp"

namespace tavrin::ua {
struct CallerIdentity;
}

namespace tavrin::ffi {

// A transport failure the application reported (tavrin_stack_transport_failed).
struct TransportFailure {
  uint32_t transport = 0;
  uint32_t protocol = 0;  // TavrinTransport number, 0 unknown
  uint32_t error = 0;     // TavrinTransportError number
  uint32_t tls = 0;       // TavrinTlsFailure number
  std::string detail;
};

struct PollState {
  bool started = false;
  std::vector<TransportFailure> transport_failures;
  FarewellQueue farewells;
  // Call id -> the caller presentation every event of the call carries.
  std::unordered_map<uint32_t, std::shared_ptr<const ua::CallerIdentity>> presentations;
  // Calls whose media runs on the stack's own media address.
  std::vector<uint32_t> own_media_calls;
  std::vector<NetworkTest> network_tests;
  // Transport number -> TavrinTransport number, for the transports bound so far.
  std::unordered_map<uint32_t, uint32_t> transport_protocols;

  bool owns_media(uint32_t call) const;
};

}  // namespace tavrin::ffi
