// The account configuration (tavrin_account_config_t) read and checked in the
// order tavrin_account_add refuses its members, into AccountSettings: the
// checked, typed values an account is built from (parsed URIs, texts,
// credentials in secret buffers, lists). The checks run in two parts around
// the stack's resolution: those that need no stack (the size rule, srtp, the
// suite list, recording_in_clear), then the rest, given what they need of the
// stack. A refused record builds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sip/uri.hpp"
#include "engine/media_options.hpp"
#include "ffi/arguments.hpp"
#include "ffi/config_common.hpp"
#include "tavrin.h"
#include "ua/stir/stir_signing.hpp"
#include "util/function_ref.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

// Steps 2 to 5: the record under the size rule and the members read before
// the stack is resolved.
struct AccountRecord {
  // The application's record in this build's layout; its pointers are the
  // application's and valid for the call only.
  tavrin_account_config_t record;
  std::optional<engine::SrtpPolicy> srtp;
  std::optional<std::vector<sdp::CryptoSuite>> srtp_suites;
  bool recording_in_clear = false;
};
Read<AccountRecord> read_account_record(const tavrin_account_config_t* record);

// What the remaining checks need of the stack.
struct AccountContext {
  // Whether the stack writes a User-Agent (from its configuration).
  bool stack_user_agent = false;
  // Whether a transport number other than 0 is bound on the stack.
  util::FunctionRef<bool(uint32_t)> transport_bound;
  // Whether tavrin_stack_stir has given the stack the wall clock.
  bool wall_clock = false;
};

enum class StirVerification : uint8_t { Off, Report, Refuse };

struct PushSettings {
  std::string provider;
  // The device token the push service issued.
  util::SecretBuffer prid;
  std::optional<std::string> param;
  bool wakes_itself = false;
};

struct AccountSettings {
  std::optional<sip::SipUri> aor;
  // None: a trunk that never registers.
  std::optional<sip::SipUri> registrar;
  std::optional<sip::SipUri> contact;
  // Exactly one of the two says where requests go.
  std::optional<SocketAddress> registrar_address;
  std::optional<sip::SipUri> server_uri;
  bool server_naptr = false;
  std::optional<std::string> display_name;
  std::optional<std::string> auth_user;
  std::optional<util::SecretBuffer> auth_password;
  // None: the realms of the server's first challenge and of REGISTER challenges.
  std::optional<std::vector<std::string>> realms;
  std::optional<std::string> instance_id;
  std::vector<ExtraHeader> headers;
  uint32_t transport = TAVRIN_TRANSPORT_MAIN;
  std::optional<sip::TransportProtocol> stream_protocol;
  std::optional<std::string> websocket_host;
  std::optional<std::string> websocket_resource;
  // None: the stack's registrar keep-alive applies.
  std::optional<util::Duration> keepalive;
  std::optional<std::array<uint8_t, 32>> tls_pin;
  std::optional<PushSettings> push;
  std::optional<sip::SipUri> quality_report_uri;
  // None: no session timer asked for; otherwise the interval (1800 s by default).
  std::optional<util::Duration> session_interval = util::Duration::from_secs(1800);
  uint32_t privacy = 0;
  std::vector<IpAddress> trusted_peers;
  // None: the stack's policy and order.
  std::optional<engine::SrtpPolicy> srtp;
  std::optional<std::vector<sdp::CryptoSuite>> srtp_suites;
  StirVerification stir_verification = StirVerification::Report;
  // The origination id is left out when the account named none: the stack
  // draws one when it adds the account.
  std::optional<ua::StirSigning> stir_signing;
  bool recording_in_clear = false;
  uint64_t expires_seconds = 3600;
};

// Steps 7 to 23, after the stack was resolved and taken.
Read<AccountSettings> check_account_config(const AccountRecord& read, const AccountContext& stack);

}  // namespace tavrin::ffi
