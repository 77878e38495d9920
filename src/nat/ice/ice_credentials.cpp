// ICE credentials: their shape check, preparation, copies and the form the
// STUN request builders take.
#include "nat/ice/ice_credentials.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavrin::ice {

namespace {

bool is_ice_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool all_ice_chars(std::string_view text) { return std::ranges::all_of(text, is_ice_char); }

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Both views are copied into the result, so the caller's text needn't outlive the call. The
// lengths are tested before the characters.
std::optional<IceCredentials> IceCredentials::make(std::string_view ufrag, std::string_view password,
                                                   size_t longest_ufrag) {
  if (ufrag.size() < 4 || ufrag.size() > longest_ufrag) return std::nullopt;
  if (password.size() < 22 || password.size() > 256) return std::nullopt;
  if (!all_ice_chars(ufrag) || !all_ice_chars(password)) return std::nullopt;
  return IceCredentials{std::string(ufrag), util::SecretBuffer(password), nat::StunPreparedKey(bytes_of(password))};
}

// The key is prepared anew from the password, so each copy owns its own buffer and key.
IceCredentials IceCredentials::clone() const {
  return IceCredentials{ufrag, password.clone(), nat::StunPreparedKey(password.view())};
}

// Builds an independent copy on every call, in the form stun_check_request takes for the far end's
// credentials.
nat::StunCredentials IceCredentials::stun() const {
  return nat::StunCredentials{std::vector<uint8_t>(ufrag.begin(), ufrag.end()), password.clone()};
}

// The buffer and the key both read the string, so the wipe has to come last. It reaches only this
// parameter: a caller that passes a copy instead of moving still holds its own.
IceCredentials IceCredentials::prepared(std::string ufrag, std::string password) {
  IceCredentials made{std::move(ufrag), util::SecretBuffer(std::string_view(password)),
                      nat::StunPreparedKey(bytes_of(password))};
  util::wipe(password.data(), password.size());
  return made;
}

}  // namespace tavrin::ice
