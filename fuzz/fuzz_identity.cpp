// Fuzz target for the Identity header field and the PASSporT form checks. A
// field that reads writes a value that reads back to the same field, and
// that value writes itself again; nothing over 8192 bytes reads; a PASSporT
// that passes the form checks has a signing input of two base64url parts,
// scalars in range, a calling number of tn characters and a destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/ecdsa_p256.hpp"
#include "ua/stir/canonical.hpp"
#include "ua/stir/identity_header.hpp"
#include "ua/stir/passport_verify.hpp"

using namespace tavrin::stir;

namespace {

bool is_base64url_text(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return !text.empty();
}

const PassportClaims& request_claims() {
  static const PassportClaims claims = [] {
    PassportClaims c;
    c.orig = "15551234567";
    c.dest = PassportParty::of_tn("15557654321");
    c.iat = 1700000000;
    return c;
  }();
  return claims;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto header = IdentityHeader::parse(value);
  if (size > kIdentityMaxBytes && (header || header.error() != VerificationError::malformed(MalformedFault::TooLong))) {
    std::abort();
  }
  if (header) {
    std::string written;
    header->write(written);
    auto again = IdentityHeader::parse(written);
    if (written.size() <= kIdentityMaxBytes) {
      if (!again || *again != *header) std::abort();
      std::string rewritten;
      again->write(rewritten);
      if (rewritten != written) std::abort();
    }
  }
  VerifyPolicy policy{{"https"}, 60, false};
  for (const auto& rebuild : {std::optional<PassportClaims>(), std::optional<PassportClaims>(request_claims())}) {
    auto pending = verify_identity(policy, value, rebuild);
    if (!pending) continue;
    if (!header) std::abort();
    size_t dot = pending->signing_input.find('.');
    if (dot == std::string::npos || !is_base64url_text(std::string_view(pending->signing_input).substr(0, dot)) ||
        !is_base64url_text(std::string_view(pending->signing_input).substr(dot + 1))) {
      std::abort();
    }
    std::span<const uint8_t> signature(pending->signature);
    if (!tavrin::crypto::is_p256_scalar(signature.first(32)) || !tavrin::crypto::is_p256_scalar(signature.subspan(32))) {
      std::abort();
    }
    if (!check_tn_chars(pending->claims.orig) || pending->claims.dest.empty()) std::abort();
    if (pending->info != header->info) std::abort();
  }
  return 0;
}
