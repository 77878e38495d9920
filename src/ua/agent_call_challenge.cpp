// Challenged INVITEs of calls: a 401 or 407 that failed a call's INVITE is
// kept until the challenge event the endpoint raises for it; that event
// sends the INVITE again with the account's credentials when they may
// answer (the account's server and realms, see request_context), and the
// call moves to the new transaction. A challenge no resend answered ends the
// call the way it failed, in the sweep; one whose resend waits for a stream
// transport waits with it.
#include <algorithm>

#include "core/auth/credentials.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

using transaction::SlotHandle;
using transaction::TransactionId;
using transaction::TransactionKind;

bool slot_before(const SlotHandle& a, const SlotHandle& b) {
  return a.index != b.index ? a.index < b.index : a.generation < b.generation;
}

}  // namespace

void UserAgent::leave_call_invite(CallId id) {
  Call* held = find_call(id);
  if (held == nullptr) return;
  if (held->invite_client) {
    const SlotHandle old = *held->invite_client;
    challenged_invites_.erase(old);
    // Other branches of the INVITE that failed end with it.
    std::vector<CallId> forks;
    for (const auto& [other_id, other] : calls_) {
      if (other_id != id && other.invite_client == old) forks.push_back(other_id);
    }
    std::sort(forks.begin(), forks.end());
    for (CallId fork : forks) end_call(fork, CallEndReason::ForkLost, std::nullopt, std::nullopt);
    auto mapped = invite_client_calls_.find(old);
    if (mapped != invite_client_calls_.end() && mapped->second == id) invite_client_calls_.erase(mapped);
  }
  // The early dialog of the failed INVITE ended with it.
  if (held->dialog) {
    auto mapped = dialog_calls_.find(*held->dialog);
    if (mapped != dialog_calls_.end() && mapped->second == id) dialog_calls_.erase(mapped);
    held->dialog.reset();
  }
  held->remote.reset();
  held->pending_prack.reset();
  held->pending_prack_of.reset();
  held->state = CallState::Calling;
}

bool UserAgent::note_invite_challenge(SlotHandle invite, const sip::RawMessage& response) {
  auto id = call_of_invite_client(invite);
  const Call* held = id ? call(*id) : nullptr;
  if (held == nullptr || held->incoming || held->hangup_when_answered || held->state == CallState::Terminating) {
    return false;
  }
  sip::StatusCode status = response.status().value_or(sip::StatusCode{401});
  challenged_invites_.insert_or_assign(invite, ChallengedInvite{status, response, CallEndReason::Refused, false});
  return true;
}

bool UserAgent::answer_invite_challenge(const TransactionId& challenged, util::Instant now) {
  if (challenged.kind != TransactionKind::InviteClient) return false;
  const SlotHandle invite = challenged.slot();
  auto id = call_of_invite_client(invite);
  Call* held = id ? find_call(*id) : nullptr;
  if (held == nullptr || held->incoming) return false;
  auto record = challenged_invites_.find(invite);
  if (record == challenged_invites_.end()) return false;
  // A call given up while its resend waited for a stream is not sent again.
  if (held->hangup_when_answered) {
    challenged_invites_.erase(record);
    end_call(*id, CallEndReason::Cancelled, std::nullopt, std::nullopt);
    return true;
  }
  // Without credentials that may answer, the sweep ends the call with its challenge.
  std::shared_ptr<const auth::Credentials> credentials = request_context(held->account, challenged);
  if (!credentials) return true;
  auto resent = endpoint_.send_with_credentials(challenged, *credentials, now);
  if (!resent) {
    const auto& send = resent.error().send_error();
    record->second.waiting_for_stream = send && send->kind() == endpoint::SendErrorKind::NeedsStreamTransport;
    return true;
  }
  leave_call_invite(*id);
  held->invite_client = resent->slot();
  // The resend took the next CSeq: later INVITEs of the call follow it.
  if (held->invite_attempts != UINT32_MAX) ++held->invite_attempts;
  map_invite_client(resent->slot(), *id);
  return true;
}

void UserAgent::end_unanswered_invites() {
  std::vector<SlotHandle> unanswered;
  for (const auto& [invite, record] : challenged_invites_) {
    if (!record.waiting_for_stream) unanswered.push_back(invite);
  }
  std::sort(unanswered.begin(), unanswered.end(), slot_before);
  for (const SlotHandle& invite : unanswered) {
    ChallengedInvite record = std::move(challenged_invites_.at(invite));
    challenged_invites_.erase(invite);
    end_calls_of_invite(invite, record.reason, record.status, std::move(record.response));
  }
}

void UserAgent::resend_waiting_invites(util::Instant now) {
  std::vector<SlotHandle> waiting;
  for (const auto& [invite, record] : challenged_invites_) {
    if (record.waiting_for_stream) waiting.push_back(invite);
  }
  std::sort(waiting.begin(), waiting.end(), slot_before);
  for (const SlotHandle& invite : waiting) {
    (void)answer_invite_challenge(TransactionId::of(TransactionKind::InviteClient, invite), now);
  }
}

bool UserAgent::any_invite_waiting() const {
  return std::any_of(challenged_invites_.begin(), challenged_invites_.end(),
                     [](const auto& entry) { return entry.second.waiting_for_stream; });
}

void UserAgent::fail_waiting_invites() {
  std::vector<SlotHandle> waiting;
  for (const auto& [invite, record] : challenged_invites_) {
    if (record.waiting_for_stream) waiting.push_back(invite);
  }
  std::sort(waiting.begin(), waiting.end(), slot_before);
  for (const SlotHandle& invite : waiting) {
    challenged_invites_.erase(invite);
    end_calls_of_invite(invite, CallEndReason::Unreachable, sip::StatusCode{513}, std::nullopt);
  }
}

}  // namespace tavrin::ua
