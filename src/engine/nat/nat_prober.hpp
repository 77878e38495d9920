// NatProber: asks the stack's STUN servers (RFC 8489 Binding requests) where
// each of its sockets is seen from beyond a NAT, for every signalling socket
// while it is bound and every media socket the application names. It keeps
// the server list with failover and skip times, one Binding transaction per
// socket, the public address last learned for each, and the events: a first
// mapping, a mapping that moved, a socket left unanswered, the family's
// server changed, every server of a family failed.
//
// A request goes out at once and again 0.5, 1.5 and 3.5 s later; 5.5 s after
// the start the socket is reported or moved to the next usable server. A
// server that fails is skipped for 30 s, then 60, 120, 240, 480 and 600 s.
// Mapped sockets are asked again every 25 s.
//
// Sans-I/O and lock-free: the stack's lock guards it, its owner passes the
// time in and moves the queued datagrams and events out. Transaction ids come
// from its own SeededRng, seeded with one block of the owner's generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "engine/nat/socket_deadlines.hpp"
#include "nat/stack_nat.hpp"
#include "nat/stun_binding_client.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct StunServerEntry {
  util::SocketAddress address;
  std::optional<util::Instant> skip_until;  // skipped while now is before it
  util::Duration skip;                      // the length of the last skip
};

// A Binding request for a STUN server.
struct ProberDatagram {
  std::vector<uint8_t> bytes;
  util::SocketAddress source;       // the local socket
  util::SocketAddress destination;  // the STUN server
};

struct ProberEntry {
  nat::StunBindingClient binding;
  std::optional<util::Instant> refresh_at;  // the next request while no transaction runs
  std::optional<util::SocketAddress> mapped;
  std::optional<util::SocketAddress> server;  // of the running or last transaction
  bool media = false;
  bool active = false;   // a Binding transaction runs
  bool settled = false;  // the first outcome since the socket was added was reported
};

// Appends a fresh entry (no skip) unless one with an equal address is there.
void push_server_if_new(std::vector<StunServerEntry>& servers, const util::SocketAddress& address);
// Whether the list holds a server of the address's family (IPv4 or IPv6).
bool servers_have_family(const std::vector<StunServerEntry>& servers, const util::SocketAddress& address);

inline constexpr size_t kProberEventLimit = 256;
inline constexpr util::Duration kProberRefresh = util::Duration::from_secs(25);

class NatProber {
 public:
  // The list starts with `first_server`; the generator gives the seed.
  NatProber(const util::SocketAddress& first_server, endpoint::SeededRng& engine_rng);

  // Appends a fallback unless the list has that address already.
  void push_server_if_new(const util::SocketAddress& address);
  // A new list: `primary`, then the fallbacks, each address once. A server
  // kept from the old list keeps its skip. Every tracked socket asks again
  // at once, toward the first usable server of its family; one whose family
  // the list no longer serves goes idle, reported unanswered when it never
  // was. A family's current server that is gone stays until the family's
  // first answer (ServerChanged) while the family still has sockets and
  // servers, and is cleared otherwise.
  void replace_servers(const util::SocketAddress& primary, std::span<const util::SocketAddress> fallbacks,
                       util::Instant now);

  // Keeps the socket mapped; adding a media socket again starts over.
  void add_socket(const util::SocketAddress& socket, bool media, util::Instant now);
  // A transport was bound again on a tracked socket: a fresh request.
  void rebind(const util::SocketAddress& socket, util::Instant now);
  // The socket's entry and its queued datagrams go; no event.
  void forget_socket(const util::SocketAddress& socket);
  // Whether the prober took the datagram.
  bool receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& source,
                        std::span<const uint8_t> bytes, util::Instant now);
  void handle_timeouts(util::Instant now);
  std::optional<util::Instant> earliest_deadline() const { return deadlines_.earliest(); }

  std::optional<nat::MappingState> mapping_state(const util::SocketAddress& socket) const;
  std::optional<util::SocketAddress> mapped_address(const util::SocketAddress& socket) const;
  std::optional<nat::ProberEvent> pop_event();
  std::optional<ProberDatagram> pop_outgoing();
  void push_event(nat::ProberEvent event);

  const std::vector<StunServerEntry>& servers() const { return servers_; }
  const util::SocketAddress& primary() const { return primary_; }
  std::optional<util::SocketAddress> current(util::IpAddress::Family family) const {
    return current_[family_index(family)];
  }
  const ProberEntry* entry(const util::SocketAddress& socket) const;
  size_t queued_events() const { return events_.size(); }
  size_t queued_datagrams() const { return outgoing_.size(); }

 private:
  using Table = std::map<util::SocketAddress, ProberEntry, SocketAddressOrder>;

  static size_t family_index(util::IpAddress::Family family) { return family == util::IpAddress::Family::V4 ? 0 : 1; }
  bool usable(const StunServerEntry& server, util::Instant now) const;
  StunServerEntry* find_server(const util::SocketAddress& address);
  const StunServerEntry* first_usable(util::IpAddress::Family family, util::Instant now) const;

  void start_request(const util::SocketAddress& socket, util::Instant now, bool from_list);
  void start_binding(const util::SocketAddress& socket, const util::SocketAddress& server, util::Instant now);
  void handle_outcome(const util::SocketAddress& socket, const nat::BindingOutcome& outcome, util::Instant now);
  void on_mapped(Table::iterator entry, const util::SocketAddress& address, util::Instant now);
  void on_failed(Table::iterator entry, util::Instant now);
  void close_transaction(ProberEntry& entry, util::Instant now);
  void set_current_server(util::IpAddress::Family family, const util::SocketAddress& server);
  void drop_datagrams(const util::SocketAddress& socket);
  void reindex(const util::SocketAddress& socket);

  std::vector<StunServerEntry> servers_;
  std::deque<ProberDatagram> outgoing_;
  std::deque<nat::ProberEvent> events_;
  util::Duration refresh_interval_ = kProberRefresh;
  util::SocketAddress primary_;
  std::array<std::optional<util::SocketAddress>, 2> current_{};
  endpoint::SeededRng rng_;
  Table sockets_;
  std::array<bool, 2> all_failed_reported_{};
  SocketDeadlines deadlines_;
};

}  // namespace tavrin::engine
