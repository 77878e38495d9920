// The client side of the RFC 6455 opening handshake for SIP over WebSocket
// (RFC 7118): the upgrade request, the check of the server's answer, the
// accept key, the account's WebSocket target check, and the small URI text
// routines the Contact rewrite needs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ip_address.hpp"

namespace tavrin::ua {

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")): 28 characters.
std::string websocket_accept_key(std::string_view key);

// The upgrade request: seven header lines and the empty line, each ended by
// CR LF. No Origin and no extension are sent.
std::string websocket_upgrade_request(std::string_view resource, std::string_view host,
                                      std::string_view key);

enum class WebSocketTargetError : uint8_t { Host, Resource };
std::string_view websocket_target_error_text(WebSocketTargetError error);

struct WebSocketTarget {
  std::string host;
  std::string resource;
};

// A host must be non-empty, bytes 33 to 126 only, without "/"; a resource
// non-empty, starting with "/", bytes 33 to 126 only, without "#" (a query
// is allowed). The host is checked first.
std::expected<WebSocketTarget, WebSocketTargetError> parse_websocket_host(std::string_view host,
                                                                          std::string_view resource);

// The header fields of a handshake answer: lower-cased names to their values
// in arrival order.
using WebSocketAnswerFields = std::map<std::string, std::vector<std::string>, std::less<>>;

// Whether one comma-separated piece of the value, trimmed of white space at
// both ends, equals the token ignoring ASCII letter case.
bool header_has_token(std::string_view token, std::string_view value);
// header_has_token over every value of the named field; false when absent.
bool any_header_has_token(const WebSocketAnswerFields& fields, std::string_view name,
                          std::string_view token);
// Whether the answer has a Sec-WebSocket-Extensions field, whatever its value.
bool has_extensions_header(const WebSocketAnswerFields& fields);

// Checks the answer (the bytes up to and including the first empty line)
// against the Sec-WebSocket-Accept value it must carry. The error is the
// sentence of the first check that failed.
std::expected<void, std::string> check_websocket_answer(std::span<const uint8_t> answer,
                                                        std::string_view expected_accept);

// The byte range [first, second) of host[:port] in a sip: or sips: URI text,
// or none.
std::optional<std::pair<size_t, size_t>> parse_host_port(std::string_view uri);

// Whether the URI text parses as a SIP URI whose host is an IP literal equal
// to the address and whose port (explicit, else 5061 for sips, else 5060)
// equals the address's port.
bool uri_names_address(std::string_view uri, const util::SocketAddress& address);

// Whether the host of a SIP URI text is an IPv4 or IPv6 literal (with or
// without brackets).
bool uri_host_is_ip_literal(std::string_view uri);

// The Contact text with host[:port] replaced by the connection's host name
// and ";transport=ws" or ";transport=wss" added unless the parameters already
// carry a transport; none when the text has no host[:port].
std::optional<std::string> rewrite_contact_for_websocket(std::string_view contact,
                                                         std::string_view host_name, bool secure);

}  // namespace tavrin::ua
