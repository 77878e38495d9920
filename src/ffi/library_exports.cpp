// Library-level exports that need no stack: status and event-kind names, the
// last-error text, what the build can do and the codecs it has.
#include <array>
#include <cstring>

#include "ffi/interface_description.hpp"
#include "ffi/last_error.hpp"
#include "ffi/panic.hpp"
#include "ffi/status.hpp"
#include "ffi/versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

using tavrin::ffi::last_error;
using tavrin::ffi::Outcome;
using tavrin::ffi::refuse;
using tavrin::ffi::run_export;
using tavrin::ffi::status_text;
using tavrin::ffi::to_u32;
using Status = tavrin::ffi::TavrinStatus;

namespace {

struct CodecFacts {
  uint32_t codec;
  uint32_t clock_rate;
  uint32_t sample_rate;
  uint32_t static_payload_type;
  uint32_t has_static_payload_type;
};

// The codecs of this build in the order tavrin_codec_at answers them.
constexpr std::array<CodecFacts, 7> kCodecs{{
    {TAVRIN_CODEC_OPUS, 48000, 48000, 0, 0},
    {TAVRIN_CODEC_G722, 8000, 16000, 9, 1},
    {TAVRIN_CODEC_PCMU, 8000, 8000, 0, 1},
    {TAVRIN_CODEC_PCMA, 8000, 8000, 8, 1},
    {TAVRIN_CODEC_G729, 8000, 8000, 18, 1},
    {TAVRIN_CODEC_L16_16000, 16000, 16000, 0, 0},
    {TAVRIN_CODEC_L16_8000, 8000, 8000, 0, 0},
}};

constexpr uint32_t kTransports =
    TAVRIN_TRANSPORT_BIT_UDP | TAVRIN_TRANSPORT_BIT_TCP | TAVRIN_TRANSPORT_BIT_TLS | TAVRIN_TRANSPORT_BIT_WS |
    TAVRIN_TRANSPORT_BIT_WSS;

// Every feature but the audio device engine: Linux builds have no audio backend.
constexpr uint32_t kFeatures = TAVRIN_FEATURE_OPUS | TAVRIN_FEATURE_G722 | TAVRIN_FEATURE_G729 |
                               TAVRIN_FEATURE_SRTP_SDES | TAVRIN_FEATURE_DTLS_SRTP | TAVRIN_FEATURE_ICE |
                               TAVRIN_FEATURE_STUN | TAVRIN_FEATURE_TURN | TAVRIN_FEATURE_RTCP_XR |
                               TAVRIN_FEATURE_RTCP_FEEDBACK | TAVRIN_FEATURE_RECORDING |
                               TAVRIN_FEATURE_LOCAL_CONFERENCE | TAVRIN_FEATURE_REAL_TIME_TEXT |
                               TAVRIN_FEATURE_STIR_SHAKEN | TAVRIN_FEATURE_PRESENCE | TAVRIN_FEATURE_DIALOG_EVENTS |
                               TAVRIN_FEATURE_CONFERENCE_EVENTS | TAVRIN_FEATURE_MESSAGE_SUMMARY |
                               TAVRIN_FEATURE_MESSAGING | TAVRIN_FEATURE_PUSH | TAVRIN_FEATURE_WEBSOCKET |
                               TAVRIN_FEATURE_PROGRESS_DETECTION | TAVRIN_FEATURE_RECORDING_SERVER |
                               TAVRIN_FEATURE_NETWORK_TEST;
static_assert(kFeatures == 0x01fff7ffu);
static_assert(kTransports == 0x1fu);

}  // namespace

extern "C" TAVRIN_EXPORT const char* tavrin_status_name(uint32_t status) { return status_text(status); }

extern "C" TAVRIN_EXPORT const char* tavrin_event_kind_name(uint32_t kind) {
  return tavrin::ffi::event_kind_text(kind);
}

extern "C" TAVRIN_EXPORT const char* tavrin_codec_name(uint32_t codec) { return tavrin::ffi::codec_text(codec); }

extern "C" TAVRIN_EXPORT uint32_t tavrin_last_error_message(char* buffer, size_t capacity, size_t* needed) {
  // Runs without run_export: this is the one export that leaves the text alone.
  try {
    if (buffer == nullptr && capacity > 0) return to_u32(Status::InvalidArgument);
    const std::string_view text = last_error();
    size_t length = text.size() + 1;
    if (needed != nullptr) *needed = length;
    if (capacity < length) return to_u32(Status::BufferTooSmall);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return to_u32(Status::Ok);
  } catch (...) {
    return to_u32(Status::Panic);
  }
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_capabilities(tavrin_capabilities_t* out) {
  return run_export([&]() -> Outcome {
    constexpr std::string_view kName = "tavrin_capabilities";
    Outcome checked = tavrin::ffi::check_record_size(kName, out, sizeof(tavrin_capabilities_t));
    if (!checked) return checked;
    tavrin_capabilities_t capabilities{};
    capabilities.size = sizeof capabilities;
    capabilities.codec_count = kCodecs.size();
    capabilities.transports = kTransports;
    capabilities.features = kFeatures;
    return tavrin::ffi::write_record(kName, out, capabilities, sizeof capabilities);
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_codec_count(size_t* out_count) {
  return run_export([&]() -> Outcome {
    if (out_count == nullptr) return refuse(Status::InvalidArgument, "out_count is null");
    *out_count = kCodecs.size();
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_codec_at(size_t index, tavrin_codec_info_t* out) {
  return run_export([&]() -> Outcome {
    if (index >= kCodecs.size()) {
      return refuse(Status::InvalidArgument,
                    tavrin::util::format("there is no codec {}; this build has {}", {index, kCodecs.size()}));
    }
    constexpr std::string_view kName = "tavrin_codec_info";
    Outcome checked = tavrin::ffi::check_record_size(kName, out, sizeof(tavrin_codec_info_t));
    if (!checked) return checked;
    const CodecFacts& facts = kCodecs[index];
    tavrin_codec_info_t info{};
    info.size = sizeof info;
    info.codec = facts.codec;
    info.clock_rate = facts.clock_rate;
    info.sample_rate = facts.sample_rate;
    info.static_payload_type = facts.static_payload_type;
    info.has_static_payload_type = facts.has_static_payload_type;
    return tavrin::ffi::write_record(kName, out, info, sizeof info);
  });
}
