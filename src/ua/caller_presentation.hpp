// The caller presentation of an incoming INVITE: who the request says is
// calling and how the caller asks to be alerted, read into one
// CallerIdentity. A pure reading of the message: an element that does not
// read is skipped, an optional field that does not read stays absent, and
// only an unreadable From or To, or a missing Call-ID, gives no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sip/params.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::ua {

// The presentation of `invite`. Asserted identities (P-Asserted-Identity,
// Remote-Party-ID) and the verstat are read only when `trusted`, that is
// when the INVITE came from a peer the account trusts to assert them
// (RFC 3325); privacy, diversions, history, answer mode and alerting always.
std::optional<CallerIdentity> caller_presentation(const sip::RawMessage& invite, bool trusted);
// caller_presentation read into `out`, which must be as a new CallerIdentity;
// false (and `out` fit only to be dropped) where that gives no record.
bool caller_presentation_into(const sip::RawMessage& invite, bool trusted, CallerIdentity& out);
// caller_presentation(invite, false).
std::optional<CallerIdentity> caller_presentation_unverified(const sip::RawMessage& invite);

// The verstat parameter found in a URI as written: the first "verstat="
// (any case), its value running to the first of , ; > ? @ or the end. The
// value as written is given beside the verdict; empty, not UTF-8: none.
std::optional<std::pair<Verstat, std::string>> read_verstat(std::string_view text);

// The first field named `name` (Answer-Mode, Priv-Answer-Mode): Manual,
// Auto or another value, and whether it carries the require parameter.
std::optional<AnswerModeField> read_answer_mode(const sip::RawMessage& message, std::string_view name);

// The ";"-separated parameters of a text (quotes and angle brackets
// respected), each as its name and optional value as written.
std::vector<sip::Param> read_generic_params(std::string_view text);

}  // namespace tavrin::ua
