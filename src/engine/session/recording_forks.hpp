// ServerForks: the two streams a call's media session copies its RTP into
// for a recording server (RFC 7866): this end's sent audio (label 1) and the
// far end's received audio (label 2). Each copy is rewritten into the fork's
// own RTP stream (its SSRC, its sequence numbers and timestamps, running on
// without a jump when the far end changes SSRC), protected with the fork's
// own SRTP context when it has one, and queued for the application, which
// sends it from the stream's socket. At most kQueueLimit copies wait; a new
// one beyond that drops the oldest, and the drops are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/session/session_outputs.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "util/ip_address.hpp"

namespace tavrin::engine {

// One stream sent to the recording server.
struct RecordingFork {
  // Attaching a fork with the id of the one a side already has keeps the
  // running one (its SRTP context and numbering) and takes only its
  // destination.
  uint32_t id = 0;
  util::SocketAddress destination;
  uint32_t ssrc = 0;
  uint16_t first_sequence = 0;
  uint32_t first_timestamp = 0;
  // None: the copies go as plain RTP.
  std::optional<srtp::SrtpContext> srtp;
};

class ServerForks final : public RecordingForks {
 public:
  static constexpr size_t kQueueLimit = 100;

  // `sent`: the payload type of the audio this end sends; `received`: of
  // the audio the far end sends; `offered`: the type the copies carry (the
  // one the recording server was offered).
  ServerForks(uint8_t sent, uint8_t received, uint8_t offered);

  // This end's fork, then the far end's; an absent one leaves its side
  // without a fork (nothing of that side is copied).
  void attach(std::optional<RecordingFork> local, std::optional<RecordingFork> remote);
  // The payload type the copies carry from now on.
  void set_offered_payload_type(uint8_t offered) { offered_ = offered; }

  // RecordingForks.
  void send(ForkSide side, const ForkPacket& packet) override;
  const ForkCopy* pop_copy() override;
  void use_payload_types(uint8_t sent, uint8_t received) override;

  const RecordingFork* fork(ForkSide side) const;
  size_t waiting() const { return waiting_; }
  // Copies dropped because kQueueLimit others were waiting.
  uint64_t dropped() const { return dropped_; }
  // Packets not copied: another payload type, no fork for the side, out of
  // order, or refused by SRTP.
  uint64_t passed_over() const { return passed_over_; }

 private:
  struct Written {
    uint16_t next_sequence = 0;
    uint32_t next_timestamp = 0;
  };
  struct Side {
    uint8_t payload_type = 0;  // of the packets copied from the call
    std::optional<RecordingFork> fork;
    std::optional<uint16_t> sequence_offset;
    std::optional<uint32_t> timestamp_offset;
    std::optional<uint32_t> last_source;
    std::optional<Written> last_written;
  };
  Side& side_of(ForkSide side) { return side == ForkSide::Local ? local_ : remote_; }
  static void take_fork(Side& side, std::optional<RecordingFork> fork);
  void queue(ForkCopy copy);

  Side local_;
  Side remote_;
  uint8_t offered_ = 0;
  // A ring of kQueueLimit copies: `waiting_` of them from `oldest_` on.
  std::vector<ForkCopy> ring_;
  size_t oldest_ = 0;
  size_t waiting_ = 0;
  // The copy handed out last, and buffers of copies gone, used again so
  // that a running fork allocates nothing per packet.
  ForkCopy handed_out_;
  std::vector<std::vector<uint8_t>> spare_;
  uint64_t dropped_ = 0;
  uint64_t passed_over_ = 0;
};

}  // namespace tavrin::engine
