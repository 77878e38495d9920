// JsonValue: construction, access, parsing and the canonical writer.
#include "json/json_value.hpp"

#include <algorithm>
#include <stdexcept>

#include "json/json_reader.hpp"

namespace tavrin::json {

JsonValue::JsonValue() = default;
JsonValue JsonValue::object() { return object(std::vector<JsonMember>{}); }
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;


JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = value;
  return v;
}

JsonValue JsonValue::number(std::string text) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::optional<JsonValue> JsonValue::parse(std::span<const uint8_t> input) {
  JsonReader reader(input);
  reader.skip_white_space();
  auto value = reader.read_value(0);
  if (!value) return std::nullopt;
  reader.skip_white_space();
  if (!reader.at_end()) return std::nullopt;
  return value;
}

std::optional<JsonValue> JsonValue::parse(std::string_view input) {
  return parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

std::optional<bool> JsonValue::as_bool() const {
  if (kind_ != Kind::Bool) return std::nullopt;
  return bool_;
}

const std::string* JsonValue::number_text() const { return kind_ == Kind::Number ? &text_ : nullptr; }

const std::string* JsonValue::string_text() const { return kind_ == Kind::String ? &text_ : nullptr; }

std::span<const JsonValue> JsonValue::items() const { return items_; }

std::span<const JsonMember> JsonValue::members() const { return members_; }

const JsonValue* JsonValue::get(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& member : members_) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

JsonValue& JsonValue::append(JsonValue item) {
  if (kind_ != Kind::Array) throw std::logic_error("JsonValue::append on a value that is not an array");
  items_.push_back(std::move(item));
  return items_.back();
}

JsonValue& JsonValue::append_member(std::string name, JsonValue value) {
  if (kind_ != Kind::Object) throw std::logic_error("JsonValue::append_member on a value that is not an object");
  members_.push_back(JsonMember{std::move(name), std::move(value)});
  return members_.back().value;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::Number:
    case JsonValue::Kind::String:
      return a.text_ == b.text_;
    case JsonValue::Kind::Array:
      return a.items_ == b.items_;
    case JsonValue::Kind::Object:
      return a.members_ == b.members_;
  }
  return false;
}

void JsonValue::write(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::Number:
      out += text_;
      return;
    case Kind::String:
      write_json_string(out, text_);
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : items_) {
        if (!first) out += ',';
        first = false;
        item.write(out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      // Ordered by the bytes of the names (std::string compares them as
      // unsigned, a prefix first); the object itself keeps its order.
      std::vector<const JsonMember*> order;
      order.reserve(members_.size());
      for (const auto& member : members_) order.push_back(&member);
      std::stable_sort(order.begin(), order.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
      out += '{';
      bool first = true;
      for (const JsonMember* member : order) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, member->name);
        out += ':';
        member->value.write(out);
      }
      out += '}';
      return;
    }
  }
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace tavrin::json
