// IceCredentials: a ufrag and password as ICE uses them, with the password
// kept in a secret buffer and prepared once as the keys that check and sign
// short-term STUN messages. The full agent and the ICE-lite responder hold
// their local (and previous) credentials in it, and the full agent the far
// end's too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nat/stun_credentials.hpp"
#include "util/secret.hpp"

namespace tavrin::ice {

struct IceCredentials {
  std::string ufrag{};
  util::SecretBuffer password{};
  nat::StunPreparedKey key;

  // None unless the ufrag has 4 to `longest_ufrag` bytes and the password 22
  // to 256, every byte an ice-char (A-Z, a-z, 0-9, "+", "/").
  static std::optional<IceCredentials> make(std::string_view ufrag, std::string_view password, size_t longest_ufrag);
  // This end's own credentials as its owner made them, taken without a
  // shape check; the password string is wiped.
  static IceCredentials prepared(std::string ufrag, std::string password);
  IceCredentials clone() const;
  nat::StunCredentials stun() const;
  std::span<const uint8_t> ufrag_bytes() const {
    return {reinterpret_cast<const uint8_t*>(ufrag.data()), ufrag.size()};
  }
};
inline constexpr size_t kLocalUfragLongest = 32;
inline constexpr size_t kRemoteUfragLongest = 256;

}  // namespace tavrin::ice
