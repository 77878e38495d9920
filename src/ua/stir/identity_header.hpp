// The Identity header field (RFC 8224 section 4): one field value read into
// its JWS (full or compact form) and its info, alg and ppt parameters, written
// back, and the value a signed INVITE carries.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ua/stir/passport.hpp"
#include "ua/stir/verification_error.hpp"

namespace tavrin::stir {

// The longest Identity header field value read or written.
inline constexpr size_t kIdentityMaxBytes = 8192;

struct IdentityHeader {
  Jws jws;
  // The URI between the angle brackets of info, as it stood.
  std::string info;
  // The alg and ppt parameters, unquoted.
  std::optional<std::string> alg;
  std::optional<std::string> ppt;

  // Malformed (TooLong, Syntax, DuplicateParameter) or BadInfo (NoInfo,
  // NotAbsolute); the first failure ends the parse.
  static std::expected<IdentityHeader, VerificationError> parse(std::string_view value);
  // The JWS (two dots then the signature for the compact form), then
  // ";info=<...>", ";alg=..." and ";ppt=..." when present, never quoted.
  void write(std::string& out) const;

  friend bool operator==(const IdentityHeader&, const IdentityHeader&) = default;
};

// The Identity value of a signed request: the full JWS, info the certificate
// URL, alg ES256 and ppt shaken when the claims are attested. NoDestination
// from signing, or HeaderTooLong past 8192 bytes.
std::expected<std::string, StirError> sign_identity(const StirKey& key, const PassportClaims& claims);

}  // namespace tavrin::stir
