// The small values inside agent errors, with their sentences and debug
// texts: the call-state text, a refused DTMF digit, why a presence
// publication cannot go out, and the refusal of an incoming-INVITE rate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ua/documents/presence.hpp"

namespace tavrin::ua {

enum class CallState : uint8_t;
class HeaderFieldError;
class RecordingMetadataError;

// "calling", "incoming", "ringing", "early media", "confirmed", "consulting",
// "terminating", "terminated".
std::string_view call_state_text(CallState state);

// Why a digit cannot be sent.
class DtmfError {
 public:
  enum Kind : uint8_t { UnknownDigit = 0, ToneTooLong = 1, ToneTooShort = 2, TooManyDigits = 3 };
  // The least tone length equipment recognises, in milliseconds.
  static constexpr uint32_t kShortestToneMs = 40;
  // The digits one call may hold at once, counting the one in flight.
  static constexpr uint32_t kMostDigitsHeld = 64;

  static constexpr DtmfError unknown_digit() { return DtmfError(UnknownDigit, 0); }
  static constexpr DtmfError tone_too_long(uint32_t ms) { return DtmfError(ToneTooLong, ms); }
  static constexpr DtmfError tone_too_short(uint32_t ms) { return DtmfError(ToneTooShort, ms); }
  // `digits` would be held by one call at once, more than it may hold.
  static constexpr DtmfError too_many_digits(uint32_t digits) { return DtmfError(TooManyDigits, digits); }

  constexpr Kind kind() const { return kind_; }
  // The refused tone length in milliseconds (ToneTooLong, ToneTooShort), or
  // the digits a call would hold (TooManyDigits).
  constexpr uint32_t millis() const { return millis_; }
  // "not one of the sixteen keys a keypad has", "a tone of {} ms is longer
  // than any key is held", "a tone of {} ms is shorter than the 40 ms
  // equipment recognises", "too many digits are already waiting to be sent"
  // (the sentence of the media's digit queues).
  std::string text() const;
  std::string debug_text() const;  // "ToneTooShort(20)"
  friend constexpr bool operator==(const DtmfError&, const DtmfError&) = default;

 private:
  constexpr DtmfError(Kind kind, uint32_t millis) : kind_(kind), millis_(millis) {}
  Kind kind_;
  uint32_t millis_;
};

// Why a presence publication cannot go out.
class PublicationError {
 public:
  static PublicationError unwritable(PresenceDocumentError error) { return PublicationError(error); }
  static PublicationError nothing_published() { return PublicationError(std::nullopt); }

  bool is_nothing_published() const { return !document_; }
  // "nothing is published", or the presence document error's own sentence.
  std::string text() const;
  std::string debug_text() const;  // "NothingPublished", "Unwritable(NotPresence)"
  friend bool operator==(const PublicationError&, const PublicationError&) = default;

 private:
  explicit PublicationError(std::optional<PresenceDocumentError> document) : document_(document) {}
  std::optional<PresenceDocumentError> document_;
};

// The refusal of a rate for incoming INVITEs.
enum class RateError : uint8_t {
  ZeroBurst = 0,     // "a burst of zero would refuse every call"
  ZeroInterval = 1,  // "an interval of zero is no limit; say Rate::unlimited"
};
std::string_view rate_error_text(RateError error);

void debug_append(std::string& out, CallState state);  // "EarlyMedia"
void debug_append(std::string& out, RateError error);  // "ZeroBurst"
void debug_append(std::string& out, const PresenceDocumentError& error);  // "Malformed(\"...\")"
void debug_append(std::string& out, const HeaderFieldError& error);       // "ControlByte { offset: 4 }"
// The multipart error inside Multipart is kept as its sentence only, so it
// is written as that text.
void debug_append(std::string& out, const RecordingMetadataError& error);

}  // namespace tavrin::ua
