// The ICE check list (RFC 8445 sections 6.1.2.2 to 6.1.2.6): pair
// priorities, forming a stream's pairs, the limit shared between streams,
// the initial Waiting pairs by foundation, pairs for triggered checks, the
// triggered queue, and dropping a component's other pairs once one is
// selected. Pairs are named by id; the list is kept stably sorted by
// priority, highest first.
#include <algorithm>
#include <map>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

// True for fe80::/10: the first octet is 0xfe and the top two bits of the second are 10, so fe80
// and febf match while fec0 does not.
bool is_link_local(const SocketAddress& a) {
  return a.ip.is_v6() && a.ip.octets()[0] == 0xfe && (a.ip.octets()[1] & 0xc0) == 0x80;
}

// IPv4 pairs need the same family and nothing more. For IPv6 a link-local address pairs only with
// another link-local one, since its scope ends at the link.
bool may_pair(const SocketAddress& local_base, const SocketAddress& remote) {
  if (local_base.ip.family() != remote.ip.family()) return false;
  return !local_base.ip.is_v6() || is_link_local(local_base) == is_link_local(remote);
}

}  // namespace

// The controlling side's candidate priority goes first, whichever end that is, so both agents
// compute the same number for a pair. A change of role therefore changes the value. An index out
// of range gives the fallback instead.
uint64_t IceAgent::priority_of(size_t local, size_t remote, uint64_t fallback) const {
  if (local >= local_candidates_.size() || remote >= remote_candidates_.size()) return fallback;
  const uint32_t l = local_candidates_[local].priority;
  const uint32_t r = remote_candidates_[remote].priority;
  return role_ == IceRole::Controlling ? pair_priority(l, r) : pair_priority(r, l);
}

// Sorting moves pairs within the vector, so a CandidatePair pointer taken earlier may name another
// pair afterwards. Hold the id across a sort and look it up again.
void IceAgent::sort_check_list() {
  std::ranges::stable_sort(check_list_, std::greater<>{}, &CandidatePair::priority);
}

// The counter stops at UINT32_MAX instead of wrapping to ids already in use. From then on new
// pairs share that last id, and find_pair returns the first of them in list order.
uint32_t IceAgent::take_pair_id() {
  const uint32_t id = next_pair_id_;
  if (next_pair_id_ != UINT32_MAX) ++next_pair_id_;
  return id;
}

CandidatePair* IceAgent::find_pair(uint32_t id) {
  for (auto& pair : check_list_)
    if (pair.id == id) return &pair;
  return nullptr;
}

const CandidatePair* IceAgent::find_pair(uint32_t id) const {
  for (const auto& pair : check_list_)
    if (pair.id == id) return &pair;
  return nullptr;
}

CandidatePair* IceAgent::find_pair_by(size_t stream, size_t local, size_t remote) {
  for (auto& pair : check_list_)
    if (pair.stream == stream && pair.local == local && pair.remote == remote) return &pair;
  return nullptr;
}

bool IceAgent::pair_exists(size_t stream, size_t local, size_t remote) const {
  return std::ranges::any_of(check_list_, [&](const CandidatePair& p) {
    return p.stream == stream && p.local == local && p.remote == remote;
  });
}

PairReport* IceAgent::find_report(uint32_t id) {
  // Ids stop growing at their maximum; the newest report of an id is its pair's.
  for (auto it = pair_reports_.rbegin(); it != pair_reports_.rend(); ++it)
    if (it->pair_id == id) return &*it;
  return nullptr;
}

// The first outcome recorded for a pair stands: a later Abandoned or Superseded does not replace a
// TimedOut. Only after clear_outcome can a new one be stored.
void IceAgent::set_outcome(uint32_t id, PairFailure failure) {
  if (PairReport* report = find_report(id); report && !report->outcome) report->outcome = std::move(failure);
}

void IceAgent::clear_outcome(uint32_t id) {
  if (PairReport* report = find_report(id)) report->outcome.reset();
}

void IceAgent::add_report(const CandidatePair& pair) {
  if (pair_reports_.size() >= kMaxPairReports) {
    // A full report list gives up its oldest decided report first, so that pairs still being
    // checked keep theirs. If none is decided, the oldest report goes.
    auto decided = std::ranges::find_if(pair_reports_, [](const PairReport& r) { return r.outcome.has_value(); });
    pair_reports_.erase(decided != pair_reports_.end() ? decided : pair_reports_.begin());
  }
  pair_reports_.push_back(
      PairReport{std::nullopt, pair.stream, pair.local, pair.remote, pair.priority, pair.id, pair.component});
}

// The views borrow the candidates' text, so they must not be held across a change to either
// candidate list. An index out of range yields an empty view.
std::pair<std::string_view, std::string_view> IceAgent::foundation_of(const CandidatePair& pair) const {
  std::string_view local;
  std::string_view remote;
  if (pair.local < local_candidates_.size()) local = local_candidates_[pair.local].foundation;
  if (pair.remote < remote_candidates_.size()) remote = remote_candidates_[pair.remote].foundation;
  return {local, remote};
}

// Does nothing until the stream is running and the remote credentials are known. It may run again
// as candidates arrive: pairs already in the list are skipped, and just the new ones get ids,
// reports and a chance to start Waiting.
void IceAgent::form_pairs(size_t stream, Instant now) {
  if (stream >= streams_.size()) return;
  IceStream& s = streams_[stream];
  if (!s.remote_credentials || s.state != IceStreamState::Running) return;

  std::vector<CandidatePair> collected;
  for (size_t li = 0; li < local_candidates_.size(); ++li) {
    const IceLocalCandidate& candidate = local_candidates_[li];
    if (candidate.stream != stream || candidate.candidate_type == IceCandidateType::PeerReflexive) continue;
    if (s.component(candidate.component) == nullptr) continue;
    if (candidate.relay && *candidate.relay < relays_.size() &&
        relays_[*candidate.relay].state == IceRelayState::Released)
      continue;
    size_t paired_local = li;
    // Checks cannot be sent from a reflexive address, so the pair names the host or relayed
    // candidate whose address is this one's base. Without such a candidate in the same component,
    // no pair is formed.
    if (candidate.candidate_type == IceCandidateType::ServerReflexive) {
      auto base = std::ranges::find_if(local_candidates_, [&](const IceLocalCandidate& b) {
        return b.stream == stream && b.component == candidate.component &&
               (b.candidate_type == IceCandidateType::Host || b.candidate_type == IceCandidateType::Relayed) &&
               same_address(b.address, candidate.base);
      });
      if (base == local_candidates_.end()) continue;
      paired_local = static_cast<size_t>(base - local_candidates_.begin());
    }
    const SocketAddress& base_address = local_candidates_[paired_local].base;
    for (size_t ri = 0; ri < remote_candidates_.size(); ++ri) {
      const IceRemoteCandidate& remote = remote_candidates_[ri];
      if (remote.stream != stream || remote.component != candidate.component) continue;
      if (!may_pair(base_address, remote.address)) continue;
      // This uses the reflexive candidate's own priority, although the pair will name its base.
      // That lets the sort below tell the two apart.
      const uint64_t priority = role_ == IceRole::Controlling ? pair_priority(candidate.priority, remote.priority)
                                                              : pair_priority(remote.priority, candidate.priority);
      collected.push_back(CandidatePair{.stream = stream,
                                        .local = paired_local,
                                        .remote = ri,
                                        .priority = priority,
                                        .component = candidate.component});
    }
  }
  // Sorting has to come before the duplicate test. A host candidate and a reflexive one on the
  // same base give the same local and remote indexes, and the copy met first, with the higher
  // priority, is the one kept.
  std::ranges::stable_sort(collected, std::greater<>{}, &CandidatePair::priority);

  std::vector<uint32_t> created;
  for (size_t i = 0; i < collected.size(); ++i) {
    const CandidatePair& pair = collected[i];
    const bool repeated = std::any_of(collected.begin(), collected.begin() + static_cast<ptrdiff_t>(i),
                                      [&](const CandidatePair& p) { return p.local == pair.local && p.remote == pair.remote; });
    if (repeated || pair_exists(stream, pair.local, pair.remote)) continue;
    CandidatePair added = pair;
    added.id = take_pair_id();
    check_list_.push_back(added);
    add_report(added);
    created.push_back(added.id);
  }
  sort_check_list();
  // The limit is applied before the initial states are chosen, so a pair about to be dropped
  // cannot be the one that stands for its foundation. Ids in created whose pairs were dropped
  // simply match nothing.
  apply_limit();
  choose_initial_waiting(created);
  s.checks_started = true;
  // Until this time check_stream_failure will not fail the stream, which leaves room for more
  // candidates after the first pairs have failed. Each call moves it later.
  s.fail_not_before = now.saturating_add(config_.transaction_timeout);
  schedule_check(now);
}

// Gives each stream a quota and keeps its best pairs up to that number. The list can still end
// above max_pairs, because pairs with a result, a check under way, a nomination or a queue entry
// stay whatever their position.
void IceAgent::apply_limit() {
  std::vector<uint64_t> quota(streams_.size(), 0);
  uint64_t total = 0;
  for (const auto& pair : check_list_)
    if (pair.stream < quota.size()) ++quota[pair.stream], ++total;
  if (total > config_.max_pairs) {
    if (quota.size() == 1) {
      quota[0] = config_.max_pairs;
    } else {
      // Takes one pair at a time from the stream with the most. With 5 and 3 pairs and a limit of
      // 5, the quotas go 4 and 3, then 3 and 3, then 3 and 2, as the tie falls on the higher
      // index.
      while (total > config_.max_pairs) {
        size_t largest = 0;
        for (size_t i = 1; i < quota.size(); ++i)
          if (quota[i] >= quota[largest]) largest = i;  // the highest index loses ties
        if (quota[largest] == 0) break;
        --quota[largest];
        --total;
      }
    }
  }
  auto queued = [&](uint32_t id) {
    return std::ranges::any_of(streams_, [&](const IceStream& s) { return std::ranges::find(s.triggered, id) != s.triggered.end(); });
  };
  std::vector<uint64_t> seen(streams_.size(), 0);
  std::vector<CandidatePair> kept;
  kept.reserve(check_list_.size());
  for (auto& pair : check_list_) {
    // The list is sorted, so this is the pair's rank by priority in its stream, counted from 1.
    // Exempt pairs use up ranks too. A stream index out of range gives 0 and never meets a quota.
    const uint64_t position = pair.stream < seen.size() ? ++seen[pair.stream] : 0;
    const bool decided = pair.state == PairState::InProgress || pair.state == PairState::Succeeded ||
                         pair.state == PairState::Failed;
    if (decided || pair.nominate || pair.peer_nominated || queued(pair.id) ||
        (pair.stream < quota.size() && position <= quota[pair.stream])) {
      kept.push_back(pair);
    } else {
      set_outcome(pair.id, PairFailure{PairFailure::Kind::Abandoned});
    }
  }
  check_list_ = std::move(kept);
  for (auto& s : streams_)
    std::erase_if(s.triggered, [&](uint32_t id) { return find_pair(id) == nullptr; });
}

void IceAgent::choose_initial_waiting(std::span<const uint32_t> created) {
  auto is_created = [&](uint32_t id) { return std::ranges::find(created, id) != created.end(); };
  std::vector<CandidatePair*> candidates;
  for (auto& pair : check_list_) {
    if (!is_created(pair.id)) continue;
    const auto foundation = foundation_of(pair);
    // If a pair from before this call has the foundation, the new pair stays Frozen. It is
    // released later by a success in check_succeeded or by pick_pair when nothing is left to send.
    const bool older = std::ranges::any_of(check_list_, [&](const CandidatePair& other) {
      return !is_created(other.id) && foundation_of(other) == foundation;
    });
    if (!older) candidates.push_back(&pair);
  }
  // The first pair of each foundation in this order becomes Waiting, across all streams. If
  // components 1 and 2 of a stream share a foundation, component 1 gets it even when the pair of
  // component 2 has the higher priority.
  std::ranges::stable_sort(candidates, [](const CandidatePair* a, const CandidatePair* b) {
    if (a->stream != b->stream) return a->stream < b->stream;
    if (a->component != b->component) return a->component < b->component;
    return a->priority > b->priority;
  });
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (CandidatePair* pair : candidates) {
    const auto foundation = foundation_of(*pair);
    if (std::ranges::find(seen, foundation) != seen.end()) continue;
    seen.push_back(foundation);
    pair->state = PairState::Waiting;
  }
}

// Returns nothing when the list is full or an index is out of range. Otherwise the pair starts as
// Waiting, not Frozen, because pick_pair drops queued pairs that are neither Waiting nor
// nominated.
std::optional<uint32_t> IceAgent::add_triggered_pair(size_t stream, uint16_t component, size_t local, size_t remote,
                                                     Instant now) {
  if (check_list_.size() >= config_.max_pairs || stream >= streams_.size() || local >= local_candidates_.size() ||
      remote >= remote_candidates_.size())
    return std::nullopt;
  CandidatePair pair{.stream = stream,
                     .local = local,
                     .remote = remote,
                     .priority = priority_of(local, remote, 0),
                     .id = take_pair_id(),
                     .component = component,
                     .state = PairState::Waiting};
  check_list_.push_back(pair);
  add_report(pair);
  sort_check_list();
  enqueue_triggered(stream, pair.id);
  schedule_check(now);
  return pair.id;
}

// A pair already queued keeps its place, so repeated triggers neither send it twice nor move it
// back.
void IceAgent::enqueue_triggered(size_t stream, uint32_t pair_id) {
  if (stream >= streams_.size()) return;
  auto& queue = streams_[stream].triggered;
  if (std::ranges::find(queue, pair_id) == queue.end()) queue.push_back(pair_id);
}

// Succeeded pairs stay, because valid list entries refer to them by id. The others have their
// checks cancelled before they leave the list, so no retransmission goes out for a pair that is
// gone.
void IceAgent::drop_component_pairs(size_t stream, uint16_t component, Instant now) {
  if (stream >= streams_.size()) return;
  std::vector<uint32_t> dropped;
  for (const auto& pair : check_list_)
    if (pair.stream == stream && pair.component == component && pair.state != PairState::Succeeded)
      dropped.push_back(pair.id);
  for (uint32_t id : dropped) {
    cancel_checks(id, now);
    set_outcome(id, PairFailure{PairFailure::Kind::Superseded});
  }
  std::erase_if(check_list_, [&](const CandidatePair& p) { return std::ranges::find(dropped, p.id) != dropped.end(); });
  // The pairs that remain lose their nomination marks, or pick_pair could send another nominating
  // check for a component that is already decided.
  for (auto& pair : check_list_)
    if (pair.stream == stream && pair.component == component) pair.nominate = pair.peer_nominated = false;
  std::erase_if(streams_[stream].triggered, [&](uint32_t id) { return std::ranges::find(dropped, id) != dropped.end(); });
}

// A time already set is left alone, so frequent calls cannot delay the next check. With the last
// send at 100 ms and a pacing of 50 ms, a call at 120 ms gives 150 ms and a call at 200 ms gives
// 200 ms.
void IceAgent::schedule_check(Instant now) {
  if (next_paced_send_) return;
  if (!last_paced_send_) {
    next_paced_send_ = now;
    return;
  }
  auto due = last_paced_send_->checked_add(current_pacing_);
  next_paced_send_ = due ? std::max(now, *due) : now;
}

}  // namespace tavrin::ice
