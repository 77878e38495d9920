// sdp_write: a SessionDescription as application/sdp text, in the line order
// of RFC 4566 with CR LF after every line. It writes what the model holds and
// nothing else: no line is added, dropped, reordered or checked. Texts are
// written without their CR and LF bytes, so that no value can end its line
// early or add one. The single line writers are the fmt() members of the
// model's types.
#pragma once

#include <string>

#include "core/sdp/model.hpp"

namespace tavrin::sdp {

// Appends the description's text to out.
void sdp_write(const SessionDescription& description, std::string& out);

}  // namespace tavrin::sdp
