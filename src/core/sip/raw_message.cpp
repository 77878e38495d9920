// RawMessage construction, accessors and header look-ups.
#include "core/sip/raw_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/text.hpp"

namespace tavrin::sip {

namespace {

// One block for the fields and their kinds: the fields, then one kind byte per
// field in the slots after them.
std::shared_ptr<HeaderField[]> field_block(size_t count) {
  const size_t kind_slots = (count + sizeof(HeaderField) - 1) / sizeof(HeaderField);
  return std::make_shared_for_overwrite<HeaderField[]>(count + kind_slots);
}

}  // namespace

RawMessage::RawMessage(Buffer bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
                       std::span<const uint8_t> noted_kinds)
    : bytes_(std::move(bytes)), header_count_(saturate_offset(fields.size())), body_(layout.body), kind_(layout.kind) {
  if (fields.empty()) return;
  auto block = field_block(fields.size());
  std::copy(fields.begin(), fields.end(), block.get());
  auto* kinds = reinterpret_cast<uint8_t*>(block.get() + fields.size());
  const std::string_view all = *bytes_;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto known = i < noted_kinds.size() ? static_cast<HeaderKind::Known>(noted_kinds[i])
                                              : known_kind_of_token(slice(all, fields[i].name()));
    kinds[i] = known;
    if (known == HeaderKind::Other) continue;
    kinds_repeated_ |= kinds_present_ & kind_bit(known);
    kinds_present_ |= kind_bit(known);
  }
  headers_ = std::move(block);
}

std::shared_ptr<const HeaderField[]> RawMessage::copy_field_block() const {
  if (header_count_ == 0) return nullptr;
  auto block = field_block(header_count_);
  std::copy(headers_.get(), headers_.get() + header_count_, block.get());
  std::memcpy(reinterpret_cast<uint8_t*>(block.get() + header_count_), field_kinds(), header_count_);
  return block;
}

std::expected<RawMessage, FramingError> RawMessage::parse(Buffer bytes, const ParseLimits& limits,
                                                          LineEndings line_endings,
                                                          std::vector<HeaderField>& fields) {
  if (!bytes) bytes = std::make_shared<const std::string>();
  // The parser notes the kinds of the first fields as it reads their names.
  std::array<uint8_t, 128> kinds;
  auto layout = parse_message(*bytes, limits, line_endings, fields, kinds);
  if (!layout) return std::unexpected(layout.error());
  return RawMessage(std::move(bytes), fields, *layout, std::span(kinds).first(std::min(kinds.size(), fields.size())));
}

std::expected<RawMessage, FramingError> RawMessage::parse_default(std::string_view bytes,
                                                                  std::vector<HeaderField>& fields) {
  // Refuse before copying what the limits would refuse anyway.
  if (bytes.empty()) return std::unexpected(FramingError::empty());
  constexpr ParseLimits limits = ParseLimits::defaults();
  if (bytes.size() > limits.max_message_bytes) return std::unexpected(FramingError::too_large(limits.max_message_bytes));
  return parse(std::make_shared<const std::string>(bytes), limits, LineEndings::Lenient, fields);
}

std::expected<RawMessage, FramingError> RawMessage::parse_owned(std::string bytes) {
  std::vector<HeaderField> fields;
  return parse(std::make_shared<const std::string>(std::move(bytes)), ParseLimits::built_message(),
               LineEndings::Strict, fields);
}

std::optional<RawMessage> RawMessage::parse_request_head_lenient(Buffer bytes, uint16_t max_fields,
                                                                 std::vector<HeaderField>& fields) {
  if (!bytes) return std::nullopt;
  auto layout = read_request_head_lenient(*bytes, max_fields, fields);
  if (!layout) return std::nullopt;
  return RawMessage(std::move(bytes), fields, *layout);
}

std::optional<Method> RawMessage::request_method() const {
  if (!is_request()) return std::nullopt;
  if (auto parsed = Method::parse(method_text())) return parsed;
  return Method(Method::Extension);
}

std::string_view RawMessage::method_text() const { return is_request() ? slice(bytes(), kind_.method) : ""; }

std::string_view RawMessage::request_uri_text() const {
  return is_request() ? slice(bytes(), kind_.request_uri) : "";
}

std::optional<StatusCode> RawMessage::status() const {
  if (!is_response()) return std::nullopt;
  return kind_.status;
}

std::string_view RawMessage::reason() const { return is_response() ? slice(bytes(), kind_.reason) : ""; }

std::vector<std::string_view> RawMessage::headers_by_name(std::string_view name) const {
  std::vector<std::string_view> values;
  auto kind = header_kind_from_name(name);
  if (!kind) return values;
  FindHeaders walk(*this, *kind);
  while (auto match = walk.next()) values.push_back(match->value);
  return values;
}

std::optional<std::string_view> RawMessage::header_by_name(std::string_view name) const {
  auto kind = header_kind_from_name(name);
  if (!kind) return std::nullopt;
  return first_header_value(*this, *kind);
}

size_t RawMessage::count_headers(const HeaderKind& kind) const {
  if (!kind.is_other() && (kinds_present_ & kind_bit(kind.known())) == 0) return 0;
  size_t count = 0;
  FindHeaders walk(*this, kind);
  while (walk.next()) ++count;
  return count;
}

std::expected<std::string_view, HeaderError> RawMessage::single_header(HeaderKind::Known kind) const {
  const uint64_t bit = kind < HeaderKind::Other ? kind_bit(kind) : 0;
  if ((kinds_present_ & bit) == 0) return std::unexpected(HeaderError(HeaderError::Missing));
  if ((kinds_repeated_ & bit) != 0) return std::unexpected(HeaderError(HeaderError::UnexpectedRepeat));
  return value_of(headers_[first_of_kind(field_kinds(), header_count_, kind)]);
}

std::string RawMessage::debug_text() const {
  std::string out = "RawMessage { kind: ";
  if (is_request()) {
    out += "Request(" + request_method()->debug_text() + ")";
  } else {
    out += "Response(" + kind_.status.debug_text() + ")";
  }
  out += ", headers: " + util::decimal(uint64_t{header_count_});
  out += ", body: " + util::decimal(uint64_t{body_.size()}) + " }";
  return out;
}

FindHeaders::FindHeaders(std::string_view bytes, std::span<const HeaderField> fields, HeaderKind wanted)
    : bytes_(bytes), fields_(fields), wanted_(wanted) {
  if (!wanted_.is_other()) {
    wanted_name_ = wanted_.name();
    wanted_compact_ = wanted_.compact_form().value_or('\0');
  }
}

std::optional<HeaderMatch> FindHeaders::next() {
  if (kinds_ != nullptr) {
    // The kinds noted at parse: a known kind is one byte compare; an Other
    // kind can only be a field whose name the table does not know.
    const uint8_t wanted = wanted_.known();
    while (!fields_.empty()) {
      const HeaderField& field = fields_.front();
      const uint8_t kind = *kinds_;
      fields_ = fields_.subspan(1);
      ++kinds_;
      if (kind != wanted) continue;
      std::string_view name = slice(bytes_, field.name());
      if (wanted == HeaderKind::Other && !header_name_equals(name, wanted_.name())) continue;
      if (single_) fields_ = {};
      return HeaderMatch{name, slice(bytes_, field.value())};
    }
    return std::nullopt;
  }
  while (!fields_.empty()) {
    const HeaderField& field = fields_.front();
    fields_ = fields_.subspan(1);
    std::string_view name = slice(bytes_, field.name());
    bool matches = false;
    if (!wanted_.is_other()) {
      // A name equal to a known name or compact letter is a token already.
      if (name.size() == 1) {
        matches = wanted_compact_ != 0 && (name[0] | 0x20) == wanted_compact_;
      } else {
        matches = name.size() == wanted_name_.size() && (name[0] | 0x20) == (wanted_name_[0] | 0x20) &&
                  header_name_equals(name, wanted_name_);
      }
    } else {
      auto kind = header_kind_from_name(name);
      matches = kind && *kind == wanted_;
    }
    if (matches) return HeaderMatch{name, slice(bytes_, field.value())};
  }
  return std::nullopt;
}

std::optional<std::string_view> first_header_value(const RawMessage& message, HeaderKind kind) {
  auto match = FindHeaders(message, kind).next();
  if (!match) return std::nullopt;
  return match->value;
}

std::optional<std::string_view> HeaderElements::next_trimmed() {
  while (auto element = next()) {
    if (!element->empty()) return element;
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderElements::next() {
  for (;;) {
    if (auto element = current_.split_next()) return element;
    auto field = fields_.next();
    if (!field) return std::nullopt;
    current_ = CommaSplitter(field->value);
  }
}

}  // namespace tavrin::sip
