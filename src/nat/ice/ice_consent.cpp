// Consent freshness (RFC 7675) and keep-alives (RFC 8445 section 11) on
// the selected path of every component: a consent check every 0.8 to 1.2
// consent intervals (never below 4 s), consent lost 30 s after the last
// confirmation or at once on a 403, and a Binding indication after a
// keep-alive interval of silence.
#include <algorithm>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

constexpr uint64_t kMinConsentIntervalMs = 4000;

// When the sum is out of range checked_add has no value and the result is now itself, so such a
// deadline is due at once instead of wrapping to some earlier time.
Instant after(Instant now, Duration wait) { return now.checked_add(wait).value_or(now); }

// consent_interval x (800 + floor(400 r / 65535)) / 1000 in whole
// milliseconds, r the id's first two bytes; 4 s when that is 4 s or less.
Duration consent_check_interval(Duration consent_interval, const StunTransactionId& id) {
  // The two bytes are read high byte first, so r runs from 0 to 65535. Taking it from the
  // transaction id varies the spacing from check to check without another random source.
  const uint64_t r = (uint64_t{id[0]} << 8) | id[1];
  // r = 0 gives 800, r = 32768 gives 1000 and r = 65535 gives 1200. A consent interval of 5000 ms
  // therefore becomes 4000, 5000 or 6000 ms.
  const uint64_t factor = 800 + (400 * r) / 65535;
  const uint64_t ms = consent_interval.as_millis();
  // Tests by division, before the product is formed, that ms * factor fits in 64 bits. An interval
  // too large for that gets the 4 s minimum.
  if (ms > UINT64_MAX / factor) return Duration::from_millis(kMinConsentIntervalMs);
  const uint64_t interval = ms * factor / 1000;
  return Duration::from_millis(interval <= kMinConsentIntervalMs ? kMinConsentIntervalMs : interval);
}

}  // namespace

// Serves the selected paths first and then the previous ones. Each path gets at most one action
// per call, tried in the order expiry, consent check, keep-alive. Both kinds of send update
// last_sent, so a recent check also puts off the next keep-alive.
void IceAgent::consent_step(Instant now) {
  struct Path {
    size_t stream;
    uint16_t component;
  };
  // The paths are noted as stream index and component id, not as pointers. The second loop looks
  // each one up and tests it again, so it doesn't rely on what the earlier iterations left
  // unchanged.
  std::vector<Path> paths;
  for (size_t s = 0; s < streams_.size(); ++s)
    for (const auto& c : streams_[s].components)
      if (c.selected && c.consent_expires && !c.consent_lost) paths.push_back({s, c.id});
  for (const Path& path : paths) {
    IceComponent* c = streams_[path.stream].component(path.component);
    if (c == nullptr || !c->selected || *c->selected >= valid_list_.size() || !c->consent_expires) continue;
    // send_consent_check dereferences the remote credentials without a test of its own, so this
    // condition has to hold before it is called.
    if (!streams_[path.stream].remote_credentials) continue;
    // Expiry is tested first, so a path whose time has run out gets no further check. consent_lost
    // then sets the flag that the collecting loop above filters on, which keeps the event from
    // being repeated at the next step.
    if (now >= *c->consent_expires) {
      consent_lost(path.stream, path.component);
    } else if (now >= c->next_consent_check) {
      send_consent_check(path.stream, path.component, now);
    } else if (now >= c->last_sent.saturating_add(config_.keepalive_interval)) {
      // Without an id nothing is sent and last_sent stays as it was, so the keep-alive is still
      // due at the next step.
      const auto id = take_transaction_id();
      if (!id) continue;
      const ValidPair& v = valid_list_[*c->selected];
      send_from_candidate(v.checked_from, remote_candidates_[v.remote].address, nat::stun_keepalive_indication(*id));
      c->last_sent = now;
    }
  }
  const size_t previous = previous_paths_.size();
  // Bounded by both the count at the start and the current size: entries appended meanwhile wait
  // for the next step, and a shrinking vector can't be read past its end.
  for (size_t p = 0; p < previous && p < previous_paths_.size(); ++p) {
    IcePreviousPath& path = previous_paths_[p];
    if (path.ended || path.local_candidate >= local_candidates_.size()) continue;
    if (now >= path.consent_expires) {
      previous_path_lost(p);
    } else if (now >= path.next_consent_check) {
      send_previous_consent_check(p, now);
    } else if (now >= path.last_sent.saturating_add(config_.keepalive_interval)) {
      const auto id = take_transaction_id();
      if (!id) continue;
      send_from_candidate(path.local_candidate, path.remote_address, nat::stun_keepalive_indication(*id));
      // Indexed afresh after the send instead of going through the reference taken before it.
      previous_paths_[p].last_sent = now;
    }
  }
}

// Counterpart of send_consent_check for a path no longer selected. It signs with the credentials
// stored in the path entry, not the stream's current ones, so the check keeps working with the
// pair of credentials that path was set up with. The index must be within previous_paths_.
void IceAgent::send_previous_consent_check(size_t index, Instant now) {
  if (transaction_ids_.empty()) return;
  const IcePreviousPath& path = previous_paths_[index];
  // The id is only peeked at here and popped once the request has been built. If building fails,
  // the id stays queued and next_consent_check is untouched, so the next step tries again.
  const StunTransactionId id = transaction_ids_.front();
  const uint32_t priority = check_priority(path.local_candidate);
  const bool controlling = role_ == IceRole::Controlling;
  auto request = nat::stun_check_request(id, path.remote_credentials.stun(), path.local_credentials.ufrag_bytes(),
                                         priority, false, controlling, tie_breaker_);
  if (!request) return;
  transaction_ids_.pop_front();
  // Copied out of the entry so that the code from the send onwards doesn't depend on the reference
  // into previous_paths_.
  const size_t local = path.local_candidate;
  const SocketAddress destination = path.remote_address;
  // consent_kind 1 marks a check on a previous path and 0 one on the selected path. consent_answer
  // picks its branch by this value, and the two loss methods use it to drop only their own kind of
  // check.
  CheckTransaction check{.request = std::move(*request),
                         .key = path.remote_credentials.password.clone(),
                         .rto = kConsentLifetime,
                         .deadline = after(now, kConsentLifetime),
                         .remote_address = destination,
                         .consent = true,
                         .consent_kind = 1,
                         .stream = path.stream,
                         .local = local,
                         .transaction_id = id,
                         .priority = priority,
                         .component = path.component,
                         .controlling = controlling};
  previous_paths_[index].next_consent_check = after(now, consent_check_interval(config_.consent_interval, id));
  previous_paths_[index].last_sent = now;
  send_from_candidate(local, destination, check.request);
  checks_.push_back(std::move(check));
}

// Ends the path but leaves its entry in the vector, so the indexes that consent_step is looping
// over stay valid. The ended flag makes consent_step and consent_answer pass over it from then on.
void IceAgent::previous_path_lost(size_t index) {
  IcePreviousPath& path = previous_paths_[index];
  path.ended = true;
  const size_t stream = path.stream;
  const uint16_t component = path.component;
  std::erase_if(checks_, [&](const CheckTransaction& check) {
    return check.consent && check.consent_kind == 1 && check.stream == stream && check.component == component;
  });
  events_.push_back(ice_event::ConsentLost{stream, component});
}

// Expects a component with a selected index inside valid_list_ and a stream with remote
// credentials, as consent_step has checked. With no id left, or if the request can't be built, it
// returns with the timers unchanged, so the check stays due.
void IceAgent::send_consent_check(size_t stream, uint16_t component_id, Instant now) {
  IceComponent* c = streams_[stream].component(component_id);
  const ValidPair v = valid_list_[*c->selected];
  if (transaction_ids_.empty()) return;
  const StunTransactionId id = transaction_ids_.front();
  const uint32_t priority = check_priority(v.checked_from);
  const bool controlling = role_ == IceRole::Controlling;
  auto request = nat::stun_check_request(id, streams_[stream].remote_credentials->stun(),
                                         local_credentials_.ufrag_bytes(), priority, false, controlling, tie_breaker_);
  if (!request) return;
  transaction_ids_.pop_front();
  const SocketAddress destination = remote_candidates_[v.remote].address;
  // Has to come before the push below, which moves the request's contents into the transaction.
  send_from_candidate(v.checked_from, destination, *request);
  checks_.push_back(CheckTransaction{.request = std::move(*request),
                                     .key = streams_[stream].remote_credentials->password.clone(),
                                     .rto = kConsentLifetime,
                                     .deadline = after(now, kConsentLifetime),
                                     .remote_address = destination,
                                     .consent = true,
                                     .consent_kind = 0,
                                     .stream = stream,
                                     .local = v.checked_from,
                                     .transaction_id = id,
                                     .priority = priority,
                                     .component = component_id,
                                     .controlling = controlling});
  // The component is looked up again because the pointer from the top was taken before the send.
  c = streams_[stream].component(component_id);
  c->next_consent_check = after(now, consent_check_interval(config_.consent_interval, id));
  c->last_sent = now;
}

// Applies the answer to one consent check. Success extends the expiry, a 403 ends consent at once,
// and a 487 may switch the role; other errors change nothing, so the path simply runs on towards
// its expiry. An answer that isn't symmetric is ignored entirely, even a 403.
void IceAgent::consent_answer(const CheckTransaction& check, const nat::StunMessage& answer, bool symmetric,
                              Instant now) {
  if (!symmetric || check.stream >= streams_.size()) return;
  if (check.consent_kind == 1) {
    // All four values and the ended flag must match, so a late answer can't revive an ended path
    // or extend a different one of the same component.
    auto path = std::ranges::find_if(previous_paths_, [&](const IcePreviousPath& p) {
      return p.stream == check.stream && p.component == check.component && p.local_candidate == check.local &&
             p.remote_address == check.remote_address && !p.ended;
    });
    if (path == previous_paths_.end()) return;
    if (answer.stun_class() == nat::StunClass::SuccessResponse) {
      // Counted from the arrival of the answer, not from the sending of the check: an answer at
      // 100 s moves the expiry to 130 s.
      path->consent_expires = after(now, kConsentLifetime);
      return;
    }
    const auto error = answer.error_code();
    if (error && error->code == 403) {
      previous_path_lost(static_cast<size_t>(path - previous_paths_.begin()));
    } else if (error && error->code == 487 && (role_ == IceRole::Controlling) == check.controlling) {
      switch_role_after_conflict(check.transaction_id);
    }
    return;
  }
  IceComponent* c = streams_[check.stream].component(check.component);
  if (c == nullptr || !c->selected || *c->selected >= valid_list_.size() || c->consent_lost) return;
  const ValidPair& v = valid_list_[*c->selected];
  // The selection may have moved on since the check was sent. An answer from the old path says
  // nothing about the new one, so it must neither extend nor end its consent.
  if (v.checked_from != check.local || remote_candidates_[v.remote].address != check.remote_address) return;
  if (answer.stun_class() == nat::StunClass::SuccessResponse) {
    // An answer renews a running expiry but doesn't start one where none is set.
    if (c->consent_expires) c->consent_expires = after(now, kConsentLifetime);
    return;
  }
  const auto error = answer.error_code();
  if (!error) return;
  if (error->code == 403) {
    consent_lost(check.stream, check.component);
  } else if (error->code == 487 && (role_ == IceRole::Controlling) == check.controlling) {
    switch_role_after_conflict(check.transaction_id);
  }
}

void IceAgent::consent_lost(size_t stream, uint16_t component_id) {
  IceComponent* c = streams_[stream].component(component_id);
  if (c == nullptr) return;
  // consent_expires keeps its value; it is this flag that stops further checks and makes
  // consent_answer ignore later answers.
  if (c->consent_expires) c->consent_lost = true;
  // Erasing invalidates references into checks_, so a caller that holds one can't use it after
  // this call. The stream and component come in by value for that reason too.
  std::erase_if(checks_, [&](const CheckTransaction& check) {
    return check.consent && check.consent_kind == 0 && check.stream == stream && check.component == component_id;
  });
  events_.push_back(ice_event::ConsentLost{stream, component_id});
}

}  // namespace tavrin::ice
