// The in-band side of a call through the C interface: keypad digits sent
// through the media (RFC 4733 named events, or tones in the audio) or by SIP
// INFO (tavrin_call_send_dtmf); when the call listens for digits in the
// received audio (tavrin_call_dtmf_detection); call-progress tones and
// answering-machine analysis (tavrin_call_detect_progress); the recording
// consent tone (tavrin_call_consent_tone); and, through a media handle
// without the stack, whether digits are still going out and cancelling them
// (tavrin_media_dialling, tavrin_media_stop_dialling).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/call_with_media.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"
#include "ua/info_dtmf.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ffi {

namespace {

// The ways a digit is sent.
enum DtmfMethod : uint32_t { kThroughMedia = 1, kInfoRelay = 2, kInfoPlain = 3, kTonesInAudio = 4 };

constexpr uint32_t kDefaultToneMs = 100;
constexpr uint32_t kShortestToneMs = 40;
constexpr uint32_t kLongestToneMs = 10000;

constexpr const char* kNoMediaForDigitText =
    "this call has no media to put a digit in: it was not placed or answered with a media address of its own, or "
    "its negotiation has not settled yet";

// The digits text: given, not empty, and every character one of the sixteen
// keys (a-z folded to upper case first).
Read<std::string_view> read_digits(const char* digits, size_t digits_len) {
  TAVRIN_TRY_READ(text, read_text_arg("digits", digits, digits_len));
  if (digits == nullptr) return invalid_argument("digits is required and was not given");
  if (!*text) return invalid_argument("there are no digits to send");
  const std::string_view keys = **text;
  size_t at = 0;
  for (size_t position = 0; at < keys.size(); ++position) {
    const std::optional<char32_t> c = util::decode_utf8(keys, at);
    if (!c || *c > 0xFF || !ua::dtmf_key(*c)) {
      return invalid_argument(
          util::format("digit {} is not one of the sixteen a keypad has", {static_cast<uint64_t>(position)}));
    }
  }
  return keys;
}

Read<uint32_t> read_tone_ms(uint32_t tone_ms) {
  if (tone_ms == 0) return kDefaultToneMs;
  if (tone_ms < kShortestToneMs) {
    return invalid_argument(util::format("a tone of {} ms is shorter than the {} ms equipment recognises",
                                         {tone_ms, kShortestToneMs}));
  }
  if (tone_ms > kLongestToneMs) {
    return invalid_argument(util::format("a tone of {} ms is longer than any key is held", {tone_ms}));
  }
  return tone_ms;
}

// Methods 1 and 4: the digits queued in the call's media session, locked
// inside the stack.
Outcome queue_in_media(StackState& state, uint32_t call, std::string_view digits, uint32_t method,
                       uint32_t tone_ms) {
  if (!state.engine) return refuse(TavrinStatus::WrongState, kNoMediaForDigitText);
  std::optional<engine::MediaEntry> entry = state.engine->lock_call_media(call);
  if (!entry) return refuse(TavrinStatus::WrongState, kNoMediaForDigitText);
  engine::CallMediaSession& session = call_session(*entry);
  const util::Duration length = util::Duration::from_millis(tone_ms);
  auto queued = method == kTonesInAudio ? session.queue_dtmf_digits(digits, length) : session.send_dtmf(digits, length);
  if (!queued) return std::unexpected(engine_error_status(queued.error()));
  return {};
}

uint32_t send_dtmf(uint64_t stack, uint64_t call, const char* digits, size_t digits_len, uint32_t method,
                   uint32_t tone_ms, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    if (method < kThroughMedia || method > kTonesInAudio) {
      return invalid_argument(util::format(
          "{} is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for "
          "INFO with application/dtmf and 4 for the tones in the audio",
          {method}));
    }
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(keys, read_digits(digits, digits_len));
      TAVRIN_TRY_READ(length, read_tone_ms(tone_ms));
      if (method == kThroughMedia || method == kTonesInAudio) {
        return queue_in_media(held.state, id, *keys, method, *length);
      }
      const ua::DtmfBodyForm form = method == kInfoRelay ? ua::DtmfBodyForm::Relay : ua::DtmfBodyForm::Plain;
      return agent_outcome(agent.send_dtmf(id, *keys, form, *length, held.now));
    });
  });
}

uint32_t dtmf_detection(uint64_t stack, uint64_t call, uint32_t mode) {
  return run_export([&]() -> Outcome {
    if (mode > TAVRIN_DTMF_DETECTION_ALWAYS) {
      return invalid_argument(util::format("mode is {}; it is 0 for auto, 1 for off or 2 for always", {mode}));
    }
    const engine::DtmfDetectionMode internal = mode == TAVRIN_DTMF_DETECTION_OFF ? engine::DtmfDetectionMode::Off
                                               : mode == TAVRIN_DTMF_DETECTION_ALWAYS
                                                   ? engine::DtmfDetectionMode::Always
                                                   : engine::DtmfDetectionMode::Auto;
    return call_with_media_frame(stack, call, std::nullopt, [&](StackCall& held, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      return engine_outcome((*engine)->set_dtmf_detection(id, internal));
    });
  });
}

uint32_t detect_progress(uint64_t stack, uint64_t call, const tavrin_progress_config_t* config) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(request, check_progress_config(config));
    std::optional<engine::ProgressSettings> settings;
    if (request->listen) settings = progress_settings(*request);
    return call_with_media_frame(stack, call, std::nullopt, [&](StackCall& held, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      return engine_outcome((*engine)->detect_progress(id, settings));
    });
  });
}

uint32_t consent_tone(uint64_t stack, uint64_t call, const tavrin_consent_tone_t* tone) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(request, check_consent_tone(tone));
    std::optional<engine::ConsentToneSettings> settings;
    if (request->enabled) settings = consent_tone_settings(*request);
    return call_with_media_frame(stack, call, std::nullopt, [&](StackCall& held, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      return engine_outcome((*engine)->set_consent_tone(id, settings));
    });
  });
}

uint32_t dialling(uint64_t media, uint32_t* out_dialling, size_t* out_pending) {
  return run_export([&]() -> Outcome {
    engine::DiallingReport report;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      report = call.session.dialling();
      return {};
    }));
    if (out_dialling != nullptr) *out_dialling = report.dialling ? 1 : 0;
    if (out_pending != nullptr) *out_pending = report.waiting;
    return {};
  });
}

uint32_t stop_dialling(uint64_t media) {
  return run_export([&]() -> Outcome {
    return media_frame(media, std::nullopt, [](MediaCall& call) -> Outcome {
      call.session.stop_dialling();
      return {};
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_send_dtmf(tavrin_handle_t stack, tavrin_handle_t call,
                                                       const char* digits, size_t digits_len, uint32_t method,
                                                       uint32_t tone_ms, uint64_t now_ms) {
  return tavrin::ffi::send_dtmf(stack, call, digits, digits_len, method, tone_ms, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_dtmf_detection(tavrin_handle_t stack, tavrin_handle_t call,
                                                            tavrin_dtmf_detection_t mode) {
  return tavrin::ffi::dtmf_detection(stack, call, mode);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_detect_progress(tavrin_handle_t stack, tavrin_handle_t call,
                                                             const tavrin_progress_config_t* config) {
  return tavrin::ffi::detect_progress(stack, call, config);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_consent_tone(tavrin_handle_t stack, tavrin_handle_t call,
                                                          const tavrin_consent_tone_t* tone) {
  return tavrin::ffi::consent_tone(stack, call, tone);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_dialling(tavrin_handle_t media, uint32_t* out_dialling,
                                                       size_t* out_pending) {
  return tavrin::ffi::dialling(media, out_dialling, out_pending);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_stop_dialling(tavrin_handle_t media) {
  return tavrin::ffi::stop_dialling(media);
}
