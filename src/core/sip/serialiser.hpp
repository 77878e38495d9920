// The serialiser: writes a RequestDraft or ResponseDraft as bytes with the
// fixed header order (Via, Route, Record-Route, Max-Forwards, From, To,
// Call-ID, CSeq, Contact, then every other entry in insertion order, then
// Content-Type when there is one and Content-Length always), and hands the
// message out over the fields it noted while writing them. A message whose
// reading it does not know by construction (an odd field name, a
// Content-Length entry, a start line the parser refuses, more than a built
// message may hold) is parsed again strictly instead, so that every message
// handed out is one the library itself reads the same way. Also the default
// reason phrases and the draft operations the endpoint answers requests with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sip/build_error.hpp"
#include "core/sip/message_draft.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {

// The nine kinds written first, in this order.
inline constexpr HeaderKind::Known kHeaderOrder[9] = {
    HeaderKind::Via,    HeaderKind::Route, HeaderKind::RecordRoute, HeaderKind::MaxForwards, HeaderKind::From,
    HeaderKind::To,     HeaderKind::CallId, HeaderKind::CSeq,       HeaderKind::Contact,
};

// Texts of the IllegalValue errors the writers give.
inline constexpr const char* kUriHoldsWhitespace = "the Request-URI holds whitespace";
inline constexpr const char* kBodyTooLarge = "body does not fit in 32 bits";

// Requires Via, Max-Forwards, From, To, Call-ID and CSeq entries (the first
// missing one is MissingField with its name) and a Request-URI that is not
// empty ("Request-URI"), holds no CR or LF and no space or tab; writes the
// message. What the strict parse would refuse is NotWellFormed with its
// FramingError.
std::expected<RawMessage, BuildError> write_request(const RequestDraft& draft);
// Requires only a Via entry; the reason is the draft's (no CR or LF), else
// reason_phrase() of the status, else nothing after the status's space.
std::expected<RawMessage, BuildError> write_response(const ResponseDraft& draft);
// Requires Via, From, To, Call-ID and CSeq entries, in that order, then
// write_response().
std::expected<RawMessage, BuildError> write_response_checked(const ResponseDraft& draft);

// The header lines in order, Content-Type, Content-Length, the empty line
// and the body. On failure `out` holds part of the block.
std::expected<void, BuildError> write_header_block(const MessageDraft& draft, std::string& out);
// "Name: value" CR LF. Text values unfold; a CR or LF outside a fold is
// IllegalValue "a header value cannot hold CR or LF"; a Tagged value's tag
// must be a non-empty token ("a tag is a token").
std::expected<void, BuildError> write_header_line(const HeaderEntry& entry, std::string& out);
// Passes when an entry has the kind (an Other kind by name, ASCII case
// ignored), else MissingField with `name`.
std::expected<void, BuildError> require_header(std::span<const HeaderEntry> entries, const HeaderKind& kind,
                                               std::string_view name);

// The default phrase of a status (52 codes from 100 to 606); nothing for any
// other code.
std::optional<std::string_view> reason_phrase(uint16_t status);

// A response draft holding the request's Via fields (each field one entry)
// and its first From, To, Call-ID and CSeq, as they stand; no body, no reason.
// The draft borrows the request's bytes.
ResponseDraft response_from_request(const RawMessage& request, uint16_t status);
// Appends a Record-Route entry for each Record-Route field of the request.
ResponseDraft copy_record_route(ResponseDraft draft, const RawMessage& request);
// Gives every Text To entry the tag, unless a To entry carries one already
// (a Tagged entry, or a Text value that reads as an address with a tag).
ResponseDraft add_to_tag(ResponseDraft draft, std::string_view tag);

// Equal lengths and equal bytes with ASCII letter case ignored.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavrin::sip
