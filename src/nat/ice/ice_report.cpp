// The path report: one record per pair the agent formed for a stream, from
// the pair reports (which outlive pruning), with what became of the pair,
// and one summary per relay with its state and the server's error.
#include <algorithm>
#include <array>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

// The number a TURN failure has among the client's failures, in the order
// the client declares them; the two that carry data are told by their text.
uint16_t turn_error_number(const nat::TurnError& error) {
  using K = nat::TurnErrorKind;
  // The numbers run from 0 to 20 with 12 and 19 left out, because those two are settled after the
  // loop. A reader of the report sees these numbers, so an entry must keep its number even when
  // the table is reordered.
  constexpr std::array<std::pair<K, uint16_t>, 19> kNamed = {{
      {K::NoResponse, 0},           {K::IntegrityFailed, 1},
      {K::CredentialsRefused, 2},   {K::AllocationMismatch, 3},
      {K::WrongCredentials, 4},     {K::QuotaReached, 5},
      {K::InsufficientCapacity, 6}, {K::FamilyNotSupported, 7},
      {K::TransportNotSupported, 8}, {K::PeerFamilyMismatch, 9},
      {K::Forbidden, 10},           {K::UnknownAttribute, 11},
      {K::StaleNonceLoop, 13},      {K::MissingPasswordAlgorithms, 14},
      {K::NoCommonPasswordAlgorithm, 15}, {K::EmptySuccess, 16},
      {K::ChannelMismatch, 17},     {K::RequestTooLarge, 18},
      {K::ConnectionClosed, 20},
  }};
  // An error is matched by comparing it whole with the one turn_error builds for each kind;
  // StaleNonceLoop, for example, comes out as 13.
  for (const auto& [kind, number] : kNamed)
    if (error == nat::turn_error(kind)) return number;
  // A redirect's sentence goes on after this prefix, so only its start can be compared. Whatever
  // matches neither the table nor the prefix becomes 19.
  if (error.sentence.starts_with("redirected to ")) return 12;
  return 19;
}

}  // namespace

// Starts from the reports and looks up the live pair by id, so a pair that has left the check list
// still gets its record. A recorded outcome decides the status first, then the pair's state, then
// its standing against the component's selected pair.
std::vector<nat::PathCandidateRecord> IceAgent::path_candidates(size_t stream) const {
  std::vector<nat::PathCandidateRecord> out;
  for (const auto& report : pair_reports_) {
    if (report.stream != stream || report.local >= local_candidates_.size() ||
        report.remote >= remote_candidates_.size())
      continue;
    const IceLocalCandidate& local = local_candidates_[report.local];
    const IceRemoteCandidate& remote = remote_candidates_[report.remote];
    // Null once the pair is gone; the priority then comes from the copy in the report.
    const CandidatePair* pair = find_pair(report.pair_id);
    nat::PathCandidateRecord record{.local = local.address,
                                    .remote = remote.address,
                                    .stream = report.stream,
                                    .priority = pair ? pair->priority : report.priority,
                                    .component = report.component,
                                    .local_type = local.candidate_type,
                                    .remote_type = remote.candidate_type};
    if (report.outcome) {
      const PairFailure& outcome = *report.outcome;
      if (outcome.kind == PairFailure::Kind::RelayRefused) {
        // A relay refusal without a stored error gets 0, the same number as NoResponse.
        record.status = outcome.relay_error ? turn_error_number(*outcome.relay_error) : 0;
        if (outcome.relay_error && outcome.relay_error->code) record.error_code = outcome.relay_error->code;
      } else {
        // The enumerator's own value goes into the record, so reordering PairFailure::Kind changes
        // what is reported.
        record.status = static_cast<uint16_t>(outcome.kind);
        if (outcome.kind == PairFailure::Kind::Refused) record.error_code = outcome.code;
      }
    } else if (pair == nullptr || pair->state == PairState::Failed) {
      // A pair that is gone without a recorded outcome counts as failed too.
      record.status = nat::path_status::kFailed;
    } else if (pair->state != PairState::Succeeded) {
      record.status = nat::path_status::kChecking;
    } else {
      record.status = nat::path_status::kSucceeded;
      const IceComponent* c = streams_[stream].component(pair->component);
      // Both indexes into the valid list must hold before they are compared; otherwise the status
      // stays at plain succeeded.
      if (pair->valid && *pair->valid < valid_list_.size() && c != nullptr && c->selected &&
          *c->selected < valid_list_.size()) {
        // With priorities 100 and 200 in the valid list and the second selected, the first reads
        // as succeeded lower. Were the first selected, the second would read as superseded, as
        // would one of equal priority.
        if (*c->selected == *pair->valid)
          record.status = nat::path_status::kSelected;
        else if (valid_list_[*pair->valid].priority < valid_list_[*c->selected].priority)
          record.status = nat::path_status::kSucceededLower;
        else
          record.status = nat::path_status::kSuperseded;
      }
    }
    out.push_back(record);
  }
  return out;
}

std::vector<nat::RelaySummary> IceAgent::relay_summaries() const {
  std::vector<nat::RelaySummary> out;
  for (size_t r = 0; r < relays_.size(); ++r) {
    const IceRelay& relay = relays_[r];
    nat::RelaySummary summary{.server = relay.server};
    // A recorded failure outranks the relay's state, and while_allocating tells a refused
    // allocation from one lost afterwards.
    if (relay.failure) {
      summary.status = relay.failure->while_allocating ? nat::RelayStatus::Refused : nat::RelayStatus::Lost;
      summary.error_code = relay.failure->error.code;
    } else {
      switch (relay.state) {
        case IceRelayState::NotStarted:
        case IceRelayState::Allocating: summary.status = nat::RelayStatus::Allocating; break;
        case IceRelayState::Settled: {
          // Held is the starting point; one selected pair checked from this relay's candidate, in
          // a stream that has not failed, raises it to Carrying.
          summary.status = nat::RelayStatus::Held;
          for (const auto& s : streams_) {
            if (s.state == IceStreamState::Failed || !relay.relayed_candidate) continue;
            for (const auto& c : s.components)
              if (c.selected && *c.selected < valid_list_.size() &&
                  valid_list_[*c.selected].checked_from == *relay.relayed_candidate)
                summary.status = nat::RelayStatus::Carrying;
          }
          break;
        }
        case IceRelayState::Released: summary.status = nat::RelayStatus::Released; break;
      }
    }
    // Filled in whatever the status, so a failed or released relay still shows its address while
    // its candidate index is in range.
    if (relay.relayed_candidate && *relay.relayed_candidate < local_candidates_.size())
      summary.relayed = local_candidates_[*relay.relayed_candidate].address;
    out.push_back(summary);
  }
  return out;
}

}  // namespace tavrin::ice
