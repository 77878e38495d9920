// The value of one Authorization or Proxy-Authorization field answering a
// Digest challenge: RFC 7616 with the algorithms of RFC 8760 when the
// challenge offered qop "auth", and the RFC 2069 form for plain MD5 without
// qop. Every text derived from the password stays in a secret buffer and is
// wiped before the value is returned; the value itself carries only hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/challenge.hpp"
#include "core/auth/credentials.hpp"
#include "core/sip/method.hpp"

namespace tavrin::auth {

// The field value; none when the credentials hold no password. `uri` is the
// Request-URI exactly as the start line writes it.
std::optional<std::string> digest_authorization(const DigestChallenge& challenge, const Credentials& credentials,
                                                const sip::Method& method, std::string_view uri, uint32_t nc,
                                                std::string_view cnonce);

// The nonce count as exactly eight lowercase hexadecimal digits.
std::string nonce_count_text(uint32_t nc);

// Appends name="value", with a backslash before every double quote and
// backslash of the value; other bytes (UTF-8 included) pass unchanged.
void push_quoted_param(std::string& out, std::string_view name, std::string_view value);

}  // namespace tavrin::auth
