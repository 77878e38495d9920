// The SIP message header accessors: tavrin_message_header,
// tavrin_message_header_count, tavrin_message_header_element and
// tavrin_message_header_element_count. Each parses the application's bytes
// afresh in place (the field list is the only allocation), finds the fields
// (or their comma-separated elements) that carry a name, and answers with
// offsets into the application's own buffer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/raw_message.hpp"
#include "ffi/arguments.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace {

using tavrin::ffi::Outcome;
using tavrin::ffi::Read;
using tavrin::ffi::refuse;
using Status = tavrin::ffi::TavrinStatus;

// The caller's bytes parsed in place: the fields' offsets count from the
// start of the caller's buffer.
struct HeaderQuery {
  // A view of the caller's buffer, not a copy, so a query is good only within the export call that
  // built it.
  std::string_view bytes;
  std::vector<tavrin::sip::HeaderField> fields;
  tavrin::sip::HeaderKind kind;

  // Starts a new walk over the matching fields on each call. The line accessors step through it
  // directly, and the element accessors wrap it in HeaderElements.
  tavrin::sip::FindHeaders find() const { return tavrin::sip::FindHeaders(bytes, fields, kind); }
};

// The result converts both to Outcome and to Read<HeaderQuery>, so the parsing helper and the
// exports refuse in the same way.
std::unexpected<tavrin::ffi::Refusal> invalid(std::string text) {
  return refuse(Status::InvalidArgument, std::move(text));
}

// The message and the name, checked and parsed. The kind of a name no table
// knows borrows the caller's text, which lives for the call.
Read<HeaderQuery> read_header_query(const uint8_t* message, size_t message_len, const char* name, size_t name_len) {
  // Two layers of answer: an error is the check's own refusal, passed on unchanged, while an empty
  // optional means the argument was not given, which is refused here because both are required.
  auto bytes = tavrin::ffi::check_length_arg("message", message, message_len);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return invalid("message is required and was not given");
  auto text = tavrin::ffi::read_text_arg("name", name, name_len);
  if (!text) return std::unexpected(text.error());
  if (!*text) return invalid("name is required and was not given");
  // The name is settled before the message is parsed, so when both are bad the refusal speaks of
  // the name.
  std::optional<tavrin::sip::HeaderKind> kind = tavrin::sip::header_kind_from_name(**text);
  if (!kind) {
    return invalid(tavrin::util::format("name is {}, which is not a token and so names no header field",
                                        {tavrin::util::quoted(**text)}));
  }
  // The one allocation of a call: room for as many fields as the limits allow.
  constexpr tavrin::sip::ParseLimits limits = tavrin::sip::ParseLimits::defaults();
  HeaderQuery query{std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()), {}, *kind};
  query.fields.reserve(limits.max_headers);
  // The parser fills query.fields through the reference. The query is returned only when the whole
  // parse succeeded, so no accessor walks a half-filled list.
  auto parsed = tavrin::sip::parse_message(query.bytes, limits, tavrin::sip::LineEndings::Lenient, query.fields);
  if (!parsed) return invalid("message is not a SIP message: " + parsed.error().text());
  // Moving the query out leaves its view valid, because the view points at the caller's buffer and
  // not into the query.
  return query;
}

// The offset of `piece` from the start of the caller's bytes.
Outcome locate(const HeaderQuery& query, std::string_view piece, size_t* out_offset, size_t* out_len) {
  std::string_view all = query.bytes;
  // The built-in comparison of pointers into different buffers has no specified result;
  // std::less_equal gives a total order, so a stray piece can be tested at all.
  std::less_equal<const char*> not_after;
  // The start is placed within the message first, so the subtraction runs only on pointers of one
  // buffer; then the length is checked. In a message of 100 bytes a piece at offset 90 may hold 10
  // bytes but not 11, and an empty piece at offset 100 still passes.
  bool inside = not_after(all.data(), piece.data()) && not_after(piece.data(), all.data() + all.size()) &&
                static_cast<size_t>(piece.data() - all.data()) + piece.size() <= all.size();
  // Panic rather than InvalidArgument, because the parser and not the caller broke the rule. The
  // outputs are written only after this check.
  if (!inside) return refuse(Status::Panic, "a value the parser returned is not inside the message it parsed");
  *out_offset = static_cast<size_t>(piece.data() - all.data());
  *out_len = piece.size();
  return {};
}

std::string header_display(const tavrin::sip::HeaderKind& kind) { return std::string(kind.name()); }

}  // namespace

// Finds the line by counting matches from 0, so index 2 is the third match, and answers with its
// whole value, commas included. Each call parses the message again, so reading n lines one by one
// costs n parses.
extern "C" TAVRIN_EXPORT uint32_t tavrin_message_header(const uint8_t* message, size_t message_len, const char* name,
                                                        size_t name_len, size_t index, size_t* out_offset,
                                                        size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    // Checked before any parsing, so that locate can write through both pointers without testing
    // them.
    if (out_offset == nullptr || out_len == nullptr) return invalid("out_offset and out_len are both required");
    auto query = read_header_query(message, message_len, name, name_len);
    if (!query) return std::unexpected(query.error());
    auto fields = query->find();
    size_t seen = 0;
    while (auto field = fields.next()) {
      if (seen == index) return locate(*query, field->value, out_offset, out_len);
      ++seen;
    }
    // Reached only after the walk has run out, so `seen` is now the full number of matches. With
    // two lines, index 2 is refused as "index is 2" on "2 lines". A header that is absent is
    // refused here for every index.
    return invalid(tavrin::util::format("index is {}, and {} is on {} lines",
                                        {index, header_display(query->kind), seen}));
  });
}

// The valid indexes for tavrin_message_header run from 0 to this count less one. A header that is
// absent is a success with count 0, not a refusal.
extern "C" TAVRIN_EXPORT uint32_t tavrin_message_header_count(const uint8_t* message, size_t message_len,
                                                              const char* name, size_t name_len, size_t* out_count) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_count == nullptr) return invalid("out_count is null");
    auto query = read_header_query(message, message_len, name, name_len);
    if (!query) return std::unexpected(query.error());
    auto fields = query->find();
    // Counted in a local, so *out_count changes only when the call succeeds.
    size_t count = 0;
    while (fields.next()) ++count;
    *out_count = count;
    return {};
  });
}

// Like tavrin_message_header, but the index counts single elements. For a list header with one
// line holding "a, b" and a second holding "c", index 2 names "c".
extern "C" TAVRIN_EXPORT uint32_t tavrin_message_header_element(const uint8_t* message, size_t message_len,
                                                                const char* name, size_t name_len, size_t index,
                                                                size_t* out_offset, size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_offset == nullptr || out_len == nullptr) return invalid("out_offset and out_len are both required");
    auto query = read_header_query(message, message_len, name, name_len);
    if (!query) return std::unexpected(query.error());
    tavrin::sip::HeaderElements elements(query->find());
    // Never reset between fields, so the numbering runs on across the header's lines.
    size_t seen = 0;
    while (auto element = elements.next()) {
      if (seen == index) return locate(*query, *element, out_offset, out_len);
      ++seen;
    }
    return invalid(tavrin::util::format("index is {}, and {} holds {} values",
                                        {index, header_display(query->kind), seen}));
  });
}

// Bounds the index of tavrin_message_header_element. It can exceed the line count, since one line
// may hold several elements, so the two counts must not be mixed.
extern "C" TAVRIN_EXPORT uint32_t tavrin_message_header_element_count(const uint8_t* message, size_t message_len,
                                                                      const char* name, size_t name_len,
                                                                      size_t* out_count) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_count == nullptr) return invalid("out_count is null");
    auto query = read_header_query(message, message_len, name, name_len);
    if (!query) return std::unexpected(query.error());
    tavrin::sip::HeaderElements elements(query->find());
    size_t count = 0;
    while (elements.next()) ++count;
    *out_count = count;
    return {};
  });
}
