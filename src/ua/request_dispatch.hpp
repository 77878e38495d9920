// The fixed texts and pure rules by which the user agent answers the
// requests it receives: the Allow list and OPTIONS answer, the option tags
// it takes in Require, and the status of a request nothing here serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::ua {

inline constexpr std::string_view kAllowValue =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
inline constexpr std::string_view kOptionsAccept = "application/sdp";
inline constexpr std::string_view kOptionsSupported = "100rel, timer, replaces, norefersub, answermode";
inline constexpr std::string_view kInfoAccept = "application/dtmf-relay, application/dtmf";
inline constexpr std::string_view kUnreadableSdpWarning = "399 tavrin \"the session description could not be read\"";

// The option tags of every Require field, in order of appearance, that this
// end does not take: 100rel, timer, replaces, answermode and norefersub
// always; gruu only with `gruu`; siprec only with `siprec` (letter case
// ignored). An element longer than 15 bytes is never taken; a tag named twice
// is listed twice. The answer is 420 with Unsupported: join_with_comma of them.
std::vector<std::string> unsupported_option_tags(const sip::RawMessage& request, bool gruu, bool siprec);

// Whether a Request-URI that reads as a URI has a scheme other than sip, sips
// and tel (a Request-URI that does not read passes).
bool foreign_request_uri_scheme(const sip::RawMessage& request);

// The status of a request that nothing claimed: 481 for BYE, PRACK, UPDATE
// and INFO; 403 for REFER; 501 for an extension method; 405 (with Allow) for
// the rest.
uint16_t unserved_status(const sip::Method& method);

}  // namespace tavrin::ua
