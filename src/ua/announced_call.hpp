// Announced calls: what announcing answers, and the rule by which an
// announced caller and a call's caller name the same party.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ua/agent_event.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// What announcing a call answers: the call, when it had already arrived,
// else the new announcement.
struct AnnounceOutcome {
  std::optional<CallId> arrived;
  AnnouncementId announcement = 0;
};

// Whether the announced caller and a call's caller name the same party: the
// user parts equal once percent-decoded (both absent counts as equal), the
// hosts of the same kind and value (names ignoring ASCII case). Scheme,
// password, port, parameters and headers do not count. Where either does not
// read as a SIP URI, the URI comparison of RFC 3261 decides (the texts when
// neither reads as a URI at all).
bool same_caller(std::string_view announced, std::string_view caller);

}  // namespace tavrin::ua
