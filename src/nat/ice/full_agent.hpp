// ice::IceAgent: the full ICE agent (RFC 8445) of one call's media. It owns the
// call's ICE configuration, local credentials, role and tie-breaker, the
// streams with their components, the local and remote candidates, the
// relays, the check list with its reports, the valid list, the outstanding
// checks and the two output queues (datagrams to send, events). It reads no
// clock and draws no randomness: instants and STUN transaction ids come
// from its owner, who also drains the queues.
//
// The behaviour lives in one file per concern: host sockets and gathering
// (ice_gathering.cpp), reflexive and relayed candidates with the relays'
// life (ice_candidates.cpp), the check list (ice_check_list.cpp), checks and
// nomination (ice_checks.cpp), serving the far end's checks
// (ice_serving.cpp), consent and keep-alives (ice_consent.cpp), the timer
// step (ice_timers.cpp), input, output and restart (ice_input.cpp), and the
// path report (ice_report.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nat/ice/ice_records.hpp"
#include "nat/ice_error.hpp"
#include "nat/stun_message.hpp"

namespace tavrin::ice {

using nat::IceError;

// One host address of a stream: the component it carries and the socket.
struct IceStreamAddress {
  uint16_t component = 1;
  SocketAddress address;
};

class IceAgent {
 public:
  // Refuses more than 8 STUN or 8 TURN servers (IceError 5); clamps the
  // pacing to 5 ms .. 10 s and raises the keep-alive interval to 15 s.
  static std::expected<IceAgent, IceError> create(IceConfig config, IceCredentials local_credentials, IceRole role,
                                                  uint64_t tie_breaker);

  // The agent of one call's media (ice_for_call.cpp): the default
  // configuration without servers, one stream whose component 1 is the
  // media socket, gathering started at `now`, and the stack's mapping of the
  // socket as its server-reflexive candidate when one is given. The result
  // carries the stream's index.
  struct ForCall;
  static std::expected<ForCall, IceError> for_call(IceCredentials credentials, IceRole role, uint64_t tie_breaker,
                                                   const SocketAddress& media_address,
                                                   const std::optional<SocketAddress>& mapped, Instant now);

  // ---- Streams and gathering ----
  // A stream with one component per distinct component id of its usable
  // addresses and one host socket per usable address (loopback, multicast,
  // unspecified, port 0, site-local and IPv4-mapped addresses are skipped).
  // Only while the agent is New (4); at most 16 streams and 16 addresses per
  // component (5); refused without a usable address (6).
  std::expected<size_t, IceError> add_stream(std::span<const IceStreamAddress> addresses);
  // Host candidates, one Binding request per STUN server and one relay per
  // TURN server of each host socket's family; refused once started (4).
  std::expected<void, IceError> start_gathering(Instant now);

  // ---- Candidates and relays handed in ----
  // A server-reflexive candidate learnt outside the agent (the stack's NAT
  // mapping) for a host socket of the stream and component.
  std::expected<void, IceError> add_reflexive_candidate(size_t stream, uint16_t component, const SocketAddress& host,
                                                        const SocketAddress& mapped,
                                                        std::optional<SocketAddress> server);
  // A TURN allocation for a host socket: the client is wrapped in a relay
  // of the agent's own; refused additions release it.
  std::expected<void, IceError> add_relay(size_t stream, uint16_t component, const SocketAddress& host,
                                          const SocketAddress& server, nat::TurnClient client, Instant now);
  // A TURN allocation shared with the stack or other agents.
  std::expected<void, IceError> add_shared_relay(size_t stream, uint16_t component, const SocketAddress& host,
                                                 const std::shared_ptr<nat::SharedRelay>& relay, Instant now);
  // The relays still holding an allocation, one more reference each.
  std::vector<std::shared_ptr<nat::SharedRelay>> live_relays() const;
  // Consumes the agent: the allocations no one else shares come back bare.
  static std::vector<nat::BareRelay> into_live_relays(IceAgent agent);
  // Gives up every allocated relay; the last user's release refreshes the
  // allocation with lifetime 0 (queued in the transmits).
  void release_relays(Instant now);

  // ---- The far end and restarts ----
  // The far end's ufrag, password, candidates, pacing and lite flag for a
  // stream: 0 for credentials of the wrong shape, 3 for an unknown stream,
  // 2 for changed credentials without a restart (the stream stays exactly
  // as it was).
  std::expected<void, IceError> set_remote_stream(size_t stream, const nat::IceSdpAttributes& attributes,
                                                  Instant now);
  // Local credentials offered for a restart the far end has not answered;
  // requests under them are held until the restart. None withdraws them.
  void announce_credentials(std::optional<IceCredentials> credentials);
  // An ICE restart (both ufrag and password must change, else 1): the paths
  // in use keep carrying media and consent under the old credentials until
  // their component selects a new pair.
  std::expected<void, IceError> restart(IceCredentials credentials);

  // ---- Datagrams ----
  // Whether a datagram on the shared socket `local` from `source` is this
  // agent's; changes nothing.
  IceClaim claims_datagram(const SocketAddress& local, const SocketAddress& source,
                           std::span<const uint8_t> bytes) const;
  // A datagram on a host socket.
  IceReceive receive(const SocketAddress& local, const SocketAddress& source, std::span<const uint8_t> bytes,
                     Instant now);
  // TURN over a TCP or TLS connection the owner holds: bytes read from it
  // (false when the agent has no such relay), the next whole frame, and the
  // connection's end. receive_relay_stream copies the frame into `frame`
  // and hands it to the relay's client at once, so that its result is that
  // of the frame (a Data range is one of `frame`); none while no frame is
  // whole; a framing error loses the connection.
  bool append_relay_stream(const SocketAddress& local, const SocketAddress& server, std::span<const uint8_t> bytes);
  std::expected<std::optional<IceReceive>, nat::TurnFramingError> receive_relay_stream(const SocketAddress& local,
                                                                                       const SocketAddress& server,
                                                                                       std::vector<uint8_t>& frame,
                                                                                       Instant now);
  IceReceive receive_relay_datagram(const SocketAddress& local, const SocketAddress& server,
                                    std::span<const uint8_t> bytes, Instant now);
  void relay_stream_closed(const SocketAddress& local, const SocketAddress& server, Instant now);
  // Where the component's media goes; none without a path.
  std::optional<IceSendPath> send_path(size_t stream, uint16_t component) const;
  // Appends the payload made ready for the path to `out` (wrapped for the
  // relay when the path's local candidate is relayed); none without a path
  // or when the relay cannot wrap it.
  std::optional<IceSendPath> wrap_for_path(size_t stream, uint16_t component, std::span<const uint8_t> payload,
                                           std::vector<uint8_t>& out, Instant now);

  // ---- Reports ----
  // One record per pair formed for the stream, oldest first.
  std::vector<nat::PathCandidateRecord> path_candidates(size_t stream) const;
  std::vector<nat::RelaySummary> relay_summaries() const;

  // ---- Stand-ins for tests that build a check list by hand ----
  // A local candidate of an existing stream and component; none when the
  // stream or component does not exist. The candidate's fields are taken
  // as given (foundation, priority, base, socket).
  std::optional<size_t> add_local_candidate(IceLocalCandidate candidate);
  // A far-end candidate; none beyond `max_remote_candidates` for its
  // stream or when the stream or component does not exist.
  std::optional<size_t> add_remote_candidate(IceRemoteCandidate candidate);
  // The far end's credentials of a stream, of the RFC 8839 shape.
  std::expected<void, IceError> set_remote_credentials(size_t stream, IceCredentials credentials);
  // Candidates are complete without gathering: the agent starts checking,
  // forms the pairs of every stream whose far-end credentials are known and
  // replays the requests that came early.
  void start_checks(Instant now);

  // ---- Transaction ids ----
  size_t transaction_ids_wanted() const { return kTransactionIdPool - transaction_ids_.size(); }
  void supply_transaction_id(const StunTransactionId& id);

  // ---- Timers ----
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;

  // ---- Output ----
  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  // The selected pair's local and remote addresses and types, or none.
  struct SelectedPair {
    SocketAddress local;
    SocketAddress remote;
    IceCandidateType local_type;
    IceCandidateType remote_type;
  };
  std::optional<SelectedPair> selected_pair(size_t stream, uint16_t component) const;
  // The description's candidates of a stream: all but peer-reflexive ones
  // and relayed ones whose relay was released.
  std::vector<nat::SdpCandidate> local_candidates(size_t stream) const;

  // ---- Shared by the ICE operations ----
  void set_role(IceRole role);
  void send_from_candidate(size_t local_candidate, const SocketAddress& destination,
                           std::span<const uint8_t> message, bool response = false);
  void feed_relay_ids(size_t relay);

  // ---- Check list ----
  void form_pairs(size_t stream, Instant now);
  std::optional<uint32_t> add_triggered_pair(size_t stream, uint16_t component, size_t local, size_t remote,
                                             Instant now);
  void enqueue_triggered(size_t stream, uint32_t pair_id);
  void drop_component_pairs(size_t stream, uint16_t component, Instant now);
  void schedule_check(Instant now);

  // ---- Read access ----
  const IceConfig& config() const { return config_; }
  IceRole role() const { return role_; }
  uint64_t tie_breaker() const { return tie_breaker_; }
  IceAgentState state() const { return state_; }
  Duration current_pacing() const { return current_pacing_; }
  const std::vector<IceStream>& streams() const { return streams_; }
  const std::vector<IceHostSocket>& host_sockets() const { return host_sockets_; }
  const std::vector<IceLocalCandidate>& local_candidate_list() const { return local_candidates_; }
  const std::vector<IceRemoteCandidate>& remote_candidates() const { return remote_candidates_; }
  const std::vector<CandidatePair>& check_list() const { return check_list_; }
  const std::vector<PairReport>& pair_reports() const { return pair_reports_; }
  const std::vector<ValidPair>& valid_list() const { return valid_list_; }
  const std::vector<CheckTransaction>& checks() const { return checks_; }
  const std::vector<EarlyRequest>& early_requests() const { return early_requests_; }
  const std::vector<IceRelay>& relays() const { return relays_; }
  const std::vector<GatheringRecord>& gathering() const { return gathering_; }
  const std::vector<IcePreviousPath>& previous_paths() const { return previous_paths_; }
  const std::vector<StoredRequest>& stored_requests() const { return stored_requests_; }
  const std::optional<IceCredentials>& announced_credentials() const { return announced_credentials_; }
  std::optional<Instant> gathering_deadline() const { return gathering_deadline_; }
  size_t queued_transmits() const { return transmits_.size(); }
  size_t queued_events() const { return events_.size(); }
  uint64_t dropped_datagrams() const { return dropped_datagrams_; }
  std::optional<Instant> next_paced_send() const { return next_paced_send_; }
  std::optional<Instant> completed_at() const { return completed_at_; }
  const IceCredentials& local_credentials() const { return local_credentials_; }

  const CandidatePair* find_pair(uint32_t id) const;
  uint32_t check_rto_millis_for_test() const { return static_cast<uint32_t>(check_rto().as_millis()); }

 private:
  IceAgent(IceConfig config, IceCredentials local_credentials, IceRole role, uint64_t tie_breaker);

  // Pool and queues.
  std::optional<StunTransactionId> take_transaction_id();
  void queue_transmit(IceTransmit transmit, bool response);
  CandidatePair* find_pair(uint32_t id);
  PairReport* find_report(uint32_t id);
  void set_outcome(uint32_t id, PairFailure failure);
  void clear_outcome(uint32_t id);
  void add_report(const CandidatePair& pair);
  uint32_t take_pair_id();
  void sort_check_list();
  uint64_t priority_of(size_t local, size_t remote, uint64_t fallback) const;
  bool pair_exists(size_t stream, size_t local, size_t remote) const;
  CandidatePair* find_pair_by(size_t stream, size_t local, size_t remote);
  void apply_limit();
  void choose_initial_waiting(std::span<const uint32_t> created);
  std::pair<std::string_view, std::string_view> foundation_of(const CandidatePair& pair) const;
  uint32_t check_priority(size_t local_candidate) const;

  // Checks and nomination.
  Duration check_rto() const;
  bool relay_permits(const CandidatePair& pair) const;
  bool paced_check(Instant now);
  std::optional<uint32_t> pick_pair(size_t stream);
  void retransmit_checks(Instant now);
  void cancel_checks(uint32_t pair_id, Instant now);
  void check_succeeded(const CheckTransaction& check, const nat::StunMessage& answer, Instant now);
  void pair_failed(bool use_candidate, uint32_t pair_id, PairFailure reason, Instant now);
  void role_conflict_answer(const CheckTransaction& check, Instant now);
  void switch_role_after_conflict(const StunTransactionId& fallback_id);
  // The component's valid pair of highest priority whose nomination has not
  // failed (the latest of equals); none without one.
  const ValidPair* best_valid_pair(size_t stream, uint16_t component) const;
  void nominate(Instant now);
  void select_valid_pair(size_t valid, Instant now);
  void check_stream_failure(size_t stream, Instant now);
  void stream_failed(size_t stream, Instant now);
  void note_completion(Instant now);

  // Serving and answers.
  // Serves one Binding request (RFC 8445 section 7.3).
  void serve_request(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& request,
                     Instant now);
  // An answer to one of the agent's checks (RFC 8445 section 7.2.5).
  void check_answer(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& answer,
                    Instant now);
  bool nomination_acceptable(size_t local, std::string_view remote_ufrag, const SocketAddress& source) const;
  void accept_request(EarlyRequest request, Instant now);
  void process_request(const EarlyRequest& request, Instant now);
  void trigger_check(uint32_t pair_id, Instant now);
  void replay_early_requests(size_t stream, Instant now);
  std::optional<size_t> find_remote_candidate(size_t stream, uint16_t component, const SocketAddress& source) const;
  size_t remote_count(size_t stream) const;

  void serve_with(size_t local_candidate, const SocketAddress& source, const nat::StunMessage& request,
                  const IceCredentials& credentials, bool current, Instant now);
  void replay_stored_requests(Instant now);

  // Consent and keep-alives.
  void consent_step(Instant now);
  void send_consent_check(size_t stream, uint16_t component, Instant now);
  void send_previous_consent_check(size_t path, Instant now);
  void consent_answer(const CheckTransaction& check, const nat::StunMessage& answer, bool symmetric, Instant now);
  void consent_lost(size_t stream, uint16_t component);
  void previous_path_lost(size_t path);

  // Gathering and candidates.
  std::string foundation_for(IceCandidateType type, const util::IpAddress& base,
                             std::optional<util::IpAddress> server, uint8_t transport);
  std::optional<size_t> find_host_socket(size_t stream, uint16_t component, const SocketAddress& address) const;
  std::optional<size_t> host_socket_at(const SocketAddress& address) const;
  uint16_t outside_local_preference(size_t host, uint16_t extra) const;
  void add_server_reflexive(size_t host, const SocketAddress& mapped, std::optional<util::IpAddress> server,
                            uint16_t local_preference);
  void add_relayed_candidate(size_t relay, const SocketAddress& relayed, std::optional<SocketAddress> mapped);
  bool gathering_slot(Instant now);
  void gathering_step(size_t record, const nat::BindingOutcome& outcome, Instant now);
  void maybe_finish_gathering(Instant now);
  void finish_gathering(Instant now);
  void drain_relay(size_t relay, Instant now);
  void relay_event(size_t relay, const nat::TurnEvent& event, Instant now);
  void grant_permissions(size_t stream, Instant now);
  std::optional<Instant> relay_release_at() const;
  bool relay_in_use(size_t relay) const;
  void release_idle_relays(Instant now);
  void release_relay(size_t relay, Instant now);
  bool relay_usable(size_t relay) const;

  // Input.
  IceClaim stun_is_ours(const SocketAddress& source, std::span<const uint8_t> bytes) const;
  bool from_remote_source(const SocketAddress& address) const;
  IceReceive receive_on_candidate(size_t candidate, const SocketAddress& source, std::span<const uint8_t> bytes,
                                  size_t start, size_t end, Instant now);
  IceReceive handle_relay_output(size_t relay, const nat::TurnReceived& received, std::span<const uint8_t> bytes,
                                 Instant now);
  std::optional<size_t> find_stream_relay(const SocketAddress& local, const SocketAddress& server) const;
  struct Path {
    size_t local;
    SocketAddress remote;
  };
  std::optional<Path> path_of(size_t stream, uint16_t component) const;
  void rebuild_components(size_t stream);

  IceConfig config_;
  IceCredentials local_credentials_;
  std::deque<StunTransactionId> transaction_ids_;
  std::vector<IceStream> streams_;
  std::vector<IceHostSocket> host_sockets_;
  std::vector<IceLocalCandidate> local_candidates_;
  std::vector<IceRemoteCandidate> remote_candidates_;
  std::vector<IceFoundationKey> foundations_;
  std::vector<GatheringRecord> gathering_;
  std::vector<IceRelay> relays_;
  std::vector<CandidatePair> check_list_;
  std::vector<PairReport> pair_reports_;
  std::vector<ValidPair> valid_list_;
  std::vector<CheckTransaction> checks_;
  std::vector<EarlyRequest> early_requests_;
  std::vector<StoredRequest> stored_requests_;
  std::vector<IcePreviousPath> previous_paths_;
  std::deque<IceTransmit> transmits_;
  std::deque<IceEvent> events_;
  std::optional<IceCredentials> announced_credentials_;
  Duration current_pacing_;
  std::optional<Instant> gathering_deadline_;
  std::optional<Instant> next_paced_send_;
  std::optional<Instant> last_paced_send_;
  std::optional<Instant> completed_at_;
  uint64_t tie_breaker_ = 0;
  uint64_t next_stream_ = 0;
  uint64_t dropped_datagrams_ = 0;
  uint32_t next_pair_id_ = 0;
  uint32_t prflx_foundation_counter_ = 0;
  IceRole role_ = IceRole::Controlling;
  IceAgentState state_ = IceAgentState::New;
};

struct IceAgent::ForCall {
  IceAgent agent;
  size_t stream = 0;
};

// Starts gathering (IceAgent::start_gathering).
std::expected<void, IceError> ice_start_gathering(IceAgent& agent, Instant now);

}  // namespace tavrin::ice
