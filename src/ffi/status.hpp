// TavrinStatus: the status every exported function returns, with its English
// text (tavrin_status_name) and its variant name (what refusal logs print).
// Refusal pairs a status with the sentence that becomes the last-error text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin::ffi {

enum class TavrinStatus : uint32_t {
  Ok = 0,
  InvalidArgument = 1,
  InvalidHandle = 2,
  StaleHandle = 3,
  UnsupportedVersion = 4,
  BufferTooSmall = 5,
  Busy = 6,
  Exhausted = 7,
  Panic = 8,
  WrongState = 9,
  NotSent = 10,
  NotSupported = 11,
  StreamBroken = 12,
  NoSuchDevice = 13,
  DeviceUnusable = 14,
  DeviceTimedOut = 15,
  LimitReached = 16,
  // 17 is unassigned.
  SecurityPolicy = 18,
  RecordingFailed = 19,
  NotNegotiated = 20,
  NotAFocus = 21,
  TransportDown = 22,
  ConferenceRefused = 23,
  ClockBehind = 24,
  CertificateRefused = 25,
  UnreachableAddress = 26,
};

// The text of tavrin_status_name, or nullptr for 17 and any value above 26.
const char* status_text(uint32_t status);
// The variant name ("InvalidArgument"), or nullptr where status_text is.
const char* status_variant_name(uint32_t status);

constexpr uint32_t to_u32(TavrinStatus s) { return static_cast<uint32_t>(s); }

// A failed operation as the C interface reports it.
struct Refusal {
  TavrinStatus status;
  std::string text;
};

// What an operation behind an export answers: nothing, or a refusal.
using Outcome = std::expected<void, Refusal>;

inline std::unexpected<Refusal> refuse(TavrinStatus status, std::string text) {
  return std::unexpected(Refusal{status, std::move(text)});
}

}  // namespace tavrin::ffi
