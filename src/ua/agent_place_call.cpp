// Placing a call: the checks of what the application asked for, the call
// record, and the INVITE writer every attempt of the call goes through.
#include <algorithm>

#include "core/sdp/parser.hpp"
#include "ua/advertised_contact.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/call_privacy.hpp"
#include "ua/call_session.hpp"
#include "ua/call_signing.hpp"
#include "ua/header_field_check.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/request_dispatch.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

bool is_asserted_identity(std::string_view name) {
  return util::equals_ignore_case(name, "P-Asserted-Identity") ||
         util::equals_ignore_case(name, "P-Preferred-Identity");
}

}  // namespace

std::expected<util::SocketAddress, AgentError> UserAgent::call_destination(const Account& account,
                                                                           const PlaceRequest& request) const {
  if (request.destination) return *request.destination;
  if (!account.address_known) return std::unexpected(agent_errors::not_located());
  return account.address;
}

std::expected<CallId, AgentError> UserAgent::place_call(AccountId id, const PlaceRequest& request,
                                                        util::Instant now) {
  const Account* owner = account(id);
  if (owner == nullptr) return std::unexpected(agent_errors::no_such_account());
  for (const auto& [name, value] : request.headers) {
    if (auto checked = check_extra_header_field(HeaderFieldMode::Call, name, value); !checked) {
      return std::unexpected(agent_errors::header(checked.error()));
    }
  }
  auto destination = call_destination(*owner, request);
  if (!destination) return std::unexpected(destination.error());
  if (auto reachable = uri_destination(owner->contact, *destination); !reachable) {
    return std::unexpected(agent_errors::unreachable_address(reachable.error()));
  }
  // The record is filled where the table keeps it; the offer, once read,
  // goes straight into it. A refusal below leaves the draft to the next call.
  Call& record = calls_.draft();
  if (request.sdp && read_description_into(record.local, *request.sdp, sdp_limits_)) {
    if (auto reachable = description_destination(*record.local, *destination); !reachable) {
      record.local.reset();
      return std::unexpected(agent_errors::unreachable_address(reachable.error()));
    }
    note_local_description(record);
  }
  // A signing account's calls carry the time in their PASSporT: without the
  // wall clock there is no time to sign.
  if (owner->stir_signing && !stir_.wall_clock) return std::unexpected(agent_errors::no_wall_clock());

  record.state = CallState::Calling;
  record.incoming = false;
  record.account = id;
  record.invite_attempts = 1;
  record.private_call = owner->privacy.withholds() || headers_ask_privacy(request.headers);
  record.from = owner->privacy.withholds() ? std::string(kWithheldFrom) : owner->from_value();
  record.contact = owner->contact_value(owner->push ? &*owner->push : nullptr, false);
  if (request.focus) record.contact_params = ";isfocus";
  if (request.recording_metadata) record.contact_params += ";+sip.src";
  record.flow = CallFlow{request.transport, request.destination};
  record.keep_all_forks = request.keep_all_forks;
  record.session_timer.requested_interval = owner->session_interval;
  record.call_id = std::make_shared<const std::string>(endpoint_.new_tag());
  record.place_request = request;
  record.recording_metadata = request.recording_metadata;
  if (owner->stir_signing) {
    const bool application_date = has_header_field(request.headers, "Date");
    auto fields = sign_call(*owner->stir_signing, request.target, stir_.unix_time(now), application_date);
    if (!fields) return std::unexpected(fields.error());
    record.stir_headers = *std::move(fields);
  }
  CallId handle = calls_.insert_draft();
  if (auto sent = send_invite(id, request, handle, now); !sent) {
    // The application never hears of a call whose INVITE did not go: it
    // leaves the table, and every map, without a CallEnded.
    calls_.erase(handle);
    return std::unexpected(sent.error());
  }
  run_endpoint_events(now);
  return handle;
}

std::expected<void, AgentError> UserAgent::send_invite(AccountId id, const PlaceRequest& request, CallId handle,
                                                       util::Instant now) {
  const Account* owner = account(id);
  if (owner == nullptr) return std::unexpected(agent_errors::no_such_account());
  auto destination = call_destination(*owner, request);
  if (!destination) return std::unexpected(destination.error());
  Call* held = find_call(handle);
  if (held == nullptr) return std::unexpected(agent_errors::no_such_call());

  bool trusted = std::ranges::find(owner->trusted_peers, destination->ip) != owner->trusted_peers.end();
  bool strip_asserted = !trusted && !owner->trusted_peers.empty();

  uint32_t transport = request.destination ? request.transport : owner->transport;
  const sip::SipUri& uri = held->redirects.current ? *held->redirects.current : request.target;
  // The request's own fields are set in place; each builder call would move
  // the whole request.
  sip::OutgoingRequest invite(sip::Method::Invite, uri, transport, *destination);
  const std::string_view target = request.target.text();
  std::string& to = invite.to.emplace();
  to.reserve(target.size() + 2);
  to += '<';
  to += target;
  to += '>';
  invite.from = held->from;
  invite.call_id = held->call_id;
  invite.contact = call_contact(handle, now);
  invite.header(sip::HeaderKind::Allow, kAllowValue);
  invite.first_cseq = held->invite_attempts;
  std::optional<RequestDestination> flow;
  if (held->flow.destination) flow = RequestDestination{held->flow.transport, *held->flow.destination};
  if (auto binding = live_binding(id, flow, now)) {
    for (const auto& route : binding->service_route) invite.route(route);
  }
  auto timer_fields = session_timer_fields(handle, held->session_timer.requested_interval);
  add_gruu_option(handle, timer_fields);
  for (const auto& [kind, value] : timer_fields) invite.header(kind, value);
  if (request.sdp && request.recording_metadata) {
    auto body = recording_offer_body(*request.sdp, *request.recording_metadata);
    if (!body) return std::unexpected(agent_errors::recording(body.error()));
    invite.header(sip::HeaderKind::Require, "siprec");
    invite.content_type = std::move(body->content_type);
    invite.body = std::make_shared<const std::string>(std::move(body->body));
  } else if (request.sdp) {
    invite.content_type = "application/sdp";
    invite.body = request.sdp;
  }
  for (const auto& [kind, value] : private_call_fields(*owner, request.headers, trusted)) {
    invite.header(kind, value);
  }
  if (held->stir_headers) {
    if (!held->stir_headers->second.empty()) invite.header(sip::HeaderKind::Date, held->stir_headers->second);
    invite.header(sip::HeaderKind::Identity, held->stir_headers->first);
  }
  for (const auto& [name, value] : request.headers) {
    if (strip_asserted && is_asserted_identity(name)) continue;
    auto kind = check_extra_header_field(HeaderFieldMode::Call, name, value);
    if (!kind) continue;
    invite.header(*kind, value);
  }
  auto sent = endpoint_.send_invite_with(invite, owner->credentials.get(), now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  calls_.set_invite_client(handle, sent->slot());
  held->destination = *destination;
  map_invite_client(sent->slot(), handle);
  return {};
}

}  // namespace tavrin::ua
