// Digits by INFO in the agent: the queue of each call (one INFO in flight,
// the next sent when it is answered 2xx), the outcome of each INFO as
// DtmfSent, and stage 9 of the loop, which answers an INFO in a call's
// dialog (a digit read into DtmfReceived, 400 for a DTMF body that does not
// read, or the answer other INFOs get: 469, 200 or 415).
#include "core/sip/media_type.hpp"
#include "ua/agent_errors.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// The characters of UTF-8 text: every byte but the continuation bytes.
size_t character_count(std::string_view text) {
  size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. The two bytes C3
  // A9 thus count as one character.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

// Every digit is checked and collected in fresh before the call's queue is touched, so refused
// input queues nothing. Without a queue the first digit is sent at once and the rest wait; with
// one, all are appended and dtmf_info_answered sends them in turn.
std::expected<void, AgentError> UserAgent::send_dtmf(CallId id, std::string_view digits, DtmfBodyForm form,
                                                     uint32_t duration_ms, util::Instant now) {
  // Zero is replaced before the range checks, so it selects the default and is not refused as too
  // short.
  if (duration_ms == 0) duration_ms = DtmfLimits::kDefaultDurationMs;
  if (duration_ms < DtmfLimits::kShortestMs) {
    return std::unexpected(agent_errors::invalid_dtmf(DtmfError::tone_too_short(duration_ms)));
  }
  if (duration_ms > DtmfLimits::kLongestMs) {
    return std::unexpected(agent_errors::invalid_dtmf(DtmfError::tone_too_long(duration_ms)));
  }
  std::deque<QueuedDigit>* queue = calls_.digits(id);
  // A queue exists while an INFO is in flight, even when nothing waits behind it, and the 1 counts
  // that INFO. With two digits waiting the load is 3, and four new ones make held 7.
  const size_t load = queue == nullptr ? 0 : queue->size() + 1;
  const size_t held = character_count(digits) + load;
  if (held > DtmfLimits::kDigitsPerCall) {
    return std::unexpected(agent_errors::invalid_dtmf(DtmfError::too_many_digits(static_cast<uint32_t>(
        std::min<size_t>(held, UINT32_MAX)))));
  }
  std::deque<QueuedDigit> fresh;
  for (char c : digits) {
    std::optional<char> key = dtmf_key(static_cast<unsigned char>(c));
    // Each byte of a multi-byte character is 0x80 or more and names no key, so such text is
    // refused here although it was counted by characters above.
    if (!key) return std::unexpected(agent_errors::invalid_dtmf(DtmfError::unknown_digit()));
    fresh.push_back(QueuedDigit{duration_ms, *key, form});
  }
  // Empty input passes the loop without an error and is refused here, so front() below has an
  // element.
  if (fresh.empty()) return std::unexpected(agent_errors::invalid_dtmf(DtmfError::unknown_digit()));
  if (queue != nullptr) {
    // Nothing is sent now: the answer to the INFO in flight starts the next digit, which keeps one
    // INFO out at a time.
    queue->insert(queue->end(), fresh.begin(), fresh.end());
    return {};
  }
  QueuedDigit first = fresh.front();
  fresh.pop_front();
  // The queue must be in place before the send, because send_next_dtmf_info runs the endpoint's
  // events before it returns and dtmf_info_answered looks the queue up.
  calls_.start_digits(id, std::move(fresh));
  if (auto sent = send_next_dtmf_info(id, first, now); !sent) {
    // A queue left behind with no INFO in flight would make later calls append digits that no
    // answer ever sends.
    calls_.drop_digits(id);
    return sent;
  }
  return {};
}

// The digit has already left the queue when this is called. On an error nothing has been tracked
// or noted, and the caller must drop the queue.
std::expected<void, AgentError> UserAgent::send_next_dtmf_info(CallId id, const QueuedDigit& digit,
                                                               util::Instant now) {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->dialog) return std::unexpected(agent_errors::wrong_state(held->state));
  DtmfInfoBody body = dtmf_info_body(digit);
  sip::DialogRequest info = sip::DialogRequest(sip::Method::Info)
                                .with_body(body.content_type, std::make_shared<const std::string>(std::move(body.body)));
  auto sent = endpoint_.send_in_dialog(*held->dialog, info, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  track_call_request(id, *sent, sip::Method::Info);
  // The key is noted under the transaction before the events run, so that dtmf_info_answered can
  // tell which digit an answer belongs to.
  calls_.note_digit_in_flight(*sent, digit.key);
  run_endpoint_events(now);
  return {};
}

void UserAgent::dtmf_info_answered(const TransactionId& transaction, CallId id, uint16_t status, util::Instant now) {
  std::optional<char> key = calls_.take_digit_in_flight(transaction);
  // A transaction with no noted key did not carry a queued digit and is ignored.
  if (!key) return;
  events_.push_back(agent_events::DtmfSent{id, *key, sip::StatusCode{status}});
  std::deque<QueuedDigit>* queue = calls_.digits(id);
  if (queue == nullptr) return;
  // After a refusal the digits still waiting are dropped without a DtmfSent of their own. After a
  // 2xx with nothing waiting, dropping the empty queue lets the next send_dtmf send at once.
  if (status < 200 || status >= 300 || queue->empty()) {
    calls_.drop_digits(id);
    return;
  }
  // Copied, since pop_front destroys the element the send still needs.
  QueuedDigit next = queue->front();
  queue->pop_front();
  if (!send_next_dtmf_info(id, next, now)) {
    calls_.drop_digits(id);
    // No answer can come for an INFO that was not sent, so 503 is reported in its place.
    events_.push_back(agent_events::DtmfSent{id, next.key, sip::StatusCode{503}});
  }
}

InfoAnswer answer_info(const sip::RawMessage& request) {
  std::optional<std::string_view> content_type = request.header(sip::HeaderKind::ContentType);
  std::optional<sip::MediaType> media;
  if (content_type) {
    // A Content-Type that does not parse leaves media empty, and the INFO is then judged by the
    // rules for non-DTMF ones.
    if (auto parsed = sip::MediaType::parse(*content_type)) media = *parsed;
  }
  // Only the two DTMF types reach the reader; any other INFO is answered as
  // the loop answers INFOs.
  if (media && is_dtmf_info_type(*media)) {
    DtmfInfoRead read = read_dtmf_info(content_type, request.body());
    if (read.digit) return InfoAnswer{200, read.digit};
    return InfoAnswer{static_cast<uint16_t>(read.unreadable ? 400 : 415), std::nullopt};
  }
  // Checked before the body, so an INFO with an Info-Package gets 469 even when its body is empty.
  if (request.header_by_name("Info-Package")) return InfoAnswer{469, std::nullopt};
  if (request.body().empty() || is_handling_optional(request)) return InfoAnswer{200, std::nullopt};
  return InfoAnswer{415, std::nullopt};
}

bool UserAgent::handle_info_request(const endpoint::EndpointEvent& event, util::Instant now) {
  const auto* incoming = std::get_if<ev::IncomingInDialog>(&event);
  if (!incoming) return false;
  const sip::RawMessage& request = incoming->request;
  auto method = request.request_method();
  // False leaves the event unhandled for the stages that follow.
  if (!method || !method->is(sip::Method::Info)) return false;
  std::optional<CallId> id = call_of_dialog(incoming->dialog);
  if (!id) return false;  // the final stage answers 481
  const TransactionId server = TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction);

  const InfoAnswer answer = answer_info(request);
  sip::ResponseBuilder response = sip::ResponseBuilder::with_status(answer.status);
  // An empty Recv-Info tells the peer that no Info Package is accepted (RFC 6086).
  if (answer.status == 469) response = std::move(response).header(sip::HeaderKind::other("Recv-Info"), "");
  if (answer.status == 415) {
    response = std::move(response).header(sip::HeaderKind::Accept, "application/dtmf-relay, application/dtmf");
  }
  respond(server, std::move(response), now);
  // The duration is absent when the body gave none, as with the plain form.
  if (answer.digit) events_.push_back(agent_events::DtmfReceived{*id, answer.digit->key, answer.digit->duration_ms});
  return true;
}

}  // namespace tavrin::ua
