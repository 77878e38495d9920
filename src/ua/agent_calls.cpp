// The agent's side of the call table (CallTable holds the records and their
// maps): numbers, look-ups, the read-only queries of a call, and the
// warnings about a call the agent writes to the stack's log.
#include <algorithm>

#include "core/sdp/parser.hpp"
#include "core/sip/name_addr.hpp"
#include "diag/logger.hpp"
#include "ua/advertised_contact.hpp"
#include "ua/agent_errors.hpp"
#include "ua/caller_presentation.hpp"
#include "ua/history_info.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

// 1 over TLS or secure WebSocket, 0 over UDP, TCP or WebSocket, 2 unknown.
uint8_t secure_answer(std::optional<sip::TransportProtocol> protocol) {
  // This test comes first because the comparison below dereferences the optional, which is
  // undefined when it is empty.
  if (!protocol) return 2;
  // The comparisons and the || bind tighter than ?:, so the whole test picks the answer. A
  // protocol added to the enum later would read as 0 until it is named here.
  return *protocol == sip::TransportProtocol::Tls || *protocol == sip::TransportProtocol::Wss ? 1 : 0;
}

}  // namespace

CallId UserAgent::take_call_number() { return calls_.take_number(); }

// Writes one warning line, such as "call 7: what: error". The lambda captures the parameters by
// reference, so it is valid only while this function runs and must not be kept for later.
void UserAgent::warn_call(CallId id, std::string_view what, std::string_view error, util::Instant now) {
  constexpr uint8_t kWarning = 2;
  // Without a logger the warning is dropped and no text is built.
  if (!logger_) return;
  logger_->push(kWarning, diag::LogTarget::Call, now, [&](std::string& out) {
    out += "call ";
    out += std::to_string(id);
    out += ": ";
    out += what;
    out += ": ";
    out += error;
  });
}

// The record is taken by value and moved into the table, so a caller that passes an rvalue hands
// the call over without a copy. The returned number is the one the table answers with.
CallId UserAgent::insert_call(Call call) { return calls_.insert(std::move(call)); }

void UserAgent::note_call_link(CallId target, CallId from) { calls_.note_link(target, from); }

// The queries below go through this look-up and test for null before reading the record, since an
// id may name no call.
const Call* UserAgent::call(CallId id) const { return calls_.find(id); }

Call* UserAgent::find_call(CallId id) { return calls_.find(id); }

std::vector<CallId> UserAgent::call_handles() const { return calls_.handles(); }

// Client and server INVITE slots share the type SlotHandle, so the compiler cannot catch a mix-up:
// a slot mapped here has to be looked up with call_of_invite_client.
void UserAgent::map_invite_client(transaction::SlotHandle invite, CallId id) { calls_.map_invite_client(invite, id); }
void UserAgent::map_invite_server(transaction::SlotHandle invite, CallId id) { calls_.map_invite_server(invite, id); }
void UserAgent::map_dialog(dialog::DialogHandle dialog, CallId id) { calls_.map_dialog(dialog, id); }

std::optional<CallId> UserAgent::call_of_invite_client(transaction::SlotHandle invite) const {
  return calls_.call_of_invite_client(invite);
}
std::optional<CallId> UserAgent::call_of_invite_server(transaction::SlotHandle invite) const {
  return calls_.call_of_invite_server(invite);
}
std::optional<CallId> UserAgent::call_of_dialog(dialog::DialogHandle dialog) const {
  return calls_.call_of_dialog(dialog);
}

uint8_t UserAgent::call_state(CallId id) const {
  const Call* held = call(id);
  // The number is the enumerator's own value, so reordering CallState changes what callers
  // receive.
  return held ? static_cast<uint8_t>(held->state) : kNoSuchRecord;
}

std::optional<dialog::DialogHandle> UserAgent::call_dialog(CallId id) const {
  const Call* held = call(id);
  // An empty answer covers both an unknown call and a call without a dialog; the caller cannot
  // tell the two apart here.
  return held ? held->dialog : std::nullopt;
}

std::optional<AccountId> UserAgent::call_account(CallId id) const {
  const Call* held = call(id);
  return held ? held->account : std::nullopt;
}

bool UserAgent::call_has_local_sdp(CallId id) const {
  const Call* held = call(id);
  return held && held->local.has_value();
}

uint8_t UserAgent::call_is_incoming(CallId id) const {
  const Call* held = call(id);
  if (!held) return 2;
  return held->incoming ? 1 : 0;
}

// An incoming call is described by its stored identity or its request, an outgoing one by the From
// text it holds and the target it was placed to.
std::optional<CallerIdentity> UserAgent::caller_identity(CallId id) const {
  const Call* held = call(id);
  if (!held) return std::nullopt;
  if (held->incoming) {
    // The stored identity wins; the request is read only when none is held.
    if (held->identity) return *held->identity;
    if (!held->request) return std::nullopt;
    return caller_presentation_unverified(*held->request);
  }
  // An outgoing call needs both its place request and its Call-ID; if either is absent there is no
  // answer instead of a half-filled one.
  if (!held->place_request || !held->call_id) return std::nullopt;
  auto own = sip::parse_name_addr(held->from);
  if (!own) return std::nullopt;
  CallerIdentity out;
  Party party = name_addr_party(*own);
  out.from_uri = std::move(party.uri);
  out.from_display = std::move(party.display);
  out.to_uri = std::string(held->place_request->target.text());
  out.call_id = *held->call_id;
  return out;
}

uint8_t UserAgent::call_signalling_secure(CallId id) const {
  const Call* held = call(id);
  if (!held) return 2;
  // Stays empty when the call has neither INVITE slot, and then the dialog alone is given to the
  // endpoint. When both are set, the server slot wins.
  std::optional<transaction::TransactionId> invite;
  if (held->invite_server) {
    invite = transaction::TransactionId::of(transaction::TransactionKind::InviteServer, *held->invite_server);
  } else if (held->invite_client) {
    invite = transaction::TransactionId::of(transaction::TransactionKind::InviteClient, *held->invite_client);
  }
  return secure_answer(endpoint_.transaction_route(held->dialog, invite));
}

// A destination named in the request decides by the request's own transport; otherwise the
// transport settled for the account does. A transport that cannot be found gives 2.
uint8_t UserAgent::account_signalling_secure(AccountId id, const PlaceRequest& request) const {
  if (request.destination) {
    auto info = endpoint_.transport_info(request.transport);
    return secure_answer(info ? std::optional(info->protocol) : std::nullopt);
  }
  auto settled = account_transport(id);
  return secure_answer(settled ? std::optional(settled->first) : std::nullopt);
}

std::optional<std::string> UserAgent::call_contact(CallId id, util::Instant now) const {
  const Call* held = call(id);
  if (!held) return std::nullopt;
  // Null both when the call has no account and when the account is not found; either way the
  // call's own stored contact is used.
  const Account* owner = held->account ? account(*held->account) : nullptr;
  if (!owner) return held->contact + held->contact_params;
  std::optional<RequestDestination> flow;
  // A flow is passed on only when its destination is known; otherwise the binding is looked up
  // without one.
  if (held->flow.destination) flow = RequestDestination{held->flow.transport, *held->flow.destination};
  std::optional<RegistrarInfo> binding = live_binding(*held->account, flow, now);
  // The pointer refers to the local binding, so it is good only during this call. The contact
  // parameters are appended here just as on the path without an account.
  return contact_with_gruu(*owner, binding ? &*binding : nullptr, held->private_call) + held->contact_params;
}

bool UserAgent::call_uses_gruu(CallId id) const {
  const Call* held = call(id);
  const Account* owner = held && held->account ? account(*held->account) : nullptr;
  // Looks at the account's instance id only, not at the live binding that call_contact consults.
  return owner && owner->instance_id.has_value();
}

std::expected<void, AgentError> UserAgent::check_reachable(CallId id, std::string_view contact,
                                                           const std::optional<sdp::SessionDescription>& description) const {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  // With no known destination there is nothing to compare addresses with, so the check passes.
  if (!held->destination) return {};
  std::string_view uri_text = contact;
  // Takes the URI out of the angle brackets: "<sip:a@host>;x=1" has open 0 and close 11, so 10
  // characters from 1 give "sip:a@host". Without a complete pair the whole text goes to the
  // parser.
  if (size_t open = contact.find('<'); open != std::string_view::npos) {
    size_t close = contact.find('>', open);
    if (close != std::string_view::npos) uri_text = contact.substr(open + 1, close - open - 1);
  }
  // Read in place: only the host and port are looked at.
  if (auto uri = sip::parse_uri_view(uri_text)) {
    // Reached only when the URI parsed; a contact that does not parse is passed over here, not
    // refused.
    if (auto reachable = uri_destination(uri->sip, *held->destination); !reachable) {
      return std::unexpected(agent_errors::unreachable_address(reachable.error()));
    }
  }
  if (description) {
    if (auto reachable = description_destination(*description, *held->destination); !reachable) {
      return std::unexpected(agent_errors::unreachable_address(reachable.error()));
    }
  }
  return {};
}

}  // namespace tavrin::ua
