// End-of-call voice quality reports in the agent: one PUBLISH of the
// vq-rtcpxr package (Expires 0, an RFC 6035 CallTerm body) to the account's
// report destination through its server, sent with the account's
// credentials when it has any. The report's transaction is followed (up to
// 32 reports at once) so that one challenge is answered with those
// credentials, and the final status or the failure of every report is
// written to the stack's log: a report is never published twice, refreshed
// or reported to the application beyond having left.
#include <algorithm>
#include <string>

#include "core/auth/credentials.hpp"
#include "diag/logger.hpp"
#include "ua/agent_errors.hpp"
#include "ua/quality_report.hpp"
#include "ua/user_agent.hpp"
#include "ua/waiting_resend.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

constexpr uint8_t kWarning = 2;
constexpr uint8_t kInformation = 3;

// "Display <uri>", or "<uri>" without a display name.
std::string party_text(std::string_view display, std::string_view uri) {
  std::string out;
  if (!display.empty()) {
    out += display;
    out += ' ';
  }
  out += '<';
  out += uri;
  out += '>';
  return out;
}

// The parties a held call or a stored entry names.
struct ReportParties {
  AccountId account = 0;
  bool incoming = false;
  CallerIdentity identity;
};

}  // namespace

void UserAgent::log_quality_report(CallId call, uint8_t level, std::string_view what, util::Instant now) {
  if (!logger_) return;
  logger_->push(level, diag::LogTarget::Call, now, [&](std::string& out) {
    out += "call ";
    out += std::to_string(call);
    out += ": quality report ";
    out += what;
  });
}

std::expected<QualityReportOutcome, AgentError> UserAgent::send_quality_report(CallId id, const QualityReport& report,
                                                                               util::Instant now) {
  std::optional<ReportParties> parties;
  if (Call* held = calls_.find(id)) {
    if (!held->account || held->quality_reported) return QualityReportOutcome::NowhereToSend;
    std::optional<CallerIdentity> identity = caller_identity(id);
    if (!identity) return QualityReportOutcome::NowhereToSend;
    // The call's end keeps no parties for a second report.
    held->quality_reported = true;
    parties = ReportParties{*held->account, held->incoming, std::move(*identity)};
  } else {
    auto stored = std::find_if(quality_parties_.begin(), quality_parties_.end(),
                               [&](const QualityReportParty& entry) { return entry.call == id; });
    if (stored == quality_parties_.end()) return QualityReportOutcome::NowhereToSend;
    parties = ReportParties{stored->account, stored->incoming, std::move(stored->identity)};
    quality_parties_.erase(stored);
  }

  const Account* owner = account(parties->account);
  if (owner == nullptr || !owner->quality_report_uri || !owner->address_known) {
    return QualityReportOutcome::NowhereToSend;
  }
  const CallerIdentity& identity = parties->identity;
  const std::string caller = party_text(identity.from_display, identity.from_uri);
  const std::string callee = party_text("", identity.to_uri);
  std::string body = write_vq_report(ReportIdentities{identity.call_id, caller, callee}, parties->incoming, report);

  const sip::SipUri& destination = *owner->quality_report_uri;
  sip::OutgoingRequest request =
      sip::OutgoingRequest(sip::Method::Publish, destination, account_request_transport(*owner), owner->address)
          .with_to("<" + std::string(destination.text()) + ">")
          .with_from(owner->from_value())
          .header(sip::HeaderKind::Event, "vq-rtcpxr")
          .header(sip::HeaderKind::Expires, "0")
          .with_body("application/vq-rtcpxr", std::make_shared<const std::string>(std::move(body)));
  auto sent = endpoint_.send_out_of_dialog_with(request, owner->credentials.get(), now);
  if (!sent) {
    AgentError refused = agent_errors::send(sent.error());
    log_quality_report(id, kWarning, "not sent: " + std::string(refused.text()), now);
    return std::unexpected(std::move(refused));
  }
  QualityReportSend record;
  record.call = id;
  record.account = parties->account;
  std::optional<QualityReportSend> dropped = quality_reports_.insert(std::move(record), *sent).second;
  if (dropped) {
    log_quality_report(dropped->call, kWarning,
                       "no longer followed: " + std::to_string(QualityReportTable::kCapacity) +
                           " later reports wait for their answers",
                       now);
  }
  return QualityReportOutcome::Sent;
}

void UserAgent::finish_quality_report(QualityReportId id, std::optional<uint16_t> status, std::string_view failure,
                                      util::Instant now) {
  const QualityReportSend* record = quality_reports_.find(id);
  if (record == nullptr) return;
  const CallId call = record->call;
  quality_reports_.erase(id);
  if (status && *status >= 200 && *status < 300) {
    log_quality_report(call, kInformation, "taken, status " + std::to_string(*status), now);
  } else if (status) {
    log_quality_report(call, kWarning, "refused, status " + std::to_string(*status), now);
  } else {
    log_quality_report(call, kWarning, std::string("failed: ") + std::string(failure), now);
  }
}

// --- Outcomes (the event loop's stage after PUBLISHes) ---

bool UserAgent::handle_quality_report_event(const endpoint::EndpointEvent& event, util::Instant now) {
  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (challenged) {
    std::optional<QualityReportId> id = quality_reports_.of_transaction(*challenged);
    if (!id) return false;
    QualityReportSend& record = *quality_reports_.find(*id);
    // One challenge is answered; a further one means the credentials were
    // not taken, and the sweep ends the report with its status.
    if (record.answered_challenge) {
      endpoint_.auth_state().remove(*challenged);
      return true;
    }
    ChallengeResend resend = resend_challenged(record.account, *challenged, now);
    if (resend.kind == ChallengeResend::Kind::Sent) move_quality_report(*id, *challenged, *resend.sent);
    if (resend.kind == ChallengeResend::Kind::WaitsForStream) quality_reports_.wait_for_stream(*id, *challenged);
    return true;
  }

  if (const auto* response = std::get_if<ev::Response>(&event)) {
    const TransactionId transaction = TransactionId::of(TransactionKind::NonInviteClient, response->transaction);
    std::optional<QualityReportId> id = quality_reports_.of_transaction(transaction);
    if (!id) return false;
    const uint16_t status = response->status.value;
    if (status < 200) return true;
    if (status == 401 || status == 407) {
      quality_reports_.hold_challenge(*id, status);
      return true;
    }
    finish_quality_report(*id, status, {}, now);
    return true;
  }

  if (const auto* failed = std::get_if<ev::RequestFailed>(&event)) {
    const TransactionId transaction = TransactionId::of(TransactionKind::NonInviteClient, failed->transaction);
    std::optional<QualityReportId> id = quality_reports_.of_transaction(transaction);
    if (!id) return false;
    finish_quality_report(*id, std::nullopt,
                          failed->reason == endpoint::FailureReason::TransportFailed ? "its transport was lost"
                                                                                      : "no answer came in time",
                          now);
    return true;
  }
  return false;
}

void UserAgent::move_quality_report(QualityReportId id, TransactionId old, TransactionId fresh) {
  quality_reports_.move(id, old, fresh);
  if (QualityReportSend* record = quality_reports_.find(id)) record->answered_challenge = true;
}

void UserAgent::settle_quality_reports(util::Instant now) {
  std::vector<QualityReportId> given_up;
  for (QualityReportId id : quality_reports_.challenged()) {
    const QualityReportSend& record = *quality_reports_.find(id);
    if (record.challenge_status && !record.resend_waiting) given_up.push_back(id);
  }
  for (QualityReportId id : given_up) finish_quality_report(id, *quality_reports_.find(id)->challenge_status, {}, now);
}

// --- Waiting for a stream transport ---

void UserAgent::resend_waiting_quality_reports(util::Instant now) {
  resend_waiting(
      *this, quality_reports_, waiting_resends(quality_reports_, quality_reports_.challenged()),
      [this](QualityReportId id, TransactionId old, TransactionId fresh) { move_quality_report(id, old, fresh); },
      now);
}

bool UserAgent::any_quality_report_waiting() const { return quality_reports_.any_waiting(); }

void UserAgent::fail_waiting_quality_reports(util::Instant now) {
  for (const WaitingResend& waiting : waiting_resends(quality_reports_, quality_reports_.challenged())) {
    endpoint_.auth_state().remove(waiting.challenged);
    finish_quality_report(waiting.owner, std::nullopt, oversize_reason(), now);
  }
}

}  // namespace tavrin::ua
