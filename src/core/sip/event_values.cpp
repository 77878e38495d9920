// Event and Subscription-State parsing and their parameters.
#include "core/sip/event_values.hpp"

#include <cstdint>

#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

// A parameter written first and plainly, as `name=DIGITS` up to the next
// `;` or the end, is the one find_param gives, and its digits are the
// number: no general reading. Anything else (spacing, quotes, another
// parameter first, another case) is read the general way.
std::optional<DecimalU32> digit_param(std::string_view params, std::string_view name) {
  if (params.size() > name.size() && params[name.size()] == '=' && params.starts_with(name)) {
    std::size_t i = name.size() + 1;
    uint64_t number = 0;
    bool fits = true;
    while (i < params.size() && util::is_ascii_digit(params[i])) {
      if (fits) {
        number = number * 10 + static_cast<uint64_t>(params[i] - '0');
        if (number > UINT32_MAX) fits = false;
      }
      ++i;
    }
    const std::size_t digits = i - name.size() - 1;
    if (digits != 0 && (i == params.size() || params[i] == ';')) {
      return DecimalU32{digits, fits, fits ? static_cast<uint32_t>(number) : 0};
    }
  }
  auto value = find_param(params, name);
  if (!value) return std::nullopt;
  auto number = parse_decimal_u32(value->view());
  if (!number) return std::nullopt;
  return *number;
}

// The length of the run of token characters at the front of `text`.
std::size_t token_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && util::is_token_char(text[i])) ++i;
  return i;
}

}  // namespace

std::expected<EventHeader, HeaderError> parse_event(std::string_view text) {
  // A package of token characters from the first byte up to a `;` or the
  // end is the trimmed value before the first separator (no quote, angle
  // or white space stands before it): no general split.
  if (const std::size_t run = token_run(text); run != 0 && (run == text.size() || text[run] == ';')) {
    return EventHeader{text.substr(0, run), text};
  }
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
  // A word of token characters from the first byte up to a `;` or the end
  // is the trimmed value before the first separator, as for an Event.
  std::string_view word;
  std::string_view params;
  if (const std::size_t run = token_run(text); run != 0 && (run == text.size() || text[run] == ';')) {
    word = text.substr(0, run);
    params = run == text.size() ? text.substr(run) : text.substr(run + 1);
  } else {
    const ValueAndParams split = split_params(text);
    word = split.value;
    params = split.params;
  }
  if (word.empty()) return std::unexpected(HeaderError::malformed("Subscription-State names no state"));
  State state = Other;
  if (util::equals_ignore_case(word, "active")) {
    state = Active;
  } else if (util::equals_ignore_case(word, "pending")) {
    state = Pending;
  } else if (util::equals_ignore_case(word, "terminated")) {
    state = Terminated;
  }
  return SubscriptionState{state, word, text, params.data() != nullptr ? params : text.substr(text.size())};
}

namespace {

// What split_params(text).params gives. A parsed value's `word` is the
// trimmed text before the first separator, so only whitespace, which holds
// no `;`, stands between its end and that separator: the parameters start
// after the first `;` past the word, with no need to split the text again.
// A word that is not a view into `text` is split the general way.
std::string_view params_of(const SubscriptionState& state) {
  if (state.params.data() != nullptr) return state.params;
  const std::string_view text = state.text;
  const auto start = reinterpret_cast<uintptr_t>(text.data());
  const auto word = reinterpret_cast<uintptr_t>(state.word.data());
  if (state.word.empty() || word < start || word - start > text.size() ||
      state.word.size() > text.size() - (word - start))
    return split_params(text).params;
  const size_t word_end = static_cast<size_t>(word - start) + state.word.size();
  const size_t semicolon = text.find(';', word_end);
  if (semicolon == std::string_view::npos) return {};
  return text.substr(semicolon + 1);
}

}  // namespace

std::optional<MaybeOwned> SubscriptionState::reason() const { return find_param(params_of(*this), "reason"); }
std::optional<DecimalU32> SubscriptionState::expires() const { return digit_param(params_of(*this), "expires"); }
std::optional<DecimalU32> SubscriptionState::retry_after() const {
  return digit_param(params_of(*this), "retry-after");
}

}  // namespace tavrin::sip
