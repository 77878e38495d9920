// Event and Subscription-State values (RFC 6665): the event package with its
// id parameter and the subscription's state with its reason, expires and
// retry-after parameters, read on demand from the kept text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/sip/header_error.hpp"
#include "core/sip/lexical.hpp"

namespace tavrin::sip {

struct EventHeader {
  std::string_view package;  // the event type, trimmed
  std::string_view text;     // the whole value

  // The first id parameter, unquoted; empty when it has no value.
  std::optional<MaybeOwned> id() const;
  // Whether both name the same subscription: packages equal byte for byte,
  // and both without an id or both with equal ids.
  bool matches(const EventHeader& other) const;
};

// Malformed "Event names no package" or "Event is not an event-type".
std::expected<EventHeader, HeaderError> parse_event(std::string_view text);

struct SubscriptionState {
  enum State : uint8_t { Active, Pending, Terminated, Other };

  State state = Other;
  std::string_view word;  // as written, trimmed
  std::string_view text;  // the whole value
  // The text after the `;` that ends the word (empty when none), as parse
  // found it; a value made otherwise leaves it unset (no data) and the
  // parameters are then found from `text`.
  std::string_view params;

  // Malformed "Subscription-State names no state".
  static std::expected<SubscriptionState, HeaderError> parse(std::string_view text);

  std::optional<MaybeOwned> reason() const;
  // Digits only; absent, empty or not all digits gives nothing.
  std::optional<DecimalU32> expires() const;
  std::optional<DecimalU32> retry_after() const;
};

}  // namespace tavrin::sip
