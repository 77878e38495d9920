// Sentences and debug texts of the values inside agent errors.
#include "ua/agent_error_details.hpp"

#include <array>

#include "diag/state_text.hpp"
#include "ua/agent_event.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "ua/header_field_check.hpp"
#include "util/debug_writer.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

// Turns the small values inside agent errors into text in two forms: a sentence to show, and a
// debug form that names the variant and what it holds. The debug_append functions add to the
// string they are given, so one value's text can sit inside another's. Where a name table is used,
// the enum's number is the index, so the table's order must follow the enumerators.
std::string_view call_state_text(CallState state) { return diag::call_state_text(static_cast<uint8_t>(state)); }

void debug_append(std::string& out, CallState state) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Calling", "Incoming", "Ringing", "EarlyMedia", "Confirmed", "Consulting", "Terminating", "Terminated"};
  util::debug_enum(out, state, kNames);
}

std::string DtmfError::text() const {
  switch (kind_) {
    case UnknownDigit: return "not one of the sixteen keys a keypad has";
    case ToneTooLong: return util::format("a tone of {} ms is longer than any key is held", {millis_});
    case ToneTooShort:
      return util::format("a tone of {} ms is shorter than the {} ms equipment recognises",
                          {millis_, kShortestToneMs});
    case TooManyDigits: return "too many digits are already waiting to be sent";
  }
  // The switch has no default, so compilers can warn when a new Kind is left out. This return only
  // serves a value outside the four kinds.
  return {};
}

std::string DtmfError::debug_text() const {
  std::string out;
  switch (kind_) {
    case UnknownDigit: out = "UnknownDigit"; break;
    case ToneTooLong: util::debug_tuple(out, "ToneTooLong", millis_); break;
    case ToneTooShort: util::debug_tuple(out, "ToneTooShort", millis_); break;
    // For this kind millis_ holds a count of digits, not a time: too_many_digits(65) gives
    // "TooManyDigits(65)". The sentence in text() leaves the count out.
    case TooManyDigits: util::debug_tuple(out, "TooManyDigits", millis_); break;
  }
  return out;
}

// An empty document_ is itself the nothing-published case; no separate flag records it, so it must
// be tested before the error is read.
std::string PublicationError::text() const { return document_ ? document_->message() : "nothing is published"; }

std::string PublicationError::debug_text() const {
  std::string out;
  if (document_) {
    util::debug_tuple(out, "Unwritable", *document_);
  } else {
    out = "NothingPublished";
  }
  return out;
}

std::string_view rate_error_text(RateError error) {
  // Any value other than ZeroBurst reads as the interval refusal, so a third enumerator would need
  // its own branch.
  return error == RateError::ZeroBurst ? "a burst of zero would refuse every call"
                                       : "an interval of zero is no limit; say Rate::unlimited";
}

void debug_append(std::string& out, RateError error) {
  static constexpr std::array<std::string_view, 2> kNames = {"ZeroBurst", "ZeroInterval"};
  util::debug_enum(out, error, kNames);
}

void debug_append(std::string& out, const PresenceDocumentError& error) {
  using K = PresenceDocumentError::Kind;
  static constexpr std::array<std::string_view, 6> kNames = {"Malformed", "Refused",     "TooLarge",
                                                             "NotUtf8",   "NotPresence", "Unwritable"};
  const auto index = static_cast<size_t>(error.kind);
  // A number past the end of the table is written as "?" instead of reading outside the array.
  const std::string_view name = index < kNames.size() ? kNames[index] : std::string_view("?");
  // These two kinds are written as a bare name; the others carry error.text in parentheses.
  if (error.kind == K::NotUtf8 || error.kind == K::NotPresence) {
    out += name;
  } else {
    util::debug_tuple(out, name, error.text);
  }
}

void debug_append(std::string& out, const HeaderFieldError& error) {
  // Each case returns by itself and there is no default, so a kind not listed here appends
  // nothing.
  switch (error.kind()) {
    case HeaderFieldError::NotAName: out += "NotAName"; return;
    case HeaderFieldError::ControlByte:
      util::DebugRecord(out, "ControlByte").field("offset", error.offset()).finish();
      return;
    case HeaderFieldError::WrittenByTheStack: util::debug_tuple(out, "WrittenByTheStack", error.field()); return;
  }
}

void debug_append(std::string& out, const RecordingMetadataError& error) {
  using K = RecordingMetadataError::Kind;
  static constexpr std::array<std::string_view, 11> kNames = {
      "Malformed",        "Refused",      "TooLarge", "NotUtf8",      "NotRecording", "MissingAttribute",
      "UnknownReference", "IllegalValue", "UnknownLabel", "Multipart", "MissingPart"};
  const auto index = static_cast<size_t>(error.kind());
  const std::string_view name = index < kNames.size() ? kNames[index] : std::string_view("?");
  switch (error.kind()) {
    case K::NotUtf8:
    case K::NotRecording:
    case K::UnknownLabel: out += name; return;
    // Kinds outside the three above carry their detail in parentheses, and so does an unknown
    // number, whose name is then "?".
    default: util::debug_tuple(out, name, error.detail()); return;
  }
}

}  // namespace tavrin::ua
