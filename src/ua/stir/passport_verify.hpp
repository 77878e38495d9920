// The first half of verifying a received Identity header field: everything
// that can be judged without the signer's certificate. The field's
// parameters, the PASSporT header and claims (or, for the compact form, the
// header and claims rebuilt from what the request implies) and the form of
// the ES256 signature; the result waits for its certificate chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ua/stir/passport.hpp"
#include "ua/stir/verification_error.hpp"

namespace tavrin::stir {

// What the verifier accepts.
struct VerifyPolicy {
  // The URI schemes certificates are fetched from (compared without case).
  std::vector<std::string> schemes;
  // The largest difference allowed either way between the verifier's clock,
  // iat and the request's Date.
  uint64_t freshness_seconds = 60;
  // Whether a TNAuthList service provider code covers every calling number.
  bool accept_service_provider_codes = false;
};

// A PASSporT whose form passed, waiting for its certificate chain.
struct PendingPassport {
  // The request's Date in Unix seconds, filled by the caller when it has one.
  std::optional<uint64_t> date;
  // The certificate URL (the info parameter).
  std::string info;
  // The base64url header part, ".", the base64url claims part.
  std::string signing_input;
  PassportClaims claims;
  VerifyPolicy policy;
  // r then s, big-endian, each between 1 and n - 1.
  std::array<uint8_t, 64> signature{};
};

// Checks one Identity field value in a fixed order and returns the first
// failure: the field grammar, the info scheme, the header and claims (full
// form) or their rebuilding from `rebuild_from` (compact form), and the
// signature's form.
std::expected<PendingPassport, VerificationError> verify_identity(const VerifyPolicy& policy, std::string_view value,
                                                                  const std::optional<PassportClaims>& rebuild_from);

// The claims of a received PASSporT: iat (unsigned decimal, 64 bits), orig
// {tn}, dest {tn, uri} with at least one entry, and with `shaken` attest and
// origid. NotJsonObject, or Claims for anything else amiss.
std::expected<PassportClaims, VerificationError> parse_passport_claims(std::span<const uint8_t> json, bool shaken);

}  // namespace tavrin::stir
