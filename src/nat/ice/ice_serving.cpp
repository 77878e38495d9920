// Serving the far end's connectivity checks (RFC 8445 section 7.3): the
// request's credentials, PRIORITY and role are checked and answered; an
// answered request becomes a triggered check, and a peer-reflexive remote
// candidate when its source is unknown; requests that arrive before the
// far end's candidates are held as early requests; a controlled agent
// honours the far end's nomination.
#include <algorithm>
#include <string>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

// Gives nothing when the attribute is absent, is not exactly four bytes long or is out of range;
// serve_with answers all three cases with the same 400.
std::optional<uint32_t> read_priority(const nat::StunMessage& request) {
  const auto value = request.attribute(nat::stun_attr::Priority);
  if (!value || value->size() != 4) return std::nullopt;
  // Network byte order, highest byte first: 6E 00 01 FF gives 1845494271.
  const uint32_t priority = (uint32_t{(*value)[0]} << 24) | (uint32_t{(*value)[1]} << 16) |
                            (uint32_t{(*value)[2]} << 8) | uint32_t{(*value)[3]};
  // A candidate priority lies between 1 and 2^31 - 1, so zero and values with the top bit set are
  // turned away.
  if (priority == 0 || priority > 2147483647) return std::nullopt;
  return priority;
}

}  // namespace

// Picks the credentials by the request's username: a fragment of a previous path wins, and
// everything else, including a request without a username, is tried against the current ones.
void IceAgent::serve_request(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& request,
                             Instant now) {
  if (local_candidate >= local_candidates_.size()) return;
  if (const auto username = request.username()) {
    // Serving under old credentials changes no previous path, so the path's
    // prepared keys are used in place.
    for (const auto& path : previous_paths_) {
      if (nat::stun_username_names(*username, path.local_credentials.ufrag_bytes())) {
        // The false flag limits the request to being answered; it starts no check and makes no
        // nomination.
        serve_with(local_candidate, source, request, path.local_credentials, false, now);
        return;
      }
    }
  }
  serve_with(local_candidate, source, request, local_credentials_, true, now);
}

// The order matters: authentication, the far end's fragment, priority, role and nomination are
// settled before the success response, and the checklist is touched only after it. serve_request
// has already checked local_candidate's range.
void IceAgent::serve_with(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& request,
                          const IceCredentials& credentials, bool current, Instant now) {
  const auto auth = nat::stun_authenticate_request(request, credentials.ufrag_bytes(), credentials.key);
  if (auth.kind == nat::StunAuthResult::Kind::Ignore) return;
  if (auth.kind == nat::StunAuthResult::Kind::Respond) {
    send_from_candidate(local_candidate, source, auth.response, true);
    return;
  }
  const std::string remote_ufrag(auth.remote_ufrag.begin(), auth.remote_ufrag.end());
  const IceLocalCandidate& local = local_candidates_[local_candidate];
  const IceStream& stream = streams_[local.stream];
  // Dropped without an answer when the fragment is not the one the stream knows. Before the far
  // end's credentials are known the request passes and is held later by accept_request.
  if (current && stream.remote_credentials && stream.remote_credentials->ufrag != remote_ufrag) return;

  // An error response comes as a vector, the success response held in place.
  auto answer = [&](const auto& response) {
    if (response) send_from_candidate(local_candidate, source, *response, true);
  };
  const auto priority = read_priority(request);
  if (!priority) {
    answer(nat::stun_error_response(request, 400, "missing priority", credentials.key, auth.used_sha256));
    return;
  }
  // The conflict check works on a copy, so the agent's role changes through set_role only when the
  // check does not end in a 487.
  IceRole role = role_;
  if (nat::stun_check_role_conflict(role, tie_breaker_, request, false)) {
    answer(nat::stun_error_response(request, 487, "role conflict", credentials.key, auth.used_sha256));
    return;
  }
  set_role(role);
  const bool use_candidate = request.has_use_candidate();
  // Judged before answering, because a success response tells the controlling side that its
  // nomination went through.
  if (current && role_ == IceRole::Controlled && use_candidate &&
      !nomination_acceptable(local_candidate, remote_ufrag, source)) {
    answer(nat::stun_error_response(request, 400, "nomination not accepted", credentials.key, auth.used_sha256));
    return;
  }
  answer(nat::stun_success_response(request, source, credentials.key, auth.used_sha256));
  if (current) accept_request(EarlyRequest{remote_ufrag, source, local_candidate, *priority, use_candidate}, now);
}

// Asks ahead of the answer whether the agent has room to keep the nominating request: a free
// early-request slot while checks cannot run yet, or space for the pair and, for an unknown
// source, for a new remote candidate. It changes nothing.
bool IceAgent::nomination_acceptable(size_t local, std::string_view remote_ufrag, const SocketAddress& source) const {
  if (local >= local_candidates_.size() || local_candidates_[local].stream >= streams_.size()) return false;
  const IceLocalCandidate& candidate = local_candidates_[local];
  const IceStream& s = streams_[candidate.stream];
  const bool early_room = early_requests_.size() < kMaxEarlyRequests;
  if (!s.remote_credentials) return early_room;
  if (s.remote_credentials->ufrag != remote_ufrag || s.state == IceStreamState::Failed ||
      s.component(candidate.component) == nullptr)
    return false;
  if (state_ != IceAgentState::Checking || !s.checks_started) return early_room;
  const bool list_room = check_list_.size() < config_.max_pairs;
  // A pair that already exists needs no new entry, so a full checklist does not stand in its way.
  if (const auto remote = find_remote_candidate(candidate.stream, candidate.component, source))
    return pair_exists(candidate.stream, local, *remote) || list_room;
  if (remote_count(candidate.stream) >= config_.max_remote_candidates) return false;
  return list_room;
}

// Holds the request, drops it or processes it at once. It is held while the remote credentials are
// unknown or checks have not started, and dropped when the fragment differs.
void IceAgent::accept_request(EarlyRequest request, Instant now) {
  if (request.local >= local_candidates_.size() || local_candidates_[request.local].stream >= streams_.size()) return;
  const IceStream& s = streams_[local_candidates_[request.local].stream];
  auto hold = [&] {
    // Once kMaxEarlyRequests are held, further ones are dropped, which bounds what early traffic
    // can occupy.
    if (early_requests_.size() < kMaxEarlyRequests) early_requests_.push_back(std::move(request));
  };
  if (!s.remote_credentials) return hold();
  if (s.remote_credentials->ufrag != request.remote_ufrag) return;
  if (state_ == IceAgentState::Checking && s.checks_started) return process_request(request, now);
  hold();
}

// Requests for other streams, or with a local index out of range, stay held; those of this stream
// go through accept_request again in their order of arrival.
void IceAgent::replay_early_requests(size_t stream, Instant now) {
  std::vector<EarlyRequest> mine;
  std::vector<EarlyRequest> others;
  for (auto& r : early_requests_)
    (r.local < local_candidates_.size() && local_candidates_[r.local].stream == stream ? mine : others)
        .push_back(std::move(r));
  // Put back before the replay, since accept_request may append to early_requests_ again.
  early_requests_ = std::move(others);
  for (auto& r : mine) accept_request(std::move(r), now);
}

// The same address under another component is a different candidate, so all three must match. An
// index is returned because it stays usable when the vector grows.
std::optional<size_t> IceAgent::find_remote_candidate(size_t stream, uint16_t component,
                                                      const SocketAddress& source) const {
  for (size_t i = 0; i < remote_candidates_.size(); ++i) {
    const auto& r = remote_candidates_[i];
    if (r.stream == stream && r.component == component && same_address(r.address, source)) return i;
  }
  return std::nullopt;
}

void IceAgent::process_request(const EarlyRequest& request, Instant now) {
  const IceLocalCandidate& local = local_candidates_[request.local];
  const size_t stream = local.stream;
  const uint16_t component_id = local.component;
  if (streams_[stream].state == IceStreamState::Failed || streams_[stream].component(component_id) == nullptr) return;
  auto remote = find_remote_candidate(stream, component_id, request.source);
  if (!remote) {
    if (remote_count(stream) >= config_.max_remote_candidates) return;
    // Stops at the maximum instead of wrapping. From 4, the next foundation is "~5".
    if (prflx_foundation_counter_ != UINT32_MAX) ++prflx_foundation_counter_;
    remote_candidates_.push_back(IceRemoteCandidate{.foundation = "~" + std::to_string(prflx_foundation_counter_),
                                                    .address = request.source,
                                                    .priority = request.priority,
                                                    .component = component_id,
                                                    .candidate_type = IceCandidateType::PeerReflexive,
                                                    .stream = stream});
    remote = remote_candidates_.size() - 1;
  }
  // Read before any check is triggered; once the component has a selection, a request neither
  // triggers a check nor adds a pair.
  const bool has_selection = streams_[stream].component(component_id)->selected.has_value();
  CandidatePair* pair = find_pair_by(stream, request.local, *remote);
  uint32_t pair_id = 0;
  bool case_b = false;
  if (pair != nullptr) {
    pair_id = pair->id;
    if (!has_selection)
      trigger_check(pair_id, now);
    else
      case_b = true;
  } else {
    if (has_selection) return;
    const auto added = add_triggered_pair(stream, component_id, request.local, *remote, now);
    if (!added) return;
    pair_id = *added;
  }
  if (!request.use_candidate || role_ != IceRole::Controlled) return;
  // Looked up again by id, as the steps above may have changed the checklist.
  pair = find_pair(pair_id);
  if (pair == nullptr) return;
  // A pair that has already succeeded is selected now. One still being checked only remembers the
  // nomination, unless the component already had a selection, in which case it is left alone.
  if (pair->state == PairState::Succeeded && pair->valid) {
    select_valid_pair(*pair->valid, now);
  } else if (!case_b) {
    pair->peer_nominated = true;
  }
}

// Puts a pair back in line for a check, even one that had failed; a succeeded pair is left as it
// is.
void IceAgent::trigger_check(uint32_t pair_id, Instant now) {
  CandidatePair* pair = find_pair(pair_id);
  if (pair == nullptr || pair->state == PairState::Succeeded) return;
  if (pair->state == PairState::InProgress) cancel_checks(pair_id, now);
  pair = find_pair(pair_id);
  pair->state = PairState::Waiting;
  // path_candidates lets a recorded outcome outrank the pair's state, so an old failure would hide
  // the new check.
  clear_outcome(pair_id);
  enqueue_triggered(pair->stream, pair_id);
  schedule_check(now);
}

}  // namespace tavrin::ice
