// Dialog creation and change: the identity of a message's dialog, dialogs
// made by responses (one per To tag of a forked INVITE) and by this end's
// answers, the changes responses and requests bring (state, remote target,
// route set, remote CSeq).
#include <algorithm>

#include "core/dialog/dialog_table.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/sequence_values.hpp"
#include "util/text.hpp"

namespace tavrin::dialog {

namespace {

std::expected<std::string_view, DialogError> call_id_of(const sip::RawMessage& message) {
  auto call_id = message.call_id();
  if (!call_id) return std::unexpected(DialogError::field(call_id.error()));
  std::string_view text = *call_id;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A message's dialog identity read in place: the tags are kept here, as
// tag() gives them (a view of the message, or an unquoted copy).
struct ReadDialogId {
  std::string_view call_id;
  sip::MaybeOwned local;
  std::optional<sip::MaybeOwned> remote;

  DialogIdView view() const {
    return DialogIdView{call_id, local.view(),
                        remote ? std::optional<std::string_view>(remote->view()) : std::nullopt};
  }
  DialogId shared() const {
    return DialogId::of(call_id, local.view(), remote ? std::optional<std::string_view>(remote->view()) : std::nullopt);
  }
};

// parse_target() of the address's addr-spec, built from the reading the
// address made of it.
std::expected<sip::SipUri, DialogError> uri_of(const sip::NameAddr& address) {
  auto uri = sip::SipUri::from_reading(address.addr_spec, address.uri);
  if (!uri) return std::unexpected(DialogError::uri(uri.error()));
  return std::move(*uri);
}

RouteSet shared_routes(std::vector<sip::SipUri> routes) {
  return std::make_shared<const std::vector<sip::SipUri>>(std::move(routes));
}

bool refreshes_target(const sip::Method& method) {
  return method.is(sip::Method::Invite) || method.is(sip::Method::Subscribe) || method.is(sip::Method::Notify) ||
         method.is(sip::Method::Update);
}

// Whether a Contact element is the held SIP target in angle brackets and
// nothing else. A SIP-form target is a URI that parsed, so holds no quote,
// angle bracket or whitespace: such an element reads as a bracketed address
// of exactly those bytes, which parse again (being UTF-8) to the same target.
bool repeats_target(std::string_view element, const sip::SipUri& target) {
  const std::string_view held = target.text();
  return element.size() == held.size() + 2 && element.front() == '<' && element.back() == '>' &&
         element.substr(1, held.size()) == held && target.is_sip() && util::is_utf8(held);
}

// Takes the remote target from the message's Contact; no Contact keeps it.
// Reads as RawMessage::remote_target() does, with the same errors, except
// that a Contact URI written exactly as the held target is not parsed again:
// parse_name_addr() has already read those bytes as a UTF-8 URI, so the
// parse would succeed and give the target already held.
std::expected<void, DialogError> refresh_target(Dialog& dialog, const sip::RawMessage& message) {
  auto contacts = message.contacts();
  if (!contacts) return std::unexpected(DialogError::field(contacts.error()));
  if (contacts->wildcard) return std::unexpected(DialogError(DialogError::NoRemoteTarget));
  auto element = contacts->elements.next();
  if (!element) return {};
  if (repeats_target(*element, dialog.remote_target)) return {};
  auto address = sip::parse_name_addr(*element);
  if (!address) return std::unexpected(DialogError::field(address.error()));
  if (address->addr_spec == dialog.remote_target.text()) return {};
  auto uri = uri_of(*address);
  if (!uri) return std::unexpected(uri.error());
  dialog.remote_target = std::move(*uri);
  return {};
}

// The id from the Call-ID of `message`, the required tag of `ours` and the
// optional tag of `theirs` (read only once ours has its tag).
template <class Theirs>
std::expected<ReadDialogId, DialogError> read_id(const sip::RawMessage& message,
                                                 const std::expected<sip::NameAddr, sip::HeaderError>& ours,
                                                 Theirs theirs_of) {
  auto call_id = call_id_of(message);
  if (!call_id) return std::unexpected(call_id.error());
  if (!ours) return std::unexpected(DialogError::field(ours.error()));
  auto local = ours->tag();
  if (!local) return std::unexpected(DialogError::MissingTag);
  // A reference when theirs_of gives one (a field noted in the message).
  decltype(auto) theirs = theirs_of();
  if (!theirs) return std::unexpected(DialogError::field(theirs.error()));
  return ReadDialogId{*call_id, std::move(*local), theirs->tag()};
}

// read_id()'s id as texts of its own.
template <class Theirs>
std::expected<DialogId, DialogError> id_from(const sip::RawMessage& message,
                                             const std::expected<sip::NameAddr, sip::HeaderError>& ours,
                                             Theirs theirs_of) {
  auto read = read_id(message, ours, theirs_of);
  if (!read) return std::unexpected(read.error());
  return read->shared();
}

}  // namespace

std::expected<DialogId, DialogError> DialogId::from_request(const sip::RawMessage& request) {
  return id_from(request, request.to_header(), [&] { return request.from_header(); });
}

std::expected<DialogId, DialogError> DialogId::from_response(const sip::RawMessage& response) {
  return id_from(response, response.from_header(), [&] { return response.to_header(); });
}

std::optional<DialogHandle> DialogTable::find_for_request(const sip::RawMessage& request) const {
  // A received request noted its From and To as it was parsed: read them
  // there rather than copying them out.
  if (const sip::NotedAddresses* noted = request.noted_addresses()) {
    auto read = read_id(request, noted->to, [noted]() -> const auto& { return noted->from; });
    if (!read) return std::nullopt;
    return find(read->view());
  }
  auto read = read_id(request, request.to_header(), [&] { return request.from_header(); });
  if (!read) return std::nullopt;
  return find(read->view());
}

std::expected<Dialog, DialogError> Dialog::new_uac(const sip::RawMessage& request, const sip::RawMessage& response,
                                                   bool over_tls) {
  if (!response.is_response()) return std::unexpected(DialogError::WrongKind);
  const uint16_t status = response.status()->value;
  if (status < 101 || status > 299) return std::unexpected(DialogError::NotDialogCreating);
  auto routes = response.record_route_set();
  if (!routes) return std::unexpected(routes.error());
  std::reverse(routes->begin(), routes->end());

  auto from = request.from_header();
  auto id = id_from(request, from, [&] { return response.to_header(); });
  if (!id) return std::unexpected(id.error());

  auto local_uri = uri_of(*from);
  if (!local_uri) return std::unexpected(local_uri.error());
  auto request_to = request.to_header();
  if (!request_to) return std::unexpected(DialogError::field(request_to.error()));
  auto remote_uri = uri_of(*request_to);
  if (!remote_uri) return std::unexpected(remote_uri.error());

  auto target = response.remote_target();
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected(DialogError::NoRemoteTarget);
  auto cseq = request.cseq();
  if (!cseq) return std::unexpected(DialogError::field(cseq.error()));
  return Dialog{cseq->number,
                std::nullopt,
                std::move(*local_uri),
                std::move(*remote_uri),
                std::move(**target),
                std::move(*id),
                shared_routes(std::move(*routes)),
                over_tls && request.request_uri_is_sips(),
                status >= 200 ? DialogState::Confirmed : DialogState::Early};
}

std::expected<Dialog, DialogError> Dialog::new_uas(const sip::RawMessage& request, std::string_view local_tag,
                                                   uint16_t status, bool over_tls) {
  if (status < 101 || status > 299) return std::unexpected(DialogError::NotDialogCreating);
  auto call_id = call_id_of(request);
  if (!call_id) return std::unexpected(call_id.error());
  auto from = request.from_header();
  if (!from) return std::unexpected(DialogError::field(from.error()));
  DialogId id = ReadDialogId{*call_id, sip::MaybeOwned(local_tag), from->tag()}.shared();

  auto to = request.to_header();
  if (!to) return std::unexpected(DialogError::field(to.error()));
  auto local_uri = uri_of(*to);
  if (!local_uri) return std::unexpected(local_uri.error());
  auto remote_uri = uri_of(*from);
  if (!remote_uri) return std::unexpected(remote_uri.error());

  auto target = request.remote_target();
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected(DialogError::NoRemoteTarget);
  auto routes = request.record_route_set();
  if (!routes) return std::unexpected(routes.error());
  auto cseq = request.cseq();
  if (!cseq) return std::unexpected(DialogError::field(cseq.error()));
  return Dialog{std::nullopt,
                cseq->number,
                std::move(*local_uri),
                std::move(*remote_uri),
                std::move(**target),
                std::move(id),
                shared_routes(std::move(*routes)),
                over_tls && request.request_uri_is_sips(),
                status >= 200 ? DialogState::Confirmed : DialogState::Early};
}

std::expected<DialogState, DialogError> Dialog::apply_response(const sip::RawMessage& response) {
  if (!response.is_response()) return std::unexpected(DialogError::WrongKind);
  if (state == DialogState::Ended) return state;
  auto cseq = response.cseq();
  if (!cseq) return std::unexpected(DialogError::field(cseq.error()));
  const uint16_t status = response.status()->value;
  const bool invite = cseq->method.is(sip::Method::Invite);
  const bool bye = cseq->method.is(sip::Method::Bye);
  if (status >= 200 && status < 300) {
    if (refreshes_target(cseq->method)) {
      if (auto refreshed = refresh_target(*this, response); !refreshed) return std::unexpected(refreshed.error());
    }
    if (state == DialogState::Early && invite) {
      auto routes = response.record_route_set();
      if (!routes) return std::unexpected(routes.error());
      std::reverse(routes->begin(), routes->end());
      route_set = shared_routes(std::move(*routes));
      state = DialogState::Confirmed;
    } else if (bye) {
      state = DialogState::Ended;
    }
  } else if (status == 408 || status == 481) {
    state = DialogState::Ended;
  } else if (status >= 300) {
    if ((state == DialogState::Early && invite) || bye) state = DialogState::Ended;
  }
  return state;
}

std::expected<RequestCheck, DialogError> Dialog::check_request(const sip::RawMessage& request) {
  auto cseq = request.cseq();
  if (!cseq) return std::unexpected(DialogError::field(cseq.error()));
  if (cseq->method.is(sip::Method::Ack)) return RequestCheck::Accepted;
  if (remote_cseq && cseq->number < *remote_cseq) return RequestCheck::OutOfOrder;
  remote_cseq = cseq->number;
  if (refreshes_target(cseq->method)) {
    if (auto refreshed = refresh_target(*this, request); !refreshed) return std::unexpected(refreshed.error());
  }
  if (cseq->method.is(sip::Method::Bye)) state = DialogState::Ended;
  return RequestCheck::Accepted;
}

std::expected<DialogSetOutcome, DialogError> DialogSet::on_response(const sip::RawMessage& response,
                                                                    bool create_allowed) {
  if (!response.is_response()) return std::unexpected(DialogError::WrongKind);
  if (closed) return DialogSetOutcome{};
  const uint16_t status = response.status()->value;
  if (status >= 300) {
    if (failed) return DialogSetOutcome{};
    failed = true;
    for (auto& member : dialogs) {
      if (member.dialog.state == DialogState::Early) member.dialog.state = DialogState::Ended;
    }
    return DialogSetOutcome{DialogSetOutcome::Failed, {}};
  }
  if (status == 100 || (status < 200 && failed)) return DialogSetOutcome{};
  // A received response noted its From and To as it was parsed: they are
  // read there, else parsed here.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read_to;
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read_from;
  const sip::NotedAddresses* noted = response.noted_addresses();
  const auto& to = noted != nullptr ? noted->to : read_to.emplace(response.to_header());
  if (!to) return std::unexpected(DialogError::field(to.error()));
  if (!to->tag()) return DialogSetOutcome{};
  const auto& from = noted != nullptr ? noted->from : read_from.emplace(response.from_header());
  // Compared in place: the id is copied only when a dialog is made of it.
  auto read = read_id(response, from, [&]() -> const auto& { return to; });
  if (!read) return std::unexpected(read.error());
  const DialogIdView id = read->view();
  for (auto& member : dialogs) {
    if (member.dialog.id.view() == id) {
      auto applied = member.dialog.apply_response(response);
      if (!applied) return std::unexpected(applied.error());
      return DialogSetOutcome{DialogSetOutcome::Updated, member.dialog.id};
    }
  }
  if (!create_allowed) return DialogSetOutcome{};
  auto made = Dialog::new_uac(request, response, over_tls);
  if (!made) return std::unexpected(made.error());
  DialogId made_id = made->id;
  dialogs.push_back(SetDialog{std::move(*made), std::nullopt});
  return DialogSetOutcome{DialogSetOutcome::Created, std::move(made_id)};
}

}  // namespace tavrin::dialog
