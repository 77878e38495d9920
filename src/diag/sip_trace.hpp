// SIP trace lines: one level-5 record with the target "sip" for every SIP
// message a stack receives or hands out for sending. The line names the
// direction and the peer, the byte count as sent or received, and the message
// redacted as a whole: pseudonymised, or with only credentials and keys
// removed while diagnostic_trace is on. Bytes the SIP parser does not read
// are traced by their length alone. Lines are queued, not flushed: the export
// that traced flushes at its end.
#pragma once

#include <optional>
#include <string_view>

#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::diag {

class Logger;

// "received from" / "sent to" and the peer's address, or "received" / "sent"
// and "on a connection" without one.
void log_sip_trace(Logger& logger, bool sent, const std::optional<util::SocketAddress>& peer, std::string_view message,
                   util::Instant now);

// A message to or from a known peer: a datagram's source, a transmit's
// destination, a stream message whose peer the endpoint knows.
void stack_log_line(Logger& logger, bool sent, const util::SocketAddress& peer, std::string_view message,
                    util::Instant now);

// A message framed out of a stream whose peer the endpoint does not know.
void stack_stream_line(Logger& logger, bool sent, std::string_view message, util::Instant now);

}  // namespace tavrin::diag
