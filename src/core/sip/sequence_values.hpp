// CSeq (RFC 3261 section 20.16) and RAck (RFC 3262 section 7.2): sequence
// numbers with the method they count.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/sip/header_error.hpp"
#include "core/sip/method.hpp"

namespace tavrin::sip {

struct CSeq {
  uint32_t number = 0;
  Method method = Method::Invite;
};

struct RAck {
  uint32_t rseq = 0;
  uint32_t cseq = 0;
  Method method = Method::Invite;
};

// Exactly a number and a method, separated by whitespace. Malformed "CSeq is
// a number and a method", "expected digits" or "CSeq method is not a token";
// OutOfRange above 32 bits. The method keeps its letter case.
std::expected<CSeq, HeaderError> parse_cseq(std::string_view text);
// Exactly two numbers and a method. Malformed "RAck is two numbers and a
// method", "expected digits" or "RAck method is not a token"; OutOfRange.
std::expected<RAck, HeaderError> parse_rack(std::string_view text);

}  // namespace tavrin::sip
