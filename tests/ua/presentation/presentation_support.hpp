// What the presentation tests share: an INVITE built from extra header
// lines, and the records printed in their debug form when a case fails.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/sip/raw_message.hpp"
#include "support/sip_text.hpp"
#include "ua/agent_event.hpp"
#include "ua/agent_event_debug.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::ua {

inline void PrintTo(const Party& value, std::ostream* out) { *out << util::debug_text_of(value); }
inline void PrintTo(const Diversion& value, std::ostream* out) { *out << util::debug_text_of(value); }
inline void PrintTo(const HistoryEntry& value, std::ostream* out) { *out << util::debug_text_of(value); }
inline void PrintTo(const RemoteParty& value, std::ostream* out) { *out << util::debug_text_of(value); }
inline void PrintTo(const AnswerModeField& value, std::ostream* out) { *out << util::debug_text_of(value); }
inline void PrintTo(const Privacy& value, std::ostream* out) { *out << util::debug_text_of(value); }

namespace test {

// An INVITE from Alice to Bob carrying `extra` (whole header lines with
// their CRLF) before its Content-Length.
inline std::string invite_text(std::string_view extra, std::string_view from = "\"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl",
                               std::string_view call_id = "Call-ID: 3848276298220188511@atlanta.example.com\r\n") {
  return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK74bf9\r\n"
         "Max-Forwards: 70\r\n"
         "From: " + std::string(from) + "\r\n"
         "To: Bob <sip:bob@biloxi.example.com>\r\n" + std::string(call_id) +
         "CSeq: 2 INVITE\r\n"
         "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" + std::string(extra) +
         "Content-Length: 0\r\n\r\n";
}

inline sip::RawMessage invite(std::string_view extra) { return tavrin::test::parse_message(invite_text(extra)); }

}  // namespace test
}  // namespace tavrin::ua
