// The secret texts of digest authentication: join_secret builds "a:b:c" in
// one secret buffer (A1, the session A1, the text hashed into the response),
// and digest_hex hashes bytes with a digest algorithm's hash function into
// lowercase hexadecimal, itself in a secret buffer since HA1 is one.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "core/auth/challenge.hpp"
#include "util/secret.hpp"

namespace tavrin::auth {

// The parts joined with ":" between them, in a buffer of exactly the summed
// length plus one byte per separator.
util::SecretBuffer join_secret(std::initializer_list<std::string_view> parts);

// The algorithm's hash (MD5 for the MD5 family, SHA-256, SHA-512/256) of the
// data as lowercase hexadecimal: 32 characters for MD5, 64 for the others.
util::SecretBuffer digest_hex(DigestAlgorithm algorithm, std::span<const uint8_t> data);
util::SecretBuffer digest_hex(DigestAlgorithm algorithm, std::string_view data);

}  // namespace tavrin::auth
