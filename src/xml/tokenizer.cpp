// The XML tokenizer step.
#include "xml/tokenizer.hpp"

#include "util/byte_scan.hpp"
#include "xml/tokenizer_step.hpp"

namespace tavrin::xml {

// One pass marks every quote and `>` of each block; the marks are walked in
// order, those inside a quoted stretch passed over but its closing quote.
std::size_t find_tag_end(std::string_view text) {
  std::size_t found = std::string_view::npos;
  char quote = 0;  // the quote of the open stretch, or 0 outside one
  util::for_each_marked_block(
      text, [](__m128i block) { return util::lanes_equal_to_any(block, '"', '\'', '>'); },
      [&](unsigned mask, std::size_t base) {
        for (; mask != 0; mask &= mask - 1) {
          const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(mask));
          const char c = text[at];
          if (quote != 0) {
            if (c == quote) quote = 0;
          } else if (c == '>') {
            found = at;
            return false;
          } else {
            quote = c;
          }
        }
        return true;
      });
  return found;
}

std::expected<std::optional<XmlToken>, XmlError> xml_next_token(std::string_view& cursor) {
  return next_xml_token<false>(cursor, nullptr);
}

std::expected<std::optional<XmlToken>, XmlError> xml_next_token(std::string_view& cursor, XmlAttributes& attributes) {
  return next_xml_token<true>(cursor, &attributes);
}

}  // namespace tavrin::xml
