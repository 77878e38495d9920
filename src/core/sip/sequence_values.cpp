// CSeq and RAck parsing.
#include "core/sip/sequence_values.hpp"

#include <array>

#include "core/sip/lexical.hpp"

namespace tavrin::sip {
namespace {

std::expected<uint32_t, HeaderError> sequence_number(std::string_view word) {
  auto number = parse_decimal_u32(word);
  if (!number) return std::unexpected(HeaderError::malformed(number.error()));
  if (!number->fits) return std::unexpected(HeaderError(HeaderError::OutOfRange));
  return number->value;
}

}  // namespace

std::expected<CSeq, HeaderError> parse_cseq(std::string_view text) {
  std::array<std::string_view, 2> words;
  if (split_words(text, words) != 2) return std::unexpected(HeaderError::malformed("CSeq is a number and a method"));
  auto number = sequence_number(words[0]);
  if (!number) return std::unexpected(number.error());
  auto method = Method::parse(words[1]);
  if (!method) return std::unexpected(HeaderError::malformed("CSeq method is not a token"));
  return CSeq{*number, std::move(*method)};
}

std::expected<RAck, HeaderError> parse_rack(std::string_view text) {
  std::array<std::string_view, 3> words;
  if (split_words(text, words) != 3) return std::unexpected(HeaderError::malformed("RAck is two numbers and a method"));
  auto rseq = sequence_number(words[0]);
  if (!rseq) return std::unexpected(rseq.error());
  auto cseq = sequence_number(words[1]);
  if (!cseq) return std::unexpected(cseq.error());
  auto method = Method::parse(words[2]);
  if (!method) return std::unexpected(HeaderError::malformed("RAck method is not a token"));
  return RAck{*rseq, *cseq, std::move(*method)};
}

}  // namespace tavrin::sip
