// The debug text of SendError: `UnknownTransport`, `Build(MissingField("To"))`,
// `LimitReached { limit: 64 }`.
#pragma once

#include <string>
#include <string_view>

#include "core/endpoint/send_error.hpp"

namespace tavrin::endpoint {

void debug_append(std::string& out, const SendError& error);
// The kind's name alone ("LimitReached").
std::string_view send_error_name(SendErrorKind kind);

}  // namespace tavrin::endpoint
