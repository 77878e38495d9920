// Flow keep-alives: which accounts keep their path to the server open and
// how. Over UDP the agent sends a lone double CRLF on its own schedule; over
// TCP and TLS the endpoint pings each transport at the smallest interval of
// its accounts; WebSocket flows keep alive by their own pings. The schedule
// is worked out again from scratch whenever something it rests on changes,
// and an account whose interval stayed keeps its next instant.
#include <algorithm>

#include "ua/user_agent.hpp"

namespace tavrin::ua {

void UserAgent::schedule_keepalives(util::Instant now) {
  using S = RegistrationState;
  std::unordered_map<TransportId, util::Duration> streams;
  for (AccountId id : account_handles()) {
    const Account& held = accounts_.at(id);
    std::optional<util::Duration> interval;
    std::optional<endpoint::Endpoint::TransportInfo> flow = endpoint_.transport_info(held.transport);
    if (!keepalives_stopped(recovery_.state) && held.address_known) {
      interval = held.keepalive;
      if (!interval && keepalive_.interval && flow && flow->protocol == sip::TransportProtocol::Udp &&
          mapped_accounts_.contains(id)) {
        interval = keepalive_.interval;
      }
      if (held.registrar) {
        auto registration = registrations_.find(id);
        bool live = registration != registrations_.end() && !registration->second.unregistering;
        if (live) {
          S state = registration->second.state;
          live = state == S::Registering || state == S::Registered || state == S::Refreshing ||
                 state == S::Retrying || state == S::Restored;
        }
        if (!live) interval.reset();
      }
    }
    if (interval && flow && flow->protocol == sip::TransportProtocol::Udp) {
      auto entry = keepalive_.schedule.find(id);
      if (entry == keepalive_.schedule.end() || entry->second.interval != *interval) {
        schedule_keepalive(id, *interval, now);
      }
      continue;
    }
    keepalive_.schedule.erase(id);
    deadlines_.clear(DeadlineKind::KeepAlive, id);
    if (interval && flow &&
        (flow->protocol == sip::TransportProtocol::Tcp || flow->protocol == sip::TransportProtocol::Tls)) {
      auto [slot, added] = streams.emplace(held.transport, *interval);
      if (!added) slot->second = std::min(slot->second, *interval);
    }
  }
  for (const auto& [transport, interval] : stream_keepalives_) {
    if (!streams.contains(transport)) (void)endpoint_.set_keepalive(transport, std::nullopt, now);
  }
  for (const auto& [transport, interval] : streams) {
    auto before = stream_keepalives_.find(transport);
    if (before == stream_keepalives_.end() || before->second != interval) {
      (void)endpoint_.set_keepalive(transport, interval, now);
    }
  }
  stream_keepalives_ = std::move(streams);
}

}  // namespace tavrin::ua
