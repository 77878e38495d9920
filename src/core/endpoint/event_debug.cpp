// Debug texts of EndpointEvent, variant by variant, fields in declaration
// order.
#include "core/endpoint/event_debug.hpp"

#include <array>
#include <string_view>

#include "util/debug_writer.hpp"

namespace tavrin::sip {

void debug_append(std::string& out, TransportProtocol protocol) {
  static constexpr std::array<std::string_view, 5> kNames = {"Udp", "Tcp", "Tls", "Ws", "Wss"};
  util::debug_enum(out, protocol, kNames);
}

void debug_append(std::string& out, const Host& host) {
  const HostView view = host.view();
  switch (view.kind) {
    case HostKind::Name: util::debug_tuple(out, "Name", view.name); return;
    case HostKind::Ipv4:
      util::debug_tuple(out, "Ip", util::IpAddress::v4({view.address[0], view.address[1], view.address[2],
                                                        view.address[3]}));
      return;
    case HostKind::Ipv6: util::debug_tuple(out, "Ip", util::IpAddress::v6(view.address)); return;
  }
}

}  // namespace tavrin::sip

namespace tavrin::auth {

void debug_append(std::string& out, DigestAlgorithm algorithm) {
  static constexpr std::array<std::string_view, 6> kNames = {"Md5",        "Md5Sess",    "Sha256",
                                                             "Sha256Sess", "Sha512_256", "Sha512_256Sess"};
  util::debug_enum(out, algorithm, kNames);
}

void debug_append(std::string& out, const BearerError& error) {
  static constexpr std::array<std::string_view, 4> kNames = {"InvalidRequest", "InvalidToken", "InsufficientScope",
                                                             "InvalidScope"};
  if (error.kind() == BearerError::Other) {
    util::debug_tuple(out, "Other", error.code());
  } else {
    out += kNames[error.kind()];
  }
}

namespace {

std::optional<std::string_view> present(const SharedText& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void debug_append(std::string& out, const BearerChallenge& challenge) {
  util::DebugRecord(out, "BearerChallenge")
      .field("realm", challenge.realm ? std::string_view(*challenge.realm) : std::string_view())
      .field("scope", present(challenge.scope))
      .field("authz_server", present(challenge.authz_server))
      .field("error", challenge.error)
      .field("proxy", challenge.proxy)
      .finish();
}

}  // namespace tavrin::auth

namespace tavrin::transaction {

void debug_append(std::string& out, TransactionEnd end) {
  static constexpr std::array<std::string_view, 3> kNames = {"Completed", "TimedOut", "TransportFailed"};
  util::debug_enum(out, end, kNames);
}

}  // namespace tavrin::transaction

namespace tavrin::endpoint {

void debug_append(std::string& out, FailureReason reason) {
  static constexpr std::array<std::string_view, 3> kNames = {"Timeout", "TransportFailed", "Refused"};
  util::debug_enum(out, reason, kNames);
}

void debug_append(std::string& out, DialogEnd end) {
  static constexpr std::array<std::string_view, 7> kNames = {"LocalBye", "RemoteBye", "Refused", "Abandoned",
                                                             "Failed",   "Gone",      "Closed"};
  util::debug_enum(out, end, kNames);
}

void debug_append(std::string& out, const ProvisionalHandle& handle) {
  util::DebugRecord(out, "ProvisionalHandle")
      .field("index", handle.index)
      .field("generation", handle.generation)
      .finish();
}

namespace {

using transaction::TransactionKind;

// A kind-specific transaction id: its kind's text, "#", slot and generation.
struct Slot {
  TransactionKind kind;
  SlotHandle slot;
};
void debug_append(std::string& out, const Slot& id) { out += transaction::slot_text(id.kind, id.slot); }

Slot invite_client(SlotHandle slot) { return {TransactionKind::InviteClient, slot}; }
Slot non_invite_client(SlotHandle slot) { return {TransactionKind::NonInviteClient, slot}; }
Slot invite_server(SlotHandle slot) { return {TransactionKind::InviteServer, slot}; }
Slot non_invite_server(SlotHandle slot) { return {TransactionKind::NonInviteServer, slot}; }

}  // namespace

namespace events {

namespace {

using util::DebugRecord;

void write(std::string& out, const Provisional& e) {
  DebugRecord(out, "Provisional")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ReliableProvisional& e) {
  DebugRecord(out, "ReliableProvisional")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("provisional", e.provisional)
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const Established& e) {
  DebugRecord(out, "Established")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const Failed& e) {
  DebugRecord(out, "Failed")
      .field("invite", invite_client(e.invite))
      .field("status", e.status)
      .field("reason", e.reason)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ReinviteProgress& e) {
  DebugRecord(out, "ReinviteProgress")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("provisional", e.provisional)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ReinviteAnswered& e) {
  DebugRecord(out, "ReinviteAnswered")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ReinviteFailed& e) {
  DebugRecord(out, "ReinviteFailed")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("status", e.status)
      .field("reason", e.reason)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ReinviteGlare& e) {
  DebugRecord(out, "ReinviteGlare")
      .field("invite", invite_client(e.invite))
      .field("dialog", e.dialog)
      .field("retry_in", e.retry_in)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const CancelSent& e) {
  DebugRecord(out, "CancelSent")
      .field("invite", invite_client(e.invite))
      .field("cancel", non_invite_client(e.cancel))
      .finish();
}
void write(std::string& out, const Cancelled& e) {
  DebugRecord(out, "Cancelled").field("invite", invite_client(e.invite)).finish();
}
void write(std::string& out, const CancelLostRace& e) {
  DebugRecord(out, "CancelLostRace").field("invite", invite_client(e.invite)).field("dialog", e.dialog).finish();
}
void write(std::string& out, const IncomingInvite& e) {
  DebugRecord(out, "IncomingInvite")
      .field("transaction", invite_server(e.transaction))
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const IncomingReinvite& e) {
  DebugRecord(out, "IncomingReinvite")
      .field("transaction", invite_server(e.transaction))
      .field("dialog", e.dialog)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const IncomingCancel& e) {
  DebugRecord(out, "IncomingCancel").field("invite", invite_server(e.invite)).field("request", e.request).finish();
}
void write(std::string& out, const IncomingAck& e) {
  DebugRecord(out, "IncomingAck").field("dialog", e.dialog).field("request", e.request).finish();
}
void write(std::string& out, const IncomingPrack& e) {
  DebugRecord(out, "IncomingPrack")
      .field("transaction", non_invite_server(e.transaction))
      .field("provisional", e.provisional)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const IncomingBye& e) {
  DebugRecord(out, "IncomingBye")
      .field("transaction", non_invite_server(e.transaction))
      .field("dialog", e.dialog)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const IncomingInDialog& e) {
  DebugRecord(out, "IncomingInDialog")
      .field("transaction", non_invite_server(e.transaction))
      .field("dialog", e.dialog)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const Challenged& e) {
  DebugRecord(out, "Challenged")
      .field("transaction", e.transaction)
      .field("realm", e.realm ? std::string_view(*e.realm) : std::string_view())
      .field("proxy", e.proxy)
      .field("algorithm", e.algorithm)
      .field("stale", e.stale)
      .finish();
}
void write(std::string& out, const TokenChallenged& e) {
  DebugRecord(out, "TokenChallenged").field("transaction", e.transaction).field("challenge", e.challenge).finish();
}
void write(std::string& out, const DialogTerminated& e) {
  DebugRecord(out, "DialogTerminated").field("dialog", e.dialog).field("reason", e.reason).finish();
}
void write(std::string& out, const Response& e) {
  DebugRecord(out, "Response")
      .field("transaction", non_invite_client(e.transaction))
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const RequestFailed& e) {
  DebugRecord(out, "RequestFailed")
      .field("transaction", non_invite_client(e.transaction))
      .field("reason", e.reason)
      .finish();
}
void write(std::string& out, const IncomingOutOfDialog& e) {
  DebugRecord(out, "IncomingOutOfDialog")
      .field("transaction", non_invite_server(e.transaction))
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const TransactionTerminated& e) {
  DebugRecord(out, "TransactionTerminated").field("transaction", e.transaction).field("reason", e.reason).finish();
}
void write(std::string& out, const ResolveNeeded& e) { debug_resolve_needed(out, e); }
void write(std::string& out, const FlowFailed& e) { debug_flow_failed(out, e); }
void write(std::string& out, const Overloaded& e) { debug_overloaded(out, e); }
void write(std::string& out, const TransportWanted& e) { debug_transport_wanted(out, e); }

}  // namespace

void debug_append(std::string& out, const EndpointEvent& event) {
  std::visit([&out](const auto& variant) { write(out, variant); }, event);
}

}  // namespace events

std::string debug_text(const EndpointEvent& event) {
  std::string out;
  events::debug_append(out, event);
  return out;
}

}  // namespace tavrin::endpoint
