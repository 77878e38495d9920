// The canonical forms a PASSporT's parties are compared in (RFC 8224 section
// 8): the canonical telephone number, the check of a tn value as read, the
// telephone number a URI names, and the canonical URI. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/function_ref.hpp"

namespace tavrin::sip {
class SipUri;
}

namespace tavrin::stir {

// The digits, '#' and '*' of a telephone number, with one leading '+' and the
// visual separators (space, '(', ')', '-', '.') dropped: 1 to 15 characters
// with at least one digit. Any other character gives nothing.
std::optional<std::string> canonical_tn(std::string_view text);

// A copy of a tn value that already is 1 to 15 of 0-9, '#' and '*'; nothing otherwise.
std::optional<std::string> check_tn_chars(std::string_view text);

// The call side's canonical form through the agent's number normaliser (a
// number written without '+' goes through the normaliser first).
using CanonicalTnVia = util::FunctionRef<std::optional<std::string>(std::string_view)>;

// The telephone number a URI names: the user part of a sip or sips URI, or the
// number of a tel URI, cut at its first ';', in canonical form (through
// `via` when the caller has a normaliser, else canonical_tn). Nothing for a
// sip URI without a user part and for other schemes.
std::optional<std::string> tn_from_uri(const sip::SipUri& uri, std::optional<CanonicalTnVia> via = std::nullopt);

// The canonical URI of a PASSporT party: trimmed; a sip or sips URI reduced
// to scheme ":" [user "@"] host, without password, port, parameters and
// headers, its user and host normalised; any other scheme with only the
// scheme lowered. Never fails.
std::string canonical_passport_uri(std::string_view text);

}  // namespace tavrin::stir
