// Serving connectivity checks as an ICE-lite agent.
#include "nat/ice_lite.hpp"

#include <utility>

namespace tavrin::nat {

namespace {

// Answers STUN binding requests under the current credentials, falling back to the previous ones
// during a restart. A request that authenticates then passes the role check, may move its
// component's path, and comes back as an outcome; the outcome goes to queue_outcome and leaves
// later through pop_response. Pending credentials and early requests are only stored here:
// serve_request reads neither.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

IceLite::IceLite(std::string ufrag, std::string password, uint64_t tie_breaker)
    : current_(Credentials::prepared(std::move(ufrag), std::move(password))), tie_breaker_(tie_breaker) {}

void IceLite::set_local_credentials(std::string ufrag, std::string password) {
  // The old set has to move out before current_ is overwritten. One older generation is kept, so a
  // second restart before a nomination drops the first set.
  previous_.emplace(std::move(current_));
  current_ = Credentials::prepared(std::move(ufrag), std::move(password));
}

IceLiteOutcome IceLite::serve_request(uint16_t component, const util::SocketAddress& local,
                                      const util::SocketAddress& source, std::span<const uint8_t> datagram) {
  const auto request = StunMessage::parse_exact(datagram);
  if (!request) return {};
  const StunPreparedKey* key = &current_.key;
  bool current = true;
  // The success response under the current credentials comes with the check.
  StunBindingAnswer answer = stun_answer_request(*request, bytes_of(current_.ufrag), *key, source);
  StunAuthResult& auth = answer.auth;
  switch (auth.kind) {
    case StunAuthResult::Kind::Ignore:
      return {};
    case StunAuthResult::Kind::Respond: {
      // When neither set authenticates the request, the refusal sent is the one built for the
      // current credentials.
      if (!previous_) return {IceLiteOutcome::Kind::Refused, std::move(auth.response)};
      StunAuthResult again = stun_authenticate_request(*request, bytes_of(previous_->ufrag), previous_->key);
      if (again.kind != StunAuthResult::Kind::Authenticated) {
        return {IceLiteOutcome::Kind::Refused, std::move(auth.response)};
      }
      key = &previous_->key;
      current = false;
      // auth refers into answer, so used_sha256 below now describes the check that passed. The key
      // and the flag switch with it, so that the reply is signed with the key the peer used.
      auth = std::move(again);
      break;
    }
    case StunAuthResult::Kind::Authenticated:
      break;
  }
  const bool sha256 = auth.used_sha256;
  if (stun_check_role_conflict(role_, tie_breaker_, *request, true)) {
    auto conflict = stun_error_response(*request, 487, "role conflict", *key, sha256);
    if (!conflict) return {};
    return {IceLiteOutcome::Kind::Answered, std::move(*conflict)};
  }
  // Only a request under the current credentials can move a path. The key therefore points into
  // current_ here, and dropping previous_ cannot leave it dangling.
  if (current && request->has_use_candidate() && role_ == IceRole::Controlled) {
    IceLitePath path{component, local, source};
    bool replaced = false;
    for (auto& existing : paths_) {
      if (existing.component == component) {
        existing = path;
        replaced = true;
      }
    }
    if (!replaced) paths_.push_back(path);
    previous_.reset();
  }
  const auto success = current ? std::move(answer.success) : stun_success_response(*request, source, *key, sha256);
  if (!success) return {};
  // The queue keeps owning datagrams, so the answer is copied out here once.
  return {IceLiteOutcome::Kind::Answered, std::vector<uint8_t>(success->begin(), success->end())};
}

std::optional<IceLitePath> IceLite::selected_path(uint16_t component) const {
  for (const auto& path : paths_) {
    if (path.component == component) return path;
  }
  return std::nullopt;
}

bool IceLite::room_for(IceLiteOutcome::Kind kind) {
  if (kind == IceLiteOutcome::Kind::Nothing) return false;
  // Both kinds share one queue, but refusals stop at 128 waiting datagrams and answers at 256.
  // With 128 queued, a Refused is dropped while an Answered still enters.
  const size_t bound = kind == IceLiteOutcome::Kind::Answered ? kMaxAnswered : kMaxRefused;
  if (responses_.size() < bound) return true;
  // The count stays at its maximum instead of wrapping to zero.
  if (dropped_responses_ != UINT64_MAX) ++dropped_responses_;
  return false;
}

void IceLite::queue_outcome(const IceLiteOutcome& outcome, const util::SocketAddress& source) {
  if (room_for(outcome.kind)) responses_.push_back({source, outcome.datagram});
}

void IceLite::queue_outcome(IceLiteOutcome&& outcome, const util::SocketAddress& source) {
  if (room_for(outcome.kind)) responses_.push_back({source, std::move(outcome.datagram)});
}

std::optional<QueuedDatagram> IceLite::pop_response() {
  if (responses_.empty()) return std::nullopt;
  QueuedDatagram front = std::move(responses_.front());
  responses_.pop_front();
  return front;
}

void IceLite::set_pending(std::optional<std::pair<std::string, std::string>> pending) {
  pending_ = std::move(pending);
  // Held requests belong to the credentials that were pending, so they go even when the new value
  // is empty.
  early_requests_.clear();
}

void IceLite::hold_early_request(EarlyRequest request) {
  if (early_requests_.size() >= kMaxEarlyRequests) early_requests_.pop_front();
  early_requests_.push_back(std::move(request));
}

std::deque<EarlyRequest> IceLite::take_early_requests() { return std::exchange(early_requests_, {}); }

}  // namespace tavrin::nat
