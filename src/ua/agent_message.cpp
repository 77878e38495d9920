// Instant messages (RFC 3428) in the agent: sending a MESSAGE outside any
// dialog, the outcomes of the ones sent (stage 11 of the event loop: final
// answers, challenges answered with the account's credentials, time-outs and
// lost transports, redirections followed in q order), the sweep's end of a
// challenge nobody answered, the resend of a challenged MESSAGE that waited
// for a stream transport, and the answer to a received MESSAGE.
#include <algorithm>

#include "core/auth/credentials.hpp"
#include "core/sip/media_type.hpp"
#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"
#include "ua/waiting_resend.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

TransactionId client(const transaction::SlotHandle& slot) {
  return TransactionId::of(TransactionKind::NonInviteClient, slot);
}

bool is_message(const sip::RawMessage& request) {
  auto method = request.request_method();
  return method && method->is(sip::Method::Message);
}

}  // namespace

bool congestion_safe(std::optional<sip::TransportProtocol> stream_protocol) {
  if (!stream_protocol) return false;
  switch (*stream_protocol) {
    case sip::TransportProtocol::Tcp:
    case sip::TransportProtocol::Tls:
    case sip::TransportProtocol::Ws:
    case sip::TransportProtocol::Wss: return true;
    default: return false;
  }
}

bool message_type_taken(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  auto media = sip::MediaType::parse(*content_type);
  return !media || media->matches("text", "plain");
}

// --- Sending ---

std::expected<MessageId, AgentError> UserAgent::send_message(AccountId id, const sip::SipUri& target,
                                                            std::string_view content_type, std::string_view body,
                                                            util::Instant now) {
  auto* found = accounts_.account(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  const Account& account = *found;
  if (body.size() > kMessageBodyCeiling && !congestion_safe(account.stream_protocol)) {
    return std::unexpected(agent_errors::message_too_large(body.size(), kMessageBodyCeiling));
  }
  std::string to = "<" + std::string(target.text()) + ">";
  if (messages_.holds_to(to)) return std::unexpected(agent_errors::message_pending());
  if (!account.address_known) return std::unexpected(agent_errors::not_located());

  PendingMessage record{.account = id,
                        .to = std::move(to),
                        .challenge = std::nullopt,
                        .resend_waiting = std::nullopt,
                        .target = target,
                        .call_id = std::make_shared<const std::string>(endpoint_.new_tag()),
                        .content_type = std::string(content_type),
                        .body = std::make_shared<const std::string>(body),
                        .cseq = 1,
                        .redirects = {}};
  auto sent = send_pending_message(record, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  MessageId message = messages_.insert(std::move(record));
  messages_.track(*sent, message);
  run_endpoint_events(now);
  return message;
}

std::expected<TransactionId, endpoint::SendError> UserAgent::send_pending_message(const PendingMessage& message,
                                                                                 util::Instant now) {
  const Account& account = *accounts_.account(message.account);
  const TransportId transport = account_request_transport(account);
  sip::OutgoingRequest request = sip::OutgoingRequest(sip::Method::Message, message.target, transport, account.address)
                                     .with_to(message.to)
                                     .with_from(account.from_value())
                                     .with_call_id(message.call_id)
                                     .with_body(message.content_type, message.body);
  request.first_cseq = message.cseq;
  return endpoint_.send_out_of_dialog_with(request, account.credentials.get(), now);
}

void UserAgent::finish_message(MessageId message, sip::StatusCode status, std::optional<sip::RawMessage> response) {
  messages_.erase(message);
  events_.push_back(agent_events::MessageSent{message, status, std::move(response)});
}

void UserAgent::rekey_pending_message(MessageId message, TransactionId old, TransactionId fresh) {
  messages_.untrack(old);
  messages_.track(fresh, message);
  PendingMessage* record = messages_.find(message);
  if (record == nullptr) return;
  record->challenge.reset();
  record->resend_waiting.reset();
}

const PendingMessage* UserAgent::pending_message(MessageId message) const { return messages_.find(message); }

std::optional<MessageId> UserAgent::message_of(TransactionId transaction) const {
  return messages_.of_transaction(transaction);
}

// --- Outcomes (stage 11 of the event loop) ---

bool UserAgent::handle_message_event(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* incoming = std::get_if<ev::IncomingOutOfDialog>(&event)) {
    if (!is_message(incoming->request)) return false;
    receive_message(std::nullopt, TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction),
                    incoming->request, now);
    return true;
  }
  if (const auto* incoming = std::get_if<ev::IncomingInDialog>(&event)) {
    if (!is_message(incoming->request)) return false;
    // Inside a call's dialog it is reported with that call; inside any other
    // dialog (a subscription's) without one.
    receive_message(call_of_dialog(incoming->dialog), TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction),
                    incoming->request, now);
    return true;
  }

  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (challenged) {
    std::optional<MessageId> message = message_of(*challenged);
    if (!message) return false;
    answer_message_challenge(*message, *challenged, now);
    return true;
  }

  if (const auto* response = std::get_if<ev::Response>(&event)) {
    const TransactionId transaction = client(response->transaction);
    std::optional<MessageId> message = message_of(transaction);
    if (!message) return false;
    const uint16_t status = response->status.value;
    if (status < 200) return true;
    if (status == 401 || status == 407) {
      messages_.hold_challenge(*message, response->response);
      return true;
    }
    if (status >= 300 && redirect_message(*message, transaction, &response->response, now)) return true;
    finish_message(*message, response->status, response->response);
    return true;
  }

  if (const auto* failed = std::get_if<ev::RequestFailed>(&event)) {
    const TransactionId transaction = client(failed->transaction);
    std::optional<MessageId> message = message_of(transaction);
    if (!message) return false;
    if (redirect_message(*message, transaction, nullptr, now)) return true;
    const uint16_t status = failed->reason == endpoint::FailureReason::TransportFailed ? 503 : 408;
    finish_message(*message, sip::StatusCode{status}, std::nullopt);
    return true;
  }
  return false;
}

bool UserAgent::redirect_message(MessageId message, TransactionId failed, const sip::RawMessage* response,
                                 util::Instant now) {
  PendingMessage* found = messages_.find(message);
  if (found == nullptr || !accounts_.contains(found->account)) return false;
  PendingMessage& record = *found;
  if (response) {
    // 380 (Alternative Service) and the global failures end the MESSAGE
    // even when targets are left.
    std::optional<sip::StatusCode> status = response->status();
    if (!status || status->value == 380 || status->value >= 600) return false;
    record.redirects.gather(*response, record.target);
  }
  std::optional<RedirectTarget> next = record.redirects.next_target();
  if (!next) return false;
  record.target = std::move(next->uri);
  if (record.cseq != UINT32_MAX) ++record.cseq;
  auto sent = send_pending_message(record, now);
  if (!sent) return false;
  rekey_pending_message(message, failed, *sent);
  return true;
}

void UserAgent::answer_message_challenge(MessageId message, TransactionId challenged, util::Instant now) {
  const PendingMessage* found = messages_.find(message);
  if (found == nullptr) return;
  // Without credentials that may answer, the sweep ends the MESSAGE with its challenge.
  ChallengeResend resend = resend_challenged(found->account, challenged, now);
  if (resend.kind == ChallengeResend::Kind::Sent) rekey_pending_message(message, challenged, *resend.sent);
  if (resend.kind == ChallengeResend::Kind::WaitsForStream) messages_.wait_for_stream(message, challenged);
}

void UserAgent::finish_unanswered_messages() {
  std::vector<MessageId> unanswered;
  for (MessageId id : messages_.challenged()) {
    const PendingMessage* record = messages_.find(id);
    if (record->challenge && !record->resend_waiting) unanswered.push_back(id);
  }
  for (MessageId id : unanswered) {
    sip::RawMessage challenge = std::move(*messages_.find(id)->challenge);
    sip::StatusCode status = challenge.status().value_or(sip::StatusCode{401});
    finish_message(id, status, std::move(challenge));
  }
}

void UserAgent::resend_waiting_messages(util::Instant now) {
  resend_waiting(
      *this, messages_, waiting_resends(messages_, messages_.challenged()),
      [this](MessageId id, TransactionId old, TransactionId fresh) { rekey_pending_message(id, old, fresh); }, now);
}

bool UserAgent::any_message_waiting() const { return messages_.any_waiting(); }

void UserAgent::fail_waiting_messages() {
  for (const WaitingResend& waiting : waiting_resends(messages_, messages_.challenged())) {
    finish_message(waiting.owner, sip::StatusCode{513}, std::nullopt);
  }
}

// --- Receiving ---

void UserAgent::receive_message(std::optional<CallId> call, TransactionId transaction, const sip::RawMessage& request,
                                util::Instant now) {
  if (request.body().size() > kLargestReceivedMessage) {
    respond(transaction, sip::ResponseBuilder::with_status(413), now);
    return;
  }
  std::optional<AccountId> account = account_for_request(request);
  if (!message_type_taken(request.header(sip::HeaderKind::ContentType))) {
    respond(transaction, sip::ResponseBuilder::with_status(415).header(sip::HeaderKind::Accept, kMessageAccept), now);
    return;
  }
  respond(transaction, sip::ResponseBuilder::with_status(200), now);
  events_.push_back(agent_events::MessageReceived{account, call, request});
}

}  // namespace tavrin::ua
