// Counting the events the engine's pump yields.
#include "engine/engine_counters.hpp"

#include <cstdint>

namespace tavrin::engine {

namespace {

// Adds with saturation. The room left is tested before the addition, so the sum cannot wrap: with
// the counter at UINT64_MAX - 2, adding 5 finds 5 > 2 and pins it at the maximum, while adding 2
// lands there exactly.
void bump(uint64_t& counter, uint64_t by = 1) { counter = by > UINT64_MAX - counter ? UINT64_MAX : counter + by; }

}  // namespace

void count_media_event(EngineCounters& counters, const MediaEvent& event) {
  namespace me = media_events;
  if (std::holds_alternative<me::Started>(event)) {
    bump(counters.active_calls);
  } else if (const auto* ended = std::get_if<me::Ended>(&event)) {
    // The gauge is unsigned, so an Ended with no Started counted before it would wrap 0 to a huge
    // number; the guard leaves it at 0.
    if (counters.active_calls > 0) --counters.active_calls;
    // Shrinks and stretches share one counter: 3 shrunk and 4 stretched add 7. They arrive with
    // the closing statistics, so a session still running has added nothing yet.
    bump(counters.jitter_buffer_events, ended->statistics.quality.shrunk);
    bump(counters.jitter_buffer_events, ended->statistics.quality.stretched);
  } else if (std::holds_alternative<me::Stalled>(event)) {
    bump(counters.media_gaps);
  }
}

// CallEnded leaves active_calls alone; that gauge moves on media events only, so the ended
// counters and the gauge need not agree at every moment.
void count_agent_event(EngineCounters& counters, const ua::AgentEvent& event) {
  namespace ae = ua::agent_events;
  if (std::holds_alternative<ae::Registering>(event)) {
    bump(counters.registrations_attempted);
  } else if (std::holds_alternative<ae::Registered>(event)) {
    bump(counters.registrations_succeeded);
  } else if (const auto* failed = std::get_if<ae::RegistrationFailed>(&event)) {
    // There is no default, so a reason added to the enum without a case here is counted nowhere.
    switch (failed->reason) {
      case ua::RegistrationFailure::Rejected: bump(counters.registrations_failed_rejected); break;
      case ua::RegistrationFailure::BadCredentials: bump(counters.registrations_failed_bad_credentials); break;
      case ua::RegistrationFailure::Unreachable: bump(counters.registrations_failed_unreachable); break;
      case ua::RegistrationFailure::Redirected: bump(counters.registrations_failed_redirected); break;
      case ua::RegistrationFailure::UnreachableContact: break;
    }
  } else if (const auto* ended = std::get_if<ae::CallEnded>(&event)) {
    switch (ended->reason) {
      case ua::CallEndReason::LocalHangup: bump(counters.calls_ended_local_hangup); break;
      case ua::CallEndReason::RemoteHangup: bump(counters.calls_ended_remote_hangup); break;
      case ua::CallEndReason::Refused: bump(counters.calls_ended_refused); break;
      case ua::CallEndReason::Cancelled: bump(counters.calls_ended_cancelled); break;
      case ua::CallEndReason::Unreachable: bump(counters.calls_ended_unreachable); break;
      case ua::CallEndReason::ForkLost: bump(counters.calls_ended_fork_lost); break;
      case ua::CallEndReason::Abandoned: bump(counters.calls_ended_abandoned); break;
      case ua::CallEndReason::Expired: bump(counters.calls_ended_expired); break;
    }
  } else if (std::holds_alternative<ae::TransportWanted>(event)) {
    bump(counters.stream_transport_wanted);
  }
}

}  // namespace tavrin::engine
