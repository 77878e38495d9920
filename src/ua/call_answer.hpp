// Reading whether an INVITE offers reliable provisional responses.
#pragma once

#include "core/sip/header_kind.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::ua {

// Whether any comma-separated element of any field of the kind, trimmed,
// is "100rel" in any letter case.
bool header_has_100rel(const sip::RawMessage& message, const sip::HeaderKind& kind);

}  // namespace tavrin::ua
