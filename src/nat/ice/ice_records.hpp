// The records a full ICE agent keeps: its configuration, credentials,
// streams and components, candidates, relays, candidate pairs with their
// reports, valid pairs, check transactions, held requests, and the
// datagrams and events it hands to its owner. Records name one another by
// index or by pair id, never by pointer.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nat/ice/ice_credentials.hpp"
#include "nat/ice/ice_path_report.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/shared_relay.hpp"
#include "nat/stun_binding_client.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/turn_error.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::ice {

using nat::IceRole;
using nat::StunTransactionId;
using util::Duration;
using util::Instant;
using util::SocketAddress;

inline constexpr size_t kMaxStreams = 16;
inline constexpr size_t kMaxServers = 8;
inline constexpr size_t kTransactionIdPool = 32;
inline constexpr size_t kMaxTransmits = 256;
inline constexpr size_t kMaxResponseTransmits = 128;
inline constexpr size_t kMaxEarlyRequests = 32;
inline constexpr size_t kMaxStoredRequests = 32;
inline constexpr size_t kMaxPairReports = 200;
inline constexpr uint32_t kCheckTransmissions = 7;
inline constexpr Duration kConsentLifetime = Duration::from_secs(30);
// The bounds of the pacing, ours and the one the far end asks for.
inline constexpr Duration kMinPacing = Duration::from_millis(5);
inline constexpr Duration kMaxPacing = Duration::from_secs(10);

struct IceTurnServer {
  std::optional<std::string> username{};
  util::SecretBuffer password{};
  SocketAddress server{};
  bool over_stream = false;
};

struct IceConfig {
  std::vector<SocketAddress> stun_servers{};
  std::vector<IceTurnServer> turn_servers{};
  Duration pacing = Duration::from_millis(50);
  Duration gathering_timeout = Duration::from_secs(5);
  Duration nomination_wait = Duration::from_secs(1);
  Duration keepalive_interval = Duration::from_secs(15);
  Duration consent_interval = Duration::from_secs(5);
  Duration transaction_timeout = Duration::from_millis(39'500);
  uint64_t max_pairs = 100;
  uint64_t max_remote_candidates = 32;
};


using nat::IceCandidateType;
static_assert(static_cast<uint8_t>(IceCandidateType::Relayed) == static_cast<uint8_t>(nat::CandidateType::Relay));
static_assert(static_cast<uint8_t>(IceCandidateType::ServerReflexive) ==
              static_cast<uint8_t>(nat::CandidateType::Srflx));

enum class IceAgentState : uint8_t { New = 0, Gathering = 1, Checking = 2 };
enum class IceStreamState : uint8_t { Running = 0, Completed = 1, Failed = 2 };
enum class PairState : uint8_t { Frozen = 0, Waiting = 1, InProgress = 2, Succeeded = 3, Failed = 4 };
enum class IceRelayState : uint8_t { NotStarted = 0, Allocating = 1, Settled = 2, Released = 3 };

std::string_view pair_state_name(PairState state);

struct IceComponent {
  std::optional<size_t> selected{};  // into valid_list
  uint32_t nominating = 0;
  uint32_t nominated_pair = 0;
  std::optional<Instant> first_valid_at{};
  std::optional<Instant> consent_expires{};  // none: consent is not running
  Instant next_consent_check{};
  Instant last_sent{};
  bool consent_lost = false;
  uint16_t id = 1;
};

struct IceStream {
  std::deque<uint32_t> triggered{};
  std::vector<IceComponent> components{};  // ascending by id
  std::optional<IceCredentials> remote_credentials{};  // the far end's ufrag and password
  std::optional<Instant> fail_not_before{};
  bool checks_started = false;
  IceStreamState state = IceStreamState::Running;

  IceComponent* component(uint16_t id);
  const IceComponent* component(uint16_t id) const;
};

struct IceHostSocket {
  SocketAddress address{};
  size_t stream = 0;
  uint16_t component = 1;
  uint16_t local_preference = 65535;
};

struct IceLocalCandidate {
  std::optional<size_t> relay{};  // none: direct from `socket`; else the IceRelay it goes through
  std::string foundation{};
  SocketAddress address{};
  std::optional<SocketAddress> related_address{};
  uint32_t priority = 0;
  uint16_t component = 1;
  IceCandidateType candidate_type = IceCandidateType::Host;
  SocketAddress base{};
  SocketAddress socket{};
  size_t stream = 0;
  uint16_t local_preference = 65535;
};

struct IceRemoteCandidate {
  std::string foundation{};
  SocketAddress address{};
  std::optional<SocketAddress> related_address{};
  uint32_t priority = 0;
  uint16_t component = 1;
  IceCandidateType candidate_type = IceCandidateType::Host;
  size_t stream = 0;
};

// A relay's TURN failure and whether it came while the allocation was being
// made (the allocation never existed) or after the relay had settled.
struct RelayFailure {
  nat::TurnError error{};
  bool while_allocating = false;
};

struct IceRelay {
  std::optional<size_t> relayed_candidate{};
  std::optional<Instant> keepalive_at{};
  SocketAddress server{};
  nat::SharedRelayHandle handle{};
  size_t host = 0;
  std::optional<RelayFailure> failure{};
  uint16_t relay_local_preference = 0;
  uint16_t srflx_local_preference = 0;
  IceRelayState state = IceRelayState::NotStarted;
};

// Why a pair was given up. Refused carries the error response's code (0
// without ERROR-CODE); RelayRefused the relay's TURN error.
struct PairFailure {
  enum class Kind : uint8_t {
    RelayRefused = 0,
    Superseded = 28,
    TimedOut = 29,
    Refused = 30,
    NotSymmetric = 31,
    NoMappedAddress = 32,
    Abandoned = 34,
  };
  Kind kind = Kind::Abandoned;
  uint16_t code = 0;
  std::optional<nat::TurnError> relay_error{};
  friend bool operator==(const PairFailure&, const PairFailure&) = default;
};

struct CandidatePair {
  std::optional<size_t> valid{};
  size_t stream = 0;
  size_t local = 0;
  size_t remote = 0;
  uint64_t priority = 0;
  uint32_t id = 0;
  uint16_t component = 1;
  bool nominate = false;
  bool peer_nominated = false;
  PairState state = PairState::Frozen;
};

struct PairReport {
  std::optional<PairFailure> outcome{};
  size_t stream = 0;
  size_t local = 0;
  size_t remote = 0;
  uint64_t priority = 0;
  uint32_t pair_id = 0;
  uint16_t component = 1;
};

struct ValidPair {
  size_t stream = 0;
  size_t local = 0;
  size_t remote = 0;
  size_t checked_from = 0;
  uint64_t priority = 0;
  uint32_t pair_id = 0;
  uint16_t component = 1;
  bool nominated = false;
  bool nomination_failed = false;
};

struct CheckTransaction {
  std::vector<uint8_t> request{};
  util::SecretBuffer key{};
  Duration rto{};
  Instant deadline{};
  SocketAddress remote_address{};
  bool consent = false;
  uint8_t consent_kind = 0;
  uint32_t pair_id = 0;
  size_t stream = 0;
  size_t local = 0;
  StunTransactionId transaction_id{};
  uint32_t priority = 0;
  uint32_t transmissions = 1;
  uint16_t component = 1;
  bool use_candidate = false;
  bool controlling = false;
  bool cancelled = false;
};

// An authenticated request answered before it could be matched to the
// check list.
struct EarlyRequest {
  std::string remote_ufrag{};
  SocketAddress source{};
  size_t local = 0;
  uint32_t priority = 0;
  bool use_candidate = false;
};

// A Binding request to a STUN server from one host socket: the transaction
// with its retransmissions, and the refreshes that keep its mapping.
struct GatheringRecord {
  nat::StunBindingClient client{nat::StunBindingSettings{}};
  SocketAddress server{};
  size_t host = 0;
  uint16_t srflx_local_preference = 0;
  bool refresh = false;
  std::optional<Instant> refresh_at{};
  uint8_t started = 0;  // 0 waiting for its slot, 1 sent, 2 finished
};

// What a foundation is made of (RFC 8445 section 5.1.1.3): the candidate
// type, the base IP, the server IP (none: family 2) and the transport.
struct IceFoundationKey {
  util::IpAddress base{};
  std::optional<util::IpAddress> server{};
  IceCandidateType candidate_type = IceCandidateType::Host;
  uint8_t transport = 0;
  friend bool operator==(const IceFoundationKey&, const IceFoundationKey&) = default;
};

// A path in use before a restart, kept with the credentials of its
// generation until the restarted stream selects a pair for its component.
struct IcePreviousPath {
  IceCredentials local_credentials;
  IceCredentials remote_credentials;
  Instant consent_expires{};
  Instant next_consent_check{};
  Instant last_sent{};
  bool ended = false;
  SocketAddress remote_address{};
  size_t stream = 0;
  size_t local_candidate = 0;
  uint16_t component = 1;
};

// A Binding request that arrived under credentials announced for a coming
// restart, held unanswered.
struct StoredRequest {
  std::vector<uint8_t> datagram{};
  Instant arrived{};
  SocketAddress source{};
  size_t local_candidate = 0;
  StunTransactionId transaction_id{};
};

// Whose a datagram on a shared socket is.
enum class IceClaim : uint8_t { Ours = 0, RelayControl = 1, NotOurs = 2 };

// What the agent made of a received datagram: Data (media of the stream's
// component, bytes start..end of what was given), Consumed, or NotOurs.
struct IceReceive {
  enum class Kind : uint8_t { Data = 0, Consumed = 1, NotOurs = 2 };
  Kind kind = Kind::NotOurs;
  size_t stream = 0;
  uint16_t component = 1;
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const IceReceive&, const IceReceive&) = default;
};

// Where a component's media goes: from the host socket `source` to
// `destination`, over the TURN server's TCP or TLS connection when
// over_stream.
struct IceSendPath {
  SocketAddress source{};
  SocketAddress destination{};
  bool over_stream = false;
  friend bool operator==(const IceSendPath&, const IceSendPath&) = default;
};

struct IceTransmit {
  std::vector<uint8_t> payload{};
  SocketAddress source{};
  SocketAddress destination{};
  bool over_stream = false;
  friend bool operator==(const IceTransmit&, const IceTransmit&) = default;
};

namespace ice_event {
struct GatheringComplete {
  friend bool operator==(const GatheringComplete&, const GatheringComplete&) = default;
};
struct Selected {
  size_t stream = 0;
  SocketAddress local{};
  SocketAddress remote{};
  IceCandidateType local_type = IceCandidateType::Host;
  IceCandidateType remote_type = IceCandidateType::Host;
  uint16_t component = 1;
  friend bool operator==(const Selected&, const Selected&) = default;
};
struct StreamFailed {
  size_t stream = 0;
  friend bool operator==(const StreamFailed&, const StreamFailed&) = default;
};
struct AllCompleted {
  friend bool operator==(const AllCompleted&, const AllCompleted&) = default;
};
struct AllFailed {
  friend bool operator==(const AllFailed&, const AllFailed&) = default;
};
struct ConsentLost {
  size_t stream = 0;
  uint16_t component = 1;
  friend bool operator==(const ConsentLost&, const ConsentLost&) = default;
};
struct RoleChanged {
  IceRole role = IceRole::Controlling;
  friend bool operator==(const RoleChanged&, const RoleChanged&) = default;
};
}  // namespace ice_event

using IceEvent = std::variant<ice_event::GatheringComplete, ice_event::Selected, ice_event::StreamFailed,
                              ice_event::AllCompleted, ice_event::AllFailed, ice_event::ConsentLost,
                              ice_event::RoleChanged>;

// Debug text of an event: "Selected(stream 0, component 1, ...)".
std::string ice_event_text(const IceEvent& event);

// RFC 8445 section 6.1.2.3 with G the controlling side's candidate priority
// and D the controlled side's, G limited to 2^31 - 1 before the comparison
// with the unlimited D.
uint64_t pair_priority(uint32_t controlling, uint32_t controlled);

// A candidate's (or a check's) priority: the type preference times 2^24,
// the local preference times 2^8, and 256 minus the component id.
inline uint32_t candidate_priority(uint32_t type_preference, uint16_t local_preference, uint16_t component) {
  return (type_preference << 24) + (uint32_t{local_preference} << 8) + (component < 256 ? 256u - component : 0u);
}

// Whether two transport addresses are the same: IP and port, and for IPv6
// also the flow label and scope id.
inline bool same_address(const SocketAddress& a, const SocketAddress& b) {
  if (a.ip != b.ip || a.port != b.port) return false;
  return !a.ip.is_v6() || (a.flow_info == b.flow_info && a.scope_id == b.scope_id);
}

}  // namespace tavrin::ice
