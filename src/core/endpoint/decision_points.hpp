// DecisionPoints: the named decisions the send and response paths take, one
// member per decision, called at the moment the decision is taken. The
// diagnostic store records them in the record of the Call-ID they name; until
// it is attached these calls keep the places and arguments fixed and record
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::endpoint {

struct DecisionPoints {
  // "transport.selected": the transport a new out-of-dialog request goes on.
  void transport_selected(std::string_view /*call_id*/, const RequestTarget& /*target*/) {}
  // "transport.compacted.size": a request rewritten with compact names to fit a datagram.
  void transport_compacted(std::optional<std::string_view> /*call_id*/, uint64_t /*size*/, uint32_t /*limit*/) {}
  // "transport.promoted.size": a request too large for a datagram moved to a stream.
  void transport_promoted(std::optional<std::string_view> /*call_id*/, uint64_t /*size*/, uint32_t /*limit*/,
                          const RequestTarget& /*target*/) {}
  // "transport.kept.datagram": an oversized request sent as a datagram to a streamless destination.
  void transport_kept(std::optional<std::string_view> /*call_id*/, uint64_t /*size*/, uint32_t /*limit*/) {}
  // "transport.refused.size": too large for a datagram and no stream transport open.
  void transport_refused(std::optional<std::string_view> /*call_id*/, uint64_t /*size*/, uint32_t /*limit*/,
                         const util::SocketAddress& /*destination*/) {}
  // "request.sent", "response.sent", "request.retransmitted", "response.retransmitted".
  void message_sent(const sip::RawMessage& /*message*/, const RequestTarget& /*target*/, bool /*retransmission*/) {}
  // "failure.refused": a final 300-699 (401 and 407 excepted) ended a request.
  void failure_refused(const sip::RawMessage& /*response*/) {}
  // "dialog.created": a response or an answered request made a dialog.
  void dialog_created(const sip::RawMessage& /*message*/, const RequestTarget& /*target*/) {}
  // "dialog.fork.dropped": a 2xx of a further fork refused at the dialog limit.
  void dialog_fork_dropped(const sip::RawMessage& /*response*/) {}
};

}  // namespace tavrin::endpoint
