// AgentError: the user agent's error. The C interface maps its variant to a
// status and carries its display sentence into the last-error text. The
// variants and the send errors inside are fixed here; the agent writes the
// sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

struct AgentError {
  AgentErrorKind kind;
  // The display sentence, which becomes the last-error text.
  std::string sentence;
  // For Send: the send error inside.
  std::optional<SendErrorKind> send = std::nullopt;
  // For Publish: whether the publication error is the one that reads
  // "nothing is published".
  bool nothing_published = false;
};

}  // namespace tavrin::ua
