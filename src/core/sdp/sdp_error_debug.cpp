// Debug text of SdpError, one row a kind: its debug name and the names of the
// values it carries (first, then second).
#include "core/sdp/sdp_error_debug.hpp"

#include <array>
#include <string_view>

#include "util/debug_writer.hpp"

namespace tavrin::sdp {

namespace {

struct Shape {
  std::string_view name;
  std::string_view first = {};   // the name of `first`, or empty
  std::string_view second = {};  // the name of `second`, or empty
};

// By SdpErrorKind, in its order.
constexpr std::array<Shape, 24> kShapes = {{
    {"NotUtf8"},
    {"Empty"},
    {"BadLine", "line"},
    {"UnknownType", "line"},  // and the letter as `kind`
    {"OutOfOrder", "line"},   // and the letter as `kind`
    {"UnsupportedVersion"},
    {"Missing"},  // the missing line's type, as text
    {"BadNumber", "line"},
    {"Incomplete", "line"},
    {"StreamCount", "offered", "answered"},
    {"NoCommonFormat", "stream"},
    {"BodyTooLarge", "limit"},
    {"LineTooLong", "line", "limit"},
    {"TooManyStreams", "limit"},
    {"TooManyAttributes", "limit"},
    {"TooManyAttributesInSection", "limit"},
    {"TooManyFormats", "limit"},
    {"NoSuchStream", "stream"},
    {"StreamMismatch", "local", "remote"},
    {"NoAddress", "stream"},
    {"NoCodec", "stream"},
    {"CryptoNotOffered", "stream"},
    {"CryptoMissing", "stream"},
    {"CryptoKeyReused", "stream"},
}};

}  // namespace

void debug_append(std::string& out, const SdpError& error) {
  const auto index = static_cast<size_t>(error.kind);
  if (index >= kShapes.size()) {
    out += "?";
    return;
  }
  const Shape& shape = kShapes[index];
  if (error.kind == SdpErrorKind::MissingLine) {
    util::debug_tuple(out, shape.name, std::string_view(&error.letter, 1));
    return;
  }
  util::DebugRecord record(out, shape.name);
  if (!shape.first.empty()) record.field(shape.first, error.first);
  if (!shape.second.empty()) record.field(shape.second, error.second);
  if (error.kind == SdpErrorKind::UnknownType || error.kind == SdpErrorKind::OutOfOrder) {
    record.field("kind", error.letter);
  }
  record.finish();
}

}  // namespace tavrin::sdp
