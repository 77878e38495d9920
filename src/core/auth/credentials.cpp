// Credentials and access tokens.
#include "core/auth/credentials.hpp"

namespace tavrin::auth {
namespace {

bool is_b64token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

// Splits the text at the first "=" and checks the two halves by different rules. "ab==" passes:
// the head is "ab" and only "=" follows. "a=b" fails on the "b" after the padding, and "=" or an
// empty text fails on the empty head.
bool is_b64token(std::string_view text) {
  size_t equals = text.find('=');
  std::string_view head = text.substr(0, equals);
  if (head.empty()) return false;
  for (char c : head) {
    if (!is_b64token_char(c)) return false;
  }
  if (equals == std::string_view::npos) return true;
  return text.find_first_not_of('=', equals) == std::string_view::npos;
}

Credentials Credentials::create(std::string_view user, std::span<const uint8_t> password) {
  Credentials credentials;
  credentials.user_ = std::make_shared<const std::string>(user);
  credentials.password_.emplace(password);
  return credentials;
}

Credentials Credentials::create(std::string_view user, std::string_view password) {
  return create(user, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

std::optional<Credentials> AccessToken::create(std::string_view token) {
  if (!is_b64token(token)) return std::nullopt;
  Credentials credentials;
  // The user name is an empty string rather than a null pointer, because user() dereferences user_
  // without a check.
  credentials.user_ = std::make_shared<const std::string>();
  credentials.token_.emplace(token);
  return credentials;
}

// The old credentials stay untouched, so holders sharing them are not affected. The user name is
// shared by pointer, while the password is cloned because each object owns its secret buffer. An
// absent token drops the old one; a present but empty token is refused, since is_b64token needs at
// least one character.
std::optional<Credentials> AccessToken::replace(const Credentials& old, std::optional<std::string_view> token) {
  if (token && !is_b64token(*token)) return std::nullopt;
  Credentials credentials;
  credentials.user_ = old.user_;
  if (old.password_) credentials.password_.emplace(old.password_->clone());
  if (token) credentials.token_.emplace(*token);
  return credentials;
}

}  // namespace tavrin::auth
