// The answers to a call's INVITE that send it again.
#pragma once

#include "core/endpoint/events.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

class UserAgent;

// A 422 to a call's INVITE that raises its session interval: the INVITE
// goes again with the next CSeq and the larger interval, and the call lives
// on. False for any other event, a second 422, or a resend the endpoint
// refuses (the 422 then ends the call).
bool retry_after_422(UserAgent& agent, const endpoint::EndpointEvent& event, util::Instant now);

}  // namespace tavrin::ua
