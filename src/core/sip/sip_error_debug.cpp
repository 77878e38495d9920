// Debug texts of FramingError, UriError and MultipartError.
#include "core/sip/sip_error_debug.hpp"

#include <array>
#include <string_view>

#include "util/debug_writer.hpp"

namespace tavrin::sip {

using util::DebugRecord;

void debug_append(std::string& out, const FramingError& error) {
  using F = FramingError;
  switch (error.kind) {
    case F::Empty: out += "Empty"; return;
    case F::MalformedStartLine: DebugRecord(out, "BadStartLine").field("at", error.first).finish(); return;
    case F::MalformedHeaderLine: DebugRecord(out, "BadHeaderLine").field("at", error.first).finish(); return;
    case F::Unterminated: out += "UnterminatedHeaders"; return;
    case F::BodyTruncated:
      DebugRecord(out, "BodyTruncated").field("declared", error.first).field("available", error.second).finish();
      return;
    case F::ConflictingLength:
      DebugRecord(out, "ConflictingContentLength").field("first", error.first).field("second", error.second).finish();
      return;
    case F::ValueTooLong:
      DebugRecord(out, "HeaderValueTooLong").field("name_at", error.first).field("limit", error.second).finish();
      return;
    case F::TooManyHeaders: DebugRecord(out, "TooManyHeaders").field("limit", error.first).finish(); return;
    case F::TooLarge: DebugRecord(out, "MessageTooLarge").field("limit", error.first).finish(); return;
    case F::NoContentLength: out += "MissingContentLength"; return;
  }
  out += "?";
}

void debug_append(std::string& out, UriError error) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "BadScheme", "NoHost", "BadHost", "BadPort", "UnclosedIpv6", "NotUtf8", "NotSip", "TooLong", "IllegalByte"};
  util::debug_enum(out, error, kNames);
}

void debug_append(std::string& out, const MultipartError& error) {
  using M = MultipartError;
  static constexpr std::array<std::string_view, 14> kNames = {
      "NotMultipart", "NoBoundary",     "BadBoundary",  "NoFirstBoundary", "Unterminated",
      "NoParts",      "BadPartHeader",  "DuplicateHeader", "TooManyHeaders", "TooManyParts",
      "TooDeep",      "TooLarge",       "IllegalValue", "NoBoundaryAvailable"};
  const std::string_view name = error.kind() < kNames.size() ? kNames[error.kind()] : std::string_view("?");
  switch (error.kind()) {
    case M::BadPartHeader:
    case M::DuplicateHeader:
    case M::IllegalValue: util::debug_tuple(out, name, error.detail()); return;
    case M::TooManyHeaders:
    case M::TooManyParts:
    case M::TooDeep:
    case M::TooLarge: DebugRecord(out, name).field("limit", error.limit()).finish(); return;
    default: out += name; return;
  }
}

}  // namespace tavrin::sip
