// The debug text of SdpError: the variant name and its numbered fields
// (`BadLine { line: 3 }`, `StreamCount { offered: 2, answered: 1 }`).
#pragma once

#include <string>

#include "core/sdp/sdp_error.hpp"

namespace tavrin::sdp {

void debug_append(std::string& out, const SdpError& error);

}  // namespace tavrin::sdp
