// The XML tokenizer: one step over the unread input yields the next start
// tag, empty-element tag, end tag or non-blank text run, skipping comments,
// processing instructions and blank text. Tokens are slices of the input.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "xml/attributes.hpp"
#include "xml/error.hpp"

namespace tavrin::xml {

enum class XmlTokenKind : uint8_t { Start, Empty, End, Text };

struct XmlToken {
  XmlTokenKind kind;
  // Start and Empty: the name as written, prefix included. End: the name with
  // ASCII white space trimmed (may be empty).
  std::string_view name;
  // Start and Empty: the raw text between the name and the closing `>` (the
  // trailing `/` of an empty-element tag left out); may be empty or begin
  // with white space.
  std::string_view attributes;
  // Text: the run as written, references not yet decoded, white space kept.
  std::string_view raw;
  // Start, Empty and End: the part of `name` after its last colon (all of it
  // when it has none), as local_name gives it.
  std::string_view local;
  // Text: whether the run holds no `&` and only ASCII, so that it is its own
  // decoded, valid UTF-8 text (is_plain_xml_text of `raw`).
  bool plain = false;
  // Start and Empty: whether the name is known to hold no ASCII white
  // space, `>`, `/` or quote (as a tag written plainly has it), so that a
  // closing tag of its local part followed by `>` is that tag's end tag;
  // false when not known.
  bool plain_name = false;
};

// A text run holds at most this many bytes.
inline constexpr std::size_t kMaxTextRun = 1024;
// One step skips fewer than this many comments, instructions and blank runs.
inline constexpr std::size_t kMaxSkippedItems = 8192;

// Takes the next token from `cursor` and advances it past what was consumed.
// Nothing (an empty optional) means the end of the input. After an error the
// cursor is not to be used again.
std::expected<std::optional<XmlToken>, XmlError> xml_next_token(std::string_view& cursor);

// xml_next_token, and for a start or empty-element tag its attributes read
// into `attributes` as XmlAttributes(token.attributes) would read them, in
// the pass that finds the tag's end where the tag is written plainly.
// `attributes` is unspecified after any other token or an error.
std::expected<std::optional<XmlToken>, XmlError> xml_next_token(std::string_view& cursor, XmlAttributes& attributes);

}  // namespace tavrin::xml
