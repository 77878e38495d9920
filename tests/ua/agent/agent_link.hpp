// Two agents joined by an in-memory datagram link on virtual time, no
// sockets: alice at 192.0.2.1 and bob at 192.0.2.2 on UDP transport 0, each
// datagram arriving 5 ms after it left. The run steps from the next
// datagram or deadline to the next.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent_fixture.hpp"

namespace tavrin::ua::test {

inline const util::SocketAddress kLinkAlice = addr("192.0.2.1:5060");
inline const util::SocketAddress kLinkBob = addr("192.0.2.2:5060");

// Two agents on UDP transport 0, each datagram arriving 5 ms after it left.
class AgentLink {
 public:
  static constexpr util::Duration kDelay = util::Duration::from_millis(5);

  AgentLink(UserAgent& alice, UserAgent& bob) : agents_{&alice, &bob} {}

  util::Instant now() const { return now_; }
  // When set, sees each datagram before its agent does and may take it
  // (true): a test plays a layer the agent does not have with it.
  std::function<bool(size_t to, const std::string& bytes, util::Instant now)> intercept;
  // What each side sent, in order.
  const std::vector<std::string>& sent(size_t side) const { return sent_[side]; }

  // Takes what both agents queued onto the link.
  void collect() {
    for (size_t side = 0; side < 2; ++side) {
      while (auto transmit = agents_[side]->poll_transmit()) {
        EXPECT_EQ(transmit->destination, address(1 - side));
        sent_[side].push_back(*transmit->bytes);
        in_flight_.push_back({now_.saturating_add(kDelay), 1 - side, *transmit->bytes});
      }
    }
  }

  // Advances to the next datagram or deadline before `limit` and handles it.
  bool step(util::Instant limit) {
    collect();
    std::optional<util::Instant> next;
    auto consider = [&](std::optional<util::Instant> at) {
      if (at && (!next || *at < *next)) next = at;
    };
    for (const InFlight& datagram : in_flight_) consider(datagram.due);
    for (UserAgent* agent : agents_) consider(agent->next_wakeup());
    if (!next || *next > limit) return false;
    now_ = std::max(now_, *next);
    std::deque<InFlight> due;
    std::erase_if(in_flight_, [&](const InFlight& datagram) {
      if (datagram.due > now_) return false;
      due.push_back(datagram);
      return true;
    });
    for (const InFlight& datagram : due) {
      if (intercept && intercept(datagram.to, datagram.bytes, now_)) continue;
      auto taken = agents_[datagram.to]->pump_input(
          endpoint::input::Datagram{address(1 - datagram.to), address(datagram.to), datagram.bytes, 0}, now_);
      EXPECT_TRUE(taken);
    }
    for (UserAgent* agent : agents_) {
      if (auto wake = agent->next_wakeup(); wake && *wake <= now_) agent->tick(now_);
    }
    collect();
    return true;
  }

  void run_until(util::Instant limit) {
    while (step(limit)) {
    }
    now_ = std::max(now_, limit);
  }

  static util::SocketAddress address(size_t side) { return side == 0 ? kLinkAlice : kLinkBob; }

 private:
  struct InFlight {
    util::Instant due;
    size_t to;
    std::string bytes;
  };
  UserAgent* agents_[2];
  util::Instant now_ = at_ms(0);
  std::vector<InFlight> in_flight_;
  std::vector<std::string> sent_[2];
};

// An agent with its UDP transport 0 bound at `local`.
inline UserAgent agent_at(const util::SocketAddress& local, std::span<const uint8_t, 32> entropy) {
  auto agent = UserAgent::create({}, entropy);
  EXPECT_TRUE(agent);
  (void)agent->pump_input(endpoint::input::Bound{local, std::nullopt, 0, sip::TransportProtocol::Udp}, at_ms(0));
  return std::move(*agent);
}

}  // namespace tavrin::ua::test
