// JsonValue: the small JSON model caller identity uses for PASSporT headers
// and claims. Numbers keep their text exactly as read or as given (they are
// never converted here); objects keep their members in the order read or
// appended. parse() reads one strict document (nesting at most 16 deep, no
// duplicate member names); write() appends the canonical form a signature is
// computed over: members ordered by the bytes of their names, no white space.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::json {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  // Null. The special members are defined where JsonMember is complete.
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  static JsonValue null();
  static JsonValue boolean(bool value);
  // A number from its decimal text, kept unchanged (the caller gives valid JSON number text).
  static JsonValue number(std::string text);
  static JsonValue string(std::string text);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object();
  static JsonValue object(std::vector<JsonMember> members);

  // Reads one whole document: white space, one value, white space, the end.
  // Every refusal is the same bare failure.
  static std::optional<JsonValue> parse(std::span<const uint8_t> input);
  static std::optional<JsonValue> parse(std::string_view input);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  // The boolean of a Bool, else none.
  std::optional<bool> as_bool() const;
  // The text of a Number or a String, else none.
  const std::string* number_text() const;
  const std::string* string_text() const;
  // The elements of an Array, or the members of an Object (empty for other kinds).
  std::span<const JsonValue> items() const;
  std::span<const JsonMember> members() const;

  // The value of the first member whose name equals `name` byte for byte; none
  // for a missing name and for every kind but Object.
  const JsonValue* get(std::string_view name) const;

  // Appends an element to an Array, or a member to an Object, and returns it.
  // Calling them on another kind is a programming error (std::logic_error).
  JsonValue& append(JsonValue item);
  JsonValue& append_member(std::string name, JsonValue value);

  // Appends the canonical text of the value.
  void write(std::string& out) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;                 // Number and String
  std::vector<JsonValue> items_;     // Array
  std::vector<JsonMember> members_;  // Object
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember& a, const JsonMember& b) = default;
};

// Defined once JsonMember is complete, which a vector of members needs.
inline JsonValue JsonValue::null() { return JsonValue(); }

// Appends one string literal: quotation marks, `"` `\` and the control
// characters escaped, everything else (`/`, DEL, non-ASCII) as its bytes.
void write_json_string(std::string& out, std::string_view text);

}  // namespace tavrin::json
