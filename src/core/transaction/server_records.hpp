// The stored part of the two server transactions: what the tables, the key
// look-ups and CANCEL matching read of them (their key, request, target,
// state byte and timer values). Their state machines are not part of this
// file; until they exist a server record holds its data and nothing moves it.
#pragma once

#include <cstdint>

#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/server_key.hpp"
#include "core/transaction/timing.hpp"

namespace tavrin::transaction {

struct ServerTransactionRecord {
  TransactionKey key;
  sip::RawMessage request;
  endpoint::RequestTarget target;
  TimerValues timers;
  uint8_t state = 0;
  uint32_t retransmissions_sent = 0;

  bool reliable() const { return target.reliable(); }
  void count_retransmission() { retransmissions_sent = raise_saturating(retransmissions_sent); }
};

struct InviteServerTransaction : ServerTransactionRecord {};
struct NonInviteServerTransaction : ServerTransactionRecord {};

}  // namespace tavrin::transaction
