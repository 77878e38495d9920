// SipUri: a URI kept as the text it was written in (shared between copies)
// plus the positions of its parts. SIP and SIPS URIs are split into user,
// password, host, port, parameters and headers; a URI of any other scheme
// (tel included) is kept whole as its scheme and the text after the colon.
// Views, parameters and headers are borrowed slices of the shared text.
//
// Also: the comparison of RFC 3261 section 19.1.4 (SipUri::equivalent), the
// form a URI takes as a Request-URI (section 19.1.5, SipUri::request_target),
// and the parameter and header iterators.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sip/host.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/span.hpp"
#include "core/sip/uri_error.hpp"

namespace tavrin::sip {

// The scheme of a URI: sip, sips and tel in any letter case, or another
// scheme's text (borrowed).
class UriScheme {
 public:
  enum Kind : uint8_t { Sip, Sips, Tel, Other };

  constexpr UriScheme(Kind kind) : kind_(kind) {}
  // Inline, so that the caller stores the scheme in place: one returned
  // whole from a call would be read back wider than it was stored.
  static UriScheme from_text(std::string_view text) {
    UriScheme scheme(kind_of_text(text));
    if (scheme.kind_ == Other) scheme.other_ = text;
    return scheme;
  }
  // The kind from_text gives, Other for any scheme but the three.
  static Kind kind_of_text(std::string_view text);

  Kind kind() const { return kind_; }
  // "sip", "sips", "tel", or the other scheme's text as written.
  std::string_view text() const;
  friend bool operator==(const UriScheme& a, const UriScheme& b);

 private:
  Kind kind_;
  std::string_view other_;
};

// The parts of a SIP or SIPS URI, borrowed from its text.
struct SipUriParts {
  // Every member has its initializer: a written constructor spares the
  // zero fill that value-initializing an aggregate does first.
  SipUriParts() {}

  bool sips = false;
  std::optional<std::string_view> user;      // present when the URI has an at sign
  std::optional<std::string_view> password;  // present when the user part holds a colon
  HostView host;
  std::optional<uint16_t> port;
  std::string_view params;   // after the first ";" of the host part, up to "?"
  std::string_view headers;  // after the first "?"
};

// A borrowed reading of a URI: its parts for SIP and SIPS, or its scheme and
// the text after the colon for any other scheme.
struct SipUriView {
  SipUriView() {}  // as SipUriParts

  UriScheme scheme = UriScheme::Sip;
  std::optional<SipUriParts> sip;  // present for sip: and sips:
  std::string_view rest;           // other schemes only

  // The URI written from its parts: scheme ":" [user [":" password] "@"] host
  // [":" port] [";" params] ["?" headers], or scheme ":" rest.
  std::string text() const;
};

// One parameter of a URI: a name and an optional value, neither trimmed nor
// unquoted.
struct UriParam {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The parameters of a parameter text, split at ";" and each at its first "=".
// An empty piece between two ";" is a parameter with an empty name.
class UriParams {
 public:
  explicit UriParams(std::string_view text) : remaining_(text), done_(text.empty()) {}
  std::optional<UriParam> next();

 private:
  std::string_view remaining_;
  bool done_;
};

// One header of a URI: a name and a value (empty when there is no "=").
struct UriHeader {
  std::string_view name;
  std::string_view value;
};

// The headers of a header text, split at "&" and each at its first "=".
class UriHeaders {
 public:
  explicit UriHeaders(std::string_view text) : remaining_(text), done_(text.empty()) {}
  std::optional<UriHeader> next();

 private:
  std::string_view remaining_;
  bool done_;
};

class SipUri {
 public:
  // Parses a URI. Refuses a text of 2^32 bytes or more (TooLong), any byte of
  // 32 or below, 127, a double quote or an angle bracket (UnescapedByte), a
  // missing or malformed scheme (MalformedScheme), and for sip: and sips: a
  // host or port that parse_host refuses. Any other scheme is kept whole.
  static std::expected<SipUri, UriError> parse(std::string_view text);
  // parse() of bytes that must first be UTF-8 (else NotUtf8).
  static std::expected<SipUri, UriError> parse_utf8(std::span<const uint8_t> bytes);
  // The remote target of a dialog as stored: parse() of bytes that must be
  // UTF-8 (else NotUtf8).
  static std::expected<SipUri, UriError> parse_target(std::string_view bytes);
  // parse(), keeping a text that does not parse as an opaque URI with an
  // empty scheme and the whole text as its rest.
  static SipUri from_text(std::string text);
  // parse_target() of a text that read_uri_span() has read already as
  // `reading`, which must be that reading of that text: the URI is built from
  // it without reading the text again. Texts of 2^32 bytes or more are
  // refused (TooLong) as parse() refuses them.
  static std::expected<SipUri, UriError> from_reading(std::string_view text, const SipUriView& reading);

  // The URI exactly as parsed.
  std::string_view text() const { return {text_.get(), text_size_}; }

  UriScheme scheme() const;
  bool is_sip() const { return is_sip_form_; }
  SipUriView view() const;
  // The parts of a SIP or SIPS URI; nothing for another scheme.
  std::optional<SipUriParts> parts() const;

  // Parameter look-ups, names compared with ASCII letter case ignored; a URI
  // of another scheme has no parameters.
  bool has_lr() const { return has_param("lr"); }
  // The value of the first "maddr" parameter (empty when it has none).
  std::optional<std::string_view> maddr() const;
  bool has_param(std::string_view name) const;
  std::string_view param_text() const;
  std::string_view header_text() const;

  // RFC 3261 section 19.1.4: scheme, user and password (escapes normalised,
  // exact), host (names ignoring case, addresses by value), port (absent is
  // not 5060), the user, ttl, method, maddr and transport parameters when
  // either side has them and any parameter both sides have, and every header.
  static bool equivalent(const SipUri& a, const SipUri& b);

  // The URI as it may stand in a Request-URI: without headers and without a
  // "method" parameter. A URI needing no change is returned sharing its text.
  SipUri request_target() const;

  // Uri("text"), quotes and backslashes escaped.
  std::string debug_text() const;

 private:
  SipUri() = default;
  std::string_view at(Span span) const { return slice(text(), span); }
  // The URI's own copy of its text, in one allocation with its count.
  void keep_text(std::string_view text);

  std::shared_ptr<const char[]> text_;
  uint32_t text_size_ = 0;
  bool is_sip_form_ = false;
  bool sips_ = false;
  // SIP form.
  std::optional<Span> user_;
  std::optional<Span> password_;
  HostKind host_kind_ = HostKind::Name;
  Span host_name_;
  std::array<uint8_t, 16> host_address_ = {};
  std::optional<uint16_t> port_;
  Span params_;
  Span headers_;
  // Opaque form.
  Span scheme_;
  Span rest_;
};

// Reads a URI in place, as SipUri::parse does, without copying: the result
// borrows `text`. Every byte must be at least 0x21, not 0x7F, and none of
// `"`, `<`, `>` (else UnescapedByte); bytes of 0x80 and above pass.
std::expected<SipUriView, UriError> parse_uri_view(std::string_view text);
// parse_uri_view() of bytes that must first be UTF-8 (else NotUtf8).
std::expected<SipUriView, UriError> parse_uri_span(std::string_view bytes);
// The two readings above, written into a default view that the caller holds
// (inside a larger value, so that nothing is copied after it is written);
// on an error the view holds a part of the reading.
std::expected<void, UriError> read_uri_view(std::string_view text, SipUriView& view);
std::expected<void, UriError> read_uri_span(std::string_view bytes, SipUriView& view);

// Escapes written one way: "%" and two hex digits decoded when the byte is
// unreserved (letters, digits and - _ . ! ~ * ' ( )), else rewritten with
// upper-case digits; a "%" without two hex digits becomes "%25".
MaybeOwned normalize_escapes(std::string_view text);

}  // namespace tavrin::sip
