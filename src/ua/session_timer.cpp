// Session-Expires and Min-SE read and written, and the rules that arm and
// move a call's session timer.
#include "ua/session_timer.hpp"

#include <algorithm>

#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

using util::Duration;

constexpr Duration kLongestEndGuard = Duration::from_secs(32);

// The delta-seconds of a Session-Expires or Min-SE value, and its parameters.
struct DeltaSeconds {
  uint32_t seconds = 0;
  std::string_view params;
};

std::optional<DeltaSeconds> read_delta_seconds(const sip::RawMessage& message, sip::HeaderKind kind) {
  auto value = message.header(kind);
  if (!value) return std::nullopt;
  sip::ValueAndParams split = sip::split_params(*value);
  auto number = sip::parse_decimal_u32(split.value);
  if (!number || !number->fits) return std::nullopt;
  return DeltaSeconds{number->value, split.params};
}

// "uac" names the end that placed the call.
Refresher refresher_named(bool names_uac, bool placed_here) {
  return names_uac == placed_here ? Refresher::ThisEnd : Refresher::FarEnd;
}

Duration at_least_minimum(Duration interval) { return std::max(interval, SessionTimer::kMinimum); }

bool is_option_blank(char c) { return sip::is_sip_whitespace(c) || c == '\f'; }

}  // namespace

void SessionTimer::schedule(util::Instant now) {
  if (!interval) return;
  if (refresher == Refresher::FarEnd) {
    Duration guard = std::min(kLongestEndGuard, interval->div(3));
    deadline = now.saturating_add(interval->saturating_sub(guard));
  } else {
    deadline = now.saturating_add(interval->div(2));
  }
}

void SessionTimer::arm(Duration new_interval, Refresher new_refresher, util::Instant now) {
  interval = new_interval;
  refresher = new_refresher;
  min_se = kMinimum;
  raised_by_422 = false;
  schedule(now);
}

std::optional<SessionExpires> parse_session_expires(const sip::RawMessage& message, bool placed_here) {
  auto delta = read_delta_seconds(message, sip::HeaderKind::SessionExpires);
  if (!delta) return std::nullopt;
  SessionExpires out{delta->seconds, std::nullopt};
  if (auto named = sip::find_param(delta->params, "refresher")) {
    std::string_view text = named->view();
    if (util::equals_ignore_case(text, "uac")) out.refresher = refresher_named(true, placed_here);
    if (util::equals_ignore_case(text, "uas")) out.refresher = refresher_named(false, placed_here);
  }
  return out;
}

std::string session_expires_text(uint64_t seconds, std::optional<Refresher> refresher, bool placed_here) {
  std::string out;
  util::append_decimal(out, seconds);
  if (refresher) {
    bool names_uac = (*refresher == Refresher::FarEnd) != placed_here;
    out += names_uac ? ";refresher=uac" : ";refresher=uas";
  }
  return out;
}

std::optional<uint32_t> parse_min_se(const sip::RawMessage& message) {
  auto delta = read_delta_seconds(message, sip::HeaderKind::MinSe);
  if (!delta) return std::nullopt;
  return delta->seconds;
}

bool lists_timer(const sip::RawMessage& message, const sip::HeaderKind& kind) {
  sip::HeaderElements elements(message, kind);
  while (auto element = elements.next()) {
    std::string_view tag = *element;
    while (!tag.empty() && is_option_blank(tag.front())) tag.remove_prefix(1);
    while (!tag.empty() && is_option_blank(tag.back())) tag.remove_suffix(1);
    if (util::equals_ignore_case(tag, "timer")) return true;
  }
  return false;
}

std::vector<std::pair<sip::HeaderKind, std::string>> session_timer_headers(std::optional<Duration> interval,
                                                                          std::optional<SessionTimerCall> call) {
  std::vector<std::pair<sip::HeaderKind, std::string>> out;
  out.reserve(3);  // Supported, Session-Expires, Min-SE
  out.emplace_back(sip::HeaderKind::Supported, "timer, replaces");
  if (!interval) return out;
  const bool running = call && call->timer.on();
  std::optional<Refresher> refresher;
  if (running && call->has_dialog) refresher = call->timer.refresher;
  out.emplace_back(sip::HeaderKind::SessionExpires,
                   session_expires_text(interval->secs(), refresher, call && call->placed_here));
  if (running && call->timer.min_se && *call->timer.min_se > SessionTimer::kMinimum) {
    std::string min_se;
    util::append_decimal(min_se, call->timer.min_se->secs());
    out.emplace_back(sip::HeaderKind::MinSe, std::move(min_se));
  }
  return out;
}

std::optional<SessionTimerAnswer> answer_session_timer(const sip::RawMessage& invite,
                                                       std::optional<Duration> account_interval, util::Instant now,
                                                       SessionTimer& timer) {
  if (!lists_timer(invite, sip::HeaderKind::Supported) && !lists_timer(invite, sip::HeaderKind::Require)) {
    return std::nullopt;
  }
  auto asked = parse_session_expires(invite, false);
  Duration interval;
  Refresher refresher = Refresher::ThisEnd;
  if (!asked) {
    if (!account_interval) return std::nullopt;
    interval = *account_interval;
  } else {
    Duration offered = Duration::from_secs(asked->seconds);
    interval = account_interval ? at_least_minimum(std::min(offered, *account_interval)) : offered;
    refresher = asked->refresher.value_or(Refresher::ThisEnd);
  }
  timer.arm(interval, refresher, now);
  return SessionTimerAnswer{session_expires_text(interval.secs(), refresher, false), refresher};
}

void arm_from_success(const sip::RawMessage& response, util::Instant now, SessionTimer& timer) {
  if (auto granted = parse_session_expires(response, true)) {
    // A Session-Expires of zero would make every refresh due at once; it is
    // read as the floor instead. Other short values stand as granted.
    Duration interval = granted->seconds == 0 ? SessionTimer::kMinimum : Duration::from_secs(granted->seconds);
    timer.arm(interval, granted->refresher.value_or(Refresher::ThisEnd), now);
  } else if (timer.requested_interval) {
    timer.arm(*timer.requested_interval, Refresher::ThisEnd, now);
  }
}

bool raise_after_422(const sip::RawMessage& response, util::Instant now, SessionTimer& timer) {
  auto min_se = parse_min_se(response);
  if (!min_se || (timer.on() && timer.raised_by_422)) return false;
  Duration raised = at_least_minimum(Duration::from_secs(*min_se));
  timer.requested_interval = raised;
  timer.interval = raised;
  timer.min_se = raised;
  timer.refresher = Refresher::ThisEnd;
  timer.raised_by_422 = true;
  timer.schedule(now);
  return true;
}

void take_far_end_refresh(const sip::RawMessage& request, bool placed_here, util::Instant now, SessionTimer& timer) {
  if (!timer.on()) return;
  if (auto asked = parse_session_expires(request, placed_here)) {
    timer.interval = at_least_minimum(Duration::from_secs(asked->seconds));
    if (asked->refresher) timer.refresher = *asked->refresher;
  }
  timer.schedule(now);
}

std::optional<std::string> session_expires_value(const SessionTimer& timer, bool placed_here) {
  if (!timer.on()) return std::nullopt;
  return session_expires_text(timer.interval->secs(), timer.refresher, placed_here);
}

std::optional<std::string> session_interval_too_small(const sip::RawMessage& invite) {
  auto asked = parse_session_expires(invite, false);
  if (!asked || Duration::from_secs(asked->seconds) >= SessionTimer::kMinimum) return std::nullopt;
  std::string min_se;
  util::append_decimal(min_se, SessionTimer::kMinimum.secs());
  return min_se;
}

}  // namespace tavrin::ua
