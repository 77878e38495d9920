// Account: creation, builders, and the Contact, From and binding texts.
#include "ua/account.hpp"

#include "ua/agent_errors.hpp"
#include "ua/header_field_check.hpp"
#include "ua/stir/stir_signing.hpp"

namespace tavrin::ua {

Account::~Account() = default;

Account Account::create(sip::SipUri aor, sip::SipUri contact, std::optional<sip::SipUri> registrar,
                        util::SocketAddress address, uint32_t transport,
                        std::optional<sip::TransportProtocol> stream_protocol, util::Duration binding_duration) {
  Account account(std::move(aor), std::move(contact));
  account.registrar = std::move(registrar);
  account.address = address;
  account.transport = transport;
  account.stream_protocol = stream_protocol;
  account.binding_duration = binding_duration.is_zero() ? kDefaultBinding : binding_duration;
  return account;
}

Account Account::with_credentials(std::shared_ptr<const auth::Credentials> shared) && {
  credentials = std::move(shared);
  return std::move(*this);
}

Account Account::with_instance_id(std::string_view id) && {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  instance_id = std::string(id);
  return std::move(*this);
}

Account Account::with_display_name(std::string_view name) && {
  display_name = std::string(name);
  return std::move(*this);
}

Account Account::with_headers(const sip::HeaderKind& kind, std::string_view value) && {
  headers.emplace_back(std::string(kind.name()), std::string(value));
  return std::move(*this);
}

std::expected<Account, AgentError> Account::with_keepalive(util::Duration interval) && {
  if (interval < kShortestKeepalive || interval > kLongestKeepalive) {
    return std::unexpected(agent_errors::invalid_keepalive(interval));
  }
  keepalive = interval;
  return std::move(*this);
}

Account Account::with_push(PushBinding binding) && {
  push = std::move(binding);
  return std::move(*this);
}

Account Account::with_quality_report_uri(sip::SipUri uri) && {
  quality_report_uri = std::move(uri);
  return std::move(*this);
}

Account Account::with_realms(const std::vector<std::string>& list) && {
  realms.clear();
  for (const std::string& realm : list) realms.push_back(std::make_shared<const std::string>(realm));
  return std::move(*this);
}

Account Account::with_server_uri(sip::SipUri uri, bool naptr_first) && {
  server_uri = std::move(uri);
  server_naptr = naptr_first;
  address = util::SocketAddress{};
  address_known = false;
  return std::move(*this);
}

Account Account::with_stir_signing(std::shared_ptr<const StirSigning> signing) && {
  stir_signing = std::move(signing);
  return std::move(*this);
}

Account Account::with_trusted_peer(const util::IpAddress& peer) && {
  for (const util::IpAddress& listed : trusted_peers) {
    if (listed == peer) return std::move(*this);
  }
  trusted_peers.push_back(peer);
  return std::move(*this);
}

std::string Account::contact_uri(const PushBinding* binding, bool omit_token) const {
  std::string_view text = contact.text();
  size_t question = text.find('?');
  std::string out = "<";
  out.append(text.substr(0, question));
  if (binding) {
    out += ";pn-provider=";
    escape_uri_param(out, binding->provider);
    if (binding->param) {
      out += ";pn-param=";
      escape_uri_param(out, *binding->param);
    }
    if (!omit_token) {
      out += ";pn-prid=";
      escape_uri_param(out, binding->device_token.text());
    }
  }
  if (question != std::string_view::npos) out.append(text.substr(question));
  out += ">";
  return out;
}

std::string Account::contact_value(const PushBinding* binding, bool omit_token) const {
  std::string out = contact_uri(binding, omit_token);
  if (instance_id) {
    out += ";+sip.instance=\"<";
    out += *instance_id;
    out += ">\"";
  }
  if (binding && binding->wakes_itself) out += ";+sip.pnsreg";
  return out;
}

std::string Account::binding_text() const {
  std::string out = contact_uri(push ? &*push : nullptr, true);
  out.shrink_to_fit();
  return out;
}

std::string Account::from_value() const {
  std::string out;
  if (display_name) {
    out.reserve(display_name->size() + aor.text().size() + 6);
    out += '"';
    for (char c : *display_name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += '<';
  out += aor.text();
  out += '>';
  return out;
}

std::expected<Account, WebSocketTargetError> check_websocket_target(Account account,
                                                                    std::optional<std::string_view> host,
                                                                    std::optional<std::string_view> resource) {
  auto checked = parse_websocket_host(host.value_or("server"), resource.value_or("/ws"));
  if (!checked) return std::unexpected(checked.error());
  account.websocket_host = host ? std::optional<std::string>(std::string(*host)) : std::nullopt;
  account.websocket_resource = resource ? std::optional<std::string>(std::string(*resource)) : std::nullopt;
  return account;
}

}  // namespace tavrin::ua
