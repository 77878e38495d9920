// The `;` parameters and `,` elements of header values. One scanning rule
// serves every splitter here: a separator counts only outside a double-quoted
// string (inside which a backslash escapes the next byte) and outside angle
// brackets (which do not nest). Everything returns slices of its input; only
// find_param allocates, when a quoted value holds a backslash escape.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "core/sip/lexical.hpp"

namespace tavrin::sip {

// The position of the first `separator` in `text` that stands outside quotes
// and angle brackets, or std::string_view::npos.
size_t find_separator(std::string_view text, char separator);

// A header value split at its first `;` separator.
struct ValueAndParams {
  std::string_view value;   // the text before the `;`, trimmed (all of it, trimmed, without one)
  std::string_view params;  // everything after the `;`, untrimmed; empty without one
};
ValueAndParams split_params(std::string_view text);

// One parameter: its trimmed name (possibly empty) and its trimmed value as
// written, quotes and backslashes still in it. "name=" has an empty value;
// "name" alone has none.
struct Param {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Takes the next parameter off the front of `remaining`, skipping empty
// pieces (";;" and a trailing ";"); nothing when the text is used up.
std::optional<Param> next_param(std::string_view& remaining);

// The first parameter named `name` (ASCII case ignored), as next_param gives it.
std::optional<Param> first_param(std::string_view params, std::string_view name);
// first_param into the caller's optional, written in place.
void find_first_param(std::string_view params, std::string_view name, std::optional<Param>& found);

// A parameter's value unquoted; an empty text for a parameter without value.
MaybeOwned unquoted_value(const Param& param);

// The unquoted value of the first parameter named `name` (ASCII case ignored),
// an empty text for a parameter without value, nothing when none has the name.
std::optional<MaybeOwned> find_param(std::string_view params, std::string_view name);

// Whether any parameter is named `name` (ASCII case ignored).
bool has_param(std::string_view params, std::string_view name);

// The text of the error check_tag_token gives.
inline constexpr const char* kTagIsAToken = "a tag is a token";
// Checks the tag parameter of a From or To value, given the value's parameter
// text: no tag passes; the first tag's unquoted value (find_param) must be a
// non-empty token, else kTagIsAToken. The From and To getters check by it.
std::expected<void, const char*> check_tag_token(std::string_view params);
// The same check of a first tag parameter already found (first_param).
std::expected<void, const char*> check_tag_token(const std::optional<Param>& first_tag);

// Splits a header value at its `,` separators. Elements are trimmed and may
// be empty: an empty value gives one empty element, and a leading or trailing
// comma an empty first or last element.
class CommaSplitter {
 public:
  CommaSplitter() : done_(true) {}
  explicit CommaSplitter(std::string_view value) : remaining_(value) {}

  // The next element, or nothing once the last has been given.
  std::optional<std::string_view> split_next();

 private:
  std::string_view remaining_;
  bool done_ = false;
};

}  // namespace tavrin::sip
