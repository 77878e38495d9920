// Two endpoints placing and answering calls through the dialog operations:
// A calls B, the test plays both user agents by acting on the events each
// side reports. Shared by the call-flow, CANCEL, PRACK and failover tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "support/endpoint_pair.hpp"

namespace tavrin::endpoint::call_flow {

using test::EndpointPair;
using test::Side;

inline sip::OutgoingRequest invite_to_b(sip::TransportProtocol protocol = sip::TransportProtocol::Udp) {
  std::string uri = "sip:bob@192.0.2.2:5060";
  if (protocol == sip::TransportProtocol::Tcp) uri += ";transport=tcp";
  return sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse(uri), EndpointPair::kTransport,
                              EndpointPair::address(Side::B))
      .with_to("<sip:bob@192.0.2.2>")
      .with_from("<sip:alice@192.0.2.1>")
      .with_contact("<sip:alice@192.0.2.1:5060>");
}

inline sip::ResponseBuilder status_only(uint16_t status) {
  sip::ResponseBuilder builder;
  builder.status = status;
  return builder;
}

inline sip::ResponseBuilder answer(uint16_t status) {
  sip::ResponseBuilder builder;
  builder.status = status;
  return std::move(builder).with_contact("<sip:bob@192.0.2.2:5060>");
}

template <class Event>
std::vector<Event> of_kind(const std::vector<EndpointEvent>& events) {
  std::vector<Event> out;
  for (const auto& event : events) {
    if (const auto* wanted = std::get_if<Event>(&event)) out.push_back(*wanted);
  }
  return out;
}

// Steps the pair until `side` reported an event of the kind (at most 70 s
// of virtual time); takes every event of the side reported by then.
template <class Event>
std::optional<Event> await(EndpointPair& pair, Side side, std::vector<EndpointEvent>* seen = nullptr,
                           std::function<bool(const Event&)> accept = {}) {
  const util::Instant limit = pair.now().saturating_add(util::Duration::from_secs(70));
  for (;;) {
    auto events = pair.take_events(side);
    std::optional<Event> found;
    for (const auto& event : events) {
      if (!found) {
        const auto* wanted = std::get_if<Event>(&event);
        if (wanted != nullptr && (!accept || accept(*wanted))) found = *wanted;
      }
    }
    if (seen != nullptr) seen->insert(seen->end(), events.begin(), events.end());
    if (found) return found;
    if (!pair.step(limit)) return std::nullopt;
  }
}

// The messages one side put on the wire, parsed, from `from` on.
inline std::vector<sip::RawMessage> sent_by(const EndpointPair& pair, Side side, size_t from = 0) {
  std::vector<sip::RawMessage> out;
  for (size_t i = from; i < pair.wire().size(); ++i) {
    if (pair.wire()[i].from != side) continue;
    auto parsed = sip::RawMessage::parse_owned(std::string(pair.wire()[i].bytes()));
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

inline std::vector<std::string> start_lines(const std::vector<sip::RawMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    std::string_view bytes = message.bytes();
    auto end = bytes.find("\r\n");
    std::string line(bytes.substr(0, end));
    if (message.is_request()) line = line.substr(0, line.find(' '));
    out.push_back(line);
  }
  return out;
}

inline std::string header_of(const sip::RawMessage& message, sip::HeaderKind kind) {
  return std::string(sip::first_header_value(message, kind).value_or(""));
}

// A call A placed and B answered 200, acknowledged by A.
struct EstablishedCall {
  TransactionId invite;
  DialogHandle a_dialog;
  DialogHandle b_dialog;
  TransactionId b_invite;
};

inline std::optional<EstablishedCall> establish(EndpointPair& pair, sip::TransportProtocol protocol) {
  auto invite = pair.a().send_invite(invite_to_b(protocol), pair.now());
  if (!invite) return std::nullopt;
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  if (!incoming) return std::nullopt;
  const TransactionId b_invite = TransactionId::of(transaction::TransactionKind::InviteServer, incoming->transaction);
  auto b_dialog = pair.b().respond_invite(b_invite, answer(200), pair.now());
  if (!b_dialog || !*b_dialog) return std::nullopt;
  auto established = await<events::Established>(pair, Side::A);
  if (!established) return std::nullopt;
  if (!pair.a().acknowledge(established->dialog, {}, pair.now())) return std::nullopt;
  if (!await<events::IncomingAck>(pair, Side::B)) return std::nullopt;
  return EstablishedCall{*invite, established->dialog, **b_dialog, b_invite};
}

}  // namespace tavrin::endpoint::call_flow
