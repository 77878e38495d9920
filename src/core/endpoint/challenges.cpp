// The endpoint's side of authentication: reading 401 and 407 responses into
// the challenge cache, the events and pending challenges they leave for the
// user agent, writing a challenged request again with credentials, declining,
// and the user agent's queries. The endpoint never answers on its own.
#include <algorithm>

#include "core/dialog/dialog_request.hpp"
#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/rebuild_request.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {
namespace {

// The addr-spec of the request's first To field.
std::optional<std::string_view> to_uri_of(const sip::RawMessage& request) {
  // An absent or unparsable To gives none, and the callers stop there or skip the cache, because
  // this addr-spec together with the target's destination is the key under which challenges are
  // cached.
  auto to = sip::first_header_value(request, sip::HeaderKind::To);
  if (!to) return std::nullopt;
  auto address = sip::parse_name_addr(*to);
  if (!address) return std::nullopt;
  return address->addr_spec;
}

// The value of the request's single Call-ID field, trimmed; none when absent or repeated.
std::optional<std::string_view> single_call_id(const sip::RawMessage& request) {
  auto call_id = request.call_id();
  if (!call_id) return std::nullopt;
  return *call_id;
}

// Only TLS and secure WebSocket count. The result is handed to auth::authorization_values, judged
// by the protocol of the target the challenged request was sent to.
bool is_secure(sip::TransportProtocol protocol) {
  return protocol == sip::TransportProtocol::Tls || protocol == sip::TransportProtocol::Wss;
}

}  // namespace

// Turns a 401 or 407 into cached challenges, one event per challenge not declined, and a
// PendingChallenge stored under the transaction. That entry holds the request, its target and its
// dialog, so send_with_credentials, decline_challenge and the queries can work from the
// transaction id alone.
void Endpoint::answer_challenge(TransactionId transaction, const sip::RawMessage& response,
                                const sip::RawMessage& request, const RequestTarget& target) {
  auto status = response.status();
  if (!status || (status->value != 401 && status->value != 407)) return;
  // Drawn for every 401 and 407, answered or not, so that draws stay in a fixed order.
  const std::string cnonce = rng_.new_tag();
  auto to_uri = to_uri_of(request);
  // Both values are needed to answer later: To finds the cache entry and Call-ID goes into the
  // authorization values. A request lacking either leaves no event and no pending challenge.
  if (!to_uri || !single_call_id(request)) return;
  // The count follows a request through its resends: send_with_credentials stores it, raised by
  // one, under the new transaction, and it is taken up here when that transaction is challenged in
  // turn.
  const uint8_t answers = auth_state_.take_answer_count(transaction);
  auth::ChallengeTarget& cached = challenge_cache_.find_or_add(*to_uri, target.destination);
  // This bounds the exchange with a server that keeps challenging. At the limit the response's
  // realms are declined in the cache, and the user agent gets neither an event nor anything to
  // answer.
  if (answers >= AuthState::kMaxAnswers) {
    auth::decline_cached_realms(cached, response);
    return;
  }
  if (auth::update_challenge_cache(cached, response, request, cnonce) != auth::ChallengeUpdate::Answerable) return;
  record_message_decision(response, diag::Direction::In, diag::DecisionReason::AuthChallengeReceived, target);

  PendingChallenge pending{{}, target, request, transaction_dialog(transaction), answers};
  for (const auth::CachedBearerChallenge& record : cached.bearers) {
    if (!record.declined) push_event(events::TokenChallenged{transaction, record.challenge});
  }
  // Bearer events go out before digest events, but the realms are stored digest first and bearer
  // after. challenge_info lists realms in the stored order, not in the order of the events.
  for (const auth::CachedDigestChallenge& record : cached.digests) {
    if (record.declined) continue;
    const auth::DigestChallenge& challenge = record.challenge;
    push_event(events::Challenged{transaction, challenge.realm, challenge.proxy, challenge.algorithm, challenge.stale});
    pending.realms.push_back({challenge.proxy, challenge.realm});
  }
  for (const auth::CachedBearerChallenge& record : cached.bearers) {
    if (!record.declined) pending.realms.push_back({record.challenge.proxy, record.challenge.realm});
  }
  auth_state_.insert(transaction, std::move(pending));
}

// Gathers what a resend needs, namely credential fields, CSeq, branch and answer count, without
// sending anything. The refusals all come before the branch is drawn, so a refused call uses up no
// random branch.
std::expected<CredentialResend, AnswerError> Endpoint::prepare_credential_resend(
    TransactionId transaction, const auth::Credentials& credentials) {
  auto pending = auth_state_.get(transaction);
  if (!pending || !pending->request.is_request()) return std::unexpected(AnswerError::NotChallenged);
  const sip::RawMessage& request = pending->request;
  // The unchecked dereference relies on the is_request test just above.
  const sip::Method method = *request.request_method();
  // An INVITE outside a dialog is a new call: it waits while this end holds as many as it may.
  if (method.is(sip::Method::Invite) && !pending->dialog && dialog_occupancy() >= config_.max_dialogs) {
    // Put back under the same transaction, so the user agent can answer once a dialog has ended.
    auth_state_.insert(transaction, std::move(*pending));
    return std::unexpected(SendError::limit_reached(config_.max_dialogs));
  }
  auto to_uri = to_uri_of(request);
  auto call_id = single_call_id(request);
  if (!to_uri || !call_id) return std::unexpected(AnswerError::NoCredentials);
  const auth::ChallengeTarget* cached = challenge_cache_.find(*to_uri, pending->target.destination);
  if (cached == nullptr) return std::unexpected(AnswerError::NoCredentials);
  auth::AuthorizationValues values = auth::authorization_values(
      *cached, credentials, method, request.request_uri_text(), *call_id, is_secure(pending->target.protocol));
  // No field means these credentials answered none of the cached challenges, and sending the
  // request again unchanged would gain nothing.
  if (values.fields.empty()) return std::unexpected(AnswerError::NoCredentials);

  uint32_t cseq = 0;
  // Null both for a request outside a dialog and for one whose dialog has gone since. In either
  // case the CSeq is taken from the stored request and the resend is bound to no dialog.
  dialog::Dialog* owner = pending->dialog ? dialogs_.get_mut(*pending->dialog) : nullptr;
  if (owner != nullptr) {
    auto fields = dialog::prepare_request(*owner, method);
    if (!fields) return std::unexpected(AnswerError::DialogRefused);
    cseq = fields->cseq;
  } else {
    if (request.count_headers(sip::HeaderKind::CSeq) != 1) return std::unexpected(AnswerError::NotChallenged);
    auto stored = request.cseq();
    if (!stored) return std::unexpected(AnswerError::NotChallenged);
    // Outside a dialog the resend counts one up from the challenged request: CSeq 7 becomes 8. The
    // largest value stays as it is instead of wrapping to 0.
    cseq = stored->number == UINT32_MAX ? UINT32_MAX : stored->number + 1;
  }
  if (!transports_.contains(pending->target.transport)) {
    return std::unexpected(SendError(SendErrorKind::UnknownTransport));
  }
  // Held at 255 so that the count cannot wrap to 0 and escape the limit in answer_challenge.
  const uint8_t answers_after = pending->answers == UINT8_MAX ? UINT8_MAX : pending->answers + 1;
  std::optional<DialogHandle> dialog = owner != nullptr ? pending->dialog : std::nullopt;
  // Copied into a string before the return statement moves the pending challenge away, since
  // to_uri is only a view taken from its request.
  std::string to = std::string(*to_uri);
  std::string branch = rng_.new_branch();
  return CredentialResend{std::move(*pending), std::move(values), dialog, std::move(to), std::move(branch), cseq,
                          answers_after};
}

// Kept apart from the preparation so it can run twice, once for the first target and once after a
// move to a stream. Branch, CSeq and credentials come from the resend and stay equal in both; only
// the Via changes with the transport.
std::expected<sip::RawMessage, SendError> Endpoint::write_credential_resend(const CredentialResend& resend,
                                                                           const RequestTarget& target) {
  auto transport = transports_.find(target.transport);
  if (transport == transports_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
  std::vector<AddedField> added;
  added.reserve(resend.values.fields.size());
  for (const auth::CredentialField& field : resend.values.fields) added.push_back({field.kind, field.value.text()});
  auto rebuilt = rebuild_request_slice(resend.challenge.request,
                                       via_value(target.transport, target.protocol, transport->second.local,
                                                 resend.branch),
                                       resend.cseq, added);
  if (!rebuilt) return std::unexpected(SendError::build(rebuilt.error()));
  return std::move(*rebuilt);
}

// Prepares, writes, compacts, chooses the transport and sends, in that order. The answer is noted
// in the cache and counted only once send_request has succeeded.
std::expected<TransactionId, AnswerError> Endpoint::send_with_credentials(TransactionId transaction,
                                                                          const auth::Credentials& credentials,
                                                                          util::Instant now) {
  now_ = now;
  auto resend = prepare_credential_resend(transaction, credentials);
  if (!resend) return std::unexpected(resend.error());
  RequestTarget target = resend->challenge.target;
  auto written = write_credential_resend(*resend, target);
  if (!written) return std::unexpected(written.error());
  auto fitted = fit_to_datagram(*written, target);
  if (!fitted) return std::unexpected(fitted.error());
  // The size is measured after compaction, so a request that fits with short header names stays on
  // its datagram transport.
  auto choice = choose_transport(target, fitted->bytes().size(), single_call_id(*fitted));
  if (!choice) {
    // The request waits for a stream transport; the user agent resends once one is open.
    if (choice.error().kind() == SendErrorKind::NeedsStreamTransport) {
      // Only the challenge goes back. The next call prepares afresh, with a new branch and a CSeq
      // worked out again.
      auth_state_.insert(transaction, std::move(resend->challenge));
    }
    return std::unexpected(choice.error());
  }
  // An empty choice keeps the first target. Otherwise the Via has to name the new transport, so
  // the request is written again from the prepared values, without the compaction a datagram
  // needed.
  if (*choice) {
    target = **choice;
    fitted = write_credential_resend(*resend, target);
    if (!fitted) return std::unexpected(fitted.error());
  }
  record_message_decision(*fitted, diag::Direction::Out, diag::DecisionReason::AuthChallengeAnswered, target);
  // Read before the call below, which moves the message out of fitted.
  const bool non_invite = !fitted->request_method()->is(sip::Method::Invite);
  auto sent = send_request(non_invite, std::move(*fitted), target, resend->dialog, now, resend->branch);
  if (!sent) return std::unexpected(sent.error());
  if (resend->dialog) bind_transaction_to_dialog(*sent, *resend->dialog);
  challenge_cache_.note_digest_answers(resend->to_uri, resend->challenge.target.destination, resend->values.answers);
  // Stored under the new transaction's id, where answer_challenge looks if the resend is
  // challenged as well.
  auth_state_.note_answer_count(*sent, resend->answers_after);
  return *sent;
}

// Marks the pending realms as declined in the cache. False means only that nothing was pending; a
// missing cache entry still gives true and is still recorded.
bool Endpoint::decline_challenge(TransactionId transaction) {
  auto pending = auth_state_.get(transaction);
  if (!pending) return false;
  if (auto to_uri = to_uri_of(pending->request)) {
    if (auth::ChallengeTarget* cached = challenge_cache_.find(*to_uri, pending->target.destination)) {
      for (const ChallengedRealm& realm : pending->realms) auth::decline_realm(*cached, realm.proxy, *realm.realm);
    }
  }
  record_decision(single_call_id(pending->request), diag::DiagnosticEvent::of(diag::DecisionReason::AuthChallengeDeclined));
  return true;
}

// Peeks, so the challenge stays answerable. The proxy flag is set if at least one realm came from
// a proxy, and a realm name is listed once: "a" from a server and "a" from a proxy give one "a"
// with the flag set.
std::optional<ChallengeInfo> Endpoint::challenge_info(TransactionId transaction) const {
  const PendingChallenge* pending = auth_state_.peek(transaction);
  if (pending == nullptr) return std::nullopt;
  ChallengeInfo info;
  info.destination = pending->target.destination;
  for (const ChallengedRealm& realm : pending->realms) {
    info.proxy = info.proxy || realm.proxy;
    bool known = std::any_of(info.realms.begin(), info.realms.end(),
                             [&](const auth::SharedText& seen) { return *seen == *realm.realm; });
    if (!known) info.realms.push_back(realm.realm);
  }
  return info;
}

// Finds a bearer challenge that still needs a token. Without credentials, or with credentials that
// hold no token, the rejected-token test is skipped.
std::optional<auth::BearerChallenge> Endpoint::token_challenge(TransactionId transaction,
                                                               const auth::Credentials* credentials) const {
  const PendingChallenge* pending = auth_state_.peek(transaction);
  if (pending == nullptr) return std::nullopt;
  auto to_uri = to_uri_of(pending->request);
  if (!to_uri) return std::nullopt;
  const auth::ChallengeTarget* cached = challenge_cache_.find(*to_uri, pending->target.destination);
  if (cached == nullptr) return std::nullopt;
  std::optional<auth::TokenDigest> token;
  if (credentials != nullptr && credentials->token() != nullptr) token = auth::token_digest(*credentials->token());
  for (const auth::CachedBearerChallenge& record : cached->bearers) {
    if (record.declined) continue;
    // With a token at hand, a record counts only if that same token was rejected for it. Digests
    // are compared, in constant time, rather than the tokens themselves.
    if (token && !(record.rejected_token && util::constant_time_equal(*record.rejected_token, *token))) continue;
    bool pending_realm = std::any_of(pending->realms.begin(), pending->realms.end(), [&](const ChallengedRealm& r) {
      return r.proxy == record.challenge.proxy && *r.realm == *record.challenge.realm;
    });
    if (pending_realm) return record.challenge;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrin::endpoint
