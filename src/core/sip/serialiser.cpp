// The request and response writers, the header block and line writers, and
// the draft operations of responses.
#include "core/sip/serialiser.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "util/byte_scan.hpp"
#include "util/decimal_digits.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

// The message the writer hands out, made over the fields it noted while
// writing (RawMessage lets it use its constructor).
struct WrittenMessage {
  static RawMessage make(std::string bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
                         std::span<const uint8_t> kinds) {
    return RawMessage(std::move(bytes), fields, layout, kinds);
  }
};

namespace {

// The fields of a message as the writer puts its lines down, with the kind
// of each, so that the message is handed out without parsing its bytes
// again. Every line the writer puts down reads back as written: the value
// holds no CR or LF (append_unfolded_value refuses them outside a fold and
// writes a fold as one space), and a known kind's name is a token of that
// kind. `plain` turns false at any line whose reading the writer does not
// know by construction: an Other name that is not a token, a Content-Length
// entry beside the one it writes, more fields than a built message may hold.
// Such a message is parsed after all, and refused or read as before.
// The fields are kept in storage left unset: a message notes a handful of
// the most it may hold, and only the first `count` are ever read.
struct FieldNotes {
  static constexpr size_t kMost = ParseLimits::built_message().max_headers;
  static_assert(std::is_trivially_copyable_v<HeaderField> && std::is_trivially_destructible_v<HeaderField>);
  alignas(HeaderField) std::byte storage[kMost * sizeof(HeaderField)];
  std::array<uint8_t, kMost> kinds;
  size_t count = 0;
  bool plain = true;

  std::span<const HeaderField> fields() const {
    return {std::launder(reinterpret_cast<const HeaderField*>(storage)), count};
  }

  // An entry's line, from `start`: the name up to `colon`, the value from
  // after it to the end of what is written.
  void note(std::string_view out, size_t start, size_t colon, HeaderKind::Known kind) {
    if (kind == HeaderKind::ContentLength) plain = false;
    add(out, start, colon, kind);
  }
  // A line of the entry's form that the writer writes itself.
  void add(std::string_view out, size_t start, size_t colon, HeaderKind::Known kind) {
    if (!plain) return;
    if (count == kMost) {
      plain = false;
      return;
    }
    const Span value = trim_span(out, Span{saturate_offset(colon + 1), saturate_offset(out.size())});
    std::construct_at(reinterpret_cast<HeaderField*>(storage) + count,
                      HeaderField{saturate_offset(start), saturate_offset(colon), value.start, value.end});
    kinds[count] = kind;
    ++count;
  }
};

// The known kind the parse notes for an entry's name; Other with `plain`
// cleared when the name is not a token.
HeaderKind::Known noted_kind(const HeaderKind& kind, FieldNotes& notes) {
  if (!kind.is_other()) return kind.known();
  const std::string_view name = kind.name();
  if (!util::is_token(name)) {
    notes.plain = false;
    return HeaderKind::Other;
  }
  return known_kind_of_token(name);
}

// An entry's place in the written order: its index in kHeaderOrder, or
// kLater for every other kind (written after them, in insertion order).
constexpr uint8_t kLater = std::size(kHeaderOrder);

constexpr std::array<uint8_t, HeaderKind::kKnownCount + 1> make_order_rank() {
  std::array<uint8_t, HeaderKind::kKnownCount + 1> ranks{};
  ranks.fill(kLater);
  for (size_t i = 0; i < std::size(kHeaderOrder); ++i) ranks[kHeaderOrder[i]] = static_cast<uint8_t>(i);
  return ranks;
}

constexpr std::array<uint8_t, HeaderKind::kKnownCount + 1> kOrderRank = make_order_rank();

// The entries ordered by counting; a built message holds no more fields.
constexpr size_t kOrderedEntries = ParseLimits::built_message().max_headers;
static_assert(kOrderRank[HeaderKind::Via] == 0 && kOrderRank[HeaderKind::Contact] == 8 &&
              kOrderRank[HeaderKind::Other] == kLater);

bool has_kind(std::span<const HeaderEntry> entries, HeaderKind::Known known) {
  for (const HeaderEntry& entry : entries) {
    if (!entry.kind.is_other() && entry.kind.known() == known) return true;
  }
  return false;
}

// The known kinds the entries hold, one bit each, read in one walk.
static_assert(HeaderKind::Other < 64);
uint64_t kinds_held(std::span<const HeaderEntry> entries) {
  uint64_t held = 0;
  for (const HeaderEntry& entry : entries) held |= uint64_t{1} << entry.kind.known();
  return held & ~(uint64_t{1} << HeaderKind::Other);
}

// The first of `required` the entries lack, as MissingField with its name.
std::expected<void, BuildError> require_kinds(std::span<const HeaderEntry> entries,
                                              std::span<const HeaderKind::Known> required) {
  const uint64_t held = kinds_held(entries);
  for (HeaderKind::Known known : required) {
    if ((held & (uint64_t{1} << known)) == 0) return std::unexpected(BuildError::missing_field(HeaderKind(known).name()));
  }
  return {};
}

// The writer's place in room sized for everything it writes (room_for()),
// so that no write checks a capacity.
struct Cursor {
  char* begin;
  char* at;

  size_t size() const { return static_cast<size_t>(at - begin); }
  std::string_view written() const { return {begin, size()}; }
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void put(char c) { *at++ = c; }
  void put_crlf() {
    std::memcpy(at, "\r\n", 2);
    at += 2;
  }
  void put_decimal(uint64_t value) {
    char digits[20];
    put(util::decimal_digits(value, digits));
  }
};

// The most bytes the writers put down past the end of what they keep: a
// name's slot is copied whole (see write_line).
constexpr size_t kSlotSlack = 32;
// The most digits of a 32-bit number.
constexpr size_t kNumberRoom = 10;

// append_unfolded_value() into the cursor: a value without CR or LF, as
// nearly every one is, goes as it stands; any other is unfolded as before,
// its written part kept on a fault.
std::expected<void, BuildError> put_value(std::string_view value, Cursor& out) {
  if (util::find_any_byte(value, 0, '\r', '\n') >= value.size()) [[likely]] {
    out.put(value);
    return {};
  }
  std::string unfolded;
  auto appended = append_unfolded_value(value, unfolded);
  out.put(unfolded);
  if (!appended) return std::unexpected(BuildError::illegal_value(appended.error()));
  return {};
}

// Each known kind's name with the colon and space after it, so that a line
// opens with one append; a size of zero sends a name too long for its slot
// the long way.
struct NamesWithColon {
  static constexpr size_t kRoom = 32;
  std::array<std::array<char, kRoom>, HeaderKind::kKnownCount> text{};
  std::array<uint8_t, HeaderKind::kKnownCount> size{};
};

[[gnu::always_inline]] inline const NamesWithColon& names_with_colon() {
  static const NamesWithColon table = [] {
    NamesWithColon names;
    for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
      const std::string_view name = HeaderKind(static_cast<HeaderKind::Known>(known)).name();
      if (name.size() + 2 > NamesWithColon::kRoom) continue;
      std::memcpy(names.text[known].data(), name.data(), name.size());
      names.text[known][name.size()] = ':';
      names.text[known][name.size() + 1] = ' ';
      names.size[known] = static_cast<uint8_t>(name.size() + 2);
    }
    return names;
  }();
  return table;
}

// The most bytes an entry's line takes: its name with the colon and space,
// the value (which unfolding only shortens) and the CR LF.
size_t line_room(const HeaderEntry& entry) {
  const HeaderValue& value = entry.value;
  // A known kind's name is sized by its slot (less its colon and space).
  const size_t known = entry.kind.known();
  const NamesWithColon& names = names_with_colon();
  const size_t name_size =
      known < HeaderKind::kKnownCount && names.size[known] != 0 ? names.size[known] - 2u : entry.kind.name().size();
  size_t room = name_size + 4 + value.text.size();
  switch (value.kind) {
    case HeaderValue::Text: break;
    case HeaderValue::Tagged: room += 5 + value.tag.size(); break;
    case HeaderValue::Number: room += kNumberRoom; break;
    case HeaderValue::CSeq: room += kNumberRoom + 1; break;
  }
  return room;
}

// The most bytes the header block takes: every line, Content-Type,
// Content-Length with its digits, the empty line and the body.
size_t room_for(const MessageDraft& draft) {
  size_t room = draft.body.size() + 16 + kNumberRoom + 4;
  for (const HeaderEntry& entry : draft.headers) room += line_room(entry);
  if (draft.content_type) room += 14 + draft.content_type->size() + 2;
  return room;
}

std::expected<RawMessage, BuildError> finish(std::string bytes) {
  auto message = RawMessage::parse_owned(std::move(bytes));
  if (!message) return std::unexpected(BuildError::not_well_formed(message.error()));
  return std::move(*message);
}

// The written message over its noted fields, when every field was noted and
// the whole fits a built message's limit; else finish(), which parses it.
// The body runs from after the empty line to the end: the writer's
// Content-Length counts exactly the body it appends.
std::expected<RawMessage, BuildError> finish_noted(std::string bytes, const FieldNotes& notes, MessageKind kind,
                                                   size_t body_start) {
  if (!notes.plain || bytes.size() > ParseLimits::built_message().max_message_bytes) return finish(std::move(bytes));
  const MessageLayout layout{kind, Span{saturate_offset(body_start), saturate_offset(bytes.size())}};
  return WrittenMessage::make(std::move(bytes), notes.fields(), layout,
                              std::span(notes.kinds).first(notes.count));
}

}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) { return util::equals_ignore_case(a, b); }

std::expected<void, BuildError> require_header(std::span<const HeaderEntry> entries, const HeaderKind& kind,
                                               std::string_view name) {
  for (const HeaderEntry& entry : entries) {
    if (entry.kind == kind) return {};
  }
  return std::unexpected(BuildError::missing_field(name));
}

namespace {

// The line of an entry, within room of line_room() and kSlotSlack.
std::expected<void, BuildError> write_line(const HeaderEntry& entry, Cursor& out, FieldNotes* notes) {
  const HeaderValue& value = entry.value;
  if (value.kind == HeaderValue::Tagged && (value.tag.empty() || has_non_token_char(value.tag))) {
    return std::unexpected(BuildError::illegal_value(kTagIsAToken));
  }
  const size_t start = out.size();
  size_t colon = 0;
  const size_t known = entry.kind.known();
  const NamesWithColon& names = names_with_colon();
  if (known < HeaderKind::kKnownCount && names.size[known] != 0) {
    // The whole slot in one fixed-size copy; what lies past the name is
    // written over next.
    std::memcpy(out.at, names.text[known].data(), NamesWithColon::kRoom);
    out.at += names.size[known];
    colon = out.size() - 2;
  } else {
    out.put(entry.kind.name());
    colon = out.size();
    out.put(": ");
  }
  switch (value.kind) {
    case HeaderValue::Text:
      if (auto put = put_value(value.text, out); !put) return put;
      break;
    case HeaderValue::Tagged:
      if (auto put = put_value(value.text, out); !put) return put;
      out.put(";tag=");
      out.put(value.tag);
      break;
    case HeaderValue::Number:
      out.put_decimal(uint64_t{value.number});
      break;
    case HeaderValue::CSeq:
      out.put_decimal(uint64_t{value.number});
      out.put(' ');
      out.put(value.text);
      break;
  }
  if (notes != nullptr) notes->note(out.written(), start, colon, noted_kind(entry.kind, *notes));
  out.put_crlf();
  return {};
}

// The header block, within room of room_for() and kSlotSlack; with notes,
// the body starts at the returned offset.
std::expected<size_t, BuildError> write_block(const MessageDraft& draft, Cursor& out, FieldNotes* notes) {
  // The entries by rank, each rank in insertion order, by counting: the
  // ranks are read once, each rank's entries get consecutive places in
  // `order`, and the entries are written from there. A draft with more
  // entries than `order` holds (more than a built message may carry) is
  // written rank by rank over the whole list instead.
  const std::span<const HeaderEntry> entries = draft.headers;
  std::array<uint8_t, kOrderedEntries> ranks;
  std::array<uint16_t, kLater + 2> starts{};
  if (entries.size() <= kOrderedEntries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      ranks[i] = kOrderRank[entries[i].kind.known()];
      ++starts[ranks[i] + 1];
    }
    for (size_t rank = 1; rank < starts.size(); ++rank) starts[rank] = uint16_t(starts[rank] + starts[rank - 1]);
    std::array<uint16_t, kOrderedEntries> order;
    for (size_t i = 0; i < entries.size(); ++i) order[starts[ranks[i]]++] = uint16_t(i);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (auto written = write_line(entries[order[i]], out, notes); !written) return std::unexpected(written.error());
    }
  } else {
    for (uint8_t rank = 0; rank <= kLater; ++rank) {
      for (const HeaderEntry& entry : entries) {
        if (kOrderRank[entry.kind.known()] != rank) continue;
        if (auto written = write_line(entry, out, notes); !written) return std::unexpected(written.error());
      }
    }
  }
  if (draft.content_type) {
    const size_t start = out.size();
    out.put("Content-Type: ");
    if (auto put = put_value(*draft.content_type, out); !put) return std::unexpected(put.error());
    if (notes != nullptr) notes->add(out.written(), start, start + 12, HeaderKind::ContentType);
    out.put_crlf();
  }
  if (static_cast<uint64_t>(draft.body.size()) > UINT32_MAX) return std::unexpected(BuildError::illegal_value(kBodyTooLarge));
  const size_t length_start = out.size();
  out.put("Content-Length: ");
  out.put_decimal(uint64_t{draft.body.size()});
  if (notes != nullptr) notes->add(out.written(), length_start, length_start + 14, HeaderKind::ContentLength);
  out.put("\r\n\r\n");
  const size_t body_start = out.size();
  out.put(draft.body);
  return body_start;
}

// Appends to `out` what `write` puts down within `room` more bytes (and
// kSlotSlack), keeping what it wrote when it fails.
template <typename Write>
auto append_written(std::string& out, size_t room, Write write) {
  const size_t kept = out.size();
  decltype(write(std::declval<Cursor&>())) result;
  out.resize_and_overwrite(kept + room + kSlotSlack, [&](char* data, size_t) {
    Cursor cursor{data, data + kept};
    result = write(cursor);
    return cursor.size();
  });
  return result;
}

}  // namespace

std::expected<void, BuildError> write_header_line(const HeaderEntry& entry, std::string& out) {
  return append_written(out, line_room(entry), [&](Cursor& cursor) { return write_line(entry, cursor, nullptr); });
}

std::expected<void, BuildError> write_header_block(const MessageDraft& draft, std::string& out) {
  return append_written(out, room_for(draft), [&](Cursor& cursor) -> std::expected<void, BuildError> {
    auto written = write_block(draft, cursor, nullptr);
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

std::expected<RawMessage, BuildError> write_request(const RequestDraft& draft) {
  static constexpr HeaderKind::Known kRequired[6] = {HeaderKind::Via, HeaderKind::MaxForwards, HeaderKind::From,
                                                     HeaderKind::To,  HeaderKind::CallId,      HeaderKind::CSeq};
  if (auto held = require_kinds(draft.message.headers, kRequired); !held) return std::unexpected(held.error());

  std::string_view uri = draft.request_uri;
  if (uri.empty()) return std::unexpected(BuildError::missing_field("Request-URI"));
  if (uri.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(BuildError::illegal_value(kValueHoldsLineBreak));
  }
  if (uri.find_first_of(" \t") != std::string_view::npos) {
    return std::unexpected(BuildError::illegal_value(kUriHoldsWhitespace));
  }

  const std::string_view method = draft.method.text();
  std::string out;
  FieldNotes notes;
  auto block = append_written(out, method.size() + 1 + uri.size() + 10 + room_for(draft.message), [&](Cursor& cursor) {
    cursor.put(method);
    cursor.put(' ');
    cursor.put(uri);
    cursor.put(" SIP/2.0\r\n");
    return write_block(draft.message, cursor, &notes);
  });
  if (!block) return std::unexpected(block.error());
  // The request line reads back as written when the method is a token and
  // the Request-URI does not open with "<" (its other bytes are checked above).
  if (!util::is_token(method) || uri.front() == '<') return finish(std::move(out));
  const uint32_t uri_start = saturate_offset(method.size() + 1);
  const MessageKind kind = MessageKind::request(Span{0, saturate_offset(method.size())},
                                                Span{uri_start, saturate_offset(uri_start + uri.size())});
  return finish_noted(std::move(out), notes, kind, *block);
}

namespace {

// write_response() of a draft known to hold a Via entry.
std::expected<RawMessage, BuildError> write_response_with_via(const ResponseDraft& draft) {
  if (draft.reason && draft.reason->find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(BuildError::illegal_value(kValueHoldsLineBreak));
  }
  const std::string_view phrase = draft.reason ? *draft.reason : reason_phrase(draft.status).value_or("");
  std::string out;
  FieldNotes notes;
  Span reason;
  // "SIP/2.0 ", up to five digits, a space, the phrase and CR LF.
  auto block = append_written(out, 16 + phrase.size() + room_for(draft.message), [&](Cursor& cursor) {
    cursor.put("SIP/2.0 ");
    if (draft.status >= 100 && draft.status <= 999) {
      // The usual three digits, written directly.
      const char digits[3] = {char('0' + draft.status / 100), char('0' + draft.status / 10 % 10),
                              char('0' + draft.status % 10)};
      cursor.put(std::string_view(digits, 3));
    } else {
      cursor.put_decimal(uint64_t{draft.status});
    }
    cursor.put(' ');
    cursor.put(phrase);
    // The reason runs from after the status's space to the line's end.
    reason = Span{12, saturate_offset(cursor.size())};
    cursor.put_crlf();
    return write_block(draft.message, cursor, &notes);
  });
  if (!block) return std::unexpected(block.error());
  // A status line reads back as written for a status of three digits from 100.
  if (draft.status < 100 || draft.status > 699) return finish(std::move(out));
  return finish_noted(std::move(out), notes, MessageKind::response(StatusCode{draft.status}, reason), *block);
}

}  // namespace

std::expected<RawMessage, BuildError> write_response(const ResponseDraft& draft) {
  if (!has_kind(draft.message.headers, HeaderKind::Via)) return std::unexpected(BuildError::missing_field("Via"));
  return write_response_with_via(draft);
}

std::expected<RawMessage, BuildError> write_response_checked(const ResponseDraft& draft) {
  static constexpr HeaderKind::Known kRequired[5] = {HeaderKind::Via, HeaderKind::From, HeaderKind::To,
                                                     HeaderKind::CallId, HeaderKind::CSeq};
  if (auto held = require_kinds(draft.message.headers, kRequired); !held) return std::unexpected(held.error());
  return write_response_with_via(draft);
}

ResponseDraft response_from_request(const RawMessage& request, uint16_t status) {
  ResponseDraft draft;
  draft.status = status;
  static constexpr HeaderKind::Known kCopied[4] = {HeaderKind::From, HeaderKind::To, HeaderKind::CallId,
                                                   HeaderKind::CSeq};
  // Each known kind's place in kCopied; kNotCopied for the others.
  static constexpr uint8_t kNotCopied = 0xff;
  static constexpr auto kCopiedSlot = [] {
    std::array<uint8_t, HeaderKind::kKnownCount + 1> slots{};
    slots.fill(kNotCopied);
    for (size_t k = 0; k < std::size(kCopied); ++k) slots[kCopied[k]] = static_cast<uint8_t>(k);
    return slots;
  }();
  // One walk over the request's fields by their noted kinds: every Via in
  // order, and where the first of each copied kind is.
  const std::span<const HeaderField> fields = request.headers();
  std::array<size_t, std::size(kCopied)> first;
  first.fill(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const HeaderKind::Known known = request.header_kind_at(i);
    if (known == HeaderKind::Via) {
      draft.message.push_text(HeaderKind::Via, request.value_of(fields[i]));
      continue;
    }
    const uint8_t slot = kCopiedSlot[known];
    if (slot != kNotCopied && first[slot] == fields.size()) first[slot] = i;
  }
  for (size_t k = 0; k < std::size(kCopied); ++k) {
    if (first[k] != fields.size()) draft.message.push_text(kCopied[k], request.value_of(fields[first[k]]));
  }
  return draft;
}

ResponseDraft copy_record_route(ResponseDraft draft, const RawMessage& request) {
  auto routes = find_headers(request, HeaderKind::RecordRoute);
  while (auto route = routes.next()) draft.message.push_text(HeaderKind::RecordRoute, route->value);
  return draft;
}

ResponseDraft add_to_tag(ResponseDraft draft, std::string_view tag) {
  for (const HeaderEntry& entry : draft.message.headers) {
    if (entry.kind.is_other() || entry.kind.known() != HeaderKind::To) continue;
    if (entry.value.kind == HeaderValue::Tagged) return draft;
    if (entry.value.kind != HeaderValue::Text) continue;
    // A tag is a parameter: a value without a semicolon has none.
    if (entry.value.text.find(';') == std::string_view::npos) continue;
    auto address = parse_name_addr(entry.value.text);
    if (address && address->tag()) return draft;
  }
  for (HeaderEntry& entry : draft.message.headers) {
    if (entry.kind.is_other() || entry.kind.known() != HeaderKind::To) continue;
    if (entry.value.kind == HeaderValue::Text) entry.value = HeaderValue::of_tagged(entry.value.text, tag);
  }
  return draft;
}

}  // namespace tavrin::sip
