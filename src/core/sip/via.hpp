// Via: one parsed Via element (sent-protocol, sent-by and parameters), the
// look-ups of its branch, maddr and rport parameters, and the writer of the
// Via value of an outgoing request. A Via borrows the text it was parsed
// from and finds its parameters again on demand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/header_error.hpp"
#include "core/sip/host.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/transport.hpp"

namespace tavrin::sip {

// The rport parameter of a Via (RFC 3581): absent, requested (no value: the
// sender asks for the port it was seen from), or a port.
struct Rport {
  enum Kind : uint8_t { Absent, Requested, Port };
  Kind kind = Absent;
  uint16_t port = 0;  // Port only

  friend constexpr bool operator==(const Rport&, const Rport&) = default;
};

struct Via {
  Via() {}  // every member has its initializer (see SipUriParts)

  std::string_view protocol_name;     // as written, trimmed (normally SIP)
  std::string_view protocol_version;  // as written, trimmed (normally 2.0)
  std::string_view transport;         // as written, in the sender's letter case
  HostView host;                      // the sent-by host
  std::optional<uint16_t> port;       // the sent-by port
  std::string_view text;              // the whole element, parameters included
  std::string_view params_text;       // what params() gives, found by the parser

  // The parameter text after the sent-by.
  std::string_view params() const;
  // The first branch or maddr parameter, unquoted; empty when it has no
  // value, nothing when absent.
  std::optional<MaybeOwned> branch() const;
  std::optional<MaybeOwned> maddr() const;
  // The last rport parameter. Errors: Malformed with "rport is not a port"
  // (an empty value or a non-digit) or "rport does not fit" (above 65535).
  std::expected<Rport, HeaderError> rport() const;

  // "SIP/2.0/<TRANSPORT> <sent_by>;branch=<branch>[;rport]", written exactly
  // as given: the caller passes a host or host:port (IPv6 bracketed) and a
  // branch beginning with z9hG4bK.
  static std::string write(TransportProtocol transport, std::string_view sent_by, std::string_view branch,
                           bool rport);
};

// Parses one Via element (RFC 3261 section 20.42). Whitespace may stand around
// the slashes; name, version and transport are kept as written and not
// checked. Errors: Malformed with "Via has no sent-protocol", "Via has no
// transport", "Via sent-protocol is incomplete", "Via has no sent-by" or
// "Via sent-by"; NotUtf8 for bytes that are not UTF-8 in the protocol name,
// version, transport or sent-by.
std::expected<Via, HeaderError> parse_via(std::string_view text);

}  // namespace tavrin::sip
