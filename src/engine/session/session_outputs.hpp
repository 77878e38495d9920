// What a call's media session gives out and the places its captured audio
// goes besides the far end: MediaTransmit (a datagram and where it goes),
// the local recording's capture tap, the recording forks' copies of the RTP
// it sends, and the consent tone's settings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/engine_error.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// The payload is borrowed from a buffer of the session and stays valid until
// the next operation on the session. over_stream: the bytes belong on the
// TCP or TLS connection to the call's TURN server.
struct MediaTransmit {
  util::SocketAddress destination;
  std::span<const uint8_t> payload;
  bool over_stream = false;
};

// Where a packet to route comes from.
enum class PacketKind : uint8_t { Rtp = 0, Rtcp = 1, Dtls = 2 };

// The two sides of a running local recording.
class CaptureRecording {
 public:
  virtual ~CaptureRecording() = default;
  // This end's audio of one frame; an error ends the recording.
  virtual std::expected<void, EngineError> tap_capture(std::span<const int16_t> samples) = 0;
  // The far end's audio of one played frame; an error ends the recording.
  virtual std::expected<void, EngineError> tap_playback(std::span<const int16_t> samples) = 0;
  // The audio written so far.
  virtual util::Duration written() const = 0;
  // The call's audio now comes at `rate` (a codec change): the recording
  // writes out what waits at the old rate and resamples from the new one
  // from now on. An error ends the recording. A recording that takes any
  // rate as it comes keeps the default.
  virtual std::expected<void, EngineError> change_rate(uint32_t rate) {
    (void)rate;
    return {};
  }
  // Writes out what waits and closes the file; the first failure is
  // reported. A recording with no file of its own keeps the default.
  virtual std::expected<void, EngineError> finish() { return {}; }
};

enum class ForkSide : uint8_t { Local = 1, Remote = 2 };

// One RTP packet as the recording forks copy it: the header's fields and the
// payload before protection.
struct ForkPacket {
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  std::span<const uint8_t> payload;
};

// A copy waiting for the recording server: the protected (or plain) RTP
// datagram, where it goes and which of the two streams it belongs to.
struct ForkCopy {
  util::SocketAddress destination;
  ForkSide side = ForkSide::Local;
  std::vector<uint8_t> bytes;
};

class RecordingForks {
 public:
  virtual ~RecordingForks() = default;
  virtual void send(ForkSide side, const ForkPacket& packet) = 0;
  // The oldest copy waiting, taken out of the queue; null when none waits.
  // It stays valid until the next call on the forks.
  virtual const ForkCopy* pop_copy() { return nullptr; }
  // The payload types of the call's audio now (this end's sent packets,
  // the far end's received ones); packets of other types are not copied.
  virtual void use_payload_types(uint8_t sent, uint8_t received) {
    (void)sent;
    (void)received;
  }
};

struct ConsentToneSettings {
  util::Duration length;
  util::Duration interval;  // start to start
  uint32_t frequency_hz = 0;
  int32_t level_dbm0 = 0;
  bool local = false;  // this end hears it too
};

}  // namespace tavrin::engine
