// IceAgent: what a call's media session asks of the call's full ICE agent
// (RFC 8445): the selected path of a component, datagrams wrapped for that
// path (directly, through a TURN Send indication or ChannelData, or framed for
// a TCP or TLS connection to the TURN server), the agent's own datagrams, and
// the STUN transaction ids the owner hands it from its seeded generator, since
// the agent draws no randomness of its own; its timer, the release of its
// relays when the call ends, and its report of the paths it tried; the far
// end's parameters, restarts and the credentials of a coming restart, the
// candidates this end describes, and the TCP or TLS connection to a TURN
// server read frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nat/ice/ice_path_report.hpp"
#include "nat/ice_error.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/shared_relay.hpp"
#include "nat/turn_stream_framer.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ice {
// Whose a datagram on a shared socket is (nat/ice/ice_records.hpp).
enum class IceClaim : uint8_t;
}  // namespace tavrin::ice

namespace tavrin::nat {

class SharedRelay;

// The local and remote ends of a component's selected pair.
struct IcePath {
  util::SocketAddress local;
  util::SocketAddress remote;
};

// A payload made ready for the selected path: `length` bytes at the start of
// the caller's buffer, to go to `destination`; over_stream when they belong
// on the TCP or TLS connection to the TURN server.
struct IceWrapped {
  util::SocketAddress destination;
  size_t length = 0;
  bool over_stream = false;
};

// A datagram the agent wants sent (checks, answers, keep-alives, TURN).
struct IceTransmit {
  util::SocketAddress destination;
  std::vector<uint8_t> bytes;
  bool over_stream = false;
};

inline constexpr size_t kIceTransactionIdSize = 12;

// What the agent made of a received datagram: Data (the bytes start..end of
// it are media of the stream's component), Consumed (used or dropped), or
// NotOurs.
struct IceReceive {
  enum class Kind : uint8_t { Data, Consumed, NotOurs };
  Kind kind = Kind::NotOurs;
  size_t stream = 0;
  uint16_t component = 1;
  size_t start = 0;
  size_t end = 0;
};

// What the agent reports to its owner, in the order it happened.
enum class IceEventKind : uint8_t {
  GatheringComplete,
  Selected,      // a pair was selected for a component: local and remote
  StreamFailed,  // stream
  AllCompleted,
  AllFailed,
  ConsentLost,  // stream, component
  RoleChanged,
};

struct IceEvent {
  IceEventKind kind = IceEventKind::GatheringComplete;
  size_t stream = 0;
  uint16_t component = 1;
  util::SocketAddress local{};
  util::SocketAddress remote{};
};

class IceAgent {
 public:
  virtual ~IceAgent() = default;

  // The selected pair of the stream's component; none before one is chosen.
  virtual std::optional<IcePath> send_path(size_t stream, uint16_t component) const = 0;
  // Wraps the payload into `out` for the selected path; none without a path
  // or when `out` is too short.
  virtual std::optional<IceWrapped> wrap_for_path(size_t stream, uint16_t component, std::span<const uint8_t> payload,
                                                  std::span<uint8_t> out, util::Instant now) = 0;
  // The agent's next datagram to send; none when nothing waits.
  virtual std::optional<IceTransmit> poll_transmit(util::Instant now) = 0;
  // How many transaction ids the agent's pool lacks.
  virtual size_t transaction_ids_wanted() const = 0;
  virtual void supply_transaction_id(std::span<const uint8_t, kIceTransactionIdSize> id) = 0;

  // When handle_timeout is next due; none while no timer runs.
  virtual std::optional<util::Instant> poll_timeout() const = 0;
  // Checks, retransmissions, keep-alives and consent due by now.
  virtual void handle_timeout(util::Instant now) = 0;
  // Gives up every live relay (an allocation the agent was the last user of
  // is refreshed with lifetime zero); the refreshes wait in poll_transmit.
  virtual void release_relays(util::Instant now) = 0;
  // The pairs formed for the stream, oldest first; empty for a stream the
  // agent does not have.
  virtual std::vector<PathCandidateRecord> path_candidates(size_t stream) const = 0;
  // One summary per relay, in the agent's order.
  virtual std::vector<RelaySummary> relay_summaries() const = 0;
  // Whether a datagram on the shared socket `local` from `source` is the
  // agent's (Ours), its TURN server's traffic without peer data
  // (RelayControl) or neither (NotOurs); changes nothing.
  virtual ice::IceClaim claims_datagram(const util::SocketAddress& local, const util::SocketAddress& source,
                                        std::span<const uint8_t> bytes) const = 0;
  // A datagram that arrived on a host socket from `source`.
  virtual IceReceive receive(const util::SocketAddress& local, const util::SocketAddress& source,
                             std::span<const uint8_t> bytes, util::Instant now) = 0;
  // A datagram from the TURN server at `server`, reached from the host socket
  // `local`: TURN's Data indications and ChannelData are unwrapped.
  virtual IceReceive receive_relay_datagram(const util::SocketAddress& local, const util::SocketAddress& server,
                                            std::span<const uint8_t> bytes, util::Instant now) = 0;
  // Bytes read from the TCP or TLS connection to the TURN server at
  // `server`, reached from the host socket `local`; false when the agent
  // has no relay over a stream for them.
  virtual bool append_relay_stream(const util::SocketAddress& local, const util::SocketAddress& server,
                                   std::span<const uint8_t> bytes) = 0;
  // The next whole frame of that connection, copied into `frame` (emptied
  // first) and handed to the relay at once, so that each frame is read
  // once: the result is what the agent made of it (a Data range is one of
  // `frame`); none while no frame is whole or without such a relay; a
  // framing error loses the connection. The owner calls it until it gives
  // none.
  virtual std::expected<std::optional<IceReceive>, TurnFramingError> receive_relay_stream(
      const util::SocketAddress& local, const util::SocketAddress& server, std::vector<uint8_t>& frame,
      util::Instant now) = 0;
  // The connection to the TURN server closed: its relay is lost.
  virtual void relay_stream_closed(const util::SocketAddress& local, const util::SocketAddress& server,
                                   util::Instant now) = 0;
  // The oldest event not yet taken; none when none waits.
  virtual std::optional<IceEvent> poll_event() = 0;

  // ---- The call's parameters ----
  // The far end's ufrag, password, candidates, pacing and lite flag for the
  // stream, from its description. Changed credentials are refused
  // (RestartRequired) until this end restarts; the stream is then unchanged.
  virtual std::expected<void, IceError> set_remote_stream(size_t stream, const IceSdpAttributes& attributes,
                                                          util::Instant now) = 0;
  // An ICE restart under new local credentials (both must change, else
  // SameCredentials); the path in use carries media until a new one is
  // selected.
  virtual std::expected<void, IceError> restart(const IceCredentialsText& credentials) = 0;
  // Local credentials offered for a restart the far end has not answered:
  // checks under them are claimed and held. None withdraws them.
  virtual void announce_credentials(std::optional<IceCredentialsText> credentials) = 0;
  // The candidates a description of this end carries for the stream.
  virtual std::vector<SdpCandidate> local_candidates(size_t stream) const = 0;
  // The selected pair of the component: its local candidate's address and
  // the far end's; none before one is selected.
  virtual std::optional<IcePath> selected_pair(size_t stream, uint16_t component) const = 0;
  // The relays that still hold an allocation, one new reference each.
  virtual std::vector<std::shared_ptr<SharedRelay>> live_relays() const = 0;
  // Takes the agent's relays out: those still allocated that nothing else
  // shares come back bare (client and server), in the agent's order; the
  // agent keeps none, and sends nothing for them.
  virtual std::vector<BareRelay> into_live_relays() = 0;
};

}  // namespace tavrin::nat
