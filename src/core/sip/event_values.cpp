// Event and Subscription-State parsing and their parameters.
#include "core/sip/event_values.hpp"

#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

std::optional<DecimalU32> digit_param(std::string_view text, std::string_view name) {
  auto value = find_param(split_params(text).params, name);
  if (!value) return std::nullopt;
  auto number = parse_decimal_u32(value->view());
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace

std::expected<EventHeader, HeaderError> parse_event(std::string_view text) {
  std::string_view package = split_params(text).value;
  if (package.empty()) return std::unexpected(HeaderError::malformed("Event names no package"));
  for (char c : package) {
    if (!util::is_token_char(c)) return std::unexpected(HeaderError::malformed("Event is not an event-type"));
  }
  return EventHeader{package, text};
}

std::optional<MaybeOwned> EventHeader::id() const { return find_param(split_params(text).params, "id"); }

bool EventHeader::matches(const EventHeader& other) const {
  if (package != other.package) return false;
  auto mine = id();
  auto theirs = other.id();
  if (!mine || !theirs) return !mine && !theirs;
  return mine->view() == theirs->view();
}

std::expected<SubscriptionState, HeaderError> SubscriptionState::parse(std::string_view text) {
  std::string_view word = split_params(text).value;
  if (word.empty()) return std::unexpected(HeaderError::malformed("Subscription-State names no state"));
  State state = Other;
  if (util::equals_ignore_case(word, "active")) {
    state = Active;
  } else if (util::equals_ignore_case(word, "pending")) {
    state = Pending;
  } else if (util::equals_ignore_case(word, "terminated")) {
    state = Terminated;
  }
  return SubscriptionState{state, word, text};
}

std::optional<MaybeOwned> SubscriptionState::reason() const { return find_param(split_params(text).params, "reason"); }
std::optional<DecimalU32> SubscriptionState::expires() const { return digit_param(text, "expires"); }
std::optional<DecimalU32> SubscriptionState::retry_after() const { return digit_param(text, "retry-after"); }

}  // namespace tavrin::sip
