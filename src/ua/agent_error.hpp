// AgentError: the user agent's error. The C interface maps its variant to a
// status and carries its display sentence into the last-error text. The
// variants and the send errors inside are fixed here; the constructors in
// agent_errors.hpp write the sentences and the debug texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoint/send_error.hpp"

namespace tavrin::ua {

// The send errors are the endpoint's own kinds, in their fixed order.
using SendErrorKind = endpoint::SendErrorKind;

enum class AgentErrorKind : uint8_t {
  NoSuchAccount,
  NoSuchCall,
  NoSuchSubscription,
  WrongState,
  NoRegistrar,
  Send,
  Respond,
  Ack,
  NoSession,
  ChangeInProgress,
  CannotRenegotiate,
  Sdp,
  Header,
  InvalidDtmf,
  MessageTooLarge,
  MessagePending,
  InvalidKeepalive,
  UnreachableAddress,
  NotLocated,
  NotARedirection,
  NoWallClock,
  Signing,
  NoSuchPublication,
  Publish,
  NotAFocus,
  Recording,
  InvalidAccessToken,
};

inline constexpr size_t kAgentErrorVariants = 27;

// The variant's name as its debug text writes it ("NoSuchAccount").
std::string_view agent_error_name(AgentErrorKind kind);

struct AgentError {
  AgentErrorKind kind;
  // The display sentence, which becomes the last-error text.
  std::string sentence;
  // For Send: the send error inside.
  std::optional<SendErrorKind> send = std::nullopt;
  // For Publish: whether the publication error is the one that reads
  // "nothing is published".
  bool nothing_published = false;
  // For InvalidDtmf: the digits would be more than a call holds at once, a
  // refusal that reads and maps as the media's full digit queues do.
  bool digits_waiting = false;
  // The debug text of what the variant holds, written after its name:
  // "(Ringing)" for an inner value, " { size: 9000, limit: 1300 }" for named
  // fields, empty for a variant without fields.
  std::string fields = {};

  // The display sentence.
  const std::string& text() const { return sentence; }
  // The variant's name, then its fields: "WrongState(Ringing)".
  std::string debug_text() const { return std::string(agent_error_name(kind)) + fields; }
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

}  // namespace tavrin::ua
