// The records an application fills besides the three configurations: one
// table per record of a valid base and one mutation a row; and the writers
// of records the library fills, under the output rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_test_support.hpp"
#include "ffi/interface_description.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"

namespace {

using namespace tavrin::ffi;
using config_test::set;
using S = tavrin::ffi::TavrinStatus;

template <class Record, class Check>
void run_rows(Record base, const std::vector<config_test::Row<Record>>& rows, Check check) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Record c = base;
    row.mutate(c);
    config_test::expect_row(check(&c), row.status, row.text);
  }
}

TEST(RecordChecks, Subscribe) {
  tavrin_subscribe_config_t c{};
  c.size = sizeof c;
  set(c.target, c.target_len, "sip:carol@example.com");
  set(c.package, c.package_len, "dialog");
  auto check = [](const tavrin_subscribe_config_t* r) {
    return check_subscribe_config(r, [](uint32_t t) { return t == 4; });
  };
  run_rows<tavrin_subscribe_config_t>(
      c,
      {
          {"base", [](auto&) {}, S::Ok, ""},
          {"size 87", [](auto& c) { c.size = 87; }, S::UnsupportedVersion,
           "tavrin_subscribe_config says it is 87 bytes and this build needs at least 88"},
          {"no target", [](auto& c) { set(c.target, c.target_len, nullptr); }, S::InvalidArgument,
           "target is required and was not given"},
          {"no package", [](auto& c) { set(c.package, c.package_len, nullptr); }, S::InvalidArgument,
           "package is required and was not given"},
          {"accept with a control byte", [](auto& c) { set(c.accept, c.accept_len, "a\r"); }, S::InvalidArgument,
           "accept carries a control byte at offset 1, and a header field written from it would not be the field the "
           "caller meant"},
          {"destination by name", [](auto& c) { set(c.destination, c.destination_len, "x:1"); }, S::InvalidArgument,
           "destination is \"x:1\", which is not an address and a port"},
          {"target not a URI", [](auto& c) { set(c.target, c.target_len, "carol"); }, S::InvalidArgument,
           "target is \"carol\", which is not a URI"},
          {"package of two words", [](auto& c) { set(c.package, c.package_len, "dialog presence"); },
           S::InvalidArgument, "package is \"dialog presence\", and an event package is one token"},
          {"transport without a destination", [](auto& c) { c.transport = 1; }, S::InvalidArgument,
           "transport is read together with destination; a subscription with no destination override already goes "
           "out on its account's own transport"},
          {"destination on a bound transport",
           [](auto& c) { set(c.destination, c.destination_len, "192.0.2.1:5060"); c.transport = 4; }, S::Ok, ""},
      },
      check);
}

TEST(RecordChecks, Presence) {
  tavrin_presence_t c{};
  c.size = sizeof c;
  c.basic = TAVRIN_BASIC_OPEN;
  run_rows<tavrin_presence_t>(
      c,
      {
          {"base", [](auto&) {}, S::Ok, ""},
          {"basic 0", [](auto& c) { c.basic = 0; }, S::InvalidArgument,
           "basic is 0, and a published presence is open (1) or closed (2)"},
          {"vacation", [](auto& c) { c.activity = TAVRIN_ACTIVITY_VACATION; }, S::Ok, ""},
          {"other", [](auto& c) { c.activity = TAVRIN_ACTIVITY_OTHER; }, S::InvalidArgument,
           "activity is 6, which is not one this ABI can publish"},
          {"note with a control byte", [](auto& c) { set(c.note, c.note_len, "\x1b"); }, S::InvalidArgument,
           "note carries a control byte at offset 0, and a header field written from it would not be the field the "
           "caller meant"},
      },
      check_presence);
}

TEST(RecordChecks, ProgressAndConsentTone) {
  tavrin_progress_config_t p{};
  p.size = sizeof p;
  run_rows<tavrin_progress_config_t>(
      p,
      {
          {"all defaults", [](auto&) {}, S::Ok, ""},
          {"listen value", [](auto& c) { c.listen = 3; }, S::InvalidArgument,
           "listen is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
          {"off reads nothing else", [](auto& c) { c.listen = 2; c.tone_cycles = 9; }, S::Ok, ""},
          {"beep value", [](auto& c) { c.beep = 7; }, S::InvalidArgument,
           "beep is 7, and a setting is 0 for the default, 1 for on or 2 for off"},
          {"tone cycles 4", [](auto& c) { c.tone_cycles = 4; }, S::Ok, ""},
          {"tone cycles 5", [](auto& c) { c.tone_cycles = 5; }, S::InvalidArgument, "tone_cycles is 5; it is one to four"},
          {"region 3", [](auto& c) { c.region = 3; }, S::InvalidArgument,
           "region is 3; it is 0 for Europe, 1 for North America or 2 for the United Kingdom"},
          {"beep range", [](auto& c) { c.beep_min_ms = 300; c.beep_max_ms = 200; }, S::InvalidArgument,
           "beep_min_ms is 300 and beep_max_ms 200, so no beep can be heard"},
          {"default beep minimum against a maximum", [](auto& c) { c.beep_max_ms = 100; }, S::InvalidArgument,
           "beep_min_ms is 120 and beep_max_ms 100, so no beep can be heard"},
      },
      check_progress_config);
  auto defaults = check_progress_config(&p);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->tone_cycles, 1u);
  EXPECT_EQ(defaults->max_decision_ms, 6000u);

  tavrin_consent_tone_t t{};
  t.size = sizeof t;
  run_rows<tavrin_consent_tone_t>(
      t,
      {
          {"all defaults", [](auto&) {}, S::Ok, ""},
          {"enabled value", [](auto& c) { c.enabled = 3; }, S::InvalidArgument,
           "enabled is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
          {"off reads nothing else", [](auto& c) { c.enabled = 2; c.attenuation_db = 1; }, S::Ok, ""},
          {"attenuation 2", [](auto& c) { c.attenuation_db = 2; }, S::InvalidArgument, "attenuation_db is 2; it is 3 to 40"},
          {"attenuation 41", [](auto& c) { c.attenuation_db = 41; }, S::InvalidArgument,
           "attenuation_db is 41; it is 3 to 40"},
          {"frequency 299", [](auto& c) { c.frequency_hz = 299; }, S::InvalidArgument,
           "consent tone: frequency_hz is outside 300 to 3400"},
          {"length 2001", [](auto& c) { c.length_ms = 2001; }, S::InvalidArgument,
           "consent tone: length is outside 50 ms to 2 s"},
          {"interval no longer than a beep", [](auto& c) { c.interval_ms = 200; }, S::InvalidArgument,
           "consent tone: interval is not longer than a beep and at most ten minutes"},
          {"interval of ten minutes", [](auto& c) { c.interval_ms = 600000; }, S::Ok, ""},
      },
      check_consent_tone);
}

TEST(RecordChecks, RecordingAndRecordServer) {
  tavrin_recording_options_t o{};
  o.size = sizeof o;
  run_rows<tavrin_recording_options_t>(
      o,
      {
          {"plain file", [](auto&) {}, S::Ok, ""},
          {"Ogg Opus in stereo", [](auto& c) { c.format = 1; c.layout = 1; }, S::Ok, ""},
          {"format 2", [](auto& c) { c.format = 2; }, S::InvalidArgument,
           "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
          {"layout 2", [](auto& c) { c.layout = 2; }, S::InvalidArgument,
           "layout is 2; it is 0 for mixed or 1 for stereo"},
      },
      check_recording_options);
  EXPECT_TRUE(check_recording_options(nullptr).has_value());
  config_test::expect_row(check_recording_path(nullptr, 0), S::InvalidArgument, "path is required and was not given");

  tavrin_record_config_t r{};
  r.size = sizeof r;
  set(r.server, r.server_len, "sip:srs@example.com");
  set(r.this_end, r.this_end_len, "192.0.2.10:6000");
  set(r.far_end, r.far_end_len, "192.0.2.10:6002");
  run_rows<tavrin_record_config_t>(
      r,
      {
          {"base", [](auto&) {}, S::Ok, ""},
          {"no server", [](auto& c) { set(c.server, c.server_len, nullptr); }, S::InvalidArgument,
           "server is required and was not given"},
          {"server not a URI", [](auto& c) { set(c.server, c.server_len, "srs"); }, S::InvalidArgument,
           "server is \"srs\", which is not a URI: missing or malformed scheme"},
          {"destination by name", [](auto& c) { set(c.destination, c.destination_len, "srs:5060"); },
           S::InvalidArgument, "destination is \"srs:5060\", which is not an address and a port"},
          {"transport without a destination", [](auto& c) { c.transport = 2; }, S::InvalidArgument,
           "transport is read together with destination; a recording session with no destination goes where the "
           "recorded call's account sends"},
          {"no far end", [](auto& c) { set(c.far_end, c.far_end_len, nullptr); }, S::InvalidArgument,
           "far_end is required and was not given"},
          {"one socket for both", [](auto& c) { set(c.far_end, c.far_end_len, "192.0.2.10:6000"); },
           S::InvalidArgument,
           "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the "
           "stream each arrives on"},
      },
      check_record_config);
}

TEST(RecordChecks, NetworkTestAndStir) {
  tavrin_network_test_config_t n{};
  n.size = sizeof n;
  set(n.probe_socket, n.probe_socket_len, "probe");
  config_test::expect_row(check_network_test_config(&n), S::InvalidArgument,
                          "probe_socket is \"probe\", which is not an address and a port");

  tavrin_stir_config_t s{};
  s.size = sizeof s;
  s.accept_service_provider_codes = 3;
  config_test::expect_row(check_stir_settings(&s), S::InvalidArgument,
                          "accept_service_provider_codes is 3, and a setting is 0 for the default, 1 for on or 2 for "
                          "off");
  s.accept_service_provider_codes = 0;
  auto stir = check_stir_settings(&s);
  ASSERT_TRUE(stir.has_value());
  EXPECT_EQ(stir->freshness.as_millis(), 60000u);
  EXPECT_EQ(stir->certificate_wait.as_millis(), 4000u);
  EXPECT_FALSE(stir->unix_seconds.has_value());
}

// Output records: a larger caller's declaration gets this build's size
// filled and the rest zeroed; a smaller one is refused before anything is
// written.
TEST(RecordWriters, OutputRule) {
  std::vector<uint64_t> memory(40, 0xFFFFFFFFFFFFFFFFull);
  auto* counters = reinterpret_cast<tavrin_counters_t*>(memory.data());
  counters->size = 240;
  tavrin_counters_t ours{};
  ours.size = sizeof ours;
  ours.active_calls = 3;
  ASSERT_TRUE(write_output(counters, ours).has_value());
  EXPECT_EQ(counters->size, 232u);
  EXPECT_EQ(counters->active_calls, 3u);
  EXPECT_EQ(memory[29], 0u);
  EXPECT_EQ(memory[30], 0xFFFFFFFFFFFFFFFFull);
  counters->size = 231;
  config_test::expect_row(check_output(counters), S::UnsupportedVersion,
                          "tavrin_counters says it is 231 bytes and this build needs at least 232");

  tavrin_transmit_t transmit{};
  transmit.size = sizeof transmit;
  uint8_t buffer[8];
  transmit.data = buffer;
  transmit.capacity = sizeof buffer;
  auto read = read_transmit_struct(&transmit);
  ASSERT_TRUE(read.has_value());
  read->len = 5;
  ASSERT_TRUE(write_transmit_struct(&transmit, *read).has_value());
  EXPECT_EQ(transmit.len, 5u);
  EXPECT_EQ(transmit.data, buffer);
  tavrin_media_packet_t packet{};
  packet.size = 63;
  config_test::expect_row(read_media_packet_struct(&packet), S::UnsupportedVersion,
                          "tavrin_media_packet says it is 63 bytes and this build needs at least 64");
}

}  // namespace

namespace {

// The table of names and oldest sizes the readers use agrees with the
// interface description the library carries about itself.
template <class... Records>
void expect_traits_match_description() {
  auto one = [](std::string_view name, size_t oldest, size_t size) {
    SCOPED_TRACE(std::string(name));
    bool found = false;
    for (const auto& record : tavrin::ffi::interface_records()) {
      if (tavrin::ffi::c_record_name(record.name) != std::string(name) + "_t") continue;
      found = true;
      EXPECT_EQ(record.oldest_size, oldest);
      EXPECT_EQ(record.size, size);
    }
    EXPECT_TRUE(found);
  };
  (one(tavrin::ffi::RecordTraits<Records>::name, tavrin::ffi::RecordTraits<Records>::oldest, sizeof(Records)), ...);
}

TEST(RecordWriters, TraitsMatchTheInterfaceDescription) {
  expect_traits_match_description<
      tavrin_abi_version_t, tavrin_capabilities_t, tavrin_counters_t, tavrin_stack_config_t, tavrin_poll_result_t,
      tavrin_stack_settings_t, tavrin_account_config_t, tavrin_call_config_t, tavrin_codec_info_t,
      tavrin_codec_candidate_t, tavrin_path_candidate_t, tavrin_media_info_t, tavrin_stream_stats_t,
      tavrin_media_packet_t, tavrin_transmit_t, tavrin_transport_failure_t, tavrin_suspending_t,
      tavrin_subscribe_config_t, tavrin_watched_dialog_t, tavrin_push_echo_t, tavrin_audio_device_t,
      tavrin_audio_info_t, tavrin_stir_config_t, tavrin_stream_encryption_t, tavrin_progress_config_t,
      tavrin_consent_tone_t, tavrin_recording_options_t, tavrin_conference_t, tavrin_conference_user_t,
      tavrin_presence_t, tavrin_record_config_t, tavrin_local_conference_config_t, tavrin_local_conference_info_t,
      tavrin_local_conference_member_t, tavrin_pinned_certificate_t, tavrin_network_test_config_t>();
}

}  // namespace
