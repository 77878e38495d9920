// The engine's half of the state text: accounts, calls, media sessions and
// counters, taken without waiting on a media session another thread holds.
// Only what the text lists is taken (the lowest ids of each kind); the rest
// is counted, so a snapshot costs the same however many records are held.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "ua/agent.hpp"

namespace tavrin::engine {

diag::EngineSnapshot Engine::state_body(const ua::Agent& agent, util::Instant now) const {
  diag::EngineSnapshot snapshot;
  // Only the accounts the text lists are taken; the rest are counted.
  std::vector<ua::AccountId> listed = agent.first_account_handles(diag::kStateTextListLines);
  const size_t count = agent.account_count();
  snapshot.accounts_not_listed = count > listed.size() ? count - listed.size() : 0;
  snapshot.accounts.reserve(listed.size());
  for (ua::AccountId account : listed) {
    snapshot.accounts.push_back(diag::EngineSnapshot::Account{
        account, agent.registration_state(account), agent.address_of_record(account).value_or(std::string())});
  }
  std::vector<ua::CallId> calls = agent.first_call_handles(diag::kStateTextListLines);
  const size_t call_count = agent.call_count();
  snapshot.calls_not_listed = call_count > calls.size() ? call_count - calls.size() : 0;
  snapshot.calls.reserve(calls.size());
  for (ua::CallId id : calls) {
    const EngineCall* record = call(id);
    snapshot.calls.push_back(
        diag::EngineSnapshot::Call{id, agent.call_state(id), record ? record->media_address : std::nullopt});
  }
  const size_t listed_sessions = std::min(media_.size(), diag::kStateTextListLines);
  snapshot.media_sessions_not_listed = media_.size() - listed_sessions;
  snapshot.media_sessions.reserve(listed_sessions);
  for (const auto& [id, session] : media_) {
    if (snapshot.media_sessions.size() == listed_sessions) break;
    diag::EngineSnapshot::MediaSession entry;
    entry.call = id;
    // A session this thread already holds is never tried: that would lock
    // a mutex twice on one thread.
    std::optional<MediaSessionGuard> guard;
    if (!HeldMediaSet::holds(session.get())) guard.emplace(*session, std::try_to_lock);
    if (!guard || !guard->owns_lock() || session->poisoned()) {
      entry.busy = true;
    } else {
      StreamStatistics statistics = session->stream_statistics(now);
      entry.codec = statistics.codec;
      entry.far_end = session->remote_address().value_or(util::SocketAddress{});
      entry.packets_sent = statistics.packets_sent;
      entry.packets_received = statistics.quality.received;
      entry.packets_lost = statistics.quality.lost;
    }
    snapshot.media_sessions.push_back(std::move(entry));
  }
  snapshot.counters = counters_;
  return snapshot;
}

}  // namespace tavrin::engine
