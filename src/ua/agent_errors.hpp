// The AgentError values, one constructor a variant, each writing the
// variant's display sentence and the debug text of what it holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/dialog/ack_error.hpp"
#include "core/endpoint/send_error.hpp"
#include "core/sdp/sdp_error.hpp"
#include "core/sip/multipart.hpp"
#include "core/sip/method.hpp"
#include "ua/advertised_contact.hpp"
#include "ua/agent_error.hpp"
#include "ua/agent_error_details.hpp"
#include "ua/header_field_check.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {
class RecordingMetadataError;
}

namespace tavrin::ua::agent_errors {

// "no such account"
AgentError no_such_account();
// "no such call"
AgentError no_such_call();
// "no such subscription"
AgentError no_such_subscription();
// "the call is {}" with the call-state text.
AgentError wrong_state(CallState state);
// "the account has no registrar and never registers"
AgentError no_registrar();
// "cannot send it: {}" with the send error's sentence.
AgentError send(const endpoint::SendError& error);
// The same for a caller that kept only the kind and the sentence; the debug
// text then names the kind alone.
AgentError send(SendErrorKind kind, std::string_view sentence);
// "cannot answer it: {}"
AgentError respond(const dialog::RespondError& error);
// "cannot acknowledge it: {}"
AgentError ack(const dialog::AckError& error);
// "nothing has been described yet"
AgentError no_session();
// "a session change is already running"
AgentError change_in_progress();
// "the call is not up and the far end cannot take an UPDATE"
AgentError cannot_renegotiate();
// "cannot read the description: {}"
AgentError sdp(const sdp::SdpError& error);
// "cannot take the header field: {}"
AgentError header(const HeaderFieldError& error);
// "cannot send that digit: {}"; the refusal beyond what a call holds is the
// bare "too many digits are already waiting to be sent".
AgentError invalid_dtmf(const DtmfError& error);
// "the body is {} bytes, over the {}-byte ceiling for a MESSAGE this end
// cannot prove will not cross a congestion-unsafe hop"
AgentError message_too_large(uint64_t size, uint64_t limit);
// "an out-of-dialog MESSAGE to this target is already waiting for its final answer"
AgentError message_pending();
// "a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms", the
// interval in whole milliseconds (the fraction dropped).
AgentError invalid_keepalive(util::Duration interval);
// "{} is not an address {} can reach this end at: bind to the address of the
// interface that routes to it", both addresses without a port.
AgentError unreachable_address(const util::IpAddress& advertised, const util::IpAddress& peer);
AgentError unreachable_address(const UnreachableContact& unreachable);
// "the account's server has not been located yet: no DNS answer has named an address"
AgentError not_located();
// "a {} with no Contact to name is not a redirection" for 300 to 399, else
// "a {} is not a redirection: those are 300 to 399".
AgentError not_a_redirection(sip::StatusCode status);
// "this account signs its calls, and the agent has not been told the time a
// PASSporT has to carry"
AgentError no_wall_clock();
// "the PASSporT for this call could not be signed"
AgentError signing();
// "no such publication"
AgentError no_such_publication();
// "cannot publish it: {}"
AgentError publish(const PublicationError& error);
// "the far end of the call did not say it is a conference focus"
AgentError not_a_focus();
// "cannot record the call: {}"
AgentError recording(const RecordingMetadataError& error);
// The same with the multipart writer's error text.
AgentError recording(const sip::MultipartError& error);
// "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"
AgentError invalid_access_token();

// The sentence of SendError NeedsStreamTransport.
inline constexpr std::string_view kNeedsStreamTransport = "too large for a datagram and no stream transport is open";

}  // namespace tavrin::ua::agent_errors
