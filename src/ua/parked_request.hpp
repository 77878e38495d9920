// ParkedRequest: an in-dialog request (or ACK) the endpoint refused because
// it is too large for a datagram and no stream transport to its destination
// is open. The agent keeps it until a stream opens (or the wait for one is
// over) and then hands it to the sender that made it again.
//
// Each record names its owner; the agent keeps at most one record per owner.
// Every owner names the dialog the request belongs to, so that the end of
// the dialog drops what it still holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/dialog/ack_error.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/operation_errors.hpp"
#include "core/endpoint/provisional_handle.hpp"
#include "core/endpoint/send_error.hpp"
#include "core/sip/builders.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::ua {

enum class ParkedKind : uint8_t {
  InviteAck = 0,      // the ACK of the 2xx of this end's INVITE
  ReinviteAck = 1,    // the ACK of the 2xx of this end's re-INVITE
  Prack = 2,          // the PRACK of a reliable provisional response
  ReferNotify = 3,    // a NOTIFY telling the referrer how the transfer goes
  Bye = 4,            // a BYE of a dialog, for no call
  Hangup = 5,         // the stack's own hang-up of a call
  SessionChange = 6,  // a call's session change sent again
  Subscribe = 7,      // a subscription's refresh in its dialog
};

struct ParkedRequest {
  ParkedKind kind = ParkedKind::Bye;
  dialog::DialogHandle dialog = {};
  // Prack, ReferNotify, Hangup and SessionChange: the call (or referral).
  CallId call = 0;
  // ReinviteAck: the re-INVITE's client transaction.
  std::optional<transaction::TransactionId> invite = std::nullopt;
  // Prack: the provisional response it acknowledges.
  std::optional<endpoint::ProvisionalHandle> provisional = std::nullopt;
  // ReferNotify: the Event value ("refer" or "refer;id=N") and the NOTIFY.
  std::string event = {};
  std::optional<sip::DialogRequest> notify = std::nullopt;
  // Subscribe: the subscription.
  SubscriptionId subscription = 0;

  // Whether the two records have the same owner (kind and the fields that
  // identify an owner of that kind).
  bool same_owner(const ParkedRequest& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
      case ParkedKind::InviteAck:
      case ParkedKind::Bye: return dialog == other.dialog;
      case ParkedKind::ReinviteAck: return invite == other.invite;
      case ParkedKind::Prack: return dialog == other.dialog && provisional == other.provisional;
      case ParkedKind::ReferNotify: return dialog == other.dialog && event == other.event;
      case ParkedKind::Hangup:
      case ParkedKind::SessionChange: return call == other.call;
      case ParkedKind::Subscribe: return subscription == other.subscription;
    }
    return false;
  }
};

// Whether the endpoint refused a send only for want of a stream transport.
inline bool needs_stream(const endpoint::SendError& error) {
  return error.kind() == endpoint::SendErrorKind::NeedsStreamTransport;
}
inline bool needs_stream(const dialog::AckError& error) {
  return error.kind() == dialog::AckError::Build && needs_stream(error.send_error());
}
inline bool needs_stream(const endpoint::PrackError& error) {
  return error.kind() == endpoint::PrackError::Send && needs_stream(error.send_error());
}

}  // namespace tavrin::ua
