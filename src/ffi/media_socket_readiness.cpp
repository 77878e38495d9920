// Media socket readiness.
#include "ffi/media_socket_readiness.hpp"

#include "ffi/config_stack.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// An even port at or above the range's first even port, with its RTCP port
// (one above) still inside the range.
bool fits_range(const engine::RtpPortRange& range, uint16_t port) {
  // Strictly below the last port, because the RTCP port is this one plus one: with a range ending
  // at 10003, 10002 passes, and with one ending at 10002 it does not.
  return port % 2 == 0 && port >= range.first_even() && port < range.last();
}

}  // namespace

// The checks run in a fixed order and the first that fails decides the refusal: port range, STUN
// mapping, TURN connection, relay. A bad port is an invalid argument, which waiting cannot cure;
// the other three are a wrong state, so the same call can succeed later.
Read<MediaSocketReadiness> media_socket_readiness(const std::optional<engine::RtpPortRange>& rtp_ports,
                                                  const nat::StackNat* nat,
                                                  const util::SocketAddress& media_address) {
  // Without a configured range any port passes here, odd ones included.
  if (rtp_ports && !fits_range(*rtp_ports, media_address.port)) {
    return refuse(TavrinStatus::InvalidArgument,
                  util::format("the media address's port is {}, and this stack's RTP range {}..{} hands out only even "
                               "ports with the odd port above them inside it; tavrin_stack_rtp_port_reserve gives one",
                               {media_address.port, rtp_ports->first(), rtp_ports->last()}));
  }
  MediaSocketReadiness ready;
  // With no NAT state there is nothing to wait for: success, with the mapping left unset.
  if (nat == nullptr) return ready;
  const std::string address = media_address.to_string();
  // An address with no mapping state skips the switch but still goes through both TURN checks.
  if (std::optional<nat::MappingState> state = nat->mapping_state(media_address)) {
    switch (state->kind) {
      case nat::MappingState::Kind::Waiting:
        return refuse(TavrinStatus::WrongState,
                      util::format("the STUN server has not answered for {} yet: wait for TAVRIN_EVENT_KIND_NAT_MAPPING "
                                   "about it, which arrives within five and a half seconds either way",
                                   {address}));
      // Not yet a success: a TURN check below can still refuse, and the mapping is then dropped
      // with the result.
      case nat::MappingState::Kind::Mapped: ready.mapping = state->public_address; break;
      // No answer ends the wait too, so a silent STUN server does not block the address; the
      // mapping stays unset.
      case nat::MappingState::Kind::Unanswered: break;
    }
  }
  // Asked before the relay, so that when both are pending the caller is told of the connection it
  // has to open itself.
  if (nat->turn_stream_waiting(media_address)) {
    return refuse(TavrinStatus::WrongState,
                  util::format("the connection to the TURN server for {} is not open yet: open the one "
                               "TAVRIN_EVENT_KIND_TURN_STREAM asked for and say so with tavrin_stack_turn_connected, "
                               "or tavrin_stack_turn_closed if it cannot be",
                               {address}));
  }
  if (nat->relay_waiting(media_address)) {
    return refuse(TavrinStatus::WrongState,
                  util::format("the TURN server has not answered for {} yet: wait for TAVRIN_EVENT_KIND_NAT_RELAY about it",
                               {address}));
  }
  return ready;
}

Read<MediaSocketReadiness> media_socket_readiness(const StackState& state, const util::SocketAddress& media_address) {
  // A named empty optional keeps both arms of the conditional below lvalues, so the range is bound
  // by reference and not copied.
  static const std::optional<engine::RtpPortRange> kNoRange;
  const std::optional<engine::RtpPortRange>& range = state.config ? state.config->rtp_ports : kNoRange;
  return media_socket_readiness(range, state.nat.get(), media_address);
}

}  // namespace tavrin::ffi
