// RTP port pairs handed to the application: reservations in rotation over the
// stack's range, skipping pairs a call's media or another reservation uses,
// and released by themselves once a call used the port and let it go.
#include <algorithm>
#include <vector>

#include "engine/engine.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

std::string RtpPortReservation::exhausted_text() const {
  if (!range) return {};
  return util::format("every one of the {} RTP port pairs in {}..{} is in use",
                      {range->pair_count(), range->first(), range->last()});
}

namespace {

std::vector<uint16_t> ports_in_use(const std::map<uint32_t, EngineCall>& calls) {
  std::vector<uint16_t> ports;
  for (const auto& [id, call] : calls) {
    if (call.media_address) ports.push_back(call.media_address->port);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

bool contains(const std::vector<uint16_t>& sorted, uint32_t port) {
  return port <= UINT16_MAX && std::binary_search(sorted.begin(), sorted.end(), static_cast<uint16_t>(port));
}

}  // namespace

void Engine::rtp_port_housekeeping() {
  if (reservations_.empty()) return;
  std::vector<uint16_t> used = ports_in_use(calls_);
  for (auto entry = reservations_.begin(); entry != reservations_.end();) {
    if (contains(used, entry->first)) {
      entry->second = true;
      ++entry;
    } else if (entry->second) {
      entry = reservations_.erase(entry);
    } else {
      ++entry;
    }
  }
}

RtpPortReservation Engine::reserve_rtp_port() {
  RtpPortReservation answer;
  if (!rtp_ports_) return answer;
  rtp_port_housekeeping();
  std::vector<uint16_t> busy = ports_in_use(calls_);
  for (const auto& [port, seen] : reservations_) busy.push_back(port);
  std::sort(busy.begin(), busy.end());
  const RtpPortRange& range = *rtp_ports_;
  uint32_t pairs = range.pair_count();
  uint32_t first_even = range.first_even();
  for (uint32_t tried = 0; tried < pairs; ++tried) {
    uint32_t pair = (uint32_t{port_cursor_} + tried) % pairs;
    uint32_t even = first_even + 2 * pair;
    if (contains(busy, even) || contains(busy, even + 1)) continue;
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
