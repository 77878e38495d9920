// Two full ICE agents on virtual time, joined by a model network: each
// agent's datagrams are delivered by destination address to the other's
// host sockets, to a STUN server that answers Binding requests with the
// address it saw, or to a TURN server model, optionally through a NAT in
// front of either agent (the mapping and filtering kinds RFC 4787 names)
// and over a link that may lose, duplicate and reorder datagrams. The
// agents gather, exchange their descriptions and check; the run records the
// transaction ids each agent was given and every datagram it sent, so that
// a recorded run can be replayed with the same ids.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "nat/ice/full_agent.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::test_support {

// How a NAT maps an internal endpoint and which inbound datagrams it lets
// through (RFC 4787 sections 4.1 and 5).
enum class NatKind : uint8_t { EndpointIndependent, AddressDependent, AddressAndPortDependent };

struct NatSettings {
  NatKind mapping = NatKind::EndpointIndependent;
  NatKind filtering = NatKind::EndpointIndependent;
  util::IpAddress public_ip{};
};

class NatModel {
 public:
  explicit NatModel(NatSettings settings) : settings_(settings) {}

  // The public source of a datagram from `internal` to `destination`,
  // making a mapping when none fits.
  util::SocketAddress outbound(const util::SocketAddress& internal, const util::SocketAddress& destination);
  // The internal destination of a datagram that arrives at the public
  // address `to` from `from`; none when no mapping has it or the filter
  // refuses it.
  std::optional<util::SocketAddress> inbound(const util::SocketAddress& to, const util::SocketAddress& from) const;
  const util::IpAddress& public_ip() const { return settings_.public_ip; }
  size_t mappings() const { return mappings_.size(); }

 private:
  struct Mapping {
    util::SocketAddress internal;
    util::SocketAddress key;  // the destination part the mapping depends on
    util::SocketAddress external;
    std::vector<util::SocketAddress> contacted;
  };
  util::SocketAddress key_of(const util::SocketAddress& destination) const;

  NatSettings settings_;
  std::vector<Mapping> mappings_;
  uint16_t next_port_ = 40000;
};

struct LinkConditions {
  unsigned loss_percent = 0;
  unsigned duplicate_percent = 0;
  unsigned reorder_percent = 0;  // share of datagrams held back by reorder_delay
  util::Duration delay = util::Duration::from_millis(10);
  util::Duration reorder_delay = util::Duration::from_millis(35);
};

// One end of the run.
struct IceSide {
  std::vector<ice::IceStreamAddress> addresses;
  std::optional<NatSettings> nat{};
  bool stun_server = true;  // the agent's configuration names the model's STUN server
  bool turn_server = false;
  bool relay_only = false;  // only relayed candidates go into its description
};

// What a run recorded for each agent: the transaction ids it was given and
// the datagrams it sent, in order.
struct IceRunRecord {
  std::array<std::vector<nat::StunTransactionId>, 2> ids;
  std::array<std::vector<ice::IceTransmit>, 2> transmits;
};

inline const util::SocketAddress kModelStunServer = *util::SocketAddress::parse("192.0.2.100:3478");
inline const util::SocketAddress kModelTurnServer = *util::SocketAddress::parse("192.0.2.200:3478");

class TurnServerModel;

class IceTwoAgents {
 public:
  // Side 0 is controlling, side 1 controlled.
  IceTwoAgents(IceSide first, IceSide second, LinkConditions link, uint64_t seed);
  ~IceTwoAgents();
  IceTwoAgents(const IceTwoAgents&) = delete;
  IceTwoAgents& operator=(const IceTwoAgents&) = delete;

  // The ids of each agent come from `record` instead of the generator.
  void replay_ids(const IceRunRecord& record);
  // Gathers, exchanges the descriptions and checks until both agents have
  // decided every stream (and `settle` more has passed), or until `limit`.
  void run(util::Duration limit, util::Duration settle = util::Duration::zero());
  // Steps the network and both agents until `until`.
  void run_until(util::Instant until);
  // Both agents restart with new credentials and exchange their new
  // descriptions; `run_checks` then runs the new checks.
  void restart_both();
  void run_checks(util::Duration limit, util::Duration settle = util::Duration::zero());

  ice::IceAgent& agent(size_t side) { return *agents_[side]; }
  const std::vector<ice::IceEvent>& events(size_t side) const { return events_[side]; }
  const IceRunRecord& record() const { return record_; }
  util::Instant now() const { return now_; }
  // Datagrams of `side` dropped on purpose from now on (a peer that stops
  // answering).
  void silence(size_t side) { silenced_[side] = true; }
  bool selected(size_t side) const;
  bool failed(size_t side) const;
  uint64_t delivered() const { return delivered_; }
  uint64_t lost() const { return lost_; }

 private:
  struct InFlight {
    util::Instant at;
    uint64_t order;
    util::SocketAddress destination;
    util::SocketAddress source;
    std::vector<uint8_t> bytes;
  };

  void top_up(size_t side);
  void drain(size_t side);
  void send(std::optional<size_t> side, const util::SocketAddress& source, const util::SocketAddress& destination,
            std::vector<uint8_t> bytes);
  void schedule(const util::SocketAddress& destination, const util::SocketAddress& source, std::vector<uint8_t> bytes);
  void arrive(const InFlight& datagram);
  void exchange();
  bool decided(size_t side) const;
  std::optional<util::Instant> next_instant() const;

  std::array<IceSide, 2> sides_;
  std::array<std::unique_ptr<ice::IceAgent>, 2> agents_;
  std::array<std::optional<NatModel>, 2> nats_;
  std::array<std::vector<ice::IceEvent>, 2> events_;
  std::array<bool, 2> gathered_{};
  std::array<bool, 2> silenced_{};
  std::unique_ptr<TurnServerModel> turn_;
  LinkConditions link_;
  SeededDraws draws_;     // the link's losses, duplicates and delays
  SeededDraws id_draws_;  // the transaction ids
  IceRunRecord record_;
  std::optional<IceRunRecord> replay_;
  std::array<size_t, 2> replayed_{};
  uint32_t next_id_ = 1;
  std::vector<InFlight> in_flight_;
  uint64_t order_ = 0;
  uint64_t delivered_ = 0;
  uint64_t lost_ = 0;
  bool exchanged_ = false;
  util::Instant now_{};
};

}  // namespace tavrin::test_support
