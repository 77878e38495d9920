// The stack configuration: one valid record, then one mutation a row with
// the status and text stack creation refuses it with, in the order the
// checks run; the defaults a minimal record gets; the oldest layout.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "config_test_support.hpp"
#include "ffi/config_stack.hpp"
#include "tavrin.h"

namespace {

using namespace tavrin::ffi;
using config_test::set;
using S = tavrin::ffi::TavrinStatus;
using Row = config_test::Row<tavrin_stack_config_t>;

void on_event(const tavrin_event_t*, void*) {}
void on_audio(const tavrin_audio_transmit_t*, void*) {}

constexpr std::array<uint8_t, 32> kEntropy = [] {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}();
constexpr std::array<uint8_t, 32> kMediaSeed = [] {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}();
constexpr uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Only what a stack needs: everything else zero.
tavrin_stack_config_t base() {
  tavrin_stack_config_t c{};
  c.size = sizeof c;
  c.event_callback = on_event;
  c.transport = TAVRIN_TRANSPORT_UDP;
  set(c.bind_address, c.bind_address_len, "192.0.2.10:5060");
  c.entropy = kEntropy.data();
  c.entropy_len = kEntropy.size();
  c.media_seed = kMediaSeed.data();
  c.media_seed_len = kMediaSeed.size();
  return c;
}

const std::string kSrtpValues =
    ", and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for DTLS-SRTP, 5 for "
    "DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP";
const std::string kToggle = ", and a setting is 0 for the default, 1 for on or 2 for off";
const std::string kT2BelowT1 =
    ", and T2 caps the interval T1 doubles from, so a T2 below it is a T1 nothing would ever use";

TEST(StackConfig, EveryRefusalInOrder) {
  const Row rows[] = {
      {"base", [](auto&) {}, S::Ok, ""},
      {"size below the oldest", [](auto& c) { c.size = 367; }, S::UnsupportedVersion,
       "tavrin_stack_config says it is 367 bytes and this build needs at least 368"},
      {"no event callback", [](auto& c) { c.event_callback = nullptr; }, S::InvalidArgument,
       "a stack needs an event callback"},
      {"no transport", [](auto& c) { c.transport = 0; }, S::InvalidArgument,
       "a stack has to be told which transport it is speaking"},
      {"unknown transport", [](auto& c) { c.transport = 6; }, S::InvalidArgument,
       "6 is not a transport this library speaks"},
      {"transport before bind address", [](auto& c) { c.transport = 0; set(c.bind_address, c.bind_address_len, nullptr); },
       S::InvalidArgument, "a stack has to be told which transport it is speaking"},
      {"no bind address", [](auto& c) { set(c.bind_address, c.bind_address_len, nullptr); }, S::InvalidArgument,
       "bind_address is required and was not given"},
      {"bind address by name", [](auto& c) { set(c.bind_address, c.bind_address_len, "sip.example.com:5060"); },
       S::InvalidArgument, "bind_address is \"sip.example.com:5060\", which is not an address and a port"},
      {"user agent with a tab", [](auto& c) { set(c.user_agent, c.user_agent_len, "abc\tdef"); }, S::InvalidArgument,
       "user_agent carries a control byte at offset 3, and a header field written from it would not be the field the "
       "caller meant"},
      {"short entropy", [](auto& c) { c.entropy_len = 31; }, S::InvalidArgument,
       "entropy is 31 bytes and a stack needs exactly 32, from the platform's own generator"},
      {"no entropy", [](auto& c) { c.entropy = nullptr; c.entropy_len = 0; }, S::InvalidArgument,
       "entropy is 0 bytes and a stack needs exactly 32, from the platform's own generator"},
      {"null media seed with a length", [](auto& c) { c.media_seed = nullptr; }, S::InvalidArgument,
       "media_seed is null and says it is 32 bytes long"},
      {"entropy before media seed", [](auto& c) { c.entropy_len = 33; c.media_seed_len = 1; }, S::InvalidArgument,
       "entropy is 33 bytes and a stack needs exactly 32, from the platform's own generator"},
      {"same seeds", [](auto& c) { c.media_seed = kEntropy.data(); }, S::InvalidArgument,
       "media_seed is the same as entropy; they must be two independent draws, because what is drawn from entropy "
       "goes on the wire in clear and must not permit deriving a key"},
      {"T2 over TCP", [](auto& c) { c.transport = TAVRIN_TRANSPORT_TCP; c.timer_t2_ms = 8000; }, S::InvalidArgument,
       "timer_t2_ms is 8000 and this stack speaks TCP, which retransmits nothing, so the timer it paces is never armed"},
      {"T4 over WSS", [](auto& c) { c.transport = TAVRIN_TRANSPORT_WSS; c.timer_t4_ms = 1; }, S::InvalidArgument,
       "timer_t4_ms is 1 and this stack speaks WSS, which retransmits nothing, so the timer it paces is never armed"},
      {"T1 over TCP", [](auto& c) { c.transport = TAVRIN_TRANSPORT_TCP; c.timer_t1_ms = 1000; }, S::Ok, ""},
      {"T1 above the default T2", [](auto& c) { c.timer_t1_ms = 5000; }, S::InvalidArgument,
       "timer_t2_ms is 4000 and timer_t1_ms is 5000" + kT2BelowT1},
      {"T1 equal to T2", [](auto& c) { c.timer_t1_ms = 5000; c.timer_t2_ms = 5000; }, S::Ok, ""},
      {"T1 above 4000 ms on a stream", [](auto& c) { c.transport = TAVRIN_TRANSPORT_TLS; c.timer_t1_ms = 4001; },
       S::InvalidArgument, "timer_t2_ms is 4000 and timer_t1_ms is 4001" + kT2BelowT1},
      {"T1 of 4000 ms on a stream", [](auto& c) { c.transport = TAVRIN_TRANSPORT_TLS; c.timer_t1_ms = 4000; }, S::Ok,
       ""},
      {"watchdog value", [](auto& c) { c.media_stall_watchdog = 3; }, S::InvalidArgument,
       "media_stall_watchdog is 3" + kToggle},
      {"stall threshold without watchdog", [](auto& c) { c.media_stall_watchdog = 2; c.media_stall_ms = 5000; },
       S::InvalidArgument,
       "media_stall_ms is 5000 and media_stall_watchdog is off, so the threshold it sets is one nothing reads"},
      {"silence suppression value", [](auto& c) { c.silence_suppression = 4; }, S::InvalidArgument,
       "silence_suppression is 4" + kToggle},
      {"digit detection value", [](auto& c) { c.dtmf_detection = 3; }, S::InvalidArgument,
       "dtmf_detection is 3; it is 0 for auto, 1 for off or 2 for always"},
      {"held audio value", [](auto& c) { c.held_audio = 3; }, S::InvalidArgument,
       "held_audio is 3, and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames"},
      {"one end of a port range", [](auto& c) { c.rtp_port_min = 10000; }, S::InvalidArgument,
       "rtp_port_min is 10000 and rtp_port_max is 0: a range needs both ends, or neither for none"},
      {"port above 65535", [](auto& c) { c.rtp_port_min = 10000; c.rtp_port_max = 70000; }, S::InvalidArgument,
       "rtp_port_max is 70000, and a port is at most 65535"},
      {"minimum checked first", [](auto& c) { c.rtp_port_min = 70000; c.rtp_port_max = 70002; }, S::InvalidArgument,
       "rtp_port_min is 70000, and a port is at most 65535"},
      {"range backwards", [](auto& c) { c.rtp_port_min = 10010; c.rtp_port_max = 10000; }, S::InvalidArgument,
       "the RTP port range 10010..10000 ends before it starts"},
      {"one pair", [](auto& c) { c.rtp_port_min = 10000; c.rtp_port_max = 10001; }, S::Ok, ""},
      {"no even port with its odd neighbour", [](auto& c) { c.rtp_port_min = 10001; c.rtp_port_max = 10002; },
       S::InvalidArgument,
       "the RTP port range 10001..10002 holds no even port with the odd port above it for RTCP, so it holds no call"},
      {"a single port", [](auto& c) { c.rtp_port_min = 10000; c.rtp_port_max = 10000; }, S::InvalidArgument,
       "the RTP port range 10000..10000 holds no even port with the odd port above it for RTCP, so it holds no call"},
      {"fallbacks without a server", [](auto& c) { set(c.stun_fallbacks, c.stun_fallbacks_len, "192.0.2.1:3478"); },
       S::InvalidArgument,
       "stun_fallbacks names servers to turn to and stun_server names none to turn from: the first server goes in "
       "stun_server"},
      {"fallback list with a stray comma",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.stun_fallbacks, c.stun_fallbacks_len, "192.0.2.2:3478,"); },
       S::InvalidArgument,
       "stun_fallbacks entry 1 is \"\", which is not an address and a port; the list is host:port addresses separated "
       "by commas, and resolving a name is the application's"},
      {"STUN without a server", [](auto& c) { c.nat = TAVRIN_NAT_STUN; }, S::InvalidArgument,
       "nat is TAVRIN_NAT_STUN and stun_server names no server to ask"},
      {"nat value without a server", [](auto& c) { c.nat = 3; }, S::InvalidArgument,
       "nat is 3, and nat is 0 for the default, 1 for off or 2 for STUN"},
      {"a server nat does not ask", [](auto& c) { set(c.stun_server, c.stun_server_len, "192.0.2.1:3478"); },
       S::InvalidArgument,
       "stun_server names a server and nat does not ask one: set nat to TAVRIN_NAT_STUN, or leave stun_server out"},
      {"a STUN server by name", [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "stun.example.com:3478"); },
       S::InvalidArgument,
       "stun_server is \"stun.example.com:3478\", which is not an address and a port; resolving a name is the "
       "application's, as it is for registrar_address"},
      {"STUN with fallbacks",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.stun_fallbacks, c.stun_fallbacks_len, " 192.0.2.2:3478 , [2001:db8::1]:3478"); },
       S::Ok, ""},
      {"TURN transport value", [](auto& c) { c.turn_transport = 4; }, S::InvalidArgument,
       "turn_transport is 4, and a TURN server is reached over TAVRIN_TRANSPORT_UDP, TAVRIN_TRANSPORT_TCP or "
       "TAVRIN_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP"},
      {"TURN without STUN", [](auto& c) { set(c.turn_server, c.turn_server_len, "192.0.2.5:3478"); },
       S::InvalidArgument,
       "turn_server names a server and nat is not TAVRIN_NAT_STUN: a relay is allocated for the media sockets "
       "tavrin_stack_nat_map names, which is TAVRIN_NAT_STUN's"},
      {"TURN server by name",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.turn_server, c.turn_server_len, "turn.example.com:3478"); },
       S::InvalidArgument,
       "turn_server is \"turn.example.com:3478\", which is not an address and a port; resolving a name is the "
       "application's, as it is for stun_server"},
      {"TURN without a password",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.turn_server, c.turn_server_len, "192.0.2.5:3478");
                     set(c.turn_username, c.turn_username_len, "alice"); },
       S::InvalidArgument,
       "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
       "anyone is one somebody else is already using"},
      {"TURN password not UTF-8",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.turn_server, c.turn_server_len, "192.0.2.5:3478");
                     set(c.turn_username, c.turn_username_len, "alice");
                     set(c.turn_password, c.turn_password_len, "\xff\xfe"); },
       S::InvalidArgument,
       "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
       "anyone is one somebody else is already using"},
      {"TURN in full",
       [](auto& c) { c.nat = 2; set(c.stun_server, c.stun_server_len, "192.0.2.1:3478");
                     set(c.turn_server, c.turn_server_len, "192.0.2.5:3478");
                     set(c.turn_username, c.turn_username_len, "alice");
                     set(c.turn_password, c.turn_password_len, "secret"); c.turn_transport = TAVRIN_TRANSPORT_TLS; },
       S::Ok, ""},
      {"TURN credentials without a server", [](auto& c) { set(c.turn_username, c.turn_username_len, "alice"); },
       S::InvalidArgument,
       "turn_username, turn_password or turn_transport is set and turn_server names no server to use them with"},
      {"TURN transport without a server", [](auto& c) { c.turn_transport = 1; }, S::InvalidArgument,
       "turn_username, turn_password or turn_transport is set and turn_server names no server to use them with"},
      {"path MTU 575", [](auto& c) { c.path_mtu = 575; }, S::InvalidArgument,
       "path_mtu is 575, and no IPv4 path carries less than 576 bytes (RFC 791)"},
      {"path MTU 576", [](auto& c) { c.path_mtu = 576; }, S::Ok, ""},
      {"UDP limit 65508", [](auto& c) { c.datagram_without_stream_bytes = 65508; }, S::InvalidArgument,
       "datagram_without_stream_bytes is 65508, and one UDP datagram carries at most 65507"},
      {"UDP limit 65507", [](auto& c) { c.datagram_without_stream_bytes = 65507; }, S::Ok, ""},
      {"null salt with a length", [](auto& c) { c.pseudonym_salt_len = 4; }, S::InvalidArgument,
       "pseudonym_salt is null and says it is 4 bytes long"},
      {"trace value", [](auto& c) { c.diagnostic_trace = 3; }, S::InvalidArgument, "diagnostic_trace is 3" + kToggle},
      {"echo cancellation value", [](auto& c) { c.system_echo_cancellation = 9; }, S::InvalidArgument,
       "system_echo_cancellation is 9" + kToggle},
      {"audio value", [](auto& c) { c.audio = 2; }, S::InvalidArgument,
       "audio is 2, and a stack is TAVRIN_AUDIO_APPLICATION or TAVRIN_AUDIO_DEVICE"},
      {"activation is not read in application mode", [](auto& c) { c.audio_activation = 7; }, S::Ok, ""},
      {"activation value", [](auto& c) { c.audio = 1; c.audio_activation = 2; }, S::InvalidArgument,
       "audio_activation is 2, which names no activation"},
      {"device mode without a callback", [](auto& c) { c.audio = 1; }, S::InvalidArgument,
       "a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to leave from "
       "the application's socket"},
      {"device mode without a backend", [](auto& c) { c.audio = 1; c.audio_transmit_callback = on_audio; },
       S::NotSupported,
       "this build has no audio backend for this platform: pump the frames from the application, as "
       "TAVRIN_FEATURE_AUDIO_DEVICE says"},
      {"codecs with a control byte", [](auto& c) { set(c.codecs, c.codecs_len, "PCMU\n"); }, S::InvalidArgument,
       "codecs carries a control byte at offset 4, and a header field written from it would not be the field the "
       "caller meant"},
      {"suite in the wrong case", [](auto& c) { set(c.srtp_suites, c.srtp_suites_len, "AES_CM_128_HMAC_SHA1_80, aes_cm_128_hmac_sha1_32"); },
       S::InvalidArgument,
       "srtp_suites names \"aes_cm_128_hmac_sha1_32\", which is not one of the seven SRTP suites this library runs: "
       "AEAD_AES_256_GCM, AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, "
       "AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80"},
      {"empty suite", [](auto& c) { set(c.srtp_suites, c.srtp_suites_len, "AEAD_AES_128_GCM,"); }, S::InvalidArgument,
       "srtp_suites names \"\", which is not one of the seven SRTP suites this library runs: AEAD_AES_256_GCM, "
       "AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, "
       "AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80"},
      {"suite twice", [](auto& c) { set(c.srtp_suites, c.srtp_suites_len, "AEAD_AES_128_GCM, AEAD_AES_128_GCM"); },
       S::InvalidArgument, "srtp_suites names AEAD_AES_128_GCM twice"},
      {"named events value", [](auto& c) { c.offer_dtmf = 3; }, S::InvalidArgument, "offer_dtmf is 3" + kToggle},
      {"multiplexing value", [](auto& c) { c.offer_rtcp_mux = 3; }, S::InvalidArgument,
       "offer_rtcp_mux is 3" + kToggle},
      {"SRTP value", [](auto& c) { c.srtp = 8; }, S::InvalidArgument, "srtp is 8" + kSrtpValues},
      {"ICE value", [](auto& c) { c.ice = 5; }, S::InvalidArgument,
       "ice is 5, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite"},
      {"Annex B value", [](auto& c) { c.g729_annex_b = 3; }, S::InvalidArgument, "g729_annex_b is 3" + kToggle},
      {"codec list with a stray comma", [](auto& c) { set(c.codecs, c.codecs_len, "PCMU,,PCMA"); }, S::InvalidArgument,
       "codecs names nothing at position 1, so the list has a stray comma"},
      {"codec twice", [](auto& c) { set(c.codecs, c.codecs_len, "PCMU, pcmu"); }, S::InvalidArgument,
       "codecs names pcmu twice, and an offer lists each format once"},
      {"unknown codec", [](auto& c) { set(c.codecs, c.codecs_len, "PCMU,speex"); }, S::NotSupported,
       "this build has no codec called speex; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
      {"frame Opus does not cut", [](auto& c) { c.frame_ms = 30; }, S::InvalidArgument,
       "no codec here cuts a frame at 30 ms"},
      {"frame PCMU alone cuts", [](auto& c) { c.frame_ms = 30; set(c.codecs, c.codecs_len, "PCMU"); }, S::Ok, ""},
      {"frame over 1275 bytes", [](auto& c) { c.frame_ms = 160; set(c.codecs, c.codecs_len, "PCMU"); },
       S::InvalidArgument, "no codec here cuts a frame at 160 ms"},
      {"frame of L16/16000", [](auto& c) { c.frame_ms = 40; set(c.codecs, c.codecs_len, "L16/16000"); },
       S::InvalidArgument, "no codec here cuts a frame at 40 ms"},
      {"frame G.729 does not cut", [](auto& c) { c.frame_ms = 25; set(c.codecs, c.codecs_len, "g729"); },
       S::InvalidArgument, "no codec here cuts a frame at 25 ms"},
      {"short salt", [](auto& c) { c.pseudonym_salt = kSalt; c.pseudonym_salt_len = 15; }, S::InvalidArgument,
       "pseudonym_salt: a pseudonym salt of 15 bytes is under the 16 a salt needs"},
      {"unknown codec before a short salt",
       [](auto& c) { c.pseudonym_salt = kSalt; c.pseudonym_salt_len = 15; set(c.codecs, c.codecs_len, "speex"); },
       S::NotSupported,
       "this build has no codec called speex; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
      {"referrals value", [](auto& c) { c.referrals = 3; }, S::InvalidArgument, "referrals is 3" + kToggle},
      {"keep-alive interval with keep-alives off",
       [](auto& c) { c.registrar_keepalive = 2; c.registrar_keepalive_ms = 30000; }, S::InvalidArgument,
       "registrar_keepalive_ms is 30000 and registrar_keepalive is off, so the interval it sets is one nothing reads"},
      {"keep-alive 999 ms", [](auto& c) { c.registrar_keepalive_ms = 999; }, S::InvalidArgument,
       "registrar_keepalive_ms: a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms"},
      {"keep-alive 120001 ms", [](auto& c) { c.registrar_keepalive_ms = 120001; }, S::InvalidArgument,
       "registrar_keepalive_ms: a registrar keep-alive every 120001 ms is outside 1 000 to 120 000 ms"},
      {"keep-alive 1000 ms", [](auto& c) { c.registrar_keepalive_ms = 1000; }, S::Ok, ""},
      {"keep-alive 120000 ms", [](auto& c) { c.registrar_keepalive_ms = 120000; }, S::Ok, ""},
      {"timers before keep-alive", [](auto& c) { c.registrar_keepalive_ms = 5; c.timer_t1_ms = 9000; },
       S::InvalidArgument, "timer_t2_ms is 4000 and timer_t1_ms is 9000" + kT2BelowT1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_stack_config_t c = base();
    row.mutate(c);
    config_test::expect_row(read_stack_config(&c), row.status, row.text);
  }
}

TEST(StackConfig, NullRecord) {
  config_test::expect_row(read_stack_config(nullptr), S::InvalidArgument, "tavrin_stack_config is null");
}

TEST(StackConfig, MinimalRecordTakesEveryDefault) {
  tavrin_stack_config_t c = base();
  auto read = read_stack_config(&c);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  tavrin_stack_settings_t s = stack_settings_record(*read);
  EXPECT_EQ(s.transport, TAVRIN_TRANSPORT_UDP);
  EXPECT_EQ(s.retransmits, 1u);
  EXPECT_EQ(s.timer_t1_ms, 500u);
  EXPECT_EQ(s.timer_t2_ms, 4000u);
  EXPECT_EQ(s.timer_t4_ms, 5000u);
  EXPECT_EQ(s.frame_ms, 20u);
  EXPECT_EQ(s.codec_count, 4u);
  EXPECT_EQ(s.offer_dtmf, TAVRIN_TOGGLE_ON);
  EXPECT_EQ(s.offer_rtcp_mux, TAVRIN_TOGGLE_OFF);
  EXPECT_EQ(s.silence_suppression, TAVRIN_TOGGLE_OFF);
  EXPECT_EQ(s.media_stall_ms, 10000u);
  EXPECT_EQ(s.g729_annex_b, TAVRIN_TOGGLE_ON);
  EXPECT_EQ(s.referrals, TAVRIN_TOGGLE_OFF);
  EXPECT_EQ(s.registrar_keepalive_ms, 25000u);
  EXPECT_EQ(s.max_dialogs, 128u);
  EXPECT_EQ(s.max_server_transactions, 256u);
  EXPECT_EQ(s.diagnostic_decisions, 64u);
  EXPECT_EQ(s.diagnostic_records, 32u);
  EXPECT_EQ(s.rtp_port_min, 0u);
  EXPECT_EQ(s.srtp_suite_count, 2u);
  EXPECT_EQ(s.pseudonym_salted, TAVRIN_TOGGLE_OFF);
  EXPECT_EQ(s.diagnostic_trace, TAVRIN_TOGGLE_OFF);
  EXPECT_EQ(s.system_echo_cancellation, TAVRIN_TOGGLE_ON);
  EXPECT_FALSE(read->stun.has_value());
  EXPECT_FALSE(read->turn.has_value());
  EXPECT_FALSE(read->user_agent.has_value());
  EXPECT_EQ(read->media.srtp, tavrin::engine::SrtpPolicy::NotOffered);
  EXPECT_EQ(read->media.ice, tavrin::engine::IceMode::Off);
  EXPECT_FALSE(read->media.media_clock_ntp.has_value());
  EXPECT_EQ(read->held_audio, HeldAudio::Silence);
  EXPECT_EQ(read->pseudonym_key.size(), 32u);
  EXPECT_EQ(read->bind_address.to_string(), "192.0.2.10:5060");
}

TEST(StackConfig, ValuesAreHandedOnAsGiven) {
  tavrin_stack_config_t c = base();
  set(c.codecs, c.codecs_len, "pcmu, OPUS");
  set(c.srtp_suites, c.srtp_suites_len, "AEAD_AES_128_GCM, AES_CM_128_HMAC_SHA1_32");
  c.media_clock_unix_seconds = 1700000000;
  c.pseudonym_salt = kSalt;
  c.pseudonym_salt_len = sizeof kSalt;
  c.srtp = TAVRIN_SRTP_BEST_EFFORT;
  c.registrar_keepalive = 2;
  auto read = read_stack_config(&c);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  using tavrin::media::CodecKind;
  EXPECT_EQ(read->media.codecs.order, (std::vector<CodecKind>{CodecKind::Pcmu, CodecKind::Opus}));
  ASSERT_TRUE(read->media.suite_order.has_value());
  EXPECT_EQ(read->media.suite_order->size(), 2u);
  EXPECT_EQ(*read->media.media_clock_ntp, (1700000000ull + 2208988800ull) << 32);
  EXPECT_EQ(read->media.srtp, tavrin::engine::SrtpPolicy::BestEffort);
  EXPECT_FALSE(read->registrar_keepalive.has_value());
  EXPECT_TRUE(read->pseudonym_salted);
  EXPECT_EQ(read->pseudonym_key.size(), sizeof kSalt + 31);
  tavrin_stack_settings_t s = stack_settings_record(*read);
  EXPECT_EQ(s.registrar_keepalive_ms, 0u);
  EXPECT_EQ(s.pseudonym_salted, TAVRIN_TOGGLE_ON);
  EXPECT_EQ(s.srtp_suite_count, 2u);
}

// A caller built against the 368-byte declaration: whatever lies past its
// record in memory is not read, and the members it lacks take their defaults.
TEST(StackConfig, OldestLayoutReadsMissingMembersAsDefaults) {
  tavrin_stack_config_t c = base();
  set(c.srtp_suites, c.srtp_suites_len, "not a suite");
  c.path_mtu = 1;
  c.pseudonym_salt_len = 3;
  c.diagnostic_trace = 77;
  c.system_echo_cancellation = 77;
  c.held_audio = 77;
  c.size = 368;
  auto read = read_stack_config(&c);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_FALSE(read->media.suite_order.has_value());
  EXPECT_FALSE(read->endpoint.path_mtu.has_value());
  EXPECT_FALSE(read->pseudonym_salted);
  EXPECT_FALSE(read->diagnostic_trace);
  EXPECT_TRUE(read->system_echo_cancellation);
  EXPECT_EQ(read->held_audio, HeldAudio::Silence);
}

}  // namespace
