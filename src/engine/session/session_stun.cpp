// The session as the stack's STUN switch sees it: whether a datagram that
// the application handed to the stack is the session's, by its ICE arm, and
// taking it through the receive path; and the connection to the TURN server
// of its agent's relay over a stream.
#include <variant>

#include "engine/nat/call_stun.hpp"
#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {

StunClaim CallMediaSession::claim_datagram(const util::SocketAddress& source, std::span<const uint8_t> bytes) {
  if (const auto* lite = std::get_if<LiteSessionIce>(&ice_)) {
    return lite->responder ? lite_claim(*lite->responder, lite_path_, source, bytes) : StunClaim::NotOurs;
  }
  if (const auto* full = std::get_if<FullSessionIce>(&ice_)) {
    if (!full->agent || !media_socket_) return StunClaim::NotOurs;
    return agent_claim(*full->agent, *media_socket_, source, bytes);
  }
  // RTCP is multiplexed on the RTP address unless it has one of its own.
  if (source == rtp_.remote() || source == rtp_.peer_address()) return StunClaim::Ours;
  const auto* rtcp = std::get_if<util::SocketAddress>(&rtcp_target_);
  return rtcp != nullptr && *rtcp == source ? StunClaim::Ours : StunClaim::NotOurs;
}

bool CallMediaSession::take_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                     util::Instant now) {
  const DatagramInput sorted = sort_datagram(bytes, source, now);
  return sorted.unwrapped || media_input_taken(sorted.input);
}

// --- The relay over a stream ---

std::optional<util::SocketAddress> CallMediaSession::relay_stream_server() {
  const auto* full = std::get_if<FullSessionIce>(&ice_);
  if (full == nullptr || !full->agent) return std::nullopt;
  return relay_server_;
}

RelayStreamRead CallMediaSession::read_relay_stream(std::span<const uint8_t> bytes, std::vector<uint8_t>& frame,
                                                    util::Instant now) {
  using K = RelayStreamRead::Kind;
  switch (receive_from_relay_stream(bytes, frame, now)) {
    case RelayStreamOutcome::NotTaken: return {K::NotTaken};
    case RelayStreamOutcome::Frame: return {K::Frame};
    case RelayStreamOutcome::Nothing: return {K::Nothing};
    case RelayStreamOutcome::FramingError: break;
  }
  return {K::FramingError, relay_stream_failure_};
}

void CallMediaSession::relay_stream_closed(util::Instant now) {
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent && relay_server_) {
    full->agent->relay_stream_closed(media_socket_.value_or(util::SocketAddress{}), *relay_server_, now);
  }
  drain_ice_events();
}

}  // namespace tavrin::engine
