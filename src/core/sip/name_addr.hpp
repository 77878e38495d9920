// NameAddr: one address value of From, To, Contact, Route, Record-Route,
// Refer-To and the other address headers: an optional display name and a URI,
// in angle brackets or bare, followed by header parameters. The parser reads
// it in place; the look-ups (display name, tag, expires, q) find the header
// parameters again on demand, except the tag the From and To reader noted
// while checking it. Also the route-entry rule and the writer of the
// From and To values of in-dialog requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/header_error.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::sip {

struct NameAddr {
  NameAddr() {}  // every member has its initializer (see SipUriParts)

  SipUriView uri;                        // the addr-spec read in place
  std::string_view addr_spec;            // the URI as written, without angle brackets
  std::string_view text;                 // the whole value, header parameters included
  std::string_view params_text;          // what params() gives, found by the parser
  std::optional<std::string_view> display;  // as written: quoted with its escapes, or a trimmed token run
  bool bracketed = false;                // the URI stood in angle brackets
  // Set by the From and To reader, which looks for the first tag parameter
  // to check it: what it found, so that tag() need not look again.
  bool tag_looked_up = false;
  std::optional<Param> first_tag;

  // The display name unfolded and unquoted, as a new text; nothing when none
  // was written.
  std::optional<std::string> display_name() const;
  // The first tag parameter, unquoted; empty when it has no value.
  std::optional<MaybeOwned> tag() const;
  // The header parameter text (after the first `;` outside quotes and
  // angle brackets; empty without one).
  std::string_view params() const;
  // The first expires parameter: nothing when absent, else its digits as a
  // DecimalU32 (which marks a number above 32 bits); Malformed "expected
  // digits" when it has no value or a value that is not all digits.
  std::expected<std::optional<DecimalU32>, HeaderError> expires() const;
};

// Reads one address element (RFC 3261 name-addr or addr-spec, then header
// parameters). Every failure is Malformed with one of: "empty address",
// "unterminated quoted string", "bare CR or LF in a quoted string", "control
// byte in a quoted string", "quoted string ends in a backslash", "CR and LF
// cannot be escaped", "a display name needs angle brackets", "display name is
// neither a token run nor a quoted string", "an addr-spec with a comma or a
// question mark needs angle brackets", "name-addr has no closing >",
// "trailing bytes after the addr-spec", "no addr-spec", "whitespace inside
// the addr-spec", "addr-spec".
std::expected<NameAddr, HeaderError> parse_name_addr(std::string_view text);

// parse_name_addr by its general reader alone: the split at the first `;`
// outside quotes and brackets, then the value read by its form. parse_name_addr
// reads the common bracketed forms in one pass instead and must give the same
// address or fault; the tests compare the two.
std::expected<NameAddr, HeaderError> parse_name_addr_generally(std::string_view text);

// The first q parameter as a weight in thousandths (0 to 1000), nothing when
// absent. Malformed with "qvalue is 0 or 1", "qvalue takes at most three
// decimals" or "qvalue is at most 1.000".
std::expected<std::optional<uint16_t>, HeaderError> parse_qvalue(const NameAddr& address);

// A From or To value: parse_name_addr(), then check_tag_token() of its
// parameters (Malformed "a tag is a token").
std::expected<NameAddr, HeaderError> parse_tagged_name_addr(std::string_view text);

// What RawMessage::from_header(), to_header(), cseq() and call_id() give, read once as
// a received message is parsed and kept beside its bytes: each layer the
// message passes (the check, the keys, the dialog look-ups, the user agent)
// takes this reading instead of parsing the field again.
struct NotedAddresses {
  std::expected<NameAddr, HeaderError> from{std::unexpected(HeaderError(HeaderError::Missing))};
  std::expected<NameAddr, HeaderError> to{std::unexpected(HeaderError(HeaderError::Missing))};
  std::expected<CSeq, HeaderError> cseq{std::unexpected(HeaderError(HeaderError::Missing))};
  // The Call-ID as call_id() gives it: its trimmed value's offset and size
  // in the message's bytes, or one of the marks below. Eight bytes, so that
  // a received message's block stays within the allocator's cached sizes.
  static constexpr uint32_t kCallIdMissing = UINT32_MAX;
  static constexpr uint32_t kCallIdRepeated = UINT32_MAX - 1;
  static constexpr uint32_t kCallIdOnDemand = UINT32_MAX - 2;  // read from the field each time
  uint32_t call_id_at = kCallIdOnDemand;
  uint32_t call_id_size = 0;
};

inline constexpr const char* kRouteNeedsBrackets = "a route entry has to be in angle brackets";
// parse_name_addr(), then Malformed kRouteNeedsBrackets when the URI was not
// in angle brackets.
std::expected<NameAddr, HeaderError> parse_route_entry(std::string_view text);

// "<" uri ">" and, with a tag, ";tag=" tag. Nothing is escaped or checked.
std::string write_addr_with_tag(std::string_view uri, std::optional<std::string_view> tag);

}  // namespace tavrin::sip
