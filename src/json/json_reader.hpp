// JsonReader: the strict cursor JsonValue::parse reads with. White space is
// space, tab, line feed and carriage return only; numbers follow the JSON
// grammar exactly and keep their text; strings decode their escapes (surrogate
// pairs included) and must be UTF-8; arrays and objects may nest 16 deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/json_value.hpp"

namespace tavrin::json {

// The deepest a container may sit: the top-level value has depth 0, so at most
// this many arrays and objects nest.
inline constexpr size_t kJsonMaxDepth = 16;

class JsonReader {
 public:
  explicit JsonReader(std::span<const uint8_t> input) : input_(input) {}

  // Reads one value at the cursor; `depth` counts the arrays and objects that
  // enclose it.
  std::optional<JsonValue> read_value(size_t depth);
  // Reads a string whose opening quotation mark is under the cursor.
  std::optional<std::string> read_string();
  // Reads exactly four hexadecimal digits (the cursor is just after "\u").
  std::optional<uint16_t> read_hex4();

  void skip_white_space();
  bool at_end() const { return pos_ >= input_.size(); }
  size_t position() const { return pos_; }

 private:
  std::optional<JsonValue> read_array(size_t depth);
  std::optional<JsonValue> read_object(size_t depth);
  std::optional<JsonValue> read_number();
  bool read_literal(std::string_view word);
  bool read_escape(std::string& out);
  bool peek_is(uint8_t byte) const { return pos_ < input_.size() && input_[pos_] == byte; }
  bool peek_digit() const { return pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9'; }

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

}  // namespace tavrin::json
