#include "ua/websocket/handshake.hpp"

#include "core/sip/uri.hpp"
#include "crypto/sha1.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ua {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

const std::vector<std::string>* field(const WebSocketAnswerFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

std::string websocket_accept_key(std::string_view key) {
  crypto::Sha1State state;
  state.update(key);
  state.update(kAcceptGuid);
  const auto digest = state.finish();
  return util::base64_encode(digest);
}

std::string websocket_upgrade_request(std::string_view resource, std::string_view host,
                                      std::string_view key) {
  std::string out;
  out.reserve(160 + resource.size() + host.size());
  out.append("GET ").append(resource).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  out.append("Upgrade: websocket\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  out.append("Sec-WebSocket-Version: 13\r\n");
  out.append("Sec-WebSocket-Protocol: sip\r\n\r\n");
  return out;
}

std::string_view websocket_target_error_text(WebSocketTargetError error) {
  switch (error) {
    case WebSocketTargetError::Host:
      return "not a host a Host header can carry";
    case WebSocketTargetError::Resource:
      return "not a resource name: a path from /, with no space or fragment";
  }
  return "";
}

std::expected<WebSocketTarget, WebSocketTargetError> parse_websocket_host(std::string_view host,
                                                                          std::string_view resource) {
  if (host.empty() || !visible_ascii(host) || host.find('/') != std::string_view::npos) {
    return std::unexpected(WebSocketTargetError::Host);
  }
  if (resource.empty() || resource.front() != '/' || !visible_ascii(resource) ||
      resource.find('#') != std::string_view::npos) {
    return std::unexpected(WebSocketTargetError::Resource);
  }
  return WebSocketTarget{std::string(host), std::string(resource)};
}

bool header_has_token(std::string_view token, std::string_view value) {
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view piece = util::trim_white_space(value.substr(0, comma));
    if (util::equals_ignore_case(piece, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool any_header_has_token(const WebSocketAnswerFields& fields, std::string_view name,
                          std::string_view token) {
  const auto* values = field(fields, name);
  if (values == nullptr) return false;
  for (const auto& value : *values) {
    if (header_has_token(token, value)) return true;
  }
  return false;
}

bool has_extensions_header(const WebSocketAnswerFields& fields) {
  return field(fields, "sec-websocket-extensions") != nullptr;
}

std::expected<void, std::string> check_websocket_answer(std::span<const uint8_t> answer,
                                                        std::string_view expected_accept) {
  if (!util::is_utf8(answer)) return std::unexpected(std::string("an answer that is not text"));
  std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());

  auto next_line = [&text]() {
    const size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    return line;
  };

  const std::string_view status = next_line();
  bool status_ok = false;
  if (const size_t space = status.find(' '); space != std::string_view::npos) {
    const std::string_view version = status.substr(0, space);
    std::string_view code = status.substr(space + 1);
    code = code.substr(0, code.find(' '));
    status_ok = version.size() >= 7 && version.starts_with("HTTP/1.") && code == "101";
  }
  if (!status_ok) {
    return std::unexpected("the server answered \"" + std::string(status) + "\", not 101");
  }

  WebSocketAnswerFields fields;
  while (!text.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected("a header line with no colon: \"" + std::string(line) + "\"");
    }
    std::string name = util::to_ascii_lower(util::trim_white_space(line.substr(0, colon)));
    fields[std::move(name)].emplace_back(util::trim_white_space(line.substr(colon + 1)));
  }

  if (!any_header_has_token(fields, "upgrade", "websocket")) {
    return std::unexpected(std::string("the answer's Upgrade is not websocket"));
  }
  if (!any_header_has_token(fields, "connection", "upgrade")) {
    return std::unexpected(std::string("the answer's Connection is not Upgrade"));
  }
  const auto* accept = field(fields, "sec-websocket-accept");
  if (accept == nullptr) {
    return std::unexpected(std::string("the answer has no Sec-WebSocket-Accept"));
  }
  if (accept->size() != 1 || accept->front() != expected_accept) {
    return std::unexpected(std::string("the answer's Sec-WebSocket-Accept is not the key's"));
  }
  const auto* protocol = field(fields, "sec-websocket-protocol");
  if (protocol == nullptr || protocol->size() != 1 ||
      !util::equals_ignore_case(protocol->front(), "sip")) {
    return std::unexpected(std::string("the server did not agree to the sip subprotocol"));
  }
  if (has_extensions_header(fields)) {
    return std::unexpected(std::string("the server turned on an extension nobody offered"));
  }
  return {};
}

std::optional<std::pair<size_t, size_t>> parse_host_port(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  if (!util::equals_ignore_case(scheme, "sip") && !util::equals_ignore_case(scheme, "sips")) {
    return std::nullopt;
  }
  const size_t rest = colon + 1;
  const size_t at = uri.find('@', rest);
  const size_t first = at == std::string_view::npos ? rest : at + 1;
  const size_t question = uri.find('?', first);
  const size_t semicolon = uri.find(';', first);
  size_t last = question == std::string_view::npos ? uri.size() : question;
  if (semicolon != std::string_view::npos && semicolon < last) last = semicolon;
  if (first >= last) return std::nullopt;
  return std::pair{first, last};
}

namespace {

// The host of host[:port] without its port and brackets.
std::string_view bare_host(std::string_view host_port) {
  std::string_view host = host_port;
  if (!host_port.ends_with(']')) {
    const size_t colon = host_port.rfind(':');
    if (colon != std::string_view::npos) host = host_port.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool uri_names_address(std::string_view uri, const util::SocketAddress& address) {
  const auto parsed = sip::SipUri::parse(uri);
  if (!parsed) return false;
  const auto parts = parsed->parts();
  const auto range = parse_host_port(uri);
  if (!parts || !range) return false;
  const auto ip = util::IpAddress::parse(bare_host(uri.substr(range->first, range->second - range->first)));
  if (!ip || *ip != address.ip) return false;
  const uint16_t port = parts->port.value_or(parts->sips ? 5061 : 5060);
  return port == address.port;
}

bool uri_host_is_ip_literal(std::string_view uri) {
  const auto range = parse_host_port(uri);
  if (!range) return false;
  return util::IpAddress::parse(bare_host(uri.substr(range->first, range->second - range->first)))
      .has_value();
}

std::optional<std::string> rewrite_contact_for_websocket(std::string_view contact,
                                                         std::string_view host_name, bool secure) {
  const auto range = parse_host_port(contact);
  if (!range) return std::nullopt;
  const std::string_view after = contact.substr(range->second);
  // The parameters: from the end of host[:port] up to any "?".
  std::string_view params = after.substr(0, after.find('?'));
  bool has_transport = false;
  while (!params.empty()) {
    if (params.front() == ';') params.remove_prefix(1);
    const size_t end = params.find(';');
    std::string_view param = params.substr(0, end);
    param = param.substr(0, param.find('='));
    if (util::equals_ignore_case(util::trim_white_space(param), "transport")) has_transport = true;
    if (end == std::string_view::npos) break;
    params.remove_prefix(end);
  }
  std::string out;
  out.reserve(contact.size() + host_name.size() + 16);
  out.append(contact.substr(0, range->first)).append(host_name);
  if (!has_transport) out.append(secure ? ";transport=wss" : ";transport=ws");
  out.append(after);
  return out;
}

}  // namespace tavrin::ua
