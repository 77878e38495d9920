// Debug text of SendError.
#include "core/endpoint/send_error_debug.hpp"

#include <array>
#include <string_view>

#include "util/debug_writer.hpp"

namespace tavrin::endpoint {

std::string_view send_error_name(SendErrorKind kind) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "MissingField",  "UnknownTransport", "Build",           "NotKeyable",   "NeedsStreamTransport", "NoSuchDialog",
      "Dialog",        "WrongMethod",      "InviteInProgress", "LimitReached", "SipsNeedsTls"};
  const auto index = static_cast<size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

void debug_append(std::string& out, const SendError& error) {
  using K = SendErrorKind;
  const std::string_view name = send_error_name(error.kind());
  switch (error.kind()) {
    case K::MissingField: util::debug_tuple(out, name, error.field_name()); return;
    case K::Build: util::debug_tuple(out, name, error.build_error()); return;
    case K::NotKeyable: util::debug_tuple(out, name, error.header_error()); return;
    case K::Dialog: util::debug_tuple(out, name, error.dialog_error()); return;
    case K::LimitReached: util::DebugRecord(out, name).field("limit", error.limit()).finish(); return;
    default: out += name; return;
  }
}

}  // namespace tavrin::endpoint
