// RawMessage construction, accessors and header look-ups.
#include "core/sip/raw_message.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/sip/name_addr.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

namespace {

// Slots for `count` fields followed by one kind byte per field.
constexpr size_t field_slots(size_t count) { return count + (count + sizeof(HeaderField) - 1) / sizeof(HeaderField); }

// A message's bytes with room for up to Capacity fields and their kinds, in
// one allocation; with Noted, also room for its From and To as read once.
struct NoAddresses {};
template <size_t Capacity, bool Noted>
struct StoredMessage {
  explicit StoredMessage(std::string text) : bytes(std::move(text)) {}
  std::string bytes;
  alignas(HeaderField) unsigned char slots[field_slots(Capacity) * sizeof(HeaderField)];
  [[no_unique_address]] std::conditional_t<Noted, NotedAddresses, NoAddresses> addresses;
};

// Where a stored message's parts are.
struct Stored {
  RawMessage::Buffer bytes;
  HeaderField* slots = nullptr;
  NotedAddresses* addresses = nullptr;
};

// The shared bytes, the first slot and the address room of their StoredMessage.
template <size_t Capacity, bool Noted>
Stored store(std::string text) {
  auto stored = std::make_shared<StoredMessage<Capacity, Noted>>(std::move(text));
  const std::string* bytes = &stored->bytes;
  auto* slots = reinterpret_cast<HeaderField*>(stored->slots);
  NotedAddresses* addresses = nullptr;
  if constexpr (Noted) addresses = &stored->addresses;
  return {RawMessage::Buffer(std::move(stored), bytes), slots, addresses};
}

template <bool Noted>
Stored store_fitting(std::string text, size_t count) {
  if (count <= 8) return store<8, Noted>(std::move(text));
  if (count <= 16) return store<16, Noted>(std::move(text));
  return store<32, Noted>(std::move(text));
}

// Frames `bytes` into `fields`; when they frame, `build(layout, kinds)` makes
// the message, given the kinds the parser noted for the first fields as it
// read their names.
template <typename Build>
std::expected<RawMessage, FramingError> frame(std::string_view bytes, const ParseLimits& limits,
                                              LineEndings line_endings, std::vector<HeaderField>& fields,
                                              Build build) {
  std::array<uint8_t, 128> kinds;
  auto layout = parse_message(bytes, limits, line_endings, fields, kinds);
  if (!layout) return std::unexpected(layout.error());
  return build(*layout, std::span<const uint8_t>(kinds).first(std::min(kinds.size(), fields.size())));
}

}  // namespace

void RawMessage::keep_fields(HeaderField* slots, std::span<const HeaderField> fields,
                             std::span<const uint8_t> noted_kinds) {
  std::uninitialized_copy(fields.begin(), fields.end(), slots);
  auto* kinds = reinterpret_cast<uint8_t*>(slots + fields.size());
  const std::string_view all = *bytes_;
  // The masks are gathered in registers: the kind bytes stored on the way
  // could alias the members, which would be read back at every field.
  uint64_t present = kinds_present_;
  uint64_t repeated = kinds_repeated_;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto known = i < noted_kinds.size() ? static_cast<HeaderKind::Known>(noted_kinds[i])
                                              : known_kind_of_token(slice(all, fields[i].name()));
    kinds[i] = known;
    if (known == HeaderKind::Other) continue;
    repeated |= present & kind_bit(known);
    present |= kind_bit(known);
  }
  kinds_present_ = present;
  kinds_repeated_ = repeated;
  headers_ = slots;
}

void RawMessage::note_method() {
  if (!is_request()) return;
  // The known method Method::parse() reads, or Extension (with nothing
  // noted) for any other text. No wire name is longer than nine bytes, so a
  // longer text is not made into an extension only to be dropped.
  const std::string_view text = method_text();
  if (text.size() > 9) return;
  if (auto method = Method::parse(text)) method_known_ = method->known();
}

RawMessage::RawMessage(Buffer bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
                       std::span<const uint8_t> noted_kinds)
    : bytes_(std::move(bytes)), header_count_(saturate_offset(fields.size())), body_(layout.body), kind_(layout.kind) {
  note_method();
  if (fields.empty()) return;
  auto block = std::make_shared_for_overwrite<HeaderField[]>(field_slots(fields.size()));
  keep_fields(block.get(), fields, noted_kinds);
  field_block_ = std::move(block);
}

RawMessage::RawMessage(std::string bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
                       std::span<const uint8_t> noted_kinds)
    : RawMessage(std::move(bytes), fields, layout, noted_kinds, Addresses::OnDemand) {}

RawMessage::RawMessage(std::string bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
                       std::span<const uint8_t> noted_kinds, Addresses addresses)
    : header_count_(saturate_offset(fields.size())), body_(layout.body), kind_(layout.kind) {
  Stored stored;
  const size_t count = fields.size();
  if (count <= 32) {
    stored = addresses == Addresses::Noted ? store_fitting<true>(std::move(bytes), count)
                                           : store_fitting<false>(std::move(bytes), count);
  } else {
    // Many fields: a block of their own, not room for the most a message
    // may have; the addresses are read on demand.
    stored.bytes = std::make_shared<const std::string>(std::move(bytes));
    auto block = std::make_shared_for_overwrite<HeaderField[]>(field_slots(count));
    stored.slots = block.get();
    field_block_ = std::move(block);
  }
  bytes_ = std::move(stored.bytes);
  note_method();
  keep_fields(stored.slots, fields, noted_kinds);
  if (stored.addresses == nullptr) return;
  // Read as from_header(), to_header(), cseq() and call_id() read them on demand.
  auto read = [this](HeaderKind::Known kind) -> std::expected<NameAddr, HeaderError> {
    auto value = single_header(kind);
    if (!value) return std::unexpected(value.error());
    return parse_tagged_name_addr(*value);
  };
  stored.addresses->from = read(HeaderKind::From);
  stored.addresses->to = read(HeaderKind::To);
  if (auto value = single_header(HeaderKind::CSeq); value) {
    stored.addresses->cseq = parse_cseq(*value);
  } else {
    stored.addresses->cseq = std::unexpected(value.error());
  }
  // The marks leave no room for an offset at their values: bytes that long
  // read their Call-ID on demand.
  if (auto call_id = this->call_id(); !call_id) {
    stored.addresses->call_id_at = call_id.error() == HeaderError(HeaderError::Missing) ? NotedAddresses::kCallIdMissing
                                                                                       : NotedAddresses::kCallIdRepeated;
  } else if (this->bytes().size() < NotedAddresses::kCallIdOnDemand) {
    stored.addresses->call_id_at = static_cast<uint32_t>(call_id->data() - this->bytes().data());
    stored.addresses->call_id_size = static_cast<uint32_t>(call_id->size());
  }
  addresses_ = stored.addresses;
}

std::expected<RawMessage, FramingError> RawMessage::parse(Buffer bytes, const ParseLimits& limits,
                                                          LineEndings line_endings,
                                                          std::vector<HeaderField>& fields) {
  if (!bytes) bytes = std::make_shared<const std::string>();
  const std::string_view text = *bytes;
  return frame(text, limits, line_endings, fields, [&](const MessageLayout& layout, std::span<const uint8_t> kinds) {
    return RawMessage(std::move(bytes), fields, layout, kinds);
  });
}

std::expected<RawMessage, FramingError> RawMessage::parse_copy(std::string_view bytes, const ParseLimits& limits,
                                                               LineEndings line_endings,
                                                               std::vector<HeaderField>& fields) {
  // The caller's bytes are read where they are and copied only when they
  // frame: offsets into them are offsets into the copy.
  return frame(bytes, limits, line_endings, fields, [&](const MessageLayout& layout, std::span<const uint8_t> kinds) {
    return RawMessage(std::string(bytes), fields, layout, kinds, Addresses::Noted);
  });
}

std::expected<RawMessage, FramingError> RawMessage::parse_copy_message(std::string_view bytes,
                                                                       const ParseLimits& limits,
                                                                       LineEndings line_endings,
                                                                       std::vector<HeaderField>& fields) {
  // The parse reads nothing past the body's end, so the fields and the
  // layout are those of the message's own bytes.
  return frame(bytes, limits, line_endings, fields, [&](const MessageLayout& layout, std::span<const uint8_t> kinds) {
    return RawMessage(std::string(bytes.substr(0, layout.body.end)), fields, layout, kinds, Addresses::Noted);
  });
}

std::expected<RawMessage, FramingError> RawMessage::parse_default(std::string_view bytes,
                                                                  std::vector<HeaderField>& fields) {
  return parse_copy(bytes, ParseLimits::defaults(), LineEndings::Lenient, fields);
}

std::expected<RawMessage, FramingError> RawMessage::parse_owned(std::string bytes) {
  // The field list is scratch: the message keeps its own copy. Each thread
  // reuses one, so that checking a built message allocates for the message
  // alone.
  thread_local std::vector<HeaderField> fields;
  const std::string_view text = bytes;
  return frame(text, ParseLimits::built_message(), LineEndings::Strict, fields,
               [&](const MessageLayout& layout, std::span<const uint8_t> kinds) {
                 return RawMessage(std::move(bytes), fields, layout, kinds);
               });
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
  if (method_known_ != Method::Extension) return Method(method_known_);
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

std::optional<HeaderMatch> FindHeaders::next_by_name() {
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
