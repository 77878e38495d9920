// The request and response writers, the header block and line writers, and
// the draft operations of responses.
#include "core/sip/serialiser.hpp"

#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

// The start line's fixed parts and a default reason phrase, the
// Content-Type and Content-Length lines' names and the empty line.
constexpr size_t kFixedRoom = 128;
// An entry's colon, space, CR LF and ";tag=", or the digits, space and
// method of a CSeq.
constexpr size_t kEntryRoom = 24;

bool in_header_order(const HeaderKind& kind) {
  if (kind.is_other()) return false;
  for (HeaderKind::Known known : kHeaderOrder) {
    if (kind.known() == known) return true;
  }
  return false;
}

bool has_kind(std::span<const HeaderEntry> entries, HeaderKind::Known known) {
  for (const HeaderEntry& entry : entries) {
    if (!entry.kind.is_other() && entry.kind.known() == known) return true;
  }
  return false;
}

std::expected<void, BuildError> append_value(std::string_view value, std::string& out) {
  if (auto appended = append_unfolded_value(value, out); !appended) {
    return std::unexpected(BuildError::illegal_value(appended.error()));
  }
  return {};
}

// Room for the whole message: its start line, every entry with its name
// and the line's punctuation, Content-Type, Content-Length and the body, so
// that writing it never grows the buffer.
size_t room_for(const MessageDraft& draft) {
  size_t room = kFixedRoom + draft.body.size();
  for (const HeaderEntry& entry : draft.headers) {
    room += entry.kind.name().size() + entry.value.text.size() + entry.value.tag.size() + kEntryRoom;
  }
  if (draft.content_type) room += draft.content_type->size();
  return room;
}

std::expected<RawMessage, BuildError> finish(std::string bytes) {
  auto message = RawMessage::parse_owned(std::move(bytes));
  if (!message) return std::unexpected(BuildError::not_well_formed(message.error()));
  return std::move(*message);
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

std::expected<void, BuildError> write_header_line(const HeaderEntry& entry, std::string& out) {
  const HeaderValue& value = entry.value;
  if (value.kind == HeaderValue::Tagged && (value.tag.empty() || has_non_token_char(value.tag))) {
    return std::unexpected(BuildError::illegal_value(kTagIsAToken));
  }
  out += entry.kind.name();
  out += ": ";
  switch (value.kind) {
    case HeaderValue::Text:
      if (auto appended = append_value(value.text, out); !appended) return appended;
      break;
    case HeaderValue::Tagged:
      if (auto appended = append_value(value.text, out); !appended) return appended;
      out += ";tag=";
      out += value.tag;
      break;
    case HeaderValue::Number:
      util::append_decimal(out, uint64_t{value.number});
      break;
    case HeaderValue::CSeq:
      util::append_decimal(out, uint64_t{value.number});
      out.push_back(' ');
      out += value.method.text();
      break;
  }
  out += "\r\n";
  return {};
}

std::expected<void, BuildError> write_header_block(const MessageDraft& draft, std::string& out) {
  for (HeaderKind::Known known : kHeaderOrder) {
    for (const HeaderEntry& entry : draft.headers) {
      if (entry.kind.is_other() || entry.kind.known() != known) continue;
      if (auto written = write_header_line(entry, out); !written) return written;
    }
  }
  for (const HeaderEntry& entry : draft.headers) {
    if (in_header_order(entry.kind)) continue;
    if (auto written = write_header_line(entry, out); !written) return written;
  }
  if (draft.content_type) {
    out += "Content-Type: ";
    if (auto appended = append_value(*draft.content_type, out); !appended) return appended;
    out += "\r\n";
  }
  if (static_cast<uint64_t>(draft.body.size()) > UINT32_MAX) return std::unexpected(BuildError::illegal_value(kBodyTooLarge));
  out += "Content-Length: ";
  util::append_decimal(out, uint64_t{draft.body.size()});
  out += "\r\n\r\n";
  out += draft.body;
  return {};
}

std::expected<RawMessage, BuildError> write_request(RequestDraft draft) {
  const auto& entries = draft.message.headers;
  static constexpr HeaderKind::Known kFirst[4] = {HeaderKind::Via, HeaderKind::MaxForwards, HeaderKind::From,
                                                  HeaderKind::To};
  for (HeaderKind::Known known : kFirst) {
    if (!has_kind(entries, known)) return std::unexpected(BuildError::missing_field(HeaderKind(known).name()));
  }
  if (auto found = require_header(entries, HeaderKind::CallId, "Call-ID"); !found) return std::unexpected(found.error());
  if (auto found = require_header(entries, HeaderKind::CSeq, "CSeq"); !found) return std::unexpected(found.error());

  std::string_view uri = draft.request_uri;
  if (uri.empty()) return std::unexpected(BuildError::missing_field("Request-URI"));
  if (uri.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(BuildError::illegal_value(kValueHoldsLineBreak));
  }
  if (uri.find_first_of(" \t") != std::string_view::npos) {
    return std::unexpected(BuildError::illegal_value(kUriHoldsWhitespace));
  }

  std::string out;
  out.reserve(room_for(draft.message) + uri.size());
  out += draft.method.text();
  out.push_back(' ');
  out += uri;
  out += " SIP/2.0\r\n";
  if (auto block = write_header_block(draft.message, out); !block) return std::unexpected(block.error());
  return finish(std::move(out));
}

std::expected<RawMessage, BuildError> write_response(ResponseDraft draft) {
  if (!has_kind(draft.message.headers, HeaderKind::Via)) return std::unexpected(BuildError::missing_field("Via"));
  std::string out;
  out.reserve(room_for(draft.message) + (draft.reason ? draft.reason->size() : 0));
  out += "SIP/2.0 ";
  util::append_decimal(out, uint64_t{draft.status});
  out.push_back(' ');
  if (draft.reason) {
    if (draft.reason->find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(BuildError::illegal_value(kValueHoldsLineBreak));
    }
    out += *draft.reason;
  } else if (auto phrase = reason_phrase(draft.status)) {
    out += *phrase;
  }
  out += "\r\n";
  if (auto block = write_header_block(draft.message, out); !block) return std::unexpected(block.error());
  return finish(std::move(out));
}

std::expected<RawMessage, BuildError> write_response_checked(ResponseDraft draft) {
  static constexpr HeaderKind::Known kRequired[5] = {HeaderKind::Via, HeaderKind::From, HeaderKind::To,
                                                     HeaderKind::CallId, HeaderKind::CSeq};
  for (HeaderKind::Known known : kRequired) {
    if (!has_kind(draft.message.headers, known)) {
      return std::unexpected(BuildError::missing_field(HeaderKind(known).name()));
    }
  }
  return write_response(std::move(draft));
}

ResponseDraft response_from_request(const RawMessage& request, uint16_t status) {
  ResponseDraft draft;
  draft.status = status;
  auto vias = find_headers(request, HeaderKind::Via);
  while (auto via = vias.next()) draft.message.push_text(HeaderKind::Via, via->value);
  static constexpr HeaderKind::Known kCopied[4] = {HeaderKind::From, HeaderKind::To, HeaderKind::CallId,
                                                   HeaderKind::CSeq};
  for (HeaderKind::Known known : kCopied) {
    if (auto value = first_header_value(request, known)) draft.message.push_text(known, *value);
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
