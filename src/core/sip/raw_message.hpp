// RawMessage: one parsed SIP message, held as its bytes exactly as they came
// plus the positions of its start line, header fields and body inside them.
// Parsing interprets nothing but each field name's known kind, noted once
// beside the field list (with which kinds are present and which repeat), so
// that a look-up by kind reads one byte per field and a single-header getter
// knows at once whether its field is missing or repeated. Typed values (URIs,
// Via, ...) are parsed on demand from the value's bytes. Copies of a message
// share its buffer and its field array.
//
// Look-ups: find_headers walks the fields of one kind (compact names match
// their full kind, Other kinds match their name in any letter case);
// first_header_value, headers_by_name and header_by_name build on it;
// HeaderElements walks the comma-separated elements of every field of a kind.
// Every slice handed out borrows the message's buffer: it stays valid while
// any copy of the message (or of shared_bytes()) lives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"

#include "core/sip/header_kind.hpp"
#include "core/sip/message_parts.hpp"
#include "core/sip/method.hpp"
#include "core/sip/params.hpp"
#include "core/sip/parser.hpp"

namespace tavrin::dialog {
class DialogError;
}

namespace tavrin::sip {

// Typed values the getters below give; each is declared in its own header
// (name_addr.hpp, sequence_values.hpp, event_values.hpp, media_type.hpp,
// sip_date.hpp, uri.hpp, build_error.hpp), which a caller of that getter
// includes.
struct NameAddr;
struct CSeq;
struct MediaType;
struct SipDate;
struct EventHeader;
struct SubscriptionState;
struct SipUriView;
class SipUri;
class BuildError;
struct Contacts;
struct NotedAddresses;
enum class UriError : uint8_t;

// A request's method or a response's status.
struct MethodOrStatus {
  std::optional<Method> method;  // requests
  StatusCode status;             // responses
};

class RawMessage {
 public:
  using Buffer = std::shared_ptr<const std::string>;

  // Parses the shared buffer with the given limits and line-ending rule.
  // `fields` is the caller's reusable scratch list: it is emptied and filled,
  // and the message keeps its own shared copy of it.
  static std::expected<RawMessage, FramingError> parse(Buffer bytes, const ParseLimits& limits,
                                                       LineEndings line_endings, std::vector<HeaderField>& fields);
  // parse() of a copy of `bytes`, made only when they frame: the copy, its
  // fields and their kinds share one block when the fields are few.
  static std::expected<RawMessage, FramingError> parse_copy(std::string_view bytes, const ParseLimits& limits,
                                                            LineEndings line_endings,
                                                            std::vector<HeaderField>& fields);
  // parse_copy() of bytes that may run on past the message (a stream's
  // buffer from a message's first byte): the copy holds the message up to
  // the end of its body, and its bytes() end there.
  static std::expected<RawMessage, FramingError> parse_copy_message(std::string_view bytes, const ParseLimits& limits,
                                                                    LineEndings line_endings,
                                                                    std::vector<HeaderField>& fields);
  // parse_copy() with ParseLimits::defaults() and the lenient rule.
  static std::expected<RawMessage, FramingError> parse_default(std::string_view bytes,
                                                               std::vector<HeaderField>& fields);
  // Takes the bytes of a message the library built and parses them with
  // ParseLimits::built_message() and the strict rule. The message builder
  // reports a refusal as its own error carrying the FramingError.
  static std::expected<RawMessage, FramingError> parse_owned(std::string bytes);
  // The forgiving reader of read_request_head_lenient over a shared buffer:
  // a request holding only its Via, From, To, Call-ID and CSeq fields, or
  // nothing.
  static std::optional<RawMessage> parse_request_head_lenient(Buffer bytes, uint16_t max_fields,
                                                              std::vector<HeaderField>& fields);

  // The whole message as handed to the parser, body and any trailing bytes included.
  std::string_view bytes() const { return *bytes_; }
  const Buffer& shared_bytes() const { return bytes_; }
  // Every header field in wire order.
  std::span<const HeaderField> headers() const { return {headers_, header_count_}; }
  const MessageKind& kind() const { return kind_; }
  bool is_request() const { return kind_.is_request(); }
  bool is_response() const { return kind_.is_response(); }

  Span body_span() const { return body_; }
  std::string_view body() const { return slice(bytes(), body_); }

  // Requests: the method parsed from its text, an extension with an empty
  // text when it is not a token; nothing for a response.
  std::optional<Method> request_method() const;
  // The method of a request or the status of a response.
  MethodOrStatus method_or_status() const;
  // The method a transaction is keyed on: a request's method with ACK given
  // as INVITE; a response's CSeq method (the errors of cseq()).
  std::expected<Method, HeaderError> method() const;
  // Requests: the method's and the Request-URI's text; empty for a response.
  std::string_view method_text() const;
  std::string_view request_uri_text() const;
  // Responses: the status (nothing for a request) and the reason phrase.
  std::optional<StatusCode> status() const;
  std::string_view reason() const;

  std::string_view name_of(const HeaderField& field) const { return slice(bytes(), field.name()); }
  std::string_view value_of(const HeaderField& field) const { return slice(bytes(), field.value()); }

  // The values of every field whose kind equals the kind of `name`, in wire
  // order; empty when `name` is not a token.
  std::vector<std::string_view> headers_by_name(std::string_view name) const;
  // The first of those values.
  std::optional<std::string_view> header_by_name(std::string_view name) const;
  // How many fields have the kind.
  size_t count_headers(const HeaderKind& kind) const;
  // The known kind of the field at `index` of headers() (Other for a name
  // the table does not know).
  HeaderKind::Known header_kind_at(size_t index) const { return static_cast<HeaderKind::Known>(field_kinds()[index]); }

  // The raw value of the first field of the kind, unparsed.
  std::optional<std::string_view> header(const HeaderKind& kind) const;

  // Single-header getters: Missing without a field of the kind,
  // UnexpectedRepeat with a second one, else the value's parser's result.
  // The raw value of the one field of a known kind, with those errors.
  std::expected<std::string_view, HeaderError> single_header(HeaderKind::Known kind) const;
  // The Call-ID, trimmed and unchecked. A message parsed from a copy read
  // it once as it was made, as it did its From and To.
  std::expected<std::string_view, HeaderError> call_id() const;
  std::expected<CSeq, HeaderError> cseq() const;
  // From and To, whose tag (when present) must be a non-empty token:
  // Malformed "a tag is a token". A message parsed from a copy (a received
  // one) read them once as it was made and hands out that reading; any
  // other reads its field again.
  std::expected<NameAddr, HeaderError> from_header() const;
  std::expected<NameAddr, HeaderError> to_header() const;
  // The reading of From and To a received message made as it was parsed,
  // or null when the message has none (then from_header() reads the field).
  // Valid while any copy of the message lives.
  const NotedAddresses* noted_addresses() const { return addresses_; }
  // Decimal values; a number above 32 bits is a value (fits is false), not
  // an error. Malformed "expected digits" when the value is not digits.
  std::expected<DecimalU32, HeaderError> max_forwards() const;
  std::expected<DecimalU32, HeaderError> content_length() const;
  std::expected<DecimalU32, HeaderError> expires() const;
  std::expected<DecimalU32, HeaderError> rseq() const;
  std::expected<MediaType, HeaderError> content_type() const;
  std::expected<SipDate, HeaderError> date() const;
  std::expected<EventHeader, HeaderError> event() const;
  std::expected<SubscriptionState, HeaderError> subscription_state() const;

  // Requests: the Request-URI read in place (nothing for a response).
  std::optional<std::expected<SipUriView, UriError>> request_uri() const;
  // Whether this is a request whose Request-URI reads with the sips scheme.
  bool request_uri_is_sips() const;

  // Contact: the wildcard, or a walk over every Contact element; Malformed
  // kContactWildcardAlone when a "*" stands among other elements.
  static constexpr const char* kContactWildcardAlone = "Contact: * is the whole field or nothing";
  std::expected<Contacts, HeaderError> contacts() const;
  // The remote target of a dialog: the first Contact's URI, nothing without
  // a Contact.
  std::expected<std::optional<SipUri>, dialog::DialogError> remote_target() const;
  // Every Record-Route entry's URI, in message order (not reversed).
  std::expected<std::vector<SipUri>, dialog::DialogError> record_route_set() const;

  // A copy that keeps only this message's bytes alive: over fresh storage
  // holding its bytes up to the end of its body (and a fresh copy of its
  // field list) when its buffer holds more, else sharing its buffer.
  RawMessage detach() const;
  // The message written again with compact names, no space after the
  // colons, option-tag lists joined without spaces, and the fields of the
  // listed kinds left out; parsed again strictly.
  std::expected<RawMessage, BuildError> replace_headers(std::span<const HeaderKind> drop) const;

  // RawMessage { kind: Request(Invite), headers: 7, body: 0 }.
  std::string debug_text() const;

 private:
  // A message over bytes the caller shares: its fields are copied into a
  // block of their own. `kinds` holds the known kinds of the first
  // kinds.size() fields, noted by the parser; the others are found here.
  RawMessage(Buffer bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
             std::span<const uint8_t> kinds = {});
  // A message over bytes it owns: the bytes, their fields and the kinds share
  // one allocation when the fields are few, as nearly every message's are.
  RawMessage(std::string bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
             std::span<const uint8_t> kinds);
  // Whether a message over bytes it owns reads its From and To once as it is made.
  enum class Addresses : uint8_t { OnDemand, Noted };
  RawMessage(std::string bytes, std::span<const HeaderField> fields, const MessageLayout& layout,
             std::span<const uint8_t> kinds, Addresses addresses);
  friend class FindHeaders;
  // The serialiser hands out what it writes over the fields it noted while
  // writing, without parsing its own bytes again.
  friend struct WrittenMessage;

  // Whether the Contact fields hold the wildcard, with contacts()'s error
  // when it stands among other elements.
  std::expected<bool, HeaderError> contact_wildcard() const;
  // Notes a request's known method for request_method().
  void note_method();
  // Copies the fields into `slots` (room for the fields, then one kind byte
  // per field), notes each field's kind behind them and sets the presence masks.
  void keep_fields(HeaderField* slots, std::span<const HeaderField> fields, std::span<const uint8_t> kinds);
  // The kind bytes stored behind the fields, one per field.
  const uint8_t* field_kinds() const { return reinterpret_cast<const uint8_t*>(headers_ + header_count_); }
  static_assert(HeaderKind::Other <= 64, "every known kind has a bit in the presence masks");
  static uint64_t kind_bit(HeaderKind::Known known) { return uint64_t{1} << known; }
  // The index of the first of `count` kind bytes equal to `kind` (count when
  // none is). A plain loop: the wanted field is most often among the first
  // few, too near to pay for a call to memchr or a block search.
  static size_t first_of_kind(const uint8_t* kinds, size_t count, HeaderKind::Known kind) {
    size_t i = 0;
    while (i < count && kinds[i] != kind) ++i;
    return i;
  }

  Buffer bytes_;
  // The fields, then the known kind of each as one byte. They live in the
  // allocation that holds the bytes, or in a block of their own that
  // field_block_ keeps (null otherwise).
  const HeaderField* headers_ = nullptr;
  std::shared_ptr<const void> field_block_;
  // The From and To read as the message was made, in the block that holds
  // its bytes (null when they are read on demand).
  const NotedAddresses* addresses_ = nullptr;
  uint32_t header_count_ = 0;
  // A request's method when it is a known one, found once as the message is
  // made; Extension for any other method, a response, or a message that did
  // not note it (request_method() then reads the method's text).
  Method::Known method_known_ = Method::Extension;
  // One bit per known kind: a field of it is present; a second one is.
  uint64_t kinds_present_ = 0;
  uint64_t kinds_repeated_ = 0;
  Span body_;
  MessageKind kind_;
};

// A name and value of one matching field.
struct HeaderMatch {
  std::string_view name;
  std::string_view value;
};

// A walk over the fields of one kind. Fields whose name gives no kind are
// passed over. Holds the message's bytes and fields by reference: the message
// must outlive it.
class FindHeaders {
 public:
  FindHeaders(std::string_view bytes, std::span<const HeaderField> fields, HeaderKind wanted);
  // The walk over a parsed message, which reads the kinds noted at parse.
  FindHeaders(const RawMessage& message, HeaderKind wanted);

  // The next field of the wanted kind, or nothing when the fields are used up.
  std::optional<HeaderMatch> next();

 private:
  // next() over fields whose kinds were not noted: each name is compared.
  std::optional<HeaderMatch> next_by_name();

  std::string_view bytes_;
  std::span<const HeaderField> fields_;
  // The kind of each field of fields_, when known (a parsed message).
  const uint8_t* kinds_ = nullptr;
  // A known kind the message holds once: the walk ends at its field.
  bool single_ = false;
  HeaderKind wanted_;
  // A known kind's full name and compact letter (0 without one), looked up once.
  std::string_view wanted_name_;
  char wanted_compact_ = 0;
};

// The walk over a message's noted kinds compares kind bytes only, so it looks
// up no name. Inline, as the look-ups that build it are: a walk built out of
// line and then copied is read back wider than it was stored.
inline FindHeaders::FindHeaders(const RawMessage& message, HeaderKind wanted)
    : bytes_(message.bytes()), fields_(message.headers()), wanted_(wanted) {
  if (message.header_count_ == 0) return;
  kinds_ = message.field_kinds();
  if (wanted.is_other()) return;
  const uint64_t bit = RawMessage::kind_bit(wanted.known());
  // A known kind the message lacks: nothing to walk.
  if ((message.kinds_present_ & bit) == 0) {
    fields_ = {};
    return;
  }
  // The walk starts at the kind's first field.
  const size_t skipped = RawMessage::first_of_kind(kinds_, fields_.size(), wanted.known());
  fields_ = fields_.subspan(skipped);
  kinds_ += skipped;
  single_ = (message.kinds_repeated_ & bit) == 0;
}

inline FindHeaders find_headers(const RawMessage& message, HeaderKind kind) { return FindHeaders(message, kind); }

// Inline too, so that a caller takes the match in registers and does not read
// back a returned object that was stored in pieces.
inline std::optional<HeaderMatch> FindHeaders::next() {
  if (kinds_ == nullptr) return next_by_name();
  // A known kind is one byte compare; an Other kind can only be a field whose
  // name the table does not know.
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

// The first element of the kind read as an address; nothing when the message
// has no element of it. Later elements are not read.
std::expected<std::optional<NameAddr>, HeaderError> header_name_addr(const RawMessage& message, HeaderKind kind);

// The value of the first field of the kind.
std::optional<std::string_view> first_header_value(const RawMessage& message, HeaderKind kind);

// The comma-separated elements of every field of one kind, in field order and
// element order (see CommaSplitter). A field with an empty value yields one
// empty element. The message must outlive the walk.
class HeaderElements {
 public:
  HeaderElements(const RawMessage& message, HeaderKind kind) : fields_(find_headers(message, kind)) {}
  // The elements of the fields a walk finds (over bytes parsed in place).
  explicit HeaderElements(FindHeaders fields) : fields_(fields) {}

  // The next element, or nothing after the last element of the last field.
  std::optional<std::string_view> next();
  // The next element that is not empty (elements are trimmed already).
  std::optional<std::string_view> next_trimmed();

 private:
  FindHeaders fields_;
  CommaSplitter current_;
};

// What a message's Contact fields hold: the wildcard "*", or elements to
// read one by one with parse_name_addr.
struct Contacts {
  bool wildcard = false;
  HeaderElements elements;  // every Contact element; used up when wildcard
};

// Inline, so that the walk is built where the caller keeps it.
inline std::expected<Contacts, HeaderError> RawMessage::contacts() const {
  auto wildcard = contact_wildcard();
  if (!wildcard) return std::unexpected(wildcard.error());
  if (*wildcard) return Contacts{true, HeaderElements(FindHeaders(bytes(), {}, HeaderKind::Contact))};
  return Contacts{false, HeaderElements(*this, HeaderKind::Contact)};
}

// Whether any element, trimmed, equals the option tag with ASCII letter case
// ignored. Elements are compared whole, parameters included.
bool has_option_tag(HeaderElements elements, std::string_view tag);

// Whether an INVITE names 100rel in Supported or Require.
bool offers_100rel(const RawMessage& invite);

}  // namespace tavrin::sip
