// Account: everything the user agent knows about one configured account: who
// it is (address of record, display name, instance), where its requests go
// (a fixed address, or a server URI located by RFC 3263), how it registers
// (registrar, binding duration, extra header fields, RFC 8599 push
// parameters), how it authenticates (shared credentials, realms) and what
// its calls need (trusted peers, STIR signing, quality-report URI, keep-alive,
// WebSocket target). The C interface builds one with its fixed members and
// then applies the builders below; the agent keeps it under its AccountId.
//
// Also the three texts an account puts on the wire: the Contact value, the
// From value and the binding text that lists and compares registrations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/certificate_pin.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/transport.hpp"
#include "core/sip/uri.hpp"
#include "ua/agent_error.hpp"
#include "ua/agent_event.hpp"
#include "ua/websocket/handshake.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::auth {
class Credentials;
}

namespace tavrin::ua {

struct StirSigning;

// What an account does with the Identity of a received INVITE: nothing,
// verify and report the verdict (when trust anchors are configured), or
// verify always and refuse a call whose verdict prescribes a refusal.
enum class VerificationPolicy : uint8_t { Off, Report, Refuse };

// The RFC 8599 push parameters of a REGISTER Contact, present as a whole.
struct PushBinding {
  std::string provider;
  // The device token the push service issued (pn-prid).
  util::SecretBuffer device_token;
  // pn-param, when the provider needs one.
  std::optional<std::string> param;
  // The device wakes itself for refreshes (";+sip.pnsreg").
  bool wakes_itself = false;

  PushBinding clone() const { return {provider, device_token.clone(), param, wakes_itself}; }
};

struct Account {
  static constexpr util::Duration kDefaultBinding = util::Duration::from_secs(3600);
  static constexpr util::Duration kShortestKeepalive = util::Duration::from_secs(1);
  static constexpr util::Duration kLongestKeepalive = util::Duration::from_secs(120);

  // The fixed members: identity, contact, where requests go. A zero binding
  // duration means one hour.
  static Account create(sip::SipUri aor, sip::SipUri contact, std::optional<sip::SipUri> registrar,
                        util::SocketAddress address, uint32_t transport,
                        std::optional<sip::TransportProtocol> stream_protocol, util::Duration binding_duration);

  Account(Account&&) noexcept = default;
  Account& operator=(Account&&) noexcept = default;
  ~Account();

  // --- Builders: each takes the account and gives it back. ---
  // Wraps the credentials in a new shared record (or takes one already shared).
  Account with_credentials(auth::Credentials credentials) &&;
  Account with_credentials(std::shared_ptr<const auth::Credentials> credentials) &&;
  // "<urn>" loses one enclosing pair of angle brackets; anything else is kept as given.
  Account with_instance_id(std::string_view id) &&;
  Account with_display_name(std::string_view name) &&;
  // Appends one field: the kind's canonical name (an extension's name as
  // given) and the value. Checks nothing: check_extra_header_field does.
  Account with_headers(const sip::HeaderKind& kind, std::string_view value) &&;
  // 1 s to 120 s; else InvalidKeepalive.
  std::expected<Account, AgentError> with_keepalive(util::Duration interval) &&;
  Account with_push(PushBinding push) &&;
  Account with_quality_report_uri(sip::SipUri uri) &&;
  Account with_realms(const std::vector<std::string>& realms) &&;
  // Locates the server by RFC 3263: the address becomes 0.0.0.0:0, not known.
  Account with_server_uri(sip::SipUri uri, bool naptr_first) &&;
  Account with_stir_signing(std::shared_ptr<const StirSigning> signing) &&;
  // Appends the address unless an equal one (same family and bytes) is listed.
  Account with_trusted_peer(const util::IpAddress& peer) &&;

  // --- Texts ---
  // "<" contact URI before its "?" + push parameters + the rest + ">".
  std::string contact_uri(const PushBinding* push, bool omit_token) const;
  // contact_uri, then ";+sip.instance=\"<id>\"" with an instance id, then
  // ";+sip.pnsreg" when push parameters that wake themselves were given.
  std::string contact_value(const PushBinding* push, bool omit_token) const;
  // The contact URI with the account's push parameters, device token left out.
  std::string binding_text() const;
  // "\"display\" <aor>" (quotes and backslashes escaped) or "<aor>".
  std::string from_value() const;

  // --- Members ---
  // Those a REGISTER and its answer read come first, so that they share as
  // few cache lines as they can; what only calls and the rarer operations
  // read follows.
  sip::SipUri aor;
  sip::SipUri contact;
  std::optional<sip::SipUri> registrar;
  util::SocketAddress address;
  bool address_known = true;
  std::optional<sip::SipUri> server_uri;
  bool server_naptr = false;
  uint32_t transport = 0;
  std::optional<sip::TransportProtocol> stream_protocol;
  util::Duration binding_duration = kDefaultBinding;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> display_name;
  std::shared_ptr<const auth::Credentials> credentials;
  std::optional<std::string> instance_id;
  std::optional<PushBinding> push;
  std::optional<util::Duration> keepalive;
  std::vector<std::shared_ptr<const std::string>> realms;
  // With no realms listed: the realms learned from the account's first
  // challenge and from challenges to its own REGISTER, in the order learned.
  std::vector<std::shared_ptr<const std::string>> learned_realms;
  std::optional<sip::SipUri> quality_report_uri;
  std::shared_ptr<const StirSigning> stir_signing;
  std::vector<util::IpAddress> trusted_peers;
  // What every call of the account withholds (RFC 3323); a call is private
  // when it withholds anything.
  Privacy privacy;
  VerificationPolicy stir_verification = VerificationPolicy::Report;
  std::optional<std::string> websocket_host;
  std::optional<std::string> websocket_resource;
  // Read by calls: the session-timer interval (thirty minutes unless configured).
  std::optional<util::Duration> session_interval = util::Duration::from_secs(1800);
  // The SHA-256 fingerprint of the one TLS certificate the account's server
  // may present; none leaves the verdict to the platform's checks.
  std::optional<auth::CertificatePin> tls_pin;

 private:
  Account(sip::SipUri aor, sip::SipUri contact) : aor(std::move(aor)), contact(std::move(contact)) {}
};

// Checks a WebSocket target (an absent host is checked as "server", an
// absent resource as "/ws"); on success stores the values given, absent ones
// staying absent.
std::expected<Account, WebSocketTargetError> check_websocket_target(Account account,
                                                                    std::optional<std::string_view> host,
                                                                    std::optional<std::string_view> resource);

}  // namespace tavrin::ua
