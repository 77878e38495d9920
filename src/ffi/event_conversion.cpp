// Event conversion: the main loop over the engine's events, the media events
// of calls, and the tail steps (farewells, retirement of finished objects).
#include "ffi/event_conversion.hpp"

#include "ua/user_agent.hpp"

#include <algorithm>
#include <cmath>

#include "core/sdp/sdp_error.hpp"
#include "engine/engine.hpp"
#include "ffi/codec_numbers.hpp"
#include "ffi/event_fields.hpp"
#include "ffi/stack.hpp"
#include "ffi/stack_transports.hpp"
#include "ffi/stream_stats.hpp"
#include "ua/agent.hpp"

namespace tavrin::ffi {

namespace {

// Drains the engine event by event during a poll, turning media events into records here and
// passing agent events to their own converter. A shared context carries the stack's state, the
// output list and the ids of finished objects through both. Those ids are only collected while the
// loop runs; their handles are retired afterwards, so that later events of the same poll still
// resolve to the same handle. The closing work also runs when a conversion throws. Many enum
// values are written plus one, which leaves 0 to mean that there is no value.
uint32_t media_fault(const engine::EngineError& error) {
  using K = engine::EngineErrorKind;
  // Several internal kinds share one interface fault, so the sentence placed next to the fault is
  // what tells them apart. A kind added to the engine falls into OTHER until it gets a case here.
  switch (error.kind) {
    case K::UnsupportedCodec:
    case K::UnknownPayload: return TAVRIN_MEDIA_FAULT_UNSUPPORTED_CODEC;
    case K::NoCommonCodec: return TAVRIN_MEDIA_FAULT_NO_COMMON_CODEC;
    case K::Description:
      // A bad description counts as a codec mismatch only when its own cause is NoCodec; other
      // description errors keep the general fault.
      return error.description == sdp::SdpErrorKind::NoCodec ? TAVRIN_MEDIA_FAULT_NO_COMMON_CODEC
                                                              : TAVRIN_MEDIA_FAULT_BAD_DESCRIPTION;
    case K::StreamRefused: return TAVRIN_MEDIA_FAULT_STREAM_REFUSED;
    case K::NoDescription: return TAVRIN_MEDIA_FAULT_NO_DESCRIPTION;
    case K::Recording:
    case K::NotRecording:
    case K::AlreadyRecording:
    case K::RecordingRate:
    case K::RecordingBitrate: return TAVRIN_MEDIA_FAULT_RECORDING;
    case K::Codec: return TAVRIN_MEDIA_FAULT_CODEC;
    case K::Ice:
    case K::IceRequired:
    case K::IceNeedsRtcpMux:
    case K::IcePathLost: return TAVRIN_MEDIA_FAULT_ICE;
    case K::SrtpRequired: return TAVRIN_MEDIA_FAULT_SRTP_REQUIRED;
    default: return TAVRIN_MEDIA_FAULT_OTHER;
  }
}

// A measured frequency in whole hertz, clamped to 0..2^32-1.
uint32_t whole_hertz(float hertz) {
  // Written as a negated comparison so that NaN is caught along with zero and negative values: a
  // comparison with NaN is false.
  if (!(hertz > 0.0f)) return 0;
  // The work is done in double because a float cannot hold UINT32_MAX exactly. Halves round away
  // from zero, so 1004.5 gives 1005.
  double rounded = std::round(static_cast<double>(hertz));
  // The limit is tested before the cast, since casting a double outside the range of uint32_t is
  // undefined. Infinity also ends up at UINT32_MAX here.
  return rounded >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(rounded);
}

// The zero defaults are the answer for a call without keyed media, so keying_of can return the
// struct untouched.
struct KeyingFields {
  uint32_t suite = 0, key_exchange = 0, encrypted = 0, authenticated = 0;
};

// Reports the call's first stream and ignores the others. It reads the engine's state at the time
// of conversion, not at the time the event arose.
KeyingFields keying_of(const engine::Engine& engine, uint32_t call) {
  KeyingFields fields;
  std::vector<engine::StreamEncryption> streams = engine.stream_encryption(call);
  if (streams.empty() || streams.front().key_exchange == engine::kKeyExchangeNone) return fields;
  const engine::StreamEncryption& first = streams.front();
  fields.key_exchange = first.key_exchange == engine::kKeyExchangeSdes       ? TAVRIN_KEY_EXCHANGE_SDES
                        : first.key_exchange == engine::kKeyExchangeDtlsSrtp ? TAVRIN_KEY_EXCHANGE_DTLS_SRTP
                                                                             : TAVRIN_KEY_EXCHANGE_NONE;
  // The shift by one keeps suite number 0 apart from no suite: suite 0 is written as 1, and suite
  // 1 as 2. The Secured event uses the same shift.
  fields.suite = first.suite == engine::kNoSrtpSuite ? TAVRIN_SRTP_SUITE_NONE : uint32_t{first.suite} + 1;
  fields.encrypted = first.encrypted ? 1 : 0;
  fields.authenticated = first.authenticated ? 1 : 0;
  return fields;
}

// Fills only the fields that belong to the detection at hand. The time in at_ms follows the kind:
// when a tone was heard, how long the answer verdict took, or when a beep ended.
void write_progress(tavrin_progress_event_t& out, const engine::ProgressEvent& detection) {
  if (const auto* tone = std::get_if<engine::progress::Tone>(&detection)) {
    out.what = TAVRIN_PROGRESS_KIND_TONE;
    out.tone = static_cast<uint32_t>(tone->tone) + 1;
    out.at_ms = millis(tone->at);
  } else if (const auto* sit = std::get_if<engine::progress::SpecialInformation>(&detection)) {
    out.what = TAVRIN_PROGRESS_KIND_SPECIAL_INFORMATION;
    // The event carries no tone value of its own here, so the matching ProgressTone is written. A
    // reader of the tone field thus sees the same number whichever kind reported it.
    out.tone = static_cast<uint32_t>(engine::ProgressTone::SpecialInformation) + 1;
    out.at_ms = millis(sit->at);
    // Frequencies and durations are parallel lists of three, so sit_hz_2 and sit_ms_2 describe the
    // same segment.
    out.sit_hz_1 = whole_hertz(sit->frequencies[0]);
    out.sit_hz_2 = whole_hertz(sit->frequencies[1]);
    out.sit_hz_3 = whole_hertz(sit->frequencies[2]);
    out.sit_ms_1 = millis32(sit->durations[0]);
    out.sit_ms_2 = millis32(sit->durations[1]);
    out.sit_ms_3 = millis32(sit->durations[2]);
  } else if (const auto* answered = std::get_if<engine::progress::AnsweredBy>(&detection)) {
    out.what = TAVRIN_PROGRESS_KIND_ANSWERED_BY;
    out.verdict = static_cast<uint32_t>(answered->verdict) + 1;
    out.reason = static_cast<uint32_t>(answered->reason) + 1;
    out.at_ms = millis(answered->after);
    out.initial_silence_ms = millis(answered->initial_silence);
    out.greeting_ms = millis(answered->greeting);
    out.words = answered->words;
  } else if (const auto* beep = std::get_if<engine::progress::Beep>(&detection)) {
    out.what = TAVRIN_PROGRESS_KIND_BEEP;
    out.frequency_hz = whole_hertz(beep->frequency_hz);
    out.length_ms = millis(beep->length);
    out.at_ms = millis(beep->ended);
  }
}

// On a stack with an audio device engine, a call's media that starts joins
// the engine's pump and one that ends leaves it, at the poll's audio step.
void queue_participant_change(StackState& state, const engine::CallMediaEvent& event, uint64_t handle) {
  // Changes are keyed by the call's handle, so a call without one cannot be joined or removed
  // later.
  if (handle == TAVRIN_HANDLE_NONE) return;
  if (std::holds_alternative<engine::media_events::Started>(event.event)) {
    // The queue holds a weak pointer, so a waiting change does not keep the session alive. A
    // session that is already gone is not queued at all.
    std::weak_ptr<engine::MediaSession> session = state.engine->media_weak(event.call);
    if (session.expired()) return;
    state.poll.participant_changes.push_back({handle, audio::CallMediaParticipant{std::move(session)}});
  } else if (std::holds_alternative<engine::media_events::Ended>(event.event)) {
    // An empty participant stands for leaving. It goes into the same queue as the joins, so a
    // start and an end within one poll stay in order.
    state.poll.participant_changes.push_back({handle, std::nullopt});
  }
}

}  // namespace

// Builds one record by testing the event's alternatives in turn. Texts are placed in the entry
// itself, because the event is a local of the loop in convert_events and is gone at the next step.
void convert_media_event(ConversionContext& context, const engine::CallMediaEvent& event) {
  namespace me = engine::media_events;
  StackState& state = context.state;
  QueuedEvent entry(context.stack, 0);
  entry.record.call = handle_of(state.calls, event.call);
  tavrin_media_event_t& media = entry.record.payload.media;
  // Asked for on demand, because only started, changed and secured media need the keying and each
  // use queries the engine.
  auto keyed = [&]() { return keying_of(*state.engine, event.call); };

  if (const auto* started = std::get_if<me::Started>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_STARTED;
    media.codec = to_tavrin_codec(started->codec);
    media.direction = static_cast<uint32_t>(started->direction) + 1;
  } else if (const auto* changed = std::get_if<me::Changed>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_CHANGED;
    media.codec = to_tavrin_codec(changed->codec);
    media.direction = static_cast<uint32_t>(changed->direction) + 1;
  } else if (const auto* stalled = std::get_if<me::Stalled>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_STALLED;
    media.silent_for_ms = millis(stalled->silent_for);
  } else if (const auto* resumed = std::get_if<me::Resumed>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_RESUMED;
    media.silent_for_ms = millis(resumed->silent_for);
  } else if (const auto* ended = std::get_if<me::Ended>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_STATISTICS;
    auto record = std::make_shared<tavrin_stream_stats_t>();
    write_stream_stats(*record, ended->statistics);
    media.codec = to_tavrin_codec(ended->statistics.codec);
    // The raw pointer is taken before the shared pointer is moved into the owner. The statistics
    // live on the heap, so the address stays good when the entry itself is moved into the list.
    media.statistics = record.get();
    entry.owner = std::move(record);
  } else if (const auto* report = std::get_if<me::QualityReportSent>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT;
    media.quality_report_sent = report->ok ? 1 : 0;
  } else if (const auto* digit = std::get_if<me::DigitReceived>(&event.event)) {
    // The source decides the event kind, and it is also written as a field, without the shift by
    // one used for other enums.
    bool in_band = digit->source == engine::DigitSource::InBand;
    entry.record.kind = in_band ? TAVRIN_EVENT_KIND_IN_BAND_DIGIT : TAVRIN_EVENT_KIND_DIGIT_RECEIVED;
    // An event without a character gives digit 0, and the event code beside it still identifies
    // what was received. A missing hold time likewise becomes 0.
    media.digit = digit->digit ? static_cast<uint8_t>(*digit->digit) : 0;
    media.event_code = digit->event;
    media.held_ms = digit->held ? millis(*digit->held) : 0;
    media.source = static_cast<uint32_t>(digit->source);
  } else if (const auto* progress = std::get_if<me::Progress>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_PROGRESS_DETECTED;
    write_progress(entry.record.payload.progress, progress->detection);
  } else if (const auto* secured = std::get_if<me::Secured>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_SECURED;
    KeyingFields keying = keyed();
    // The suite comes from the event, while the key exchange and the two flags come from the
    // engine's first stream.
    media.suite = static_cast<uint32_t>(secured->suite) + 1;
    media.key_exchange = keying.key_exchange;
    media.encrypted = keying.encrypted;
    media.authenticated = keying.authenticated;
  } else if (std::holds_alternative<me::PathChosen>(event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN;
  } else if (const auto* failed = std::get_if<me::Failed>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_FAILED;
    media.fault = media_fault(failed->error);
    entry.place_texts({{&media.reason, &media.reason_len, failed->error.sentence}});
  } else if (const auto* stopped = std::get_if<me::RecordingStopped>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_RECORDING_STOPPED;
    media.fault = media_fault(stopped->reason);
    entry.place_texts({{&media.reason, &media.reason_len, stopped->reason.sentence}});
    media.recorded_ms = millis(stopped->written);
  } else if (std::holds_alternative<me::Unjoined>(event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_MEDIA_UNJOINED;
  } else if (const auto* text = std::get_if<me::TextReceived>(&event.event)) {
    entry.record.kind = TAVRIN_EVENT_KIND_TEXT_RECEIVED;
    tavrin_text_event_t& out = entry.record.payload.text;
    entry.place_texts({{&out.text, &out.text_len, text->text}});
    out.missing = text->missing;
  }

  // Tested on the record's kind, so both branches above share one query for the keying.
  if (entry.record.kind == TAVRIN_EVENT_KIND_MEDIA_STARTED || entry.record.kind == TAVRIN_EVENT_KIND_MEDIA_CHANGED) {
    KeyingFields keying = keyed();
    media.suite = keying.suite;
    media.key_exchange = keying.key_exchange;
    media.encrypted = keying.encrypted;
    media.authenticated = keying.authenticated;
  }
  // The handle is copied first, because the next line moves the entry away and the participant
  // change still needs it.
  uint64_t call = entry.record.call;
  context.out.push_back(std::move(entry));
  if (state.audio_engine != nullptr) queue_participant_change(state, event, call);
}

// Looks up the handle at once rather than at sending, so this has to run before the call's handle
// is retired. The stream number is passed on as given.
void queue_farewell(StackState& state, uint32_t call, std::vector<uint8_t> packet,
                    const util::SocketAddress& destination, uint32_t stream) {
  state.poll.farewells.push(FarewellEntry{std::move(packet), destination, handle_of(state.calls, call), stream});
}

namespace {

void tail_steps(ConversionContext& context) {
  StackState& state = context.state;
  engine::Engine& engine = *state.engine;
  // Goodbyes are queued before the retirements below, while the ended calls still have their
  // handles. A call's main goodbye is numbered as stream 1.
  while (auto farewell = engine.pop_farewell()) {
    queue_farewell(state, farewell->call, std::move(farewell->packet), farewell->destination, 1);
  }
  while (auto farewell = engine.pop_stream_farewell()) {
    // Stream 0 becomes 1 and stream 1 becomes 2. UINT32_MAX is kept as it is, because adding one
    // would wrap it to 0.
    uint32_t stream = farewell->stream == UINT32_MAX ? UINT32_MAX : farewell->stream + 1;
    queue_farewell(state, farewell->call, std::move(farewell->packet), farewell->destination, stream);
  }
  for (uint32_t call : context.ended_calls) {
    if (state.agent) {
      // The resolve handle is keyed by the dialog's index and generation, so the agent is asked
      // for the call's dialog to find it. Without a dialog there is nothing to retire.
      if (auto dialog = state.agent->call_dialog(call)) state.resolve_dialogs.retire_pair(dialog->index, dialog->generation);
    }
    state.calls.retire(call);
    // The per-call entries go together with the handle. Records already queued hold their own
    // reference to the presentation, so erasing it here leaves their pointers good.
    state.poll.own_media_calls.erase(call);
    state.poll.presentations.erase(call);
    state.identities.erase(call);
  }
  for (uint32_t send : context.completed_sends) state.message_sends.retire(send);
  // A subscription's handle goes stale once it has ended for good, so the
  // table does not keep every subscription the stack ever made.
  for (uint32_t subscription : context.ended_subscriptions) state.subscriptions.retire(subscription);
  // Referrals take their handles from the calls table, which is why they are retired there.
  for (uint32_t referral : context.lapsed_referrals) state.calls.retire(referral);
  // An announcement's handle goes stale once its call came or its wait ran
  // out, and a forgotten one at the poll after it was forgotten: no event
  // would ever retire it otherwise.
  for (uint32_t announcement : context.settled_announcements) state.announcements.retire(announcement);
  for (uint32_t announcement : state.poll.forgotten_announcements) state.announcements.retire(announcement);
  // Cleared once handled, so that the next poll does not retire the same ids again.
  state.poll.forgotten_announcements.clear();
  forget_closed_transports(state);
}

}  // namespace

void convert_events(uint64_t stack, StackState& state, util::Instant now, EventList& out, uint64_t& unclaimed) {
  if (!state.engine || !state.agent) return;
  ConversionContext context{stack, state, now, out, 0, {}, {}, {}, {}, {}};
  // The handles of objects whose final event was converted are retired even
  // when a later event throws, so that the tables never keep them live.
  struct Tail {
    ConversionContext& context;
    bool done = false;
    ~Tail() {
      if (!done) {
        // The destructor may run while another exception is unwinding, and one escaping from it
        // would end the process. The first exception is the one the caller gets.
        try {
          tail_steps(context);
        } catch (...) {
        }
      }
    }
  } tail{context};
  // The engine hands out one event per call and signals with monostate that it has no more.
  // Converters therefore see events in the engine's order.
  for (;;) {
    engine::EngineEvent next = state.engine->next_event(*state.agent, now);
    if (std::holds_alternative<std::monostate>(next)) break;
    if (const auto* media = std::get_if<engine::CallMediaEvent>(&next)) {
      convert_media_event(context, *media);
    } else if (const auto* agent = std::get_if<ua::SharedAgentEvent>(&next)) {
      // The shared pointer can be null, and convert_agent_event dereferences it without a test, so
      // this check is its precondition.
      if (*agent) convert_agent_event(context, *agent);
    }
  }
  // Set before the call, so that a throw from the tail steps does not make the destructor run them
  // a second time.
  tail.done = true;
  tail_steps(context);
  // Compares against the room left, which cannot overflow: with room for 2 and a count of 5 the
  // total stops at UINT64_MAX. A conversion that throws leaves the caller's total unchanged.
  unclaimed = context.unclaimed > UINT64_MAX - unclaimed ? UINT64_MAX : unclaimed + context.unclaimed;
}

}  // namespace tavrin::ffi
