// The two challenges the library answers: Digest (RFC 7616 with the
// algorithms of RFC 8760, and the RFC 2069 form of plain MD5) and Bearer
// (RFC 6750, RFC 8898), read from a field that passed the grammar. A field
// of another scheme, or one lacking what a challenge needs, gives no
// challenge; the readers never fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/auth_header.hpp"

namespace tavrin::auth {

using SharedText = std::shared_ptr<const std::string>;

enum class DigestAlgorithm : uint8_t {
  Md5 = 0,
  Md5Sess = 1,
  Sha256 = 2,
  Sha256Sess = 3,
  Sha512_256 = 4,
  Sha512_256Sess = 5,
};

// "MD5", "MD5-sess", "SHA-256", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess".
std::string_view digest_algorithm_name(DigestAlgorithm algorithm);
// The session variants (MD5-sess, SHA-256-sess, SHA-512-256-sess).
bool is_session_algorithm(DigestAlgorithm algorithm);

struct DigestChallenge {
  SharedText opaque;  // null when absent or not UTF-8
  SharedText realm;   // may be empty
  SharedText nonce;   // may be empty
  DigestAlgorithm algorithm = DigestAlgorithm::Md5;
  bool qop = false;    // the challenge offered qop "auth"
  bool stale = false;
  bool proxy = false;  // read from Proxy-Authenticate

  static std::optional<DigestChallenge> from_header(const AuthHeader& header, bool proxy);
};

class BearerError {
 public:
  enum Kind : uint8_t { InvalidRequest, InvalidToken, InsufficientScope, InvalidScope, Other };

  // The four codes of RFC 6750 matched byte for byte; anything else is Other.
  static BearerError from_code(std::string_view code);

  Kind kind() const { return kind_; }
  // "invalid_request", ..., or the other code's text.
  std::string_view code() const;

  friend bool operator==(const BearerError& a, const BearerError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Other || *a.other_ == *b.other_);
  }

 private:
  Kind kind_ = Other;
  SharedText other_;
};

struct BearerChallenge {
  SharedText realm;         // empty when none was named
  SharedText scope;         // null when absent, not UTF-8 or empty
  SharedText authz_server;  // null unless it begins with "https://" (any case)
  std::optional<BearerError> error;
  bool proxy = false;

  static std::optional<BearerChallenge> from_header(const AuthHeader& header, bool proxy);
};

}  // namespace tavrin::auth
