// Sentences and debug names of IceError.
#include "nat/ice_error.hpp"

#include <array>

#include "util/debug_writer.hpp"

namespace tavrin::nat {

// The enumerator's value is the index, so the texts must stay in the order in which IceError
// declares its values. The views point at literals and stay valid after the call.
std::string_view ice_error_text(IceError error) {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "credentials outside the shape RFC 8839 gives them",
      "a restart has to change the fragment and the password",
      "the peer's credentials changed without a restart",
      "no such stream",
      "gathering has already started",
      "more streams, addresses or servers than the agent handles",
      "no host address the agent may use",
      "not a host candidate of that stream and component",
      "the stream's candidates have already been paired",
      "the TURN client holds no allocation for that base",
  };
  const auto index = static_cast<size_t>(error);
  // A value beyond the table, such as 10, gives "?" instead of reading past the end.
  return index < kTexts.size() ? kTexts[index] : std::string_view("?");
}

void debug_append(std::string& out, IceError error) {
  // Same order as kTexts: index 3 is "UnknownStream" here and "no such stream" there, so a new
  // error needs an entry in both.
  static constexpr std::array<std::string_view, 10> kNames = {
      "InvalidCredentials", "SameCredentials", "RestartRequired", "UnknownStream", "AlreadyStarted",
      "TooMany",            "NoUsableHost",    "UnknownBase",     "AlreadyPaired", "NotAllocated"};
  util::debug_enum(out, error, kNames);
}

}  // namespace tavrin::nat
