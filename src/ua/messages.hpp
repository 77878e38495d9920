// Instant messages (RFC 3428): the record the agent keeps for each MESSAGE
// it sent until its final answer, and the fixed limits of sending and
// receiving one. The agent's operations on them live in agent_message.cpp.
//
// A MESSAGE is sent outside any dialog; at most one per To value waits for
// its final answer at a time. Its outcome reaches the application as exactly
// one MessageSent: the final answer's status, 408 on a time-out, 503 on a
// lost transport, the status of a challenge nobody answered, 513 when the
// stream transport a resend needed never opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/sip/raw_message.hpp"
#include "core/sip/transport.hpp"
#include "core/sip/uri.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"
#include "ua/redirect_targets.hpp"

namespace tavrin::ua {

// A body longer than this goes only from an account whose requests travel
// over a congestion-controlled transport (RFC 3428 section 6).
inline constexpr uint64_t kMessageBodyCeiling = 1300;
// A received MESSAGE with a longer body is answered 413.
inline constexpr uint64_t kLargestReceivedMessage = 32768;
// What a 415 to a received MESSAGE says this end takes.
inline constexpr std::string_view kMessageAccept = "text/plain";

struct PendingMessage {
  AccountId account = 0;
  // The To value sent, "<" target ">": what the one-per-target rule compares.
  std::string to;
  // The last 401 or 407, kept until the resend with credentials goes out.
  std::optional<sip::RawMessage> challenge;
  // The challenged transaction whose resend waits for a stream transport.
  std::optional<transaction::TransactionId> resend_waiting;

  // What a redirection sends again: the target the MESSAGE went to last,
  // its Call-ID, content type and body, and the targets 3xx answers named.
  sip::SipUri target;
  std::shared_ptr<const std::string> call_id;
  std::string content_type;
  std::shared_ptr<const std::string> body;
  uint32_t cseq = 1;
  RedirectTargets redirects;
};

// Whether the account's MESSAGEs cross only congestion-controlled hops as
// far as this end can tell: its own connection is TCP, TLS or WebSocket.
bool congestion_safe(std::optional<sip::TransportProtocol> stream_protocol);

// Whether a received MESSAGE's Content-Type value is taken: none, or
// text/plain in any letter case with any parameters. An unreadable value
// counts as none.
bool message_type_taken(std::optional<std::string_view> content_type);

}  // namespace tavrin::ua
