// The account configuration: one valid record, then one mutation a row with
// the status and text tavrin_account_add refuses it with, in the order the
// checks run (the size rule, srtp, the suites and recording_in_clear before
// the stack is resolved; the rest after); the oldest layout.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "ffi/config_account.hpp"
#include "tavrin.h"

namespace {

using namespace tavrin::ffi;
using config_test::set;
using S = tavrin::ffi::TavrinStatus;
using Row = config_test::Row<tavrin_account_config_t>;

// A P-256 scalar below the group order.
constexpr std::array<uint8_t, 32> kScalar = [] {
  // The bytes run from 1 to 32. The P-256 group order starts with 0xff bytes, so a scalar starting
  // with 0x01 is well below it, and it is not zero.
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}();
// It has the right length but the value 0, so the row using it is refused for the scalar's value
// and not for its size.
constexpr std::array<uint8_t, 32> kZeroScalar{};

// The lengths in these fields are written by hand and must match the text: 7 for the name and 2
// for the value here. The records store only the address of a field, so the fields live at
// namespace scope and outlast every record that points to them.
const tavrin_header_t kExpires{"Expires", 7, "60", 2};
// An application may add this field to a REGISTER, so the rows using it get past the check on
// names, and any refusal there has another cause.
const tavrin_header_t kSupported{"supported", 9, "gruu", 4};
// Whether this one is refused depends on the stack: only a stack that writes its own User-Agent
// objects to it.
const tavrin_header_t kUserAgent{"User-Agent", 10, "x", 1};
// One more than the 64 fields allowed. Each entry is acceptable by itself, so only the count can
// be the reason for the refusal.
const std::vector<tavrin_header_t> kTooMany(65, kSupported);

// The smallest record the tests start from: an aor, a registrar, a contact and one destination.
// The destination is registrar_address, so a row that wants server_uri accepted has to clear
// registrar_address first, or it is refused for giving both. Everything else is zero, which reads
// as unset or as the default.
tavrin_account_config_t base() {
  tavrin_account_config_t c{};
  // The full size makes the members past the oldest layout count. With 392 here, rows on
  // keepalive_ms, realms or server_uri would be accepted unread instead of refused.
  c.size = sizeof c;
  set(c.aor, c.aor_len, "sip:alice@example.com");
  set(c.registrar, c.registrar_len, "sip:example.com");
  set(c.contact, c.contact_len, "sip:alice@192.0.2.10:5060");
  set(c.registrar_address, c.registrar_address_len, "192.0.2.1:5060");
  return c;
}

// Turns a record into one that signs: key, certificate URL and an aor with a telephone number to
// sign as. It overwrites all three, so a row that spoils one of them must do so after this call.
// The row "aor without a number", for example, signs first and then puts alice back.
void sign(tavrin_account_config_t& c) {
  // The record borrows the key bytes, and kScalar is a namespace constant, so the pointer stays
  // valid for as long as any test needs it.
  c.stir_key = kScalar.data();
  c.stir_key_len = kScalar.size();
  set(c.stir_certificate_url, c.stir_certificate_url_len, "https://cert.example.com/a.pem");
  set(c.aor, c.aor_len, "sip:+1-202-555-0100@example.com;user=phone");
}

// The facts about a stack that the account check depends on and that the tests vary. The defaults
// let a signing account through, and a designated initializer changes one fact while the other
// keeps its default.
struct Stack {
  bool user_agent = false;
  bool wall_clock = true;
};

// Runs the two steps of the check as one call. read_account_record sees the record alone, so its
// refusals cannot depend on a stack; check_account_config then takes what was read together with
// the stack's facts. A row therefore tests the order across both steps, not just within one.
Read<AccountSettings> add(const tavrin_account_config_t* record, Stack stack = {}) {
  TAVRIN_TRY_READ(read, read_account_record(record));
  // Only transport 7 counts as bound, which is why the row with 7 passes and the row with 3 is
  // refused. The base record has transport 0 and passes although this answers false for 0, so the
  // main transport does not depend on the answer.
  auto bound = [](uint32_t transport) { return transport == 7; };
  // The context is two flags and a callable, so these tests need no running stack.
  return check_account_config(*read, AccountContext{stack.user_agent, bound, stack.wall_clock});
}

// These shared endings are std::string and not literals, because the rows join them to a literal
// with +, which two literals do not allow.
const std::string kToggle = ", and a setting is 0 for the default, 1 for on or 2 for off";
// Used for the Expires row. The refusal of User-Agent is worded differently, since it points to
// the stack's own setting, and is written out in the test that needs it.
const std::string kWrittenByStack =
    " is written by the stack itself, and a second line of it is a message the two ends read differently";
// Expected when push_provider is given alone and also when only push_param is given, although the
// text does not name push_param: the parameter by itself already counts as asking for push.
const std::string kPushTogether =
    "push_provider and push_prid go together: a service with no device to wake, or a device with no service to wake "
    "it through, is a binding nothing ever rings";
// The same sentence answers a key without a URL and a URL without a key, so the check is symmetric
// and the caller learns both names either way.
const std::string kStirTogether =
    "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a certificate with "
    "no key, signs nothing";

// A row with one fault proves a refusal, and a row with two proves an order: the expected text
// names the fault that is checked first. An srtp of 9 beside a bad suite reports srtp. A missing
// aor beside a registrar with a control byte reports the registrar, because the texts are read
// before the required ones are asked for. Realms that are not UTF-8 win over a user without a
// password. Moving a check in the code under test breaks such a row even when every refusal still
// exists.
TEST(AccountConfig, EveryRefusalInOrder) {
  // Many rows sit on either side of a limit: an interval of 89 is refused and 90 accepted, privacy
  // 0x1F is all five flags and 0x20 the first bit outside them, and expires_seconds passes at
  // 4294967295 and fails one above. A recording_in_clear of 2^40 is reported as 4294967295: it is
  // clamped to 32 bits, where cutting it off would leave 0 and pass as the default. An empty entry
  // among the trusted peers is skipped, unlike one in a codec list.
  const Row rows[] = {
      {"base", [](auto&) {}, S::Ok, ""},
      {"size below the oldest", [](auto& c) { c.size = 391; }, S::UnsupportedVersion,
       "tavrin_account_config says it is 391 bytes and this build needs at least 392"},
      {"srtp value", [](auto& c) { c.srtp = 8; }, S::InvalidArgument,
       "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {"srtp before the suites", [](auto& c) { c.srtp = 9; set(c.srtp_suites, c.srtp_suites_len, "x"); },
       S::InvalidArgument,
       "srtp is 9, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {"suite twice", [](auto& c) { set(c.srtp_suites, c.srtp_suites_len, "F8_128_HMAC_SHA1_80,F8_128_HMAC_SHA1_80"); },
       S::InvalidArgument, "srtp_suites names F8_128_HMAC_SHA1_80 twice"},
      {"recording value", [](auto& c) { c.recording_in_clear = 3; }, S::InvalidArgument,
       "recording_in_clear is 3" + kToggle},
      {"recording value past 32 bits", [](auto& c) { c.recording_in_clear = uint64_t{1} << 40; }, S::InvalidArgument,
       "recording_in_clear is 4294967295" + kToggle},
      {"recording before the texts", [](auto& c) { c.recording_in_clear = 5; set(c.aor, c.aor_len, nullptr); },
       S::InvalidArgument, "recording_in_clear is 5" + kToggle},
      {"no aor", [](auto& c) { set(c.aor, c.aor_len, nullptr); }, S::InvalidArgument,
       "aor is required and was not given"},
      {"registrar text before a missing aor",
       [](auto& c) { set(c.aor, c.aor_len, nullptr); set(c.registrar, c.registrar_len, "sip:a\x01"); },
       S::InvalidArgument,
       "registrar carries a control byte at offset 5, and a header field written from it would not be the field the "
       "caller meant"},
      {"no contact", [](auto& c) { set(c.contact, c.contact_len, nullptr); }, S::InvalidArgument,
       "contact is required and was not given"},
      {"both destinations", [](auto& c) { set(c.server_uri, c.server_uri_len, "sip:example.com"); },
       S::InvalidArgument,
       "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
       "whose server is located, not both"},
      {"registrar address by name",
       [](auto& c) { set(c.registrar_address, c.registrar_address_len, "sip.example.com:5060"); },
       S::InvalidArgument, "registrar_address is \"sip.example.com:5060\", which is not an address and a port"},
      {"server URI of another scheme",
       [](auto& c) { set(c.registrar_address, c.registrar_address_len, nullptr);
                     set(c.server_uri, c.server_uri_len, "http://example.com"); },
       S::InvalidArgument, "server_uri is \"http://example.com\", which is not a URI: not a sip: or sips: URI"},
      {"server URI", [](auto& c) { set(c.registrar_address, c.registrar_address_len, nullptr);
                                   set(c.server_uri, c.server_uri_len, "sips:example.com"); c.server_naptr = 1; },
       S::Ok, ""},
      {"neither destination", [](auto& c) { set(c.registrar_address, c.registrar_address_len, nullptr); },
       S::InvalidArgument, "registrar_address or server_uri is required and neither was given"},
      {"neither destination on a trunk",
       [](auto& c) { set(c.registrar_address, c.registrar_address_len, nullptr); set(c.registrar, c.registrar_len, nullptr); },
       S::InvalidArgument,
       "registrar_address or server_uri is required and neither was given: with registrar_len zero the account never "
       "registers, and registrar_address is the outbound proxy every request it places is sent to"},
      {"display name with a control byte", [](auto& c) { set(c.display_name, c.display_name_len, "A\x7f"); },
       S::InvalidArgument,
       "display_name carries a control byte at offset 1, and a header field written from it would not be the field "
       "the caller meant"},
      {"password on two lines",
       [](auto& c) { set(c.auth_user, c.auth_user_len, "alice"); set(c.auth_password, c.auth_password_len, "se\ncret"); },
       S::InvalidArgument, "auth_password is not usable text: it must be UTF-8 on one line"},
      {"password not UTF-8",
       [](auto& c) { set(c.auth_user, c.auth_user_len, "alice"); set(c.auth_password, c.auth_password_len, "\xc3"); },
       S::InvalidArgument, "auth_password is not usable text: it must be UTF-8 on one line"},
      {"null password with a length", [](auto& c) { c.auth_password_len = 6; }, S::InvalidArgument,
       "auth_password is null and says it is 6 bytes long"},
      {"instance id with a control byte", [](auto& c) { set(c.instance_id, c.instance_id_len, "\t"); },
       S::InvalidArgument,
       "instance_id carries a control byte at offset 0, and a header field written from it would not be the field "
       "the caller meant"},
      {"65 header fields", [](auto& c) { c.headers = kTooMany.data(); c.headers_len = kTooMany.size(); },
       S::InvalidArgument, "headers_len is 65, and no message takes more than 64 fields of an application's"},
      {"null headers with a count", [](auto& c) { c.headers_len = 1; }, S::InvalidArgument,
       "headers is null and headers_len says 1"},
      {"Expires on a REGISTER", [](auto& c) { c.headers = &kExpires; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: Expires" + kWrittenByStack},
      {"Supported on a REGISTER", [](auto& c) { c.headers = &kSupported; c.headers_len = 1; }, S::Ok, ""},
      {"headers without a registrar",
       [](auto& c) { set(c.registrar, c.registrar_len, nullptr); c.headers = &kSupported; c.headers_len = 1; },
       S::InvalidArgument, "headers go on the REGISTER, and with registrar_len zero the account never sends one"},
      {"aor not a URI", [](auto& c) { set(c.aor, c.aor_len, "alice"); }, S::InvalidArgument,
       "aor is \"alice\", which is not a URI: missing or malformed scheme"},
      {"registrar not a URI", [](auto& c) { set(c.registrar, c.registrar_len, "sip:"); }, S::InvalidArgument,
       "registrar is \"sip:\", which is not a URI: no host"},
      {"contact not a URI", [](auto& c) { set(c.contact, c.contact_len, "sip:alice@[::1"); }, S::InvalidArgument,
       "contact is \"sip:alice@[::1\", which is not a URI: unclosed IPv6 reference"},
      {"aor before the contact",
       [](auto& c) { set(c.aor, c.aor_len, "alice"); set(c.contact, c.contact_len, "bob"); }, S::InvalidArgument,
       "aor is \"alice\", which is not a URI: missing or malformed scheme"},
      {"transport not bound", [](auto& c) { c.transport = 3; }, S::InvalidArgument,
       "transport 3 is not one this stack has; tavrin_stack_transport_bind is what adds one, and 0 is "
       "TAVRIN_TRANSPORT_MAIN, which every stack has from its creation"},
      {"transport bound", [](auto& c) { c.transport = 7; }, S::Ok, ""},
      {"stream protocol value", [](auto& c) { c.stream_protocol = 6; }, S::InvalidArgument,
       "stream_protocol is 6, which is not a TAVRIN_TRANSPORT"},
      {"WebSocket host without WebSocket", [](auto& c) { set(c.websocket_host, c.websocket_host_len, "example.com"); },
       S::InvalidArgument,
       "websocket_host and websocket_resource are for an account whose stream_protocol is TAVRIN_TRANSPORT_WS or "
       "TAVRIN_TRANSPORT_WSS"},
      {"WebSocket host", [](auto& c) { c.stream_protocol = 5; set(c.websocket_host, c.websocket_host_len, "a b"); },
       S::InvalidArgument, "websocket_host is \"a b\", not a host a Host header can carry"},
      {"WebSocket resource", [](auto& c) { c.stream_protocol = 4; set(c.websocket_resource, c.websocket_resource_len, "/ws#x"); },
       S::InvalidArgument, "websocket_resource is \"/ws#x\", not a resource name: a path from /, with no space or fragment"},
      {"WebSocket target", [](auto& c) { c.stream_protocol = 4; set(c.websocket_host, c.websocket_host_len, "example.com:8443");
                                         set(c.websocket_resource, c.websocket_resource_len, "/sip?x=1"); },
       S::Ok, ""},
      {"NAPTR value", [](auto& c) { c.server_naptr = 3; }, S::InvalidArgument, "server_naptr is 3" + kToggle},
      {"NAPTR without a server URI", [](auto& c) { c.server_naptr = 1; }, S::InvalidArgument,
       "server_naptr asks how server_uri is located, and no server_uri was given"},
      {"keep-alive 999 ms", [](auto& c) { c.keepalive_ms = 999; }, S::InvalidArgument,
       "keepalive_ms: a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms"},
      {"pin too short", [](auto& c) { set(c.tls_pin_sha256, c.tls_pin_sha256_len, "ab:cd"); }, S::InvalidArgument,
       "tls_pin_sha256 is \"ab:cd\": a certificate pin is 32 bytes of hexadecimal, colons between them or not"},
      {"pin of another hash",
       [](auto& c) { set(c.tls_pin_sha256, c.tls_pin_sha256_len, "sha1 0123456789abcdef0123456789abcdef01234567"); },
       S::InvalidArgument,
       "tls_pin_sha256 is \"sha1 0123456789abcdef0123456789abcdef01234567\": a certificate pin is a SHA-256 "
       "fingerprint"},
      {"pin with its prefix",
       [](auto& c) { set(c.tls_pin_sha256, c.tls_pin_sha256_len,
                         "sha256 Fingerprint=AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
                         "AB:CD:EF:01:23:45:67:89"); },
       S::Ok, ""},
      {"realm with a tab", [](auto& c) { set(c.realms, c.realms_len, "example.com\n\tb"); }, S::InvalidArgument,
       "realms carries a control byte other than the line feed between two realms"},
      {"realms of empty lines", [](auto& c) { set(c.realms, c.realms_len, "\r\n\n"); }, S::InvalidArgument,
       "realms names no realm: null, for the default, is how to name none"},
      {"realms not UTF-8", [](auto& c) { set(c.realms, c.realms_len, "\xff"); }, S::InvalidArgument,
       "realms is not UTF-8"},
      {"realms before the credential pair",
       [](auto& c) { set(c.realms, c.realms_len, "\xff"); set(c.auth_user, c.auth_user_len, "alice"); },
       S::InvalidArgument, "realms is not UTF-8"},
      {"user without a password", [](auto& c) { set(c.auth_user, c.auth_user_len, "alice"); }, S::InvalidArgument,
       "auth_user and auth_password go together, and only one was given"},
      {"password without a user", [](auto& c) { set(c.auth_password, c.auth_password_len, "secret"); },
       S::InvalidArgument, "auth_user and auth_password go together, and only one was given"},
      {"quality report URI", [](auto& c) { set(c.quality_report_uri, c.quality_report_uri_len, "collector"); },
       S::InvalidArgument, "quality_report_uri is \"collector\", which is not a URI: missing or malformed scheme"},
      {"push provider alone", [](auto& c) { set(c.push_provider, c.push_provider_len, "apns"); }, S::InvalidArgument,
       kPushTogether},
      {"push parameter alone", [](auto& c) { set(c.push_param, c.push_param_len, "bundle"); }, S::InvalidArgument,
       kPushTogether},
      {"wakes itself without push", [](auto& c) { c.push_wakes_itself = 1; }, S::InvalidArgument,
       "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks for "
       "none"},
      {"session timer value", [](auto& c) { c.session_timer = 3; }, S::InvalidArgument,
       "session_timer is 3, which is not a TAVRIN_SESSION_TIMER"},
      {"interval 89 s", [](auto& c) { c.session_timer = 2; c.session_interval_seconds = 89; }, S::InvalidArgument,
       "session_interval_seconds is 89, under RFC 4028 section 5's floor of 90"},
      {"interval 90 s", [](auto& c) { c.session_timer = 2; c.session_interval_seconds = 90; }, S::Ok, ""},
      {"interval not read without a timer", [](auto& c) { c.session_timer = 1; c.session_interval_seconds = 5; },
       S::Ok, ""},
      {"privacy 0x20", [](auto& c) { c.privacy = 0x20; }, S::InvalidArgument,
       "privacy is 0x20, and only TAVRIN_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an account "
       "can ask for"},
      {"privacy 0x1f", [](auto& c) { c.privacy = 0x1F; }, S::Ok, ""},
      {"trusted peers", [](auto& c) { set(c.trusted_peers, c.trusted_peers_len, "192.0.2.7 , ,2001:db8::7"); }, S::Ok,
       ""},
      {"trusted peer by name", [](auto& c) { set(c.trusted_peers, c.trusted_peers_len, "192.0.2.7, proxy.example.com"); },
       S::InvalidArgument, "\"proxy.example.com\" in trusted_peers is not an IP address"},
      {"verification value", [](auto& c) { c.stir_verification = 4; }, S::InvalidArgument,
       "stir_verification is 4, and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does not "
       "verify"},
      {"key too long", [](auto& c) { c.stir_key = kScalar.data(); c.stir_key_len = 65537; }, S::InvalidArgument,
       "stir_key is 65537 bytes, and this ABI takes at most 65536"},
      {"null key with a length", [](auto& c) { c.stir_key_len = 3; }, S::InvalidArgument,
       "stir_key is null and says it is 3 bytes long"},
      {"key without a URL", [](auto& c) { sign(c); set(c.stir_certificate_url, c.stir_certificate_url_len, nullptr); },
       S::InvalidArgument, kStirTogether},
      {"URL without a key", [](auto& c) { set(c.stir_certificate_url, c.stir_certificate_url_len, "https://x/"); },
       S::InvalidArgument, kStirTogether},
      {"attestation without signing", [](auto& c) { c.stir_attestation = 2; }, S::InvalidArgument,
       "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key and "
       "stir_certificate_url to sign with"},
      {"signing", [](auto& c) { sign(c); }, S::Ok, ""},
      {"key of zeros", [](auto& c) { sign(c); c.stir_key = kZeroScalar.data(); }, S::InvalidArgument,
       "stir_key and stir_certificate_url: not a P-256 private key: the scalar is 0 or not below the group order"},
      {"key that is no key", [](auto& c) { sign(c); c.stir_key_len = 20; }, S::InvalidArgument,
       "stir_key and stir_certificate_url: not a P-256 private key"},
      {"relative certificate URL",
       [](auto& c) { sign(c); set(c.stir_certificate_url, c.stir_certificate_url_len, "/certs/a.pem"); },
       S::InvalidArgument, "stir_key and stir_certificate_url: the certificate URI is not an absolute URI"},
      {"orig that is no number", [](auto& c) { sign(c); set(c.stir_orig, c.stir_orig_len, "alice"); },
       S::InvalidArgument, "stir_orig is \"alice\", which is not a telephone number"},
      {"aor without a number", [](auto& c) { sign(c); set(c.aor, c.aor_len, "sip:alice@example.com"); },
       S::InvalidArgument, "the account's aor has no telephone number in it to sign as: name one in stir_orig"},
      {"attestation value", [](auto& c) { sign(c); c.stir_attestation = 4; }, S::InvalidArgument,
       "stir_attestation is 4, and it is 0 or 1 for A, 2 for B, 3 for C"},
      {"origid that is no UUID", [](auto& c) { sign(c); set(c.stir_origid, c.stir_origid_len, "123e4567-e89b-12d3-a456-42661417400"); },
       S::InvalidArgument, "stir_origid is \"123e4567-e89b-12d3-a456-42661417400\", which is not a UUID"},
      {"origid", [](auto& c) { sign(c); set(c.stir_origid, c.stir_origid_len, "123e4567-E89B-12d3-a456-426614174000"); },
       S::Ok, ""},
      {"expires 4294967296", [](auto& c) { c.expires_seconds = 4294967296; }, S::InvalidArgument,
       "expires_seconds is 4294967296, and an Expires is a number of seconds up to 4294967295"},
      {"expires 4294967295", [](auto& c) { c.expires_seconds = 4294967295; }, S::Ok, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row gets a fresh record, so a mutation cannot leak into the next row and rows can be
    // added or moved freely.
    tavrin_account_config_t c = base();
    row.mutate(c);
    // Status and text are both checked, so rewording a refusal means changing its row too.
    config_test::expect_row(add(&c), row.status, row.text);
  }
}

// The same record can be right for one stack and wrong for another. Each record here is checked
// with the fact that matters set against it, which the table cannot do because it runs every row
// with the default Stack.
TEST(AccountConfig, WhatDependsOnTheStack) {
  tavrin_account_config_t c = base();
  c.headers = &kUserAgent;
  c.headers_len = 1;
  // Naming only user_agent leaves wall_clock at true, so the two calls differ in a single fact.
  config_test::expect_row(add(&c, {.user_agent = false}), S::Ok, "");
  config_test::expect_row(add(&c, {.user_agent = true}), S::InvalidArgument,
                          "headers[0]: User-Agent is written by the stack, from tavrin_stack_config_t::user_agent, "
                          "and a second line of it is a message the two ends read differently");
  // A second record, because the User-Agent field in the first would mix another stack-dependent
  // check into this one.
  tavrin_account_config_t signing = base();
  sign(signing);
  // The status is WrongState and not InvalidArgument: the same signing record is accepted in the
  // table, where the clock is there, so the caller can retry it unchanged once the stack has the
  // time.
  config_test::expect_row(add(&signing, {.wall_clock = false}), S::WrongState,
                          "an account that signs needs the wall clock a PASSporT carries: give tavrin_stack_stir the "
                          "time first");
}

// Follows accepted values to the settings the check returns, where C constants have become enums,
// texts have become parsed types and zeros have become defaults. The table only shows that a
// record passes, not what comes out of it.
TEST(AccountConfig, ValuesAreHandedOnTyped) {
  tavrin_account_config_t c = base();
  set(c.auth_user, c.auth_user_len, "alice");
  set(c.auth_password, c.auth_password_len, "p\xc3\xa4ss");
  set(c.realms, c.realms_len, "one\r\ntwo\r\n");
  set(c.push_provider, c.push_provider_len, "fcm");
  set(c.push_prid, c.push_prid_len, "token");
  c.srtp = TAVRIN_SRTP_REQUIRED;
  c.session_timer = TAVRIN_SESSION_TIMER_OFF;
  // This replaces the aor with one that has a telephone number, so two numbers are on offer once
  // stir_orig is set below.
  sign(c);
  set(c.stir_orig, c.stir_orig_len, "+44 20 7946 0000");
  set(c.quality_report_uri, c.quality_report_uri_len, "sip:collector@example.com;transport=tcp");
  auto read = add(&c);
  // An assertion and not an expectation, because the lines below look inside the result and there
  // is nothing to look at after a refusal.
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->auth_password->text(), "p\xc3\xa4ss");
  // The list is split at line feeds and the carriage return before each is dropped.
  // "one\r\ntwo\r\n" gives two realms, and the line end after "two" does not start a third, empty
  // one.
  EXPECT_EQ(*read->realms, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read->push->prid.text(), "token");
  EXPECT_EQ(read->srtp, tavrin::engine::SrtpPolicy::Required);
  // With the timer off there is no interval at all, rather than an interval of zero.
  EXPECT_FALSE(read->session_interval.has_value());
  // The record leaves expires_seconds at 0, which asks for the default of 3600 seconds.
  EXPECT_EQ(read->expires_seconds, 3600u);
  // stir_orig wins over the number in the aor, and it is reduced to its digits: "+44 20 7946 0000"
  // loses the plus sign and the spaces.
  EXPECT_EQ(read->stir_signing->number, "442079460000");
  EXPECT_EQ(read->stir_signing->key->key().scalar().size(), 32u);
  EXPECT_EQ(read->registrar_address->to_string(), "192.0.2.1:5060");
  ASSERT_TRUE(read->quality_report_uri);
  // The URI keeps its transport parameter, so it still says how the collector is to be reached.
  EXPECT_EQ(read->quality_report_uri->text(), "sip:collector@example.com;transport=tcp");
}

// A caller built against the 392-byte declaration: the members past it are
// not read, whatever lies in memory there.
TEST(AccountConfig, OldestLayoutReadsMissingMembersAsDefaults) {
  tavrin_account_config_t c = base();
  // From here on, members past the oldest layout get values that would be refused if they were
  // read: 5 ms is below the keep-alive minimum of 1000, and the realms are a single empty line.
  // Had any of them been looked at, the account would not be accepted.
  c.keepalive_ms = 5;
  set(c.server_uri, c.server_uri_len, "not a uri");
  set(c.tls_pin_sha256, c.tls_pin_sha256_len, "nope");
  c.server_naptr = 9;
  c.stream_protocol = 9;
  set(c.realms, c.realms_len, "\n");
  set(c.websocket_host, c.websocket_host_len, "a b");
  // The memory behind the record keeps its full length and only the declared size shrinks, so the
  // bad values really lie there. Without this line the size from base() would bring them all into
  // the check.
  c.size = 392;
  auto read = add(&c);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_FALSE(read->keepalive.has_value());
  // The account still has a destination, because registrar_address belongs to the oldest layout
  // and base() sets it. Reading server_uri would have given two destinations and a refusal.
  EXPECT_FALSE(read->server_uri.has_value());
  EXPECT_FALSE(read->tls_pin.has_value());
  // This setting has no absent state after the check: a member that was not read comes out as
  // plain false, the same as the default.
  EXPECT_FALSE(read->server_naptr);
  EXPECT_FALSE(read->stream_protocol.has_value());
  EXPECT_FALSE(read->realms.has_value());
  EXPECT_FALSE(read->websocket_host.has_value());
}

}  // namespace
