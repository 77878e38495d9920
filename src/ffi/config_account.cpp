// Reading and checking the account configuration, in the order
// tavrin_account_add refuses its members.
#include "ffi/config_account.hpp"

#include <algorithm>

#include "core/auth/certificate_pin.hpp"
#include "core/sip/lexical.hpp"
#include "ffi/records_versioned.hpp"
#include "ua/stir/canonical.hpp"
#include "ua/stir/passport.hpp"
#include "ua/websocket/handshake.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ffi {

namespace {

constexpr uint64_t kLargestExpires = 4294967295;
constexpr uint64_t kSmallestSessionInterval = 90;
constexpr uint32_t kPrivacyBits = 0x1F;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string hex_text(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// Step 9: the password is never printed, only its member name.
Read<std::optional<util::SecretBuffer>> check_auth_password(const char* password, size_t length) {
  TAVRIN_TRY_READ(bytes, check_length_arg("auth_password", password, length));
  if (!*bytes) return std::optional<util::SecretBuffer>{};
  std::string_view text(password, length);
  bool one_line = std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<uint8_t>(c);
    return b < 0x20 || b == 0x7F;
  });
  if (!util::is_utf8(text) || !one_line) {
    return invalid_argument("auth_password is not usable text: it must be UTF-8 on one line");
  }
  return std::optional<util::SecretBuffer>(util::SecretBuffer(text));
}

Outcome check_destination(const tavrin_account_config_t& c, std::optional<std::string_view> registrar_address,
                          std::optional<std::string_view> server_uri, AccountSettings& out) {
  if (registrar_address && server_uri) {
    return invalid_argument(
        "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
        "whose server is located, not both");
  }
  if (registrar_address) {
    std::optional<SocketAddress> address = SocketAddress::parse(*registrar_address);
    if (!address) {
      return invalid_argument(util::format("{} is {}, which is not an address and a port",
                                           {"registrar_address", util::quoted(*registrar_address)}));
    }
    out.registrar_address = *address;
    return {};
  }
  if (server_uri) {
    TAVRIN_TRY_READ(uri, read_uri_arg("server_uri", *server_uri, true));
    out.server_uri = *std::move(uri);
    return {};
  }
  if (c.registrar != nullptr && c.registrar_len != 0) {
    return invalid_argument("registrar_address or server_uri is required and neither was given");
  }
  return invalid_argument(
      "registrar_address or server_uri is required and neither was given: with registrar_len zero the account never "
      "registers, and registrar_address is the outbound proxy every request it places is sent to");
}

Outcome check_websocket_config(const tavrin_account_config_t& c, AccountSettings& out) {
  TAVRIN_TRY_READ(host, read_text_arg("websocket_host", c.websocket_host, c.websocket_host_len));
  TAVRIN_TRY_READ(resource, read_text_arg("websocket_resource", c.websocket_resource, c.websocket_resource_len));
  if (!*host && !*resource) return {};
  if (c.stream_protocol != TAVRIN_TRANSPORT_WS && c.stream_protocol != TAVRIN_TRANSPORT_WSS) {
    return invalid_argument(
        "websocket_host and websocket_resource are for an account whose stream_protocol is TAVRIN_TRANSPORT_WS or "
        "TAVRIN_TRANSPORT_WSS");
  }
  // An absent host is checked as the server's address would be, an absent
  // resource as "/ws".
  auto target = ua::parse_websocket_host(host->value_or("server"), resource->value_or("/ws"));
  if (!target) {
    bool on_host = target.error() == ua::WebSocketTargetError::Host;
    return invalid_argument(util::format("{} is {}, {}", {on_host ? "websocket_host" : "websocket_resource",
                                                          util::quoted(on_host ? **host : **resource),
                                                          ua::websocket_target_error_text(target.error())}));
  }
  out.websocket_host = owned(*host);
  out.websocket_resource = owned(*resource);
  return {};
}

Outcome check_server_config(const tavrin_account_config_t& c, AccountSettings& out) {
  TAVRIN_TRY_READ(naptr, read_toggle("server_naptr", c.server_naptr, false));
  if (*naptr && !out.server_uri) {
    return invalid_argument("server_naptr asks how server_uri is located, and no server_uri was given");
  }
  out.server_naptr = *naptr;
  if (c.keepalive_ms != 0) {
    if (auto fault = keepalive_interval_fault(c.keepalive_ms)) return invalid_argument("keepalive_ms: " + *fault);
    out.keepalive = util::Duration::from_millis(c.keepalive_ms);
  }
  TAVRIN_TRY_READ(pin_text, read_text_arg("tls_pin_sha256", c.tls_pin_sha256, c.tls_pin_sha256_len));
  if (*pin_text) {
    auto pin = auth::parse_certificate_pin(**pin_text);
    if (!pin) {
      return invalid_argument(util::format("tls_pin_sha256 is {}: {}", {util::quoted(**pin_text),
                                                                         auth::pin_error_text(pin.error())}));
    }
    out.tls_pin = *pin;
  }
  return {};
}

Outcome check_realms(const tavrin_account_config_t& c, AccountSettings& out) {
  TAVRIN_TRY_READ(bytes, check_length_arg("realms", c.realms, c.realms_len));
  if (!*bytes) return {};
  std::string_view text(c.realms, c.realms_len);
  if (!util::is_utf8(text)) return invalid_argument("realms is not UTF-8");
  std::vector<std::string> realms;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool control = std::any_of(line.begin(), line.end(), [](char ch) {
      auto b = static_cast<uint8_t>(ch);
      return b < 0x20 || b == 0x7F;
    });
    if (control) return invalid_argument("realms carries a control byte other than the line feed between two realms");
    if (!line.empty()) realms.emplace_back(line);
    start = end + 1;
  }
  if (realms.empty()) return invalid_argument("realms names no realm: null, for the default, is how to name none");
  out.realms = std::move(realms);
  return {};
}

Outcome check_push_config(const tavrin_account_config_t& c, AccountSettings& out) {
  TAVRIN_TRY_READ(provider, read_text_arg("push_provider", c.push_provider, c.push_provider_len));
  TAVRIN_TRY_READ(prid, read_text_arg("push_prid", c.push_prid, c.push_prid_len));
  TAVRIN_TRY_READ(param, read_text_arg("push_param", c.push_param, c.push_param_len));
  if (*provider ? !*prid : (*prid || *param)) {
    return invalid_argument(
        "push_provider and push_prid go together: a service with no device to wake, or a device with no service to "
        "wake it through, is a binding nothing ever rings");
  }
  if (!*provider) {
    if (c.push_wakes_itself != 0) {
      return invalid_argument(
          "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks "
          "for none");
    }
    return {};
  }
  out.push = PushSettings{std::string(**provider), util::SecretBuffer(**prid), owned(*param), c.push_wakes_itself != 0};
  return {};
}

Outcome check_identity_config(const tavrin_account_config_t& c, AccountSettings& out) {
  switch (c.session_timer) {
    case TAVRIN_SESSION_TIMER_DEFAULT: break;
    case TAVRIN_SESSION_TIMER_OFF: out.session_interval.reset(); break;
    case TAVRIN_SESSION_TIMER_INTERVAL:
      if (c.session_interval_seconds < kSmallestSessionInterval) {
        return invalid_argument(util::format("session_interval_seconds is {}, under RFC 4028 section 5's floor of 90",
                                             {c.session_interval_seconds}));
      }
      out.session_interval = util::Duration::from_secs(c.session_interval_seconds);
      break;
    default:
      return invalid_argument(util::format("session_timer is {}, which is not a TAVRIN_SESSION_TIMER", {c.session_timer}));
  }
  if (c.privacy > kPrivacyBits) {
    return invalid_argument(util::format("privacy is {}, and only TAVRIN_PRIVACY_HEADER, _SESSION, _USER, _ID and "
                                         "_CRITICAL are privacy an account can ask for",
                                         {hex_text(c.privacy)}));
  }
  out.privacy = c.privacy;
  TAVRIN_TRY_READ(peers, read_text_arg("trusted_peers", c.trusted_peers, c.trusted_peers_len));
  if (!*peers) return {};
  std::string_view rest = **peers;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = util::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      std::optional<IpAddress> address = IpAddress::parse(piece);
      if (!address) {
        return invalid_argument(util::format("{} in trusted_peers is not an IP address", {util::quoted(piece)}));
      }
      out.trusted_peers.push_back(*address);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

Outcome check_stir_signing(const tavrin_account_config_t& c, std::span<const uint8_t> key_bytes,
                           std::string_view url, std::optional<std::string_view> orig,
                           std::optional<std::string_view> origid, const AccountContext& stack,
                           AccountSettings& out) {
  std::expected<stir::StirKey, stir::StirError> key = stir::load_stir_key(key_bytes, url);
  if (!key) return invalid_argument("stir_key and stir_certificate_url: " + key.error().text());
  std::optional<std::string> number;
  if (orig) {
    number = stir::canonical_tn(*orig);
    if (!number) {
      return invalid_argument(util::format("stir_orig is {}, which is not a telephone number", {util::quoted(*orig)}));
    }
  } else {
    number = stir::tn_from_uri(*out.aor);
    if (!number) {
      return invalid_argument("the account's aor has no telephone number in it to sign as: name one in stir_orig");
    }
  }
  if (c.stir_attestation > TAVRIN_ATTESTATION_C) {
    return invalid_argument(
        util::format("stir_attestation is {}, and it is 0 or 1 for A, 2 for B, 3 for C", {c.stir_attestation}));
  }
  std::optional<std::array<uint8_t, 16>> uuid;
  if (origid) {
    uuid = stir::parse_uuid(*origid);
    if (!uuid) return invalid_argument(util::format("stir_origid is {}, which is not a UUID", {util::quoted(*origid)}));
  }
  if (!stack.wall_clock) {
    return refuse(TavrinStatus::WrongState,
                  "an account that signs needs the wall clock a PASSporT carries: give tavrin_stack_stir the time first");
  }
  ua::Attestation attestation = c.stir_attestation == TAVRIN_ATTESTATION_C   ? ua::Attestation::C
                                : c.stir_attestation == TAVRIN_ATTESTATION_B ? ua::Attestation::B
                                                                             : ua::Attestation::A;
  out.stir_signing = ua::StirSigning{std::make_shared<const stir::StirKey>(*std::move(key)), *std::move(number), uuid,
                                    attestation};
  return {};
}

Outcome check_stir_config(const tavrin_account_config_t& c, const AccountContext& stack, AccountSettings& out) {
  switch (c.stir_verification) {
    case TAVRIN_STIR_VERIFICATION_DEFAULT:
    case TAVRIN_STIR_VERIFICATION_REPORT: out.stir_verification = StirVerification::Report; break;
    case TAVRIN_STIR_VERIFICATION_OFF: out.stir_verification = StirVerification::Off; break;
    case TAVRIN_STIR_VERIFICATION_REFUSE: out.stir_verification = StirVerification::Refuse; break;
    default:
      return invalid_argument(util::format("stir_verification is {}, and it is 0 for the default, 1 for off, 2 to "
                                           "report or 3 to refuse what does not verify",
                                           {c.stir_verification}));
  }
  if (c.stir_key_len > kLargestArgument) {
    return invalid_argument(
        util::format("{} is {} bytes, and this ABI takes at most {}", {"stir_key", c.stir_key_len, kLargestArgument}));
  }
  if (c.stir_key == nullptr && c.stir_key_len != 0) {
    return invalid_argument(util::format("{} is null and says it is {} bytes long", {"stir_key", c.stir_key_len}));
  }
  bool has_key = c.stir_key != nullptr && c.stir_key_len != 0;
  TAVRIN_TRY_READ(url, read_text_arg("stir_certificate_url", c.stir_certificate_url, c.stir_certificate_url_len));
  TAVRIN_TRY_READ(orig, read_text_arg("stir_orig", c.stir_orig, c.stir_orig_len));
  TAVRIN_TRY_READ(origid, read_text_arg("stir_origid", c.stir_origid, c.stir_origid_len));
  if (has_key != url->has_value()) {
    return invalid_argument(
        "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a certificate "
        "with no key, signs nothing");
  }
  if (!has_key) {
    if (*orig || *origid || c.stir_attestation != 0) {
      return invalid_argument(
          "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key and "
          "stir_certificate_url to sign with");
    }
    return {};
  }
  return check_stir_signing(c, std::span(c.stir_key, c.stir_key_len), **url, *orig, *origid, stack, out);
}

}  // namespace

Read<AccountRecord> read_account_record(const tavrin_account_config_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  AccountRecord out{*read, std::nullopt, std::nullopt, false};
  const tavrin_account_config_t& c = out.record;
  TAVRIN_TRY_READ(srtp, read_srtp("srtp", c.srtp));
  out.srtp = *srtp;
  TAVRIN_TRY_READ(suites_text, read_text_arg("srtp_suites", c.srtp_suites, c.srtp_suites_len));
  if (*suites_text) {
    TAVRIN_TRY_READ(suites, parse_srtp_suites(**suites_text));
    out.srtp_suites = *std::move(suites);
  }
  // A toggle in 64 bits: a value past 32 bits prints as the largest u32.
  uint32_t recording = c.recording_in_clear > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c.recording_in_clear);
  TAVRIN_TRY_READ(in_clear, read_toggle("recording_in_clear", recording, false));
  out.recording_in_clear = *in_clear;
  return out;
}

Read<AccountSettings> check_account_config(const AccountRecord& read, const AccountContext& stack) {
  const tavrin_account_config_t& c = read.record;
  AccountSettings out;
  out.srtp = read.srtp;
  if (read.srtp_suites) out.srtp_suites = *read.srtp_suites;
  out.recording_in_clear = read.recording_in_clear;

  TAVRIN_TRY_READ(aor, read_text_arg("aor", c.aor, c.aor_len));
  TAVRIN_TRY_READ(registrar, read_text_arg("registrar", c.registrar, c.registrar_len));
  TAVRIN_TRY_READ(contact, read_text_arg("contact", c.contact, c.contact_len));
  TAVRIN_TRY_READ(registrar_address, read_text_arg("registrar_address", c.registrar_address, c.registrar_address_len));
  TAVRIN_TRY_READ(server_uri, read_text_arg("server_uri", c.server_uri, c.server_uri_len));
  if (!*aor) return invalid_argument("aor is required and was not given");
  if (!*contact) return invalid_argument("contact is required and was not given");
  TAVRIN_TRY(check_destination(c, *registrar_address, *server_uri, out));

  TAVRIN_TRY_READ(display_name, read_text_arg("display_name", c.display_name, c.display_name_len));
  TAVRIN_TRY_READ(auth_user, read_text_arg("auth_user", c.auth_user, c.auth_user_len));
  TAVRIN_TRY_READ(password, check_auth_password(c.auth_password, c.auth_password_len));
  TAVRIN_TRY_READ(instance_id, read_text_arg("instance_id", c.instance_id, c.instance_id_len));
  TAVRIN_TRY_READ(quality, read_text_arg("quality_report_uri", c.quality_report_uri, c.quality_report_uri_len));
  out.display_name = owned(*display_name);
  out.auth_user = owned(*auth_user);
  out.instance_id = owned(*instance_id);

  TAVRIN_TRY_READ(headers, read_extra_headers(c.headers, c.headers_len, ua::HeaderFieldMode::Register,
                                              stack.stack_user_agent));
  if (!*registrar && !headers->empty()) {
    return invalid_argument("headers go on the REGISTER, and with registrar_len zero the account never sends one");
  }
  out.headers = *std::move(headers);

  TAVRIN_TRY_READ(aor_uri, read_uri_arg("aor", **aor, true));
  out.aor = *std::move(aor_uri);
  if (*registrar) {
    TAVRIN_TRY_READ(registrar_uri, read_uri_arg("registrar", **registrar, true));
    out.registrar = *std::move(registrar_uri);
  }
  TAVRIN_TRY_READ(contact_uri, read_uri_arg("contact", **contact, true));
  out.contact = *std::move(contact_uri);

  TAVRIN_TRY(check_transport_number(c.transport, stack.transport_bound));
  out.transport = c.transport;
  if (c.stream_protocol != 0) {
    std::optional<sip::TransportProtocol> protocol = transport_from_number(c.stream_protocol);
    if (!protocol) {
      return invalid_argument(
          util::format("stream_protocol is {}, which is not a TAVRIN_TRANSPORT", {c.stream_protocol}));
    }
    out.stream_protocol = *protocol;
  }
  TAVRIN_TRY(check_websocket_config(c, out));
  TAVRIN_TRY(check_server_config(c, out));
  TAVRIN_TRY(check_realms(c, out));
  if (auth_user->has_value() != password->has_value()) {
    return invalid_argument("auth_user and auth_password go together, and only one was given");
  }
  out.auth_password = *std::move(password);
  if (*quality) {
    TAVRIN_TRY_READ(quality_uri, read_uri_arg("quality_report_uri", **quality, true));
    out.quality_report_uri = *std::move(quality_uri);
  }
  TAVRIN_TRY(check_push_config(c, out));
  TAVRIN_TRY(check_identity_config(c, out));
  TAVRIN_TRY(check_stir_config(c, stack, out));
  if (c.expires_seconds > kLargestExpires) {
    return invalid_argument(util::format("expires_seconds is {}, and an Expires is a number of seconds up to {}",
                                         {c.expires_seconds, kLargestExpires}));
  }
  if (c.expires_seconds != 0) out.expires_seconds = c.expires_seconds;
  return out;
}

}  // namespace tavrin::ffi
