// The debug texts of EndpointEvent and of the values its variants carry:
// transaction ids in their kind's text ("INVITE client#3.2"), dialogs,
// statuses, messages, hosts, challenges and the reasons. Each is written by
// the shared debug writer; every variant has one (a missing one does not
// compile).
#pragma once

#include <string>

#include "core/endpoint/events.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::sip {
void debug_append(std::string& out, TransportProtocol protocol);  // "Udp"
void debug_append(std::string& out, const Host& host);            // Name("example.com"), Ip(192.0.2.1)
}  // namespace tavrin::sip

namespace tavrin::auth {
void debug_append(std::string& out, DigestAlgorithm algorithm);  // "Sha512_256Sess"
void debug_append(std::string& out, const BearerError& error);    // InvalidToken, Other("x")
// No token or secret travels in a challenge; every field is written.
void debug_append(std::string& out, const BearerChallenge& challenge);
}  // namespace tavrin::auth

namespace tavrin::transaction {
void debug_append(std::string& out, TransactionEnd end);  // "TimedOut"
}  // namespace tavrin::transaction

namespace tavrin::endpoint {
void debug_append(std::string& out, FailureReason reason);  // "Timeout"
void debug_append(std::string& out, DialogEnd end);         // "RemoteBye"
void debug_append(std::string& out, const ProvisionalHandle& handle);
std::string debug_text(const EndpointEvent& event);

// The variants the user agent passes on with the same fields (ResolveNeeded,
// TransportWanted, FlowFailed, Overloaded) write alike in both events.
template <class E>
void debug_resolve_needed(std::string& out, const E& e) {
  util::DebugRecord(out, "ResolveNeeded")
      .field("dialog", e.dialog)
      .field("host", e.host)
      .field("port", e.port)
      .field("protocol", e.protocol)
      .finish();
}
template <class E>
void debug_transport_wanted(std::string& out, const E& e) {
  util::DebugRecord(out, "TransportWanted")
      .field("protocol", e.protocol)
      .field("destination", e.destination)
      .field("request_bytes", e.request_bytes)
      .field("limit_bytes", e.limit_bytes)
      .finish();
}
template <class E>
void debug_flow_failed(std::string& out, const E& e) {
  util::DebugRecord(out, "FlowFailed").field("transport", util::handle("TransportId", e.transport)).finish();
}
template <class E>
void debug_overloaded(std::string& out, const E& e) {
  util::DebugRecord(out, "Overloaded").field("refused", e.refused).finish();
}
}  // namespace tavrin::endpoint

namespace tavrin::endpoint::events {
// Found from any namespace by argument-dependent lookup on the variants.
void debug_append(std::string& out, const EndpointEvent& event);
}  // namespace tavrin::endpoint::events
