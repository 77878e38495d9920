// The answers to a call's INVITE that send it again.
#pragma once

#include "core/endpoint/events.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

class UserAgent;

// A failure of a call's INVITE that does not end the call: a 422 that
// raises its session interval sends the INVITE again with the larger
// interval (once), a 401 or 407 waits for the challenge event that resends
// it, and a 3xx the call follows sends it to the next target. False for any
// other event, or when the call cannot go on (the failure then ends it).
bool retry_failed_invite(UserAgent& agent, const endpoint::EndpointEvent& event, util::Instant now);

}  // namespace tavrin::ua
