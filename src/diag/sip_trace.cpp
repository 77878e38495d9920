// SIP trace lines.
#include "diag/sip_trace.hpp"

#include "diag/logger.hpp"
#include "diag/message_redaction.hpp"
#include "diag/text_scan.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

void log_sip_trace(Logger& logger, bool sent, const std::optional<util::SocketAddress>& peer, std::string_view message,
                   util::Instant now) {
  if (!logger.enabled(kLogLevelTrace)) return;
  logger.push_admitted(kLogLevelTrace, LogTarget::Sip, now, [&](Redactor& redactor, bool diagnostic_trace) {
    std::string line;
    if (peer) {
      line.append(sent ? "sent to " : "received from ");
      std::string address = peer->to_string();
      line.append(diagnostic_trace ? address : redactor.redact(address));
    } else {
      line.append(sent ? "sent on a connection" : "received on a connection");
    }
    line.append(", ");
    util::append_decimal(line, uint64_t{message.size()});
    if (diagnostic_trace) {
      line.append(" bytes:\n");
      append_utf8_lossy(redact_message_secrets(message), line);
    } else if (auto redacted = redact_sip_message(message, redactor)) {
      line.append(" bytes:\n");
      line.append(*redacted);
    } else {
      line.append(" bytes the parser does not read");
    }
    return line;
  });
}

void stack_log_line(Logger& logger, bool sent, const util::SocketAddress& peer, std::string_view message,
                    util::Instant now) {
  log_sip_trace(logger, sent, peer, message, now);
}

void stack_stream_line(Logger& logger, bool sent, std::string_view message, util::Instant now) {
  log_sip_trace(logger, sent, std::nullopt, message, now);
}

}  // namespace tavrin::diag
