// Status texts and variant names.
#include "ffi/status.hpp"

#include <array>

namespace tavrin::ffi {

namespace {
struct StatusNames {
  const char* text;
  const char* variant;
};

constexpr std::array<StatusNames, 27> kNames{{
    {"ok", "Ok"},
    {"invalid argument", "InvalidArgument"},
    {"invalid handle", "InvalidHandle"},
    {"stale handle", "StaleHandle"},
    {"unsupported version", "UnsupportedVersion"},
    {"buffer too small", "BufferTooSmall"},
    {"busy", "Busy"},
    {"exhausted", "Exhausted"},
    {"panic", "Panic"},
    {"wrong state", "WrongState"},
    {"not sent", "NotSent"},
    {"not supported in this build", "NotSupported"},
    {"stream broken", "StreamBroken"},
    {"no such device", "NoSuchDevice"},
    {"device unusable", "DeviceUnusable"},
    {"device timed out", "DeviceTimedOut"},
    {"limit reached", "LimitReached"},
    {nullptr, nullptr},
    {"refused by security policy", "SecurityPolicy"},
    {"recording failed", "RecordingFailed"},
    {"not negotiated", "NotNegotiated"},
    {"not a focus", "NotAFocus"},
    {"transport down", "TransportDown"},
    {"conference refused", "ConferenceRefused"},
    {"clock behind", "ClockBehind"},
    {"certificate refused", "CertificateRefused"},
    {"unreachable address", "UnreachableAddress"},
}};
}  // namespace

const char* status_text(uint32_t status) { return status < kNames.size() ? kNames[status].text : nullptr; }

const char* status_variant_name(uint32_t status) {
  return status < kNames.size() ? kNames[status].variant : nullptr;
}

}  // namespace tavrin::ffi
