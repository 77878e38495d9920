// RTP port pairs handed to the application: reservations in rotation over the
// stack's range, skipping pairs a call's media or another reservation uses,
// and released by themselves once a call used the port and let it go (the
// count of calls per port, Engine::count_media_port, does that as calls
// change; nothing walks the calls).
#include "engine/engine.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

std::string RtpPortReservation::exhausted_text() const {
  if (!range) return {};
  return util::format("every one of the {} RTP port pairs in {}..{} is in use",
                      {range->pair_count(), range->first(), range->last()});
}

RtpPortReservation Engine::reserve_rtp_port() {
  RtpPortReservation answer;
  if (!rtp_ports_) return answer;
  // A port is busy while a call's record names it or a reservation holds it;
  // both tables change with the calls, so a try costs two look-ups however
  // many calls there are.
  auto busy = [this](uint32_t port) {
    return port <= UINT16_MAX &&
           (media_port_users_.contains(static_cast<uint16_t>(port)) || reservations_.contains(static_cast<uint16_t>(port)));
  };
  const RtpPortRange& range = *rtp_ports_;
  uint32_t pairs = range.pair_count();
  uint32_t first_even = range.first_even();
  for (uint32_t tried = 0; tried < pairs; ++tried) {
    uint32_t pair = (uint32_t{port_cursor_} + tried) % pairs;
    uint32_t even = first_even + 2 * pair;
    if (busy(even) || busy(even + 1)) continue;
    reservations_.emplace(static_cast<uint16_t>(even), false);
    port_cursor_ = static_cast<uint16_t>(pair + 1 == pairs ? 0 : pair + 1);
    answer.kind = RtpPortReservation::Kind::Reserved;
    answer.port = static_cast<uint16_t>(even);
    return answer;
  }
  answer.kind = RtpPortReservation::Kind::Exhausted;
  answer.range = range;
  return answer;
}

bool Engine::release_rtp_port(uint16_t port) { return reservations_.erase(port) > 0; }

}  // namespace tavrin::engine
