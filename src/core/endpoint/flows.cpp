// Flows: binding transports, RFC 5626 CRLF keep-alives on TCP and TLS with
// their jittered schedule and pong waits, per-transport intervals, and the
// death of a flow, which ends every client transaction that used it.
#include <limits>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr util::Duration kPongWait = util::Duration::from_secs(10);
constexpr std::string_view kPing = "\r\n\r\n";

bool keeps_alive(sip::TransportProtocol protocol) {
  return protocol == sip::TransportProtocol::Tcp || protocol == sip::TransportProtocol::Tls;
}

}  // namespace

util::Duration Endpoint::keepalive_delay(util::Duration interval, uint32_t draw) {
  const uint64_t nanos = interval.as_nanos_saturating();
  // draw * (nanos / 5) needs up to 96 bits.
  const u128 product = static_cast<u128>(draw) * (nanos / 5);
  const auto jitter = static_cast<uint64_t>(product / std::numeric_limits<uint32_t>::max());
  return util::Duration::from_nanos(nanos - jitter);
}

std::optional<TimerKey> Endpoint::schedule_keepalive(TransportId transport) {
  auto own = keepalive_intervals_.find(transport);
  std::optional<util::Duration> interval =
      own != keepalive_intervals_.end() ? std::optional(own->second) : config_.keepalive_interval;
  if (!interval || !now_) return std::nullopt;
  auto block = rng_.next_block();
  const uint32_t draw = uint32_t{block[0]} << 24 | uint32_t{block[1]} << 16 | uint32_t{block[2]} << 8 | block[3];
  return schedule_timer(now_->saturating_add(keepalive_delay(*interval, draw)), TimerKind::KeepAlive, transport, 0);
}

void Endpoint::arm_keepalives() {
  for (auto& [id, transport] : transports_) {
    if (!keeps_alive(transport.protocol) || transport.keepalive_timer) continue;
    transport.keepalive_timer = schedule_keepalive(id);
  }
}

std::expected<void, EndpointConfigError> Endpoint::set_keepalive(TransportId transport,
                                                                 std::optional<util::Duration> interval,
                                                                 util::Instant now) {
  if (interval && interval->is_zero()) return std::unexpected(EndpointConfigError::ZeroKeepalive);
  now_ = now;
  if (interval) {
    keepalive_intervals_.insert_or_assign(transport, *interval);
  } else {
    keepalive_intervals_.erase(transport);
  }
  auto found = transports_.find(transport);
  if (found != transports_.end() && found->second.keepalive_timer) {
    timer_queue_.cancel(*found->second.keepalive_timer);
    found->second.keepalive_timer.reset();
  }
  arm_keepalives();
  return {};
}

bool Endpoint::settle_streamless_destinations() {
  return stream_destinations_.settle_all(config_.datagram_without_stream_bytes.has_value());
}

void Endpoint::bind_transport(const input::Bound& bound) {
  auto existing = transports_.find(bound.transport);
  if (existing != transports_.end()) {
    if (existing->second.keepalive_timer) timer_queue_.cancel(*existing->second.keepalive_timer);
    if (existing->second.pong_timer) timer_queue_.cancel(*existing->second.pong_timer);
  }
  Transport transport;
  transport.protocol = bound.protocol;
  transport.local = bound.local;
  transport.peer = bound.peer;
  if (keeps_alive(bound.protocol)) transport.stream.emplace(config_.parse_limits);
  Transport& placed = transports_.insert_or_assign(bound.transport, std::move(transport)).first->second;
  if (bound.protocol != sip::TransportProtocol::Udp) {
    if (bound.peer) {
      stream_destinations_.forget(*bound.peer);
    } else {
      stream_destinations_.clear();
    }
  }
  // Every other transport is armed as far as its interval allows since the
  // last arming (only set_keepalive changes an interval, and it arms them
  // all), so arming the new one alone draws what a pass over all would.
  if (keeps_alive(placed.protocol)) placed.keepalive_timer = schedule_keepalive(bound.transport);
}

void Endpoint::keepalive_fired(TransportId id) {
  auto found = transports_.find(id);
  if (found == transports_.end()) return;
  Transport& transport = found->second;
  // A CRLF arriving after this ping is its pong, not the second half of a ping.
  if (transport.stream) transport.stream->expect_pong();
  push_transmit(Transmit{transport.far_end(), std::nullopt, std::make_shared<const std::string>(kPing), id,
                         transport.protocol});
  transport.keepalive_timer = schedule_keepalive(id);
  if (transport.answers_pings && !transport.pong_timer && now_) {
    transport.pong_timer = schedule_timer(now_->saturating_add(kPongWait), TimerKind::PongWait, id, 0);
  }
}

void Endpoint::pong_wait_fired(TransportId id) {
  auto found = transports_.find(id);
  if (found == transports_.end()) return;
  found->second.pong_timer.reset();
  auto dead = diag::DiagnosticEvent::of(diag::DecisionReason::TransportFlowDead);
  dead.address = found->second.far_end();
  dead.protocol = found->second.protocol;
  record_decision(std::nullopt, std::move(dead));
  push_event(events::FlowFailed{id});
  flow_died(id);
}

void Endpoint::flow_died(TransportId transport) {
  auto found = transports_.find(transport);
  if (found == transports_.end()) return;
  auto lost = diag::DiagnosticEvent::of(diag::DecisionReason::TransportLost);
  lost.address = found->second.far_end();
  lost.protocol = found->second.protocol;
  record_decision(std::nullopt, std::move(lost));
  if (found->second.keepalive_timer) timer_queue_.cancel(*found->second.keepalive_timer);
  if (found->second.pong_timer) timer_queue_.cancel(*found->second.pong_timer);
  transports_.erase(found);

  // Client transactions on the flow, INVITE ones first, each in slot order.
  // Server transactions keep running: their own timers end them.
  const std::vector<TransactionId> on_flow = transactions_.clients_on_transport(transport);
  for (const TransactionId& id : on_flow) fail_client_on_transport(id);
}

}  // namespace tavrin::endpoint
