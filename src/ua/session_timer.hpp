// SessionTimer: a call's RFC 4028 state: the interval in force and its
// deadline, the Min-SE this end states, which end refreshes, and the
// interval this end's INVITE asks for. Beside it, the readers and writers of
// Session-Expires and Min-SE and the rules that arm and move the timer: the
// answer to an incoming INVITE, the 2xx to this end's INVITE, a 422, and a
// refresh of the far end. They work on the message and the record; the call
// operations that send and answer INVITEs call them.
//
// The refresher parameter is always relative to the call's initial INVITE:
// "uac" is the end that placed the call, "uas" the end that answered it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/raw_message.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class Refresher : uint8_t { ThisEnd = 0, FarEnd = 1 };

struct SessionTimer {
  // The default interval this end asks for, the floor of what it agrees to
  // and the Min-SE it states.
  static constexpr util::Duration kDefaultInterval = util::Duration::from_secs(1800);
  static constexpr util::Duration kMinimum = util::Duration::from_secs(90);

  // None: the call has no session timer.
  std::optional<util::Duration> interval;
  // The next refresh when this end refreshes, else when the session is given up.
  util::Instant deadline;
  std::optional<util::Duration> min_se;
  Refresher refresher = Refresher::ThisEnd;
  // A 422 already raised the interval; a second one is not retried.
  bool raised_by_422 = false;
  // What this end's INVITE asks for.
  std::optional<util::Duration> requested_interval;

  bool on() const { return interval.has_value(); }
  // Sets `deadline` from `interval` and `refresher`: half the interval when
  // this end refreshes; the interval less a third of it (at most 32 s) when
  // the far end does. Leaves a timer that is off alone.
  void schedule(util::Instant now);
  // Turns the timer on with `interval` and `refresher`, Min-SE 90 s, not
  // raised by a 422, and schedules it.
  void arm(util::Duration interval, Refresher refresher, util::Instant now);
};

// A Session-Expires field as read: its delta-seconds and the refresher it
// names, or none when it names neither end.
struct SessionExpires {
  uint32_t seconds = 0;
  std::optional<Refresher> refresher;

  friend bool operator==(const SessionExpires&, const SessionExpires&) = default;
};

// The first Session-Expires field of the message, read for the end that
// placed the call (`placed_here`) or answered it. Delta-seconds that are not
// all digits or pass 32 bits make the field count as absent; a refresher
// other than "uac" or "uas" (letter case ignored) names no end.
std::optional<SessionExpires> parse_session_expires(const sip::RawMessage& message, bool placed_here);

// The Session-Expires value: the seconds, then ";refresher=uac" or
// ";refresher=uas" when a refresher is given.
std::string session_expires_text(uint64_t seconds, std::optional<Refresher> refresher, bool placed_here);

// The first Min-SE field's delta-seconds; none when absent or unreadable.
std::optional<uint32_t> parse_min_se(const sip::RawMessage& message);

// Whether an element of a field of the kind (Supported, Require) is the
// option tag "timer", letter case ignored.
bool lists_timer(const sip::RawMessage& message, const sip::HeaderKind& kind);

// What the session-timer fields of a request need to know of its call.
struct SessionTimerCall {
  const SessionTimer& timer;
  bool has_dialog = false;
  bool placed_here = false;
};

// The fields of an INVITE or a refresh, in order: Supported "timer,
// replaces"; with an interval, Session-Expires in whole seconds (naming the
// call's refresher once the call has a dialog and its timer is on); then
// Min-SE when the call's timer states one above 90 s (after a 422). `call`
// is none for an INVITE that opens a call.
std::vector<std::pair<sip::HeaderKind, std::string>> session_timer_headers(std::optional<util::Duration> interval,
                                                                          std::optional<SessionTimerCall> call);

// The Session-Expires value of this end's answer and the refresher it names.
struct SessionTimerAnswer {
  std::string value;
  Refresher refresher = Refresher::ThisEnd;

  // Whether the answer carries Require: timer (the far end refreshes).
  bool requires_timer() const { return refresher == Refresher::FarEnd; }
};

// Negotiates the timer of an incoming INVITE against the interval its
// account asks for (none: no account, or the account asks for no timer) and
// arms `timer` with the outcome. None when the INVITE lists "timer" neither
// in Supported nor in Require, or when neither side asks for an interval;
// the timer is then left off.
std::optional<SessionTimerAnswer> answer_session_timer(const sip::RawMessage& invite,
                                                       std::optional<util::Duration> account_interval,
                                                       util::Instant now, SessionTimer& timer);

// Arms `timer` from the 2xx to this end's INVITE: the 2xx's Session-Expires
// with its refresher (this end when it names none), else the interval this
// end asked for, refreshed here; with neither the timer stays off.
void arm_from_success(const sip::RawMessage& response, util::Instant now, SessionTimer& timer);

// A 422 to this end's INVITE: when it carries a readable Min-SE and the
// timer was not raised by a 422 already, raises the requested interval, the
// interval and the Min-SE to it (at least 90 s), this end refreshing, and
// answers true: the INVITE goes again. Otherwise changes nothing and answers
// false: the 422 fails the call.
bool raise_after_422(const sip::RawMessage& response, util::Instant now, SessionTimer& timer);

// A re-INVITE or UPDATE of the far end on a call whose timer is on: a
// readable Session-Expires sets the interval (at least 90 s) and, when it
// names one, the refresher; the deadline moves either way.
void take_far_end_refresh(const sip::RawMessage& request, bool placed_here, util::Instant now, SessionTimer& timer);

// The Session-Expires value of this end's 2xx to a refresh of the far end,
// the refresher always named; none for a call without a timer.
std::optional<std::string> session_expires_value(const SessionTimer& timer, bool placed_here);

// The Min-SE value of the 422 refusing an incoming INVITE whose
// Session-Expires is below 90 s; none when the INVITE passes.
std::optional<std::string> session_interval_too_small(const sip::RawMessage& invite);

}  // namespace tavrin::ua
