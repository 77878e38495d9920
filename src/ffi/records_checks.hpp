// The checks of the records an application fills for the stack, account,
// subscription, call, media and local-conference exports (besides the three
// configurations), each read under the size rule first and turned into the
// typed request the export acts on: a subscription, a published presence, a
// network test, the STIR settings, progress detection, a consent tone,
// recording options, a recording-server session and a local conference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sip/uri.hpp"
#include "ffi/arguments.hpp"
#include "tavrin.h"
#include "util/function_ref.hpp"
#include "util/time.hpp"

namespace tavrin::engine {
struct ProgressSettings;
struct ConsentToneSettings;
}

namespace tavrin::ffi {

struct SubscribeRequest {
  std::optional<sip::SipUri> target;
  std::string package;
  std::optional<std::string> accept;
  uint32_t expires_seconds = 3600;
  std::optional<SocketAddress> destination;
  uint32_t transport = TAVRIN_TRANSPORT_MAIN;
};
// tavrin_account_subscribe, after the size rule, before the table is looked at.
Read<SubscribeRequest> check_subscribe_config(const tavrin_subscribe_config_t* record,
                                              util::FunctionRef<bool(uint32_t)> transport_bound);

enum class PresenceBasic : uint8_t { Open, Closed };
// TavrinActivity less one; none publishes no person element.
enum class PresenceActivity : uint8_t { Away, Busy, OnThePhone, Meeting, Vacation };
struct PresenceRequest {
  PresenceBasic basic = PresenceBasic::Open;
  std::optional<PresenceActivity> activity;
  std::optional<std::string> note;
};
Read<PresenceRequest> check_presence(const tavrin_presence_t* record);

struct NetworkTestRequest {
  uint64_t account = TAVRIN_HANDLE_NONE;
  std::optional<SocketAddress> probe_socket;
  uint64_t echo_call = TAVRIN_HANDLE_NONE;
  util::Duration echo = util::Duration::from_millis(8000);
  util::Duration timeout = util::Duration::from_millis(30000);
};
Read<NetworkTestRequest> check_network_test_config(const tavrin_network_test_config_t* record);

struct StirSettings {
  std::vector<uint8_t> anchors;
  util::Duration freshness = util::Duration::from_secs(60);
  util::Duration certificate_wait = util::Duration::from_millis(4000);
  // None keeps the wall clock the stack has.
  std::optional<uint64_t> unix_seconds;
  bool accept_service_provider_codes = false;
};
Read<StirSettings> check_stir_settings(const tavrin_stir_config_t* record);

enum class ToneRegion : uint8_t { Europe, NorthAmerica, UnitedKingdom };
struct ProgressRequest {
  // Off: stop listening; nothing else is read.
  bool listen = true;
  ToneRegion region = ToneRegion::Europe;
  bool answering_machine = true;
  bool beep = true;
  uint32_t beep_window_ms = 30000;
  uint32_t max_initial_silence_ms = 3000;
  uint32_t max_greeting_ms = 1600;
  uint32_t silence_after_greeting_ms = 700;
  uint32_t max_words = 4;
  uint32_t min_word_ms = 120;
  uint32_t min_word_gap_ms = 60;
  uint32_t max_decision_ms = 6000;
  uint32_t min_speech_above_floor_db = 6;
  uint32_t beep_min_ms = 120;
  uint32_t beep_max_ms = 3000;
  uint32_t tone_cycles = 1;
};
// In the record's order: listen (off reads nothing else), region,
// tone_cycles, answering_machine (its eight limits defaulted when on), beep
// (its shortest and longest beep and window when on).
Read<ProgressRequest> check_progress_config(const tavrin_progress_config_t* record);
// What the session's progress analysis is built from, with the detectors'
// fixed levels, ratios and timings.
engine::ProgressSettings progress_settings(const ProgressRequest& request);

struct ConsentToneRequest {
  // Off: no tone; nothing else is read.
  bool enabled = true;
  uint32_t frequency_hz = 1400;
  uint32_t attenuation_db = 18;
  uint32_t length_ms = 200;
  uint32_t interval_ms = 15000;
  bool local = true;
};
// In the record's order: enabled (off reads nothing else), attenuation_db,
// the defaults, local; then the tone's bounds as a call's media checks them
// ("consent tone: ...").
Read<ConsentToneRequest> check_consent_tone(const tavrin_consent_tone_t* record);
// The tone as the engine takes it: the level is the attenuation negated.
engine::ConsentToneSettings consent_tone_settings(const ConsentToneRequest& request);

enum class RecordingFormat : uint8_t { Wav, OggOpus };
enum class RecordingLayout : uint8_t { Mixed, Stereo };
struct RecordingOptions {
  RecordingFormat format = RecordingFormat::Wav;
  RecordingLayout layout = RecordingLayout::Mixed;
  // None: the rate the call's codec hears at.
  std::optional<uint32_t> sample_rate;
  // None: the encoder's own choice.
  std::optional<uint32_t> bitrate;
  uint32_t checkpoint_ms = 5000;
};
// A null record is the plain recording file.
Read<RecordingOptions> check_recording_options(const tavrin_recording_options_t* record);
// The path of a recording file: required, a text.
Read<std::string> check_recording_path(const char* path, size_t length);

struct RecordServerRequest {
  std::optional<sip::SipUri> server;
  std::optional<SocketAddress> destination;
  uint32_t transport = TAVRIN_TRANSPORT_MAIN;
  SocketAddress this_end;
  SocketAddress far_end;
};
Read<RecordServerRequest> check_record_config(const tavrin_record_config_t* record);

}  // namespace tavrin::ffi
