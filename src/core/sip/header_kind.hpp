// HeaderKind: the 43 header names the library knows, numbered in
// alphabetical order with letter case ignored, and Other for any other name.
// header_kind_from_name derives a kind from a field's name and maps the
// nineteen one-letter compact forms to their full kinds; a parsed message
// notes each field's known kind once (known_kind_of_token), and an Other
// kind is matched by its name on each look-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/text.hpp"

namespace tavrin::sip {

class HeaderKind {
 public:
  enum Known : uint8_t {
    Accept = 0,
    AcceptContact,
    Allow,
    AllowEvents,
    Authorization,
    CallId,
    Contact,
    ContentEncoding,
    ContentLength,
    ContentType,
    CSeq,
    Date,
    Event,
    Expires,
    From,
    Identity,
    MaxForwards,
    MinExpires,
    MinSe,
    ProxyAuthenticate,
    ProxyAuthorization,
    ProxyRequire,
    RAck,
    RecordRoute,
    ReferTo,
    ReferredBy,
    RejectContact,
    Replaces,
    RequestDisposition,
    Require,
    RetryAfter,
    Route,
    RSeq,
    SessionExpires,
    Subject,
    SubscriptionState,
    Supported,
    To,
    Unsupported,
    UserAgent,
    Via,
    Warning,
    WwwAuthenticate,
    Other = 43,
  };
  static constexpr unsigned kKnownCount = 43;

  constexpr HeaderKind(Known known) : known_(known) {}
  // An Other kind holding `name`, borrowed: the kind must not outlive it.
  static constexpr HeaderKind other(std::string_view name) {
    HeaderKind kind(Other);
    kind.other_name_ = name;
    return kind;
  }

  constexpr Known known() const { return known_; }
  constexpr bool is_other() const { return known_ == Other; }

  // The name as the table writes it ("Call-ID", "WWW-Authenticate"), or the
  // name an Other kind holds.
  std::string_view name() const;
  // The one-letter compact form, when the kind has one.
  std::optional<char> compact_form() const;

  // Known kinds are equal when they are the same; Other kinds when their
  // names are equal with ASCII letter case ignored; a known kind never
  // equals Other.
  friend bool operator==(const HeaderKind& a, const HeaderKind& b);

 private:
  Known known_;
  std::string_view other_name_;
};

// The kind of a field name: none when the name is empty or not a token; the
// known kind whose full name equals it with ASCII case ignored; the kind whose
// compact letter equals a one-letter name in either case; else Other holding
// the name as passed (borrowed). The name is not trimmed.
std::optional<HeaderKind> header_kind_from_name(std::string_view name);

// The known kind of a field name that is a token already (every parsed
// field's name is), or Other: header_kind_from_name without the token check
// and without holding the name.
HeaderKind::Known known_kind_of_token(std::string_view name);

// known_kind_of_token of the name bytes[start, start + n), which may read the
// bytes after the name up to the end of `bytes`.
HeaderKind::Known known_kind_of_token_within(std::string_view bytes, size_t start, size_t n);

// Whether `text` holds a byte outside the token set; an empty text holds none.
bool has_non_token_char(std::string_view text);

// Whether two header names equal with ASCII letter case ignored (A-Z only).
inline bool header_name_equals(std::string_view a, std::string_view b) { return util::equals_ignore_case(a, b); }

}  // namespace tavrin::sip
