// Engine: the stack engine as the poll drives it. The engine merges the media
// sessions' events and the user agent's events into one stream, runs the
// media timers, and keeps the RTCP goodbyes of ended calls. This is the
// surface the C interface calls; the engine itself implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_event.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {
class Agent;
}

namespace tavrin::engine {

class MediaSession;

// The SRTP state of one stream of a call.
struct StreamEncryption {
  std::string name;
  uint8_t suite = 0;         // the CryptoSuite number
  uint8_t key_exchange = 2;  // 0 SDES, 1 DTLS-SRTP, 2 none
  bool encrypted = false;
  bool authenticated = false;
  bool keying = false;       // keying present
};

// An RTCP BYE of an ended call's media, or of one stream of a call.
struct Farewell {
  uint32_t call = 0;
  uint32_t stream = 0;  // the stream number for a per-stream goodbye; 0 otherwise
  std::vector<uint8_t> packet;
  util::SocketAddress destination;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The next event for this poll: first the engine's own queued media
  // events, then one event of each media session that woke it, then the
  // agent's next event (running the media side of call events as it goes).
  // Never fails; media failures come as the Failed media event.
  virtual EngineEvent next_event(ua::Agent& agent, util::Instant now) = 0;
  // Runs each media session's timer step and each ICE agent's timers.
  virtual void handle_media_timers(util::Instant now) = 0;
  // The earliest timer of all media sessions and ICE agents.
  virtual std::optional<util::Instant> walk_media_timers() const = 0;
  // The SRTP state of the call's streams, in stream order.
  virtual std::vector<StreamEncryption> stream_encryption(uint32_t call) const = 0;
  // The next RTCP BYE of an ended call's media, then of single streams.
  virtual std::optional<Farewell> pop_farewell() = 0;
  virtual std::optional<Farewell> pop_stream_farewell() = 0;
  // The call's media session, when it has one.
  virtual std::weak_ptr<MediaSession> media_weak(uint32_t call) const = 0;
  // The statistics of the call's live media session at `now`, read under the
  // session's lock; none when the call has no live session, the session has
  // ended, or this thread already holds its lock.
  virtual std::optional<StreamStatistics> stream_statistics(uint32_t call, util::Instant now) = 0;
  // Whether the media of some call uses that local socket.
  virtual bool call_uses_socket(const util::SocketAddress& local) const = 0;
};

}  // namespace tavrin::engine
