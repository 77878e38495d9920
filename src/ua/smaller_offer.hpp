// The smaller offer a challenged INVITE is retried with when it is too large
// for a datagram and no stream transport came: in every media section that
// offers two or more SDES crypto lines, only one stays (the first
// AES_CM_128_HMAC_SHA1_80 one, else the first).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ua {

// The body cut into lines at each line feed (each keeping its line feed) and
// into sections at each line starting "m="; in each section with two or more
// lines starting "a=crypto:", the kept one is the first whose text holds
// " AES_CM_128_HMAC_SHA1_80 ", else the first; every other line stays, in
// order. None when no line was removed.
std::optional<std::string> keep_one_crypto_line(std::string_view body);

}  // namespace tavrin::ua
