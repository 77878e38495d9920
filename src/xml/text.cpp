// Small text helpers of the XML reader.
#include "xml/text.hpp"

#include "util/byte_scan.hpp"

namespace tavrin::xml {

bool is_plain_xml_text(std::string_view raw) {
  // A lane is marked by an ampersand (all bits set) or by a byte from 0x80
  // (its own top bit).
  return util::find_first_byte(raw, 0, [](__m128i block) {
           return _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('&')), block);
         }) == raw.size();
}

}  // namespace tavrin::xml
