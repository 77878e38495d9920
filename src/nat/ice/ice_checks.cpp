// Connectivity checks and regular nomination (RFC 8445 sections 7.2 and
// 8.1): the paced step with its triggered queue, retransmissions, the
// answers to the agent's checks and the valid list they build, role
// conflicts in answers, nomination by a controlling agent, selection, and
// the failure and completion of streams.
#include <algorithm>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

constexpr Duration kMinRto = Duration::from_millis(500);
constexpr Duration kMaxRto = Duration::from_secs(5);

// If the sum overflows, the result is now, so the timer falls due at once instead of wrapping.
Instant after(Instant now, Duration wait) { return now.checked_add(wait).value_or(now); }

// Reads the first eight bytes of the ID, most significant first, and leaves the rest unused.
uint64_t big_endian_u64(const StunTransactionId& id) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | id[i];
  return value;
}

}  // namespace

// 110 is the type preference RFC 8445 recommends for peer-reflexive candidates. The request
// carries this priority, and check_succeeded gives the same value to a candidate it discovers. The
// index is not tested here; paced_check can rely on pick_pair, whose relay_permits rejects pairs
// with bad indexes.
uint32_t IceAgent::check_priority(size_t local_candidate) const {
  const IceLocalCandidate& c = local_candidates_[local_candidate];
  return candidate_priority(110, c.local_preference, c.component);
}

// The wait grows with the number of Waiting and InProgress pairs in all streams. At 50 ms pacing,
// 4 pairs give 200 ms, raised to 500 ms; 40 pairs give 2 s; 200 pairs give 10 s, cut to 5 s.
Duration IceAgent::check_rto() const {
  const auto active = std::ranges::count_if(check_list_, [](const CandidatePair& p) {
    return p.state == PairState::Waiting || p.state == PairState::InProgress;
  });
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(active), UINT32_MAX);
  const Duration rto = current_pacing_.saturating_mul(n);
  return std::clamp(rto, kMinRto, kMaxRto);
}

// A pair without a relay may go at once. A relayed one needs a permission for the remote IP
// address on its TURN client, and one without an expiry time does not count. The port plays no
// part, as TURN permissions are per IP address.
bool IceAgent::relay_permits(const CandidatePair& pair) const {
  if (pair.local >= local_candidates_.size() || pair.remote >= remote_candidates_.size()) return false;
  const IceLocalCandidate& local = local_candidates_[pair.local];
  if (!local.relay) return true;
  if (*local.relay >= relays_.size() || !relays_[*local.relay].handle.relay()) return false;
  const auto& peer = remote_candidates_[pair.remote].address.ip;
  return relays_[*local.relay].handle.relay()->with_client(Instant{}, [&](nat::TurnClient& client) {
    return std::ranges::any_of(client.permissions(), [&](const nat::TurnClient::Permission& p) {
      return p.expires_at.has_value() && p.peer == peer;
    });
  });
}

// Takes the first usable entry of the triggered queue, and otherwise the best Waiting pair of the
// stream. A picked entry leaves the queue. The pair's state changes later, in paced_check.
std::optional<uint32_t> IceAgent::pick_pair(size_t stream) {
  IceStream& s = streams_[stream];
  // Triggered queue first.
  std::deque<uint32_t> kept;
  std::optional<uint32_t> picked;
  for (uint32_t id : s.triggered) {
    const CandidatePair* pair = find_pair(id);
    // Entries whose pair is gone, or is neither Waiting nor marked for nomination, are discarded.
    // The nominate test matters because a pair being nominated has already Succeeded.
    if (pair == nullptr || !(pair->state == PairState::Waiting || pair->nominate)) continue;
    if (!picked && relay_permits(*pair)) {
      picked = id;
      continue;
    }
    // Entries still lacking a relay permission, and those behind the picked one, stay queued in
    // their order for a later step.
    kept.push_back(id);
  }
  s.triggered = std::move(kept);
  if (picked) return picked;

  auto waiting_allowed = [&](const CandidatePair& p) {
    return p.stream == stream && p.state == PairState::Waiting && relay_permits(p);
  };
  // Frozen pairs are released only when the stream has nothing it may send. A foundation with a
  // Waiting or InProgress pair in any stream is left alone. Of the others one pair each is
  // released, the one with the highest priority, as the list is sorted.
  if (std::ranges::none_of(check_list_, waiting_allowed)) {
    std::vector<std::pair<std::string_view, std::string_view>> unfrozen;
    for (auto& pair : check_list_) {
      if (pair.stream != stream || pair.state != PairState::Frozen) continue;
      const auto foundation = foundation_of(pair);
      const bool active = std::ranges::any_of(check_list_, [&](const CandidatePair& other) {
        return (other.state == PairState::Waiting || other.state == PairState::InProgress) &&
               foundation_of(other) == foundation;
      });
      if (active || std::ranges::find(unfrozen, foundation) != unfrozen.end()) continue;
      unfrozen.push_back(foundation);
      pair.state = PairState::Waiting;
    }
  }
  const CandidatePair* best = nullptr;
  for (const auto& pair : check_list_) {
    if (!waiting_allowed(pair)) continue;
    // Equal priorities go to the lower component id, and within one component to the later entry.
    if (best == nullptr || pair.priority > best->priority ||
        (pair.priority == best->priority && pair.component <= best->component))
      best = &pair;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// Sends at most one check and returns whether it did. The streams take turns: the search starts at
// next_stream_ and passes over streams that are not running or have nothing to send. With 3
// streams and a send from stream 1, the next search begins at stream 2.
bool IceAgent::paced_check(Instant now) {
  if (streams_.empty()) return false;
  const size_t count = streams_.size();
  const size_t start = static_cast<size_t>(next_stream_ % count);
  for (size_t step = 0; step < count; ++step) {
    const size_t stream = (start + step) % count;
    IceStream& s = streams_[stream];
    if (s.state != IceStreamState::Running || !s.checks_started) continue;
    const auto picked = pick_pair(stream);
    if (!picked || !s.remote_credentials) continue;
    // No request can be built without a transaction ID, so the step is left due at once and
    // nothing is sent.
    if (transaction_ids_.empty()) {
      next_paced_send_ = now;
      return false;
    }
    CandidatePair* pair = find_pair(*picked);
    const bool use_candidate = pair->nominate && role_ == IceRole::Controlling;
    const uint32_t priority = check_priority(pair->local);
    const StunTransactionId id = transaction_ids_.front();
    auto request = nat::stun_check_request(id, s.remote_credentials->stun(), local_credentials_.ufrag_bytes(),
                                           priority, use_candidate, role_ == IceRole::Controlling, tie_breaker_);
    if (!request) continue;
    // The ID is used up only after the request has been built, so a failed build leaves it for the
    // next stream.
    transaction_ids_.pop_front();
    const uint32_t pair_id = pair->id;
    // This must come before the new transaction is added, or it would be cancelled as well. It
    // leaves the pair with a single check that is still retransmitted.
    cancel_checks(pair_id, now);
    // Computed before the pair becomes InProgress, so a Succeeded pair that is checked again for
    // nomination does not add to the count.
    const Duration rto = check_rto();
    pair = find_pair(pair_id);
    pair->state = PairState::InProgress;
    const SocketAddress destination = remote_candidates_[pair->remote].address;
    send_from_candidate(pair->local, destination, *request);
    // The transaction holds its own copy of the key, so the answer is verified with the password
    // this request was made for. The role is stored too, because role_conflict_answer compares it
    // with the agent's role at the time of the answer.
    checks_.push_back(CheckTransaction{.request = std::move(*request),
                                       .key = s.remote_credentials->password.clone(),
                                       .rto = rto,
                                       .deadline = after(now, rto),
                                       .remote_address = destination,
                                       .pair_id = pair_id,
                                       .stream = stream,
                                       .local = pair->local,
                                       .transaction_id = id,
                                       .priority = priority,
                                       .component = pair->component,
                                       .use_candidate = use_candidate,
                                       .controlling = role_ == IceRole::Controlling});
    next_stream_ = (stream + 1) % count;
    last_paced_send_ = now;
    next_paced_send_ = after(now, current_pacing_);
    return true;
  }
  return false;
}

// Due IDs are collected first and looked up again one by one, because the loop erases entries. A
// failure can also fail the stream and cancel other checks in the same pass; those are then
// removed instead of being sent again.
void IceAgent::retransmit_checks(Instant now) {
  std::vector<StunTransactionId> due;
  for (const auto& check : checks_)
    if (check.deadline <= now) due.push_back(check.transaction_id);
  for (const auto& id : due) {
    auto it = std::ranges::find(checks_, id, &CheckTransaction::transaction_id);
    if (it == checks_.end()) continue;
    // For consent checks and cancelled ones the deadline means removal, without retransmission or
    // a failed pair. Other checks fail their pair once the transmissions are used up.
    if (it->consent || it->cancelled || it->transmissions >= kCheckTransmissions) {
      const bool timed_out = !it->consent && !it->cancelled;
      const bool use_candidate = it->use_candidate;
      const uint32_t pair_id = it->pair_id;
      checks_.erase(it);
      if (timed_out) pair_failed(use_candidate, pair_id, PairFailure{PairFailure::Kind::TimedOut}, now);
      continue;
    }
    const uint32_t t = it->transmissions;
    it->transmissions = t + 1;
    // Here t is the count before this send. The wait doubles up to t = 5 and is 16 times the RTO
    // after that. With an RTO of 500 ms, t = 1 waits 1 s, t = 5 waits 16 s and t = 6 waits 8 s.
    const uint64_t factor = t <= 5 ? (uint64_t{1} << t) : 16;
    const Duration wait = it->rto.saturating_mul(factor);
    it->deadline = wait.is_never() ? now : after(now, wait);
    send_from_candidate(it->local, it->remote_address, it->request);
  }
}

// Cancelled checks are no longer sent but stay known for 16 times their RTO, 8 s at 500 ms, so
// that a late success can still count. Cancelling again does not extend that time.
void IceAgent::cancel_checks(uint32_t pair_id, Instant now) {
  for (auto& check : checks_) {
    if (check.consent || check.cancelled || check.pair_id != pair_id) continue;
    check.cancelled = true;
    check.deadline = after(now, check.rto.saturating_mul(16));
  }
  // The cap is twice max_pairs but at least 16, and the test keeps the doubling from overflowing.
  // A max_pairs of 100 allows 200 transactions, one of 5 allows 16. Cancelled checks alone are
  // evicted, from the front, so the list can stay above the cap.
  const size_t limit = std::max<uint64_t>(16, config_.max_pairs > UINT64_MAX / 2 ? UINT64_MAX : 2 * config_.max_pairs);
  while (checks_.size() > limit) {
    auto cancelled = std::ranges::find_if(checks_, [](const CheckTransaction& c) { return c.cancelled; });
    if (cancelled == checks_.end()) break;
    checks_.erase(cancelled);
  }
}

// Matches an answer to its check by transaction ID and authenticates it before anything changes.
// An answer that fails the fingerprint or integrity test is ignored and leaves the check open, so
// the real answer can still arrive.
void IceAgent::check_answer(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& answer,
                            Instant now) {
  auto it = std::ranges::find(checks_, answer.transaction_id(), &CheckTransaction::transaction_id);
  if (it == checks_.end()) return;
  if (answer.verify_fingerprint() == nat::IntegrityCheck::Failed) return;
  const bool integrity = answer.first_integrity() == nat::StunIntegrityKind::Sha256
                             ? answer.verify_message_integrity_sha256(it->key.view()) == nat::IntegrityCheck::Valid
                             : answer.verify_message_integrity(it->key.view()) == nat::IntegrityCheck::Valid;
  if (!integrity) return;
  // The transaction is moved out and erased before it is acted on, because the calls below may
  // change checks_ and would invalidate a reference into it.
  const CheckTransaction check = [&] {
    CheckTransaction taken = std::move(*it);
    checks_.erase(it);
    return taken;
  }();
  // The answer has to reach the candidate the request left from and come from the address it was
  // sent to. RFC 8445 treats anything else as a failed check.
  const bool symmetric = local_candidate == check.local && same_address(source, check.remote_address);
  if (check.consent) {
    consent_answer(check, answer, symmetric, now);
    return;
  }
  const bool success = answer.stun_class() == nat::StunClass::SuccessResponse;
  // After cancellation only a symmetric success still counts. Errors and answers from elsewhere
  // are dropped, so they cannot fail a pair that has a newer check under way.
  if (check.cancelled && !(success && symmetric)) return;
  if (!symmetric) {
    pair_failed(check.use_candidate, check.pair_id, PairFailure{PairFailure::Kind::NotSymmetric}, now);
    return;
  }
  if (!success) {
    const auto error = answer.error_code();
    // 487 is the STUN Role Conflict error. It does not fail the pair; the check is repeated, if
    // need be in the other role.
    if (error && error->code == 487) {
      role_conflict_answer(check, now);
      return;
    }
    pair_failed(check.use_candidate, check.pair_id,
                PairFailure{PairFailure::Kind::Refused, error ? error->code : uint16_t{0}}, now);
    return;
  }
  check_succeeded(check, answer, now);
}

// Turns a success into a valid pair, whose local side is the address the far end saw and so may
// differ from the pair that was checked. It then updates the pair states, releases frozen pairs,
// and selects the result if it was nominated.
void IceAgent::check_succeeded(const CheckTransaction& check, const nat::StunMessage& answer, Instant now) {
  const auto mapped = answer.xor_mapped_address();
  if (!mapped) {
    pair_failed(check.use_candidate, check.pair_id, PairFailure{PairFailure::Kind::NoMappedAddress}, now);
    return;
  }
  clear_outcome(check.pair_id);
  CandidatePair* pair = find_pair(check.pair_id);
  if (pair == nullptr) return;
  const size_t stream = pair->stream;
  const uint16_t component = pair->component;
  const size_t remote = pair->remote;

  // The local candidate the far end saw.
  std::optional<size_t> mapped_local;
  // Without address translation the mapped address is that of the candidate itself, and the search
  // finds it here. Behind a NAT it may match a reflexive candidate or nothing yet.
  for (size_t i = 0; i < local_candidates_.size(); ++i) {
    const auto& c = local_candidates_[i];
    if (c.stream == stream && c.component == component && same_address(c.address, *mapped)) {
      mapped_local = i;
      break;
    }
  }
  if (!mapped_local) {
    // The bound keeps changing mapped addresses from growing the candidate list without end. Once
    // it is reached, the valid pair uses the candidate the check was sent from.
    if (local_candidates_.size() < config_.max_pairs + host_sockets_.size() &&
        check.local < local_candidates_.size()) {
      const IceLocalCandidate from = local_candidates_[check.local];
      // The new candidate takes over the base, socket and relay of the one that sent the check,
      // since packets for it travel the same way. Its priority is the one the request carried.
      IceLocalCandidate prflx{.relay = from.relay,
                              .foundation = foundation_for(IceCandidateType::PeerReflexive, from.base.ip,
                                                           std::nullopt, 0),
                              .address = *mapped,
                              .related_address = from.base,
                              .priority = check.priority,
                              .component = component,
                              .candidate_type = IceCandidateType::PeerReflexive,
                              .base = from.base,
                              .socket = from.socket,
                              .stream = stream,
                              .local_preference = from.local_preference};
      local_candidates_.push_back(std::move(prflx));
      mapped_local = local_candidates_.size() - 1;
    } else {
      mapped_local = check.local;
    }
  }

  // The valid pair.
  size_t valid = valid_list_.size();
  // A second success on the same path, such as the nominating check, reuses its entry. Pairs and
  // components refer to entries by position, so entries must not be moved or erased while those
  // positions are held.
  for (size_t i = 0; i < valid_list_.size(); ++i) {
    const auto& v = valid_list_[i];
    if (v.stream == stream && v.component == component && v.local == *mapped_local && v.remote == remote) {
      valid = i;
      break;
    }
  }
  CandidatePair* mapped_pair = find_pair_by(stream, *mapped_local, remote);
  if (valid < valid_list_.size()) {
    valid_list_[valid].nomination_failed = false;
  } else {
    const uint64_t priority = mapped_pair ? mapped_pair->priority : priority_of(*mapped_local, remote, 0);
    valid_list_.push_back(ValidPair{.stream = stream,
                                    .local = *mapped_local,
                                    .remote = remote,
                                    .checked_from = check.local,
                                    .priority = priority,
                                    .pair_id = check.pair_id,
                                    .component = component});
  }
  pair = find_pair(check.pair_id);
  // Read before the loop below clears the flag, as the decision to select depends on it.
  const bool was_peer_nominated = pair->peer_nominated;
  // The checked pair and the pair of the mapped address both succeed and point to the same valid
  // entry. They can be one and the same, and the second may not exist.
  for (CandidatePair* p : {pair, mapped_pair}) {
    if (p == nullptr) continue;
    p->state = PairState::Succeeded;
    p->valid = valid;
    p->nominate = p->peer_nominated = false;
  }
  const auto foundation = foundation_of(*pair);
  // One success suggests that pairs with the same foundation will work too, so their frozen pairs
  // are released in all streams.
  for (auto& other : check_list_)
    if (other.state == PairState::Frozen && foundation_of(other) == foundation) other.state = PairState::Waiting;
  // Set once, at the component's first success. nominate measures nomination_wait from here, so
  // later successes do not prolong the wait.
  if (IceComponent* c = streams_[stream].component(component); c && !c->first_valid_at) c->first_valid_at = now;
  // A controlling agent selects when its own nominating check succeeds, a controlled one when the
  // peer had already nominated this pair. Selection can erase pairs from the list, so the pair
  // pointers must not be used after it.
  if (check.use_candidate || (role_ == IceRole::Controlled && was_peer_nominated)) select_valid_pair(valid, now);
  check_stream_failure(stream, now);
  schedule_check(now);
}

// A failed nomination, by this agent or by the peer, fails the whole stream at once. Any other
// failure ends the stream only if check_stream_failure finds nothing left to try. The outcome is
// stored first, so it is reported even when the pair has left the list.
void IceAgent::pair_failed(bool use_candidate, uint32_t pair_id, PairFailure reason, Instant now) {
  set_outcome(pair_id, std::move(reason));
  CandidatePair* pair = find_pair(pair_id);
  if (pair == nullptr) return;
  const size_t stream = pair->stream;
  const bool peer_nominated = pair->peer_nominated;
  pair->state = PairState::Failed;
  pair->nominate = pair->peer_nominated = false;
  if (use_candidate || peer_nominated) {
    if (pair->valid && *pair->valid < valid_list_.size()) valid_list_[*pair->valid].nomination_failed = true;
    if (IceComponent* c = streams_[stream].component(pair->component)) c->nominating = 0;
    stream_failed(stream, now);
    return;
  }
  check_stream_failure(stream, now);
  schedule_check(now);
}

// The tie-breaker is replaced along with the role, as RFC 8445 requires, and is taken from a fresh
// transaction ID. If none is left, the ID of the rejected check serves instead.
void IceAgent::switch_role_after_conflict(const StunTransactionId& fallback_id) {
  const auto id = take_transaction_id();
  tie_breaker_ = big_endian_u64(id.value_or(fallback_id));
  set_role(role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
}

void IceAgent::role_conflict_answer(const CheckTransaction& check, Instant now) {
  const bool was_controlling = role_ == IceRole::Controlling;
  // The role changes only if it is still the one the check was sent in. If two checks sent as
  // controlling both get a 487, the first answer switches to controlled and the second leaves it
  // there; both pairs are queued again.
  if (was_controlling == check.controlling) switch_role_after_conflict(check.transaction_id);
  CandidatePair* pair = find_pair(check.pair_id);
  if (pair == nullptr) return;
  pair->state = PairState::Waiting;
  enqueue_triggered(pair->stream, pair->id);
  schedule_check(now);
}

// Entries whose nomination failed are passed over, and at equal priority the later entry wins. The
// result is null if the component has no usable entry, and it points into valid_list_, so it is
// good only until that list changes.
const ValidPair* IceAgent::best_valid_pair(size_t stream, uint16_t component) const {
  const ValidPair* best = nullptr;
  for (const auto& v : valid_list_)
    if (v.stream == stream && v.component == component && !v.nomination_failed &&
        (best == nullptr || v.priority >= best->priority))
      best = &v;
  return best;
}

// Picks one valid pair for each undecided component and queues it for a second check, which
// carries the nomination. The nominating mark keeps later calls from choosing another pair while
// that check is under way.
void IceAgent::nominate(Instant now) {
  if (role_ != IceRole::Controlling || state_ != IceAgentState::Checking) return;
  for (size_t si = 0; si < streams_.size(); ++si) {
    IceStream& s = streams_[si];
    if (s.state != IceStreamState::Running || !s.checks_started) continue;
    for (auto& component : s.components) {
      if (component.selected || component.nominating || !component.first_valid_at) continue;
      const ValidPair* best = best_valid_pair(si, component.id);
      if (best == nullptr) continue;
      // A better pair still being tried delays the nomination, but not beyond nomination_wait.
      // With a first success at 10.0 s and a wait of 200 ms, the component is nominated at 10.0 s
      // if nothing better is pending and by 10.2 s otherwise.
      const bool better_pending = std::ranges::any_of(check_list_, [&](const CandidatePair& p) {
        return p.stream == si && p.component == component.id && p.priority > best->priority &&
               (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress);
      });
      const Instant wait_until = component.first_valid_at->saturating_add(config_.nomination_wait);
      if (check_list_.empty() || (better_pending && now < wait_until)) continue;
      // This is the pair the successful check was sent on, not the one built from the mapped
      // address, so the second check takes the same path.
      CandidatePair* pair = find_pair(best->pair_id);
      if (pair == nullptr) continue;
      pair->nominate = true;
      component.nominating = 1;
      component.nominated_pair = pair->id;
      enqueue_triggered(si, pair->id);
      schedule_check(now);
    }
  }
}

// Makes a valid entry the component's path, or replaces the current one if the new priority is
// strictly higher. A repeated nomination of the same entry returns early and does not restart the
// consent timers.
void IceAgent::select_valid_pair(size_t valid, Instant now) {
  if (valid >= valid_list_.size()) return;
  const size_t stream = valid_list_[valid].stream;
  const uint16_t component_id = valid_list_[valid].component;
  IceStream& s = streams_[stream];
  if (s.state == IceStreamState::Failed || valid_list_[valid].nomination_failed) return;
  valid_list_[valid].nominated = true;
  IceComponent* component = s.component(component_id);
  if (component == nullptr) return;
  if (component->selected && valid_list_[*component->selected].priority >= valid_list_[valid].priority) return;
  const bool first = !component->selected;
  component->selected = valid;
  component->nominating = 0;
  component->consent_expires = after(now, kConsentLifetime);
  component->next_consent_check = after(now, config_.consent_interval);
  component->last_sent = now;
  component->consent_lost = false;
  // Done at the first selection only; a later switch finds the component's unfinished pairs
  // already gone.
  if (first) drop_component_pairs(stream, component_id, now);
  std::erase_if(previous_paths_,
                [&](const IcePreviousPath& p) { return p.stream == stream && p.component == component_id; });
  std::erase_if(checks_, [&](const CheckTransaction& c) {
    return c.consent && c.consent_kind == 1 && c.stream == stream && c.component == component_id;
  });
  // The relay is found through the candidate the check was sent from, since that is where the
  // traffic leaves. The remote address needs a permission there, and the relay's datagrams are
  // moved to the agent's transmit queue at once, addressed to the TURN server.
  const size_t checked_from = valid_list_[valid].checked_from;
  if (checked_from < local_candidates_.size() && local_candidates_[checked_from].relay) {
    const size_t relay = *local_candidates_[checked_from].relay;
    if (relay < relays_.size() && relays_[relay].handle.relay()) {
      feed_relay_ids(relay);
      relays_[relay].handle.relay()->permit(relays_[relay].handle.user_id(),
                                            remote_candidates_[valid_list_[valid].remote].address, now);
      while (auto datagram = relays_[relay].handle.relay()->pop_transmit()) {
        const bool over_stream = relays_[relay].handle.relay()->over_stream();
        queue_transmit(IceTransmit{std::move(*datagram), host_sockets_[relays_[relay].host].address,
                                   relays_[relay].server, over_stream},
                       false);
      }
    }
  }
  auto selected_event = [&](const IceComponent& c) {
    const ValidPair& v = valid_list_[*c.selected];
    return ice_event::Selected{stream,
                               local_candidates_[v.local].address,
                               remote_candidates_[v.remote].address,
                               local_candidates_[v.local].candidate_type,
                               remote_candidates_[v.remote].candidate_type,
                               c.id};
  };
  // Nothing is announced until all components have a path. With two components the first selection
  // is silent and the second reports both. On a completed stream, a switch to a better path
  // reports just that component.
  if (s.state == IceStreamState::Running &&
      std::ranges::all_of(s.components, [](const IceComponent& c) { return c.selected.has_value(); })) {
    s.state = IceStreamState::Completed;
    s.triggered.clear();
    for (const auto& c : s.components) events_.push_back(selected_event(c));
  } else if (s.state == IceStreamState::Completed) {
    events_.push_back(selected_event(*component));
  }
  note_completion(now);
}

// Fails the stream when nothing can still succeed: the grace time is over, the queue is empty, no
// pair is unfinished and no live check is outstanding. If all components have a usable valid pair,
// the stream goes on and waits for nomination.
void IceAgent::check_stream_failure(size_t stream, Instant now) {
  if (stream >= streams_.size()) return;
  const IceStream& s = streams_[stream];
  if (s.state != IceStreamState::Running || !s.checks_started) return;
  if (s.fail_not_before && now < *s.fail_not_before) return;
  if (!s.triggered.empty()) return;
  if (std::ranges::any_of(check_list_, [&](const CandidatePair& p) {
        return p.stream == stream &&
               (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress);
      }))
    return;
  if (std::ranges::any_of(checks_, [&](const CheckTransaction& c) { return c.stream == stream && !c.consent && !c.cancelled; }))
    return;
  const bool some_without_valid = std::ranges::any_of(s.components, [&](const IceComponent& c) {
    return std::ranges::none_of(valid_list_, [&](const ValidPair& v) {
      return v.stream == stream && v.component == c.id && !v.nomination_failed;
    });
  });
  if (some_without_valid) stream_failed(stream, now);
}

// Ends the stream and announces it. Unfinished pairs stay in the list and are reported as
// Abandoned, and clearing the consent expiry stops that timer for its components.
void IceAgent::stream_failed(size_t stream, Instant now) {
  IceStream& s = streams_[stream];
  s.state = IceStreamState::Failed;
  s.triggered.clear();
  for (auto& c : s.components) {
    c.nominating = 0;
    c.consent_expires.reset();
  }
  // These checks keep their current deadline, unlike in cancel_checks, and retransmit_checks
  // removes them when it passes without failing their pairs.
  for (auto& check : checks_)
    if (check.stream == stream && !check.consent && !check.cancelled) check.cancelled = true;
  for (const auto& pair : check_list_)
    if (pair.stream == stream &&
        (pair.state == PairState::Frozen || pair.state == PairState::Waiting || pair.state == PairState::InProgress))
      set_outcome(pair.id, PairFailure{PairFailure::Kind::Abandoned});
  events_.push_back(ice_event::StreamFailed{stream});
  note_completion(now);
}

// Acts once, when no stream is running any more. If one stream completed and another failed, the
// time is recorded but neither event is sent. Later changes to a stream do not raise these events
// again.
void IceAgent::note_completion(Instant now) {
  if (completed_at_ || streams_.empty()) return;
  if (std::ranges::any_of(streams_, [](const IceStream& s) { return s.state == IceStreamState::Running; })) return;
  completed_at_ = now;
  if (std::ranges::all_of(streams_, [](const IceStream& s) { return s.state == IceStreamState::Completed; }))
    events_.push_back(ice_event::AllCompleted{});
  else if (std::ranges::all_of(streams_, [](const IceStream& s) { return s.state == IceStreamState::Failed; }))
    events_.push_back(ice_event::AllFailed{});
}

}  // namespace tavrin::ice
