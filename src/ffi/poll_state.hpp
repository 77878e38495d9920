// What the stack keeps for its poll behind the stack lock: the started flag,
// the transport failures the application reported since the last poll, the
// farewell queue, the participant changes waiting for the audio device
// engine, and the bookkeeping event conversion does across polls (caller
// presentations, the calls whose media is the stack's own, the running
// network tests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/audio_engine.hpp"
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

// A participant that joins the audio device engine's pump, or leaves it
// (none), under its key: the call's handle.
struct ParticipantChange {
  uint64_t key = 0;
  std::optional<audio::CallMediaParticipant> joining;
};

struct PollState {
  bool started = false;
  std::vector<TransportFailure> transport_failures;
  FarewellQueue farewells;
  // Call id -> the caller presentation every event of the call carries.
  std::unordered_map<uint32_t, std::shared_ptr<const ua::CallerIdentity>> presentations;
  // The stack-described calls: those placed, answered or rung with a media
  // address, whose descriptions the stack writes, and their forks. A call
  // leaves when it ends.
  std::unordered_set<uint32_t> own_media_calls;
  std::vector<NetworkTest> network_tests;
  // The number the next network test gets: 0 on a new stack, one more per
  // started test.
  uint32_t next_network_test = 0;
  // Joins and leaves for the audio device engine, oldest first; kept only on
  // a stack that has one, and handed over when the poll holds its lock.
  std::vector<ParticipantChange> participant_changes;
  // Transport number -> TavrinTransport number, for the transports bound and
  // not yet forgotten.
  std::unordered_map<uint32_t, uint32_t> transport_protocols;
  // Numbers the application reported closed or failed since the last poll.
  // The poll forgets each that was not bound again once its events are
  // made; until then it stays known, as a retired transport.
  std::vector<uint32_t> closed_transports;
  // Announcements withdrawn by the application since the last poll; their
  // handles are retired by the next one.
  std::vector<uint32_t> forgotten_announcements;

  bool owns_media(uint32_t call) const;
};

}  // namespace tavrin::ffi
