// Received requests: the checks every request passes (REGISTER refused, a
// foreign Request-URI scheme, unsupported Require tags, OPTIONS answered
// here) and the answer to a request that no part of the agent served, so
// that every request gets one.
#include "ua/request_dispatch.hpp"

#include <array>

#include "core/sip/event_values.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/matching.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

using transaction::TransactionId;
using transaction::TransactionKind;

// The request an event carries, the transaction answering it and whether it
// came inside a dialog; none for events that are no request to answer.
struct ReceivedRequest {
  const sip::RawMessage* request = nullptr;
  TransactionId transaction;
  std::optional<dialog::DialogHandle> dialog;
  bool out_of_dialog = false;
};

std::optional<ReceivedRequest> received_request(const endpoint::EndpointEvent& event) {
  namespace ev = endpoint::events;
  auto non_invite = [](const transaction::SlotHandle& slot) {
    return TransactionId::of(TransactionKind::NonInviteServer, slot);
  };
  if (const auto* e = std::get_if<ev::IncomingInvite>(&event)) {
    return ReceivedRequest{&e->request, TransactionId::of(TransactionKind::InviteServer, e->transaction), {}, false};
  }
  if (const auto* e = std::get_if<ev::IncomingReinvite>(&event)) {
    return ReceivedRequest{&e->request, TransactionId::of(TransactionKind::InviteServer, e->transaction), e->dialog,
                           false};
  }
  if (const auto* e = std::get_if<ev::IncomingPrack>(&event)) {
    return ReceivedRequest{&e->request, non_invite(e->transaction), {}, false};
  }
  if (const auto* e = std::get_if<ev::IncomingBye>(&event)) {
    return ReceivedRequest{&e->request, non_invite(e->transaction), e->dialog, false};
  }
  if (const auto* e = std::get_if<ev::IncomingInDialog>(&event)) {
    return ReceivedRequest{&e->request, non_invite(e->transaction), e->dialog, false};
  }
  if (const auto* e = std::get_if<ev::IncomingOutOfDialog>(&event)) {
    return ReceivedRequest{&e->request, non_invite(e->transaction), {}, true};
  }
  return std::nullopt;
}

sip::Method method_of(const sip::RawMessage& request) {
  auto method = request.request_method();
  return method ? *method : sip::Method(sip::Method::Extension);
}

bool has_to_tag(const sip::RawMessage& request) {
  auto to = request.to_header();
  return to && to->tag().has_value();
}

sip::ResponseBuilder with_allow(uint16_t status) { return sip::ResponseBuilder::with_status(status).header(sip::HeaderKind::Allow, kAllowValue); }

}  // namespace

std::vector<std::string> unsupported_option_tags(const sip::RawMessage& request, bool gruu, bool siprec) {
  static constexpr size_t kLongestOptionTag = 15;
  static constexpr std::array<std::string_view, 5> kAlways = {"100rel", "timer", "replaces", "answermode",
                                                              "norefersub"};
  std::vector<std::string> out;
  sip::HeaderElements tags(request, sip::HeaderKind::Require);
  while (auto tag = tags.next_trimmed()) {
    // No tag this end knows is longer than 15 bytes.
    bool taken = false;
    if (tag->size() > kLongestOptionTag) {
      out.emplace_back(*tag);
      continue;
    }
    for (std::string_view known : kAlways) taken = taken || util::equals_ignore_case(*tag, known);
    taken = taken || (gruu && util::equals_ignore_case(*tag, "gruu"));
    taken = taken || (siprec && util::equals_ignore_case(*tag, "siprec"));
    if (!taken) out.emplace_back(*tag);
  }
  return out;
}

bool foreign_request_uri_scheme(const sip::RawMessage& request) {
  auto uri = request.request_uri();
  if (!uri || !*uri) return false;
  auto kind = (*uri)->scheme.kind();
  return kind != sip::UriScheme::Sip && kind != sip::UriScheme::Sips && kind != sip::UriScheme::Tel;
}

uint16_t unserved_status(const sip::Method& method) {
  switch (method.known()) {
    case sip::Method::Bye:
    case sip::Method::Prack:
    case sip::Method::Update:
    case sip::Method::Info: return 481;
    case sip::Method::Refer: return 403;
    case sip::Method::Extension: return 501;
    default: return 405;
  }
}

void UserAgent::respond(const TransactionId& transaction, sip::ResponseBuilder builder, util::Instant now) {
  endpoint_.answer_server_transaction(transaction, builder, now);
}

bool UserAgent::check_request(const endpoint::EndpointEvent& event, util::Instant now) {
  auto received = received_request(event);
  if (!received || std::holds_alternative<endpoint::events::IncomingBye>(event)) return false;
  const sip::RawMessage& request = *received->request;
  const sip::Method method = method_of(request);
  const bool invite = std::holds_alternative<endpoint::events::IncomingInvite>(event);

  if (received->out_of_dialog && method.is(sip::Method::Register)) {
    respond(received->transaction, with_allow(405), now);
    return true;
  }
  if ((invite || received->out_of_dialog) && foreign_request_uri_scheme(request)) {
    respond(received->transaction, sip::ResponseBuilder::with_status(416), now);
    return true;
  }
  if (!invite) {
    // Without a Require field, as in most requests, no tag is read and no
    // list is made. The account only decides whether a required "gruu" is
    // served: it is looked for only when the request requires something.
    if (request.count_headers(sip::HeaderKind::Require) != 0) {
      std::optional<AccountId> account = account_for_request(request);
      const bool gruu = account && accounts_.account(*account)->instance_id.has_value();
      std::vector<std::string> unsupported = unsupported_option_tags(request, gruu, recording_sessions_);
      if (!unsupported.empty()) {
        respond(received->transaction,
                sip::ResponseBuilder::with_status(420).header(sip::HeaderKind::Unsupported,
                                                              join_with_comma(unsupported)),
                now);
        return true;
      }
    }
  }
  if (method.is(sip::Method::Options) && !invite && (received->out_of_dialog || received->dialog)) {
    respond(received->transaction,
            with_allow(200)
                .header(sip::HeaderKind::Accept, kOptionsAccept)
                .header(sip::HeaderKind::Supported, kOptionsSupported),
            now);
    return true;
  }
  return false;
}

bool UserAgent::answer_unserved_request(const endpoint::EndpointEvent& event, util::Instant now) {
  auto received = received_request(event);
  if (!received) return false;
  const sip::RawMessage& request = *received->request;
  const sip::Method method = method_of(request);
  uint16_t status = 0;
  if (std::holds_alternative<endpoint::events::IncomingReinvite>(event)) {
    status = 481;
  } else if (std::holds_alternative<endpoint::events::IncomingPrack>(event)) {
    status = 200;
  } else if (std::holds_alternative<endpoint::events::IncomingBye>(event)) {
    status = 481;
  } else if (received->out_of_dialog && has_to_tag(request)) {
    status = 481;
  } else if (method.is(sip::Method::Notify)) {
    // No subscription of this end holds the NOTIFY's dialog or Call-ID.
    status = 481;
  } else if (received->out_of_dialog && method.is(sip::Method::Subscribe) && request.event() &&
             util::equals_ignore_case(request.event()->package, "refer")) {
    status = 403;
  } else if (received->dialog && method.is(sip::Method::Subscribe) && request.event() &&
             util::equals_ignore_case(request.event()->package, "refer")) {
    // The dialog belongs to no call and no referral.
    status = 403;
  } else {
    status = unserved_status(method);
  }
  sip::ResponseBuilder answer = sip::ResponseBuilder::with_status(status);
  if (status == 405 || (status == 200 && std::holds_alternative<endpoint::events::IncomingPrack>(event))) {
    answer = with_allow(status);
  }
  respond(received->transaction, std::move(answer), now);
  return true;
}

std::optional<AccountId> UserAgent::input_account() const {
  const std::optional<TransportId>& stream = invite_limiter_.current_stream;
  if (!stream) return std::nullopt;
  for (AccountId id : accounts_.on_transport(*stream)) {
    if (accounts_.account(id)->stream_protocol) return id;
  }
  return std::nullopt;
}

std::optional<AccountId> UserAgent::account_for_request(const sip::RawMessage& request) const {
  // No account, nothing to match: the request's URIs need no reading.
  if (accounts_.size() == 0) return std::nullopt;
  std::optional<sip::SipUri> request_uri;
  if (auto target = request.request_uri(); target && *target) {
    if (auto parsed = sip::SipUri::parse(request.request_uri_text()); parsed && parsed->is_sip()) {
      request_uri = std::move(*parsed);
    }
  }
  std::optional<sip::SipUri> to_uri;
  if (auto to = request.to_header()) {
    if (auto parsed = sip::SipUri::parse(to->addr_spec)) to_uri = std::move(*parsed);
  }
  const std::optional<AccountId> connection = input_account();
  std::vector<AccountCandidate> candidates;
  for (AccountId id : accounts_.named(request_uri ? &*request_uri : nullptr, to_uri ? &*to_uri : nullptr)) {
    const Account& account = *accounts_.account(id);
    bool by_contact = request_uri && sip::SipUri::equivalent(account.contact, *request_uri);
    bool by_aor = to_uri && sip::SipUri::equivalent(account.aor, *to_uri);
    if (by_contact || by_aor) candidates.push_back({id, &account});
  }
  if (candidates.empty() && connection && request_uri) {
    // Neither contact nor address of record named: the account whose own
    // connection brought the request, when its contact has the same user.
    const Account& account = *accounts_.account(*connection);
    if (contact_user_matches(account, *request_uri)) candidates.push_back({*connection, &account});
  }
  return compare_account_matches(candidates, request_uri ? &*request_uri : nullptr, connection,
                                 invite_limiter_.current_source);
}

std::vector<AccountId> UserAgent::accounts_present(std::span<const AccountId> ids) const {
  using S = RegistrationState;
  std::vector<AccountId> out;
  for (AccountId id : ids) {
    const Account* held = account(id);
    const Registration* registration = this->registration(id);
    if (!held || !held->registrar || !registration) continue;
    if (registration->in_flight || registration->unregistering) continue;
    if (registration->state == S::Registered || registration->state == S::Refreshing ||
        registration->state == S::Restored) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace tavrin::ua
