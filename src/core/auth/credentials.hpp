// Credentials: what an account answers challenges with (a user name, an
// optional password, an optional Bearer access token). The password and the
// token live in secret buffers from the moment they are copied in, so both
// are wiped when the credentials are released; nothing here prints them.
// Holders share one Credentials by std::shared_ptr<const Credentials>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace tavrin::auth {

class Credentials {
 public:
  // A user name and a password (an empty password is present and empty); no token.
  static Credentials create(std::string_view user, std::span<const uint8_t> password);
  static Credentials create(std::string_view user, std::string_view password);

  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;

  const std::string& user() const { return *user_; }
  const util::SecretBuffer* password() const { return password_ ? &*password_ : nullptr; }
  const util::SecretBuffer* token() const { return token_ ? &*token_ : nullptr; }

 private:
  friend struct AccessToken;
  Credentials() = default;

  std::shared_ptr<const std::string> user_;
  std::optional<util::SecretBuffer> password_;
  std::optional<util::SecretBuffer> token_;
};

struct AccessToken {
  // Credentials holding only the token (empty user name, no password); none
  // when the token is not a b64token.
  static std::optional<Credentials> create(std::string_view token);
  // New credentials sharing the old user name, holding a fresh copy of the
  // old password and the new token (or no token). None when a token is given
  // and it is not a b64token; nothing is kept then.
  static std::optional<Credentials> replace(const Credentials& credentials, std::optional<std::string_view> token);
};

// The b64token syntax of RFC 6750 section 2.1: one or more letters, digits
// or "-._~+/", then any number of "=".
bool is_b64token(std::string_view text);

}  // namespace tavrin::auth
