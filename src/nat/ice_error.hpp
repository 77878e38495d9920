// IceError: why the ICE agent refused an operation, one byte, with its
// display sentence and debug name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::nat {

enum class IceError : uint8_t {
  InvalidCredentials = 0,  // "credentials outside the shape RFC 8839 gives them"
  SameCredentials = 1,     // "a restart has to change the fragment and the password"
  RestartRequired = 2,     // "the peer's credentials changed without a restart"
  UnknownStream = 3,       // "no such stream"
  AlreadyStarted = 4,      // "gathering has already started"
  TooMany = 5,             // "more streams, addresses or servers than the agent handles"
  NoUsableHost = 6,        // "no host address the agent may use"
  UnknownBase = 7,         // "not a host candidate of that stream and component"
  AlreadyPaired = 8,       // "the stream's candidates have already been paired"
  NotAllocated = 9,        // "the TURN client holds no allocation for that base"
};

std::string_view ice_error_text(IceError error);
void debug_append(std::string& out, IceError error);  // "UnknownStream"

}  // namespace tavrin::nat
