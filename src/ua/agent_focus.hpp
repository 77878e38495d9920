// The conference focus role of a call (RFC 4579), over the agent's call
// table: what the far end's Contact says of it, its conference URI, the
// subscription to that conference, and this end declaring itself the focus.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "ua/agent_error.hpp"
#include "ua/call.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

class UserAgent;

// The far end's conference URI while the last Contact read for the call
// carried isfocus (any case, with or without a value); a message without a
// Contact, with "*" or with one that does not read leaves what was known.
void note_focus_contact(Call& held, const sip::RawMessage& message);
// The call's conference URI; none without the call or a focus.
std::optional<std::string> conference_uri(const UserAgent& agent, CallId id);
// Subscribes the call's account to the conference package at the far end's
// conference URI: no such call, no such account, or not a focus.
std::expected<SubscriptionId, AgentError> subscribe_conference(UserAgent& agent, CallId id, util::Instant now);
// A "conference" subscription of the account at the focus URI, its
// SUBSCRIBE queued before this returns.
std::expected<SubscriptionId, AgentError> start_conference_subscription(UserAgent& agent, AccountId account,
                                                                        const sip::SipUri& focus, util::Instant now);
// Puts ";isfocus" on the Contact of the call's next messages, or takes it
// off; sends nothing.
std::expected<void, AgentError> set_focus(UserAgent& agent, CallId id, bool on);

}  // namespace tavrin::ua
