// TransmitQueue: the endpoint's first-in first-out queue of messages for the
// application to send. Requests, responses of transactions, ACKs and pings
// wait without limit: each stands for work this end took on. A response the
// endpoint writes without a transaction (a 503 at a limit, a 400 to a
// request it cannot take) is a reply to whatever the network sent, so at
// most kStatelessLimit of those wait at once: a flood answered while the
// application polls without draining would otherwise hold one per request.
// The oldest of them goes first, and the count of those dropped is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/endpoint/transport.hpp"

namespace tavrin::endpoint {

class TransmitQueue {
 public:
  static constexpr size_t kStatelessLimit = 1024;

  void push(Transmit transmit);
  // A response written without a transaction; the oldest such waiting
  // answer is dropped first when kStatelessLimit of them wait.
  void push_stateless(Transmit transmit);
  // The oldest message of either kind, in the order they were pushed.
  std::optional<Transmit> pop();

  size_t size() const { return held_.size() + stateless_.size(); }
  size_t stateless_waiting() const { return stateless_.size(); }
  // Stateless answers dropped unsent since the endpoint was made (saturating).
  uint64_t stateless_dropped() const { return stateless_dropped_; }

 private:
  struct Entry {
    uint64_t sequence = 0;
    Transmit transmit;
  };
  std::deque<Entry> held_;
  std::deque<Entry> stateless_;
  uint64_t next_sequence_ = 0;
  uint64_t stateless_dropped_ = 0;
};

}  // namespace tavrin::endpoint
