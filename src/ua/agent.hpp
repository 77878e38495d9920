// Agent: the user agent of one stack as the C interface's poll drives it:
// its timers, its next deadline, and the state the event conversion reads
// back (registration, call and subscription states, a call's dialog, why a
// flow failed), its event queue, and what the engine's log lines and state
// snapshot read (ids, addresses of record, the decision records). The agent implements it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "ua/agent_error.hpp"
#include "ua/agent_event.hpp"
#include "ua/reason.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::diag {
class DiagnosticStore;
}

namespace tavrin::ua {

// The internal RegistrationState byte (0 idle to 9 not registering) and
// CallState and subscription state bytes answer this when there is no
// such record.
inline constexpr uint8_t kNoSuchRecord = 255;

struct ConferenceInfo;
struct QualityReport;
struct RecordingMetadata;

// What became of an end-of-call quality report handed to the agent: its
// PUBLISH left (which says nothing of the collector's answer), or none was
// to be sent (no report destination, no parties, asked for before); a
// refusal to send is the AgentError.
enum class QualityReportOutcome : uint8_t { Sent, NowhereToSend };

// The failure recorded for a flow: its kind (0 to 4) and sentence.
struct FlowFailure {
  uint8_t kind = 0;
  std::string text;
};

class Agent {
 public:
  virtual ~Agent() = default;

  // Fires every deadline of the user agent due at `now` and queues what
  // follows as agent events; the first step of every poll.
  virtual void tick(util::Instant now) = 0;
  // The earliest instant any deadline of the user agent falls due.
  virtual std::optional<util::Instant> next_wakeup() const = 0;
  // Moves the Contact of every account on that transport to the public
  // address (re-registering them); answers how many it moved.
  virtual uint64_t readvertise_transport(TransportNumber transport, const util::SocketAddress& public_address,
                                         const util::SocketAddress& local, util::Instant now) = 0;
  // Ends the call the way its state asks, with no Reason.
  virtual void hangup(CallId call, util::Instant now) = 0;

  // --- The session operations the stack engine runs for calls whose media it keeps ---
  // Offers a description the engine wrote, with the call's version and the
  // directions of its hold state.
  virtual std::expected<void, AgentError> reoffer(CallId call, std::string_view description, util::Instant now) = 0;
  // Answers the far end's waiting offer with this end's description.
  virtual std::expected<void, AgentError> accept_session(CallId call, std::string_view description,
                                                         util::Instant now) = 0;
  // Refuses the far end's waiting offer with the status (the engine passes 488).
  virtual std::expected<void, AgentError> reject_session(CallId call, uint16_t status, util::Instant now) = 0;
  // Ends the call the way its state asks, carrying the Reason values.
  virtual std::expected<void, AgentError> hangup_with_reason(CallId call, const std::vector<ReasonValue>& reasons,
                                                             util::Instant now) = 0;
  // Hands over the end-of-call quality report of the call for its account's
  // report destination.
  virtual std::expected<QualityReportOutcome, AgentError> send_quality_report(CallId call,
                                                                              const QualityReport& report,
                                                                              util::Instant now) = 0;
  // --- What recording a call to a recording server uses ---
  // An agent without calls answers each with "no such call" (or none).
  // Offers a recording session's description with its directions as written.
  virtual std::expected<void, AgentError> update_offer(CallId call, std::string_view description, util::Instant now);
  // Sends new recording metadata in a re-offer of the recording session
  // ("a session change is already running" while one runs: the metadata
  // then goes with the next one).
  virtual std::expected<void, AgentError> update_recording_metadata(CallId call, const RecordingMetadata& metadata,
                                                                    util::Instant now);
  // The call's parties as presented: for an incoming call the caller's, for
  // an outgoing one this end's own, the target and the Call-ID.
  virtual std::optional<CallerIdentity> caller_identity(CallId call) const;
  // 1 incoming, 0 outgoing, 2 no such call.
  virtual uint8_t call_is_incoming(CallId call) const;

  // One fresh token of the endpoint's generator (32 lower-case hexadecimal
  // digits), from which the engine draws a call's media identity.
  virtual std::string new_tag() = 0;

  virtual uint8_t registration_state(AccountId account) const = 0;
  virtual uint8_t call_state(CallId call) const = 0;
  virtual uint8_t subscription_state(SubscriptionId subscription) const = 0;
  // The picture a conference subscription holds (its version and users);
  // null unless the subscription is Pending or Active with a conference document.
  virtual const ConferenceInfo* conference_of(SubscriptionId subscription) const = 0;
  virtual std::optional<dialog::DialogHandle> call_dialog(CallId call) const = 0;
  // None: the keep-alive timed out.
  virtual std::optional<FlowFailure> flow_failure_reason(TransportNumber transport) const = 0;

  // The oldest queued event; none when the queue is empty. The stack engine
  // drains the queue one event at a time.
  virtual std::optional<AgentEvent> pop_event() = 0;
  // Every account id and every call id, ascending.
  virtual std::vector<AccountId> account_handles() const = 0;
  // How many accounts there are, and the lowest `limit` account ids,
  // ascending (what a bounded listing shows, without taking every id).
  virtual size_t account_count() const { return account_handles().size(); }
  virtual std::vector<AccountId> first_account_handles(size_t limit) const {
    std::vector<AccountId> all = account_handles();
    if (all.size() > limit) all.resize(limit);
    return all;
  }
  virtual std::vector<CallId> call_handles() const = 0;
  // How many calls there are, and the lowest `limit` call ids, ascending.
  virtual size_t call_count() const { return call_handles().size(); }
  virtual std::vector<CallId> first_call_handles(size_t limit) const {
    std::vector<CallId> all = call_handles();
    if (all.size() > limit) all.resize(limit);
    return all;
  }
  // The account's address-of-record text; none when there is no such account.
  virtual std::optional<std::string> address_of_record(AccountId account) const = 0;
  // The SIP core's decision records.
  virtual const diag::DiagnosticStore& diagnostics() const = 0;
};

}  // namespace tavrin::ua
