// The checks of the records an application fills, besides the three
// configurations.
#include "ffi/records_checks.hpp"

#include "engine/consent_tone_check.hpp"
#include "engine/session/inband_state.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/records_versioned.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

std::string required_text(std::string_view name) {
  return util::format("{} is required and was not given", {name});
}

// Tells three cases apart: a text not given yields an empty optional, a readable one its address,
// and an unreadable one a refusal that names the field and quotes the text.
Read<std::optional<SocketAddress>> optional_address(std::string_view name, const char* text, size_t length) {
  TAVRIN_TRY_READ(read, read_text_arg(name, text, length));
  if (!*read) return std::optional<SocketAddress>{};
  std::optional<SocketAddress> address = SocketAddress::parse(**read);
  if (!address) {
    return invalid_argument(util::format("{} is {}, which is not an address and a port", {name, util::quoted(**read)}));
  }
  return address;
}

// Zero in a record means the field was not given: or_default(0, 3600) is 3600 and or_default(60,
// 3600) is 60. A field read this way therefore cannot be used to ask for zero.
uint32_t or_default(uint32_t value, uint32_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

// Both required texts are tested for presence before either is examined, so a missing package is
// reported ahead of a malformed target. transport_bound is consulted only when a destination is
// given.
Read<SubscribeRequest> check_subscribe_config(const tavrin_subscribe_config_t* record,
                                              util::FunctionRef<bool(uint32_t)> transport_bound) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_subscribe_config_t& c = *read;
  TAVRIN_TRY_READ(target, read_text_arg("target", c.target, c.target_len));
  TAVRIN_TRY_READ(package, read_text_arg("package", c.package, c.package_len));
  if (!*target) return invalid_argument(required_text("target"));
  if (!*package) return invalid_argument(required_text("package"));
  TAVRIN_TRY_READ(accept, read_text_arg("accept", c.accept, c.accept_len));
  TAVRIN_TRY_READ(destination, optional_address("destination", c.destination, c.destination_len));
  SubscribeRequest request;
  auto uri = sip::SipUri::parse(**target);
  if (!uri) return invalid_argument(util::format("target is {}, which is not a URI", {util::quoted(**target)}));
  // The texts are turned into values of the request's own, so it does not lean on the caller's
  // buffers once this returns.
  request.target = *std::move(uri);
  if (!util::is_token(**package)) {
    return invalid_argument(
        util::format("package is {}, and an event package is one token", {util::quoted(**package)}));
  }
  request.package = std::string(**package);
  if (*accept) request.accept = std::string(**accept);
  // A transport without a destination would have no effect, so it is refused instead of being
  // silently ignored. The main transport passes, as the value of a caller who chose none.
  if (!*destination && c.transport != TAVRIN_TRANSPORT_MAIN) {
    return invalid_argument(
        "transport is read together with destination; a subscription with no destination override already goes out "
        "on its account's own transport");
  }
  if (*destination) TAVRIN_TRY(check_transport_number(c.transport, transport_bound));
  request.destination = *destination;
  request.transport = c.transport;
  // Zero becomes 3600 seconds, so a subscription of no duration cannot be asked for through this
  // record.
  request.expires_seconds = or_default(c.expires_seconds, 3600);
  return request;
}

Read<PresenceRequest> check_presence(const tavrin_presence_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_presence_t& c = *read;
  PresenceRequest request;
  // Basic has no default: a record that leaves it at zero is refused, since a presence has to say
  // one or the other.
  if (c.basic != TAVRIN_BASIC_OPEN && c.basic != TAVRIN_BASIC_CLOSED) {
    return invalid_argument(
        util::format("basic is {}, and a published presence is open (1) or closed (2)", {c.basic}));
  }
  request.basic = c.basic == TAVRIN_BASIC_OPEN ? PresenceBasic::Open : PresenceBasic::Closed;
  // The bound has to come before the cast below, which would otherwise turn any number into an
  // activity. It relies on vacation being the highest activity number.
  if (c.activity > TAVRIN_ACTIVITY_VACATION) {
    return invalid_argument(util::format("activity is {}, which is not one this ABI can publish", {c.activity}));
  }
  // The record's numbers lie one above the enumeration's, because the record has a value for no
  // activity: 1 becomes enumerator 0. Both lists must keep the same order. With no activity given,
  // the request's field is left as it was.
  if (c.activity != TAVRIN_ACTIVITY_NONE) request.activity = static_cast<PresenceActivity>(c.activity - 1);
  TAVRIN_TRY_READ(note, read_text_arg("note", c.note, c.note_len));
  if (*note) request.note = std::string(**note);
  return request;
}

// The account and the echo call are taken over as numbers without being looked up; the probe
// socket is the one field whose content is examined here.
Read<NetworkTestRequest> check_network_test_config(const tavrin_network_test_config_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_network_test_config_t& c = *read;
  NetworkTestRequest request;
  request.account = c.account;
  request.echo_call = c.echo_call;
  TAVRIN_TRY_READ(probe, optional_address("probe_socket", c.probe_socket, c.probe_socket_len));
  request.probe_socket = *probe;
  // Left at zero, the echo part gets 8 seconds and the timeout 30 seconds.
  request.echo = util::Duration::from_millis(or_default(c.echo_ms, 8000));
  request.timeout = util::Duration::from_millis(or_default(c.timeout_ms, 30000));
  return request;
}

// A zero number keeps the default that StirSettings itself holds, so those defaults are changed
// there and not here.
Read<StirSettings> check_stir_settings(const tavrin_stir_config_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_stir_config_t& c = *read;
  StirSettings settings;
  TAVRIN_TRY_READ(anchors, check_length_arg("anchors", c.anchors, c.anchors_len));
  // The anchors are copied, so the settings outlive the caller's buffer.
  if (*anchors) settings.anchors.assign((*anchors)->begin(), (*anchors)->end());
  TAVRIN_TRY_READ(codes, read_toggle("accept_service_provider_codes", c.accept_service_provider_codes, false));
  settings.accept_service_provider_codes = *codes;
  if (c.freshness_seconds != 0) settings.freshness = util::Duration::from_secs(c.freshness_seconds);
  if (c.certificate_wait_ms != 0) settings.certificate_wait = util::Duration::from_millis(c.certificate_wait_ms);
  if (c.unix_seconds != 0) settings.unix_seconds = c.unix_seconds;
  return settings;
}

// Reads the record in sections, each behind its own toggle. The fields of a section that is
// switched off are neither checked nor taken over, and the request keeps its defaults for them.
Read<ProgressRequest> check_progress_config(const tavrin_progress_config_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_progress_config_t& c = *read;
  ProgressRequest request;
  TAVRIN_TRY_READ(listen, read_toggle("listen", c.listen, true));
  request.listen = *listen;
  // With listening off the rest is not looked at, so even a region of 7 passes.
  if (!*listen) return request;
  if (c.region > 2) {
    return invalid_argument(util::format(
        "region is {}; it is 0 for Europe, 1 for North America or 2 for the United Kingdom", {c.region}));
  }
  // The cast relies on ToneRegion numbering its regions as the message above does, and on the
  // bound before it.
  request.region = static_cast<ToneRegion>(c.region);
  if (c.tone_cycles > 4) return invalid_argument(util::format("tone_cycles is {}; it is one to four", {c.tone_cycles}));
  // Zero passed the bound above and becomes 1 here, so the request ends up with 1 to 4.
  request.tone_cycles = or_default(c.tone_cycles, 1);
  TAVRIN_TRY_READ(machine, read_toggle("answering_machine", c.answering_machine, true));
  request.answering_machine = *machine;
  if (*machine) {
    // Each field falls back on the value the fresh request already holds, which keeps the defaults
    // in ProgressRequest alone.
    request.max_initial_silence_ms = or_default(c.max_initial_silence_ms, request.max_initial_silence_ms);
    request.max_greeting_ms = or_default(c.max_greeting_ms, request.max_greeting_ms);
    request.silence_after_greeting_ms = or_default(c.silence_after_greeting_ms, request.silence_after_greeting_ms);
    request.max_words = or_default(c.max_words, request.max_words);
    request.min_word_ms = or_default(c.min_word_ms, request.min_word_ms);
    request.min_word_gap_ms = or_default(c.min_word_gap_ms, request.min_word_gap_ms);
    request.max_decision_ms = or_default(c.max_decision_ms, request.max_decision_ms);
    request.min_speech_above_floor_db = or_default(c.min_speech_above_floor_db, request.min_speech_above_floor_db);
  }
  TAVRIN_TRY_READ(beep, read_toggle("beep", c.beep, true));
  request.beep = *beep;
  if (*beep) {
    request.beep_min_ms = or_default(c.beep_min_ms, request.beep_min_ms);
    request.beep_max_ms = or_default(c.beep_max_ms, request.beep_max_ms);
    // Compared after the defaults are filled in, so a minimum given alone is refused when it
    // exceeds the default maximum. Equal values pass.
    if (request.beep_min_ms > request.beep_max_ms) {
      return invalid_argument(util::format("beep_min_ms is {} and beep_max_ms {}, so no beep can be heard",
                                           {request.beep_min_ms, request.beep_max_ms}));
    }
    request.beep_window_ms = or_default(c.beep_window_ms, request.beep_window_ms);
  }
  return request;
}

// Carries a checked request over to the engine's settings without checking anything again. It does
// not read request.listen, so a caller has to act on that flag itself. The machine limits are
// passed on even when detect_machine is false.
engine::ProgressSettings progress_settings(const ProgressRequest& request) {
  engine::ProgressSettings settings;
  settings.listen_for_beep = request.beep;
  settings.beep_min_ms = request.beep_min_ms;
  settings.beep_max_ms = request.beep_max_ms;
  settings.beep_listen_for = util::Duration::from_millis(request.beep_window_ms);
  settings.tones.tone_cycles = request.tone_cycles;
  settings.detect_machine = request.answering_machine;
  settings.machine = media::inband::AmdLimits{
      .max_initial_silence_ms = request.max_initial_silence_ms,
      .max_greeting_ms = request.max_greeting_ms,
      .silence_after_greeting_ms = request.silence_after_greeting_ms,
      .max_words = request.max_words,
      .min_word_ms = request.min_word_ms,
      .min_word_gap_ms = request.min_word_gap_ms,
      .max_decision_ms = request.max_decision_ms,
      .min_speech_above_floor_db = request.min_speech_above_floor_db};
  // Converted by number, so the two region enumerations must stay numbered alike: 0 Europe, 1
  // North America, 2 the United Kingdom.
  settings.region = static_cast<media::inband::ToneRegion>(request.region);
  return settings;
}

// Checks the attenuation itself and leaves the remaining limits to the engine. A tone that is
// switched off returns early, with its other fields unread.
Read<ConsentToneRequest> check_consent_tone(const tavrin_consent_tone_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_consent_tone_t& c = *read;
  ConsentToneRequest request;
  TAVRIN_TRY_READ(enabled, read_toggle("enabled", c.enabled, true));
  request.enabled = *enabled;
  if (!*enabled) return request;
  request.attenuation_db = or_default(c.attenuation_db, request.attenuation_db);
  // Tests the value after the default is applied, so a zero in the record is not refused as too
  // small. Of the values given, 2 and 41 are refused, while 3 and 40 pass.
  if (request.attenuation_db < 3 || request.attenuation_db > 40) {
    return invalid_argument(util::format("attenuation_db is {}; it is 3 to 40", {request.attenuation_db}));
  }
  request.frequency_hz = or_default(c.frequency_hz, request.frequency_hz);
  request.length_ms = or_default(c.length_ms, request.length_ms);
  request.interval_ms = or_default(c.interval_ms, request.interval_ms);
  TAVRIN_TRY_READ(local, read_toggle("local", c.local, true));
  request.local = *local;
  // Goes through the same conversion that callers use, so what is checked here cannot drift from
  // what consent_tone_settings later yields.
  if (auto checked = engine::check_consent_tone(consent_tone_settings(request)); !checked) {
    return std::unexpected(engine_error_status(checked.error()));
  }
  return request;
}

// The attenuation counts downwards from 0 dBm0, so 20 becomes a level of -20. The cast to a signed
// type has to precede the minus, since negating an unsigned 20 would wrap to a huge positive
// number.
engine::ConsentToneSettings consent_tone_settings(const ConsentToneRequest& request) {
  return engine::ConsentToneSettings{.length = util::Duration::from_millis(request.length_ms),
                                     .interval = util::Duration::from_millis(request.interval_ms),
                                     .frequency_hz = request.frequency_hz,
                                     .level_dbm0 = -static_cast<int32_t>(request.attenuation_db),
                                     .local = request.local};
}

Read<RecordingOptions> check_recording_options(const tavrin_recording_options_t* record) {
  RecordingOptions options;
  // No record at all is accepted here and means the defaults throughout.
  if (record == nullptr) return options;
  TAVRIN_TRY_READ(read, read_recording_options_struct(record));
  const tavrin_recording_options_t& c = *read;
  // Format and layout are bounded before they are cast, so the enumerations hold only values that
  // have a name.
  if (c.format > TAVRIN_RECORDING_FORMAT_OGG_OPUS) {
    return invalid_argument(util::format("format is {}; it is 0 for WAV or 1 for Ogg Opus", {c.format}));
  }
  if (c.layout > TAVRIN_RECORDING_LAYOUT_STEREO) {
    return invalid_argument(util::format("layout is {}; it is 0 for mixed or 1 for stereo", {c.layout}));
  }
  options.format = static_cast<RecordingFormat>(c.format);
  options.layout = static_cast<RecordingLayout>(c.layout);
  // A zero rate or bitrate leaves the option untouched, with no number chosen here; whether given
  // values suit a recording is judged in check_recording_settings.
  if (c.sample_rate != 0) options.sample_rate = c.sample_rate;
  if (c.bitrate != 0) options.bitrate = c.bitrate;
  options.checkpoint_ms = or_default(c.checkpoint_ms, options.checkpoint_ms);
  return options;
}

// Looks only at the text: the file is not opened, so a path that cannot be written passes here.
Read<std::string> check_recording_path(const char* path, size_t length) {
  TAVRIN_TRY_READ(text, read_text_arg("path", path, length));
  if (!*text) return invalid_argument(required_text("path"));
  return std::string(**text);
}

// Covers what the record alone can tell. Whether the transport is bound is left to record_to,
// which has the stack's state.
Read<RecordServerRequest> check_record_config(const tavrin_record_config_t* record) {
  TAVRIN_TRY_READ(read, read_input(record));
  const tavrin_record_config_t& c = *read;
  RecordServerRequest request;
  TAVRIN_TRY_READ(server, read_text_arg("server", c.server, c.server_len));
  if (!*server) return invalid_argument(required_text("server"));
  TAVRIN_TRY_READ(uri, read_uri_arg("server", **server, true));
  request.server = *std::move(uri);
  TAVRIN_TRY_READ(destination, optional_address("destination", c.destination, c.destination_len));
  // Past this point a transport other than the main one implies a destination, and record_to
  // relies on that when it checks the transport only with a destination.
  if (!*destination && c.transport != TAVRIN_TRANSPORT_MAIN) {
    return invalid_argument(
        "transport is read together with destination; a recording session with no destination goes where the "
        "recorded call's account sends");
  }
  request.destination = *destination;
  request.transport = c.transport;
  TAVRIN_TRY_READ(this_end, read_socket_address_arg("this_end", c.this_end, c.this_end_len));
  TAVRIN_TRY_READ(far_end, read_socket_address_arg("far_end", c.far_end, c.far_end_len));
  // Compares the addresses as read and not their texts, so differing spellings of one socket are
  // caught as well.
  if (*this_end == *far_end) {
    return invalid_argument(
        "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the stream "
        "each arrives on");
  }
  request.this_end = *this_end;
  request.far_end = *far_end;
  return request;
}

Read<tavrin_media_packet_t> read_media_packet_struct(const tavrin_media_packet_t* record) { return read_input(record); }

Outcome write_media_packet_struct(tavrin_media_packet_t* record, const tavrin_media_packet_t& ours) {
  return write_output(record, ours);
}

Read<tavrin_transmit_t> read_transmit_struct(const tavrin_transmit_t* record) { return read_input(record); }

Outcome write_transmit_struct(tavrin_transmit_t* record, const tavrin_transmit_t& ours) {
  return write_output(record, ours);
}

// check_recording_options settles the null case before calling this, because there a missing
// record is no error.
Read<tavrin_recording_options_t> read_recording_options_struct(const tavrin_recording_options_t* record) {
  return read_input(record);
}

}  // namespace tavrin::ffi
