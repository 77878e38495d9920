// Host sockets and candidate gathering: the usable local addresses of a
// stream with their local preferences, the host candidates with their
// foundations, one Binding request per STUN server and one relay per TURN
// server of each host socket's family, the paced gathering slot, and the
// end of gathering, after which the checks may run.
#include <algorithm>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

constexpr size_t kMaxAddressesPerComponent = 16;
constexpr Duration kMinGatheringRto = Duration::from_millis(500);

// Decides whether a local address can serve as a host candidate. For IPv4 it refuses the
// unspecified address, limited broadcast, loopback (127.x.x.x) and multicast (224 to 239); private
// ranges such as 10.x.x.x pass.
bool usable_address(const SocketAddress& a) {
  if (a.port == 0) return false;
  const uint8_t* o = a.ip.octets();
  if (a.ip.is_v4()) {
    if (a.ip.is_unspecified()) return false;
    if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return false;
    if (o[0] == 127) return false;
    if (o[0] >= 224 && o[0] <= 239) return false;
    return true;
  }
  // Twelve leading zero octets cover ::, ::1 and the IPv4-compatible form. The next test refuses
  // the IPv4-mapped form ::ffff:a.b.c.d.
  if (std::all_of(o, o + 12, [](uint8_t b) { return b == 0; })) return false;
  if (std::all_of(o, o + 10, [](uint8_t b) { return b == 0; }) && o[10] == 0xff && o[11] == 0xff) return false;
  const uint16_t top = static_cast<uint16_t>((o[0] << 8) | o[1]);
  // 0xFEBF is the top of the link-local range fe80::/10, so link-local and everything below it
  // pass. ff02::1 has the top word 0xFF02 and is refused, as are all multicast addresses and
  // fec0::/10.
  return top <= 0xFEBF;
}

}  // namespace

// Adds a stream and returns its index. Every refusal comes before the first change to streams_ or
// host_sockets_, so a failed call leaves the agent as it was. Unusable addresses are dropped
// silently, and it fails for them only when none is left.
std::expected<size_t, IceError> IceAgent::add_stream(std::span<const IceStreamAddress> addresses) {
  if (state_ != IceAgentState::New) return std::unexpected(IceError::AlreadyStarted);
  if (streams_.size() >= kMaxStreams) return std::unexpected(IceError::TooMany);
  std::vector<IceStreamAddress> usable;
  for (const auto& a : addresses)
    if (usable_address(a.address)) usable.push_back(a);
  if (usable.empty()) return std::unexpected(IceError::NoUsableHost);
  IceStream stream;
  for (const auto& a : usable) {
    // A component with several addresses appears several times in the list; it is created and
    // counted at its first appearance only.
    if (stream.component(a.component) != nullptr) continue;
    const auto count = std::ranges::count(usable, a.component, &IceStreamAddress::component);
    if (static_cast<size_t>(count) > kMaxAddressesPerComponent) return std::unexpected(IceError::TooMany);
    stream.components.push_back(IceComponent{.id = a.component});
  }
  std::ranges::sort(stream.components, {}, &IceComponent::id);
  const size_t index = streams_.size();
  streams_.push_back(std::move(stream));
  // The number of local preferences one host socket can use: one for itself, one per STUN server
  // and two per TURN server (relayed and reflexive). Two STUN servers and one TURN server give 1 +
  // 2 + 2 = 5.
  const uint64_t block = std::min<uint64_t>(65535, 1 + config_.stun_servers.size() + 2 * config_.turn_servers.size());
  for (const auto& a : usable) {
    // Counts the sockets already stored for this component, so earlier addresses in the caller's
    // list rank higher. With a block of 5 the first gets 65535, the second 65530 and the third
    // 65525.
    const auto k = static_cast<uint64_t>(std::ranges::count_if(host_sockets_, [&](const IceHostSocket& h) {
      return h.stream == index && h.component == a.component;
    }));
    const uint64_t taken = k * block;
    // Once the offset passes 65535 the preference stays at 0 instead of wrapping round to a high
    // value.
    const uint16_t preference = taken > 65535 ? 0 : static_cast<uint16_t>(65535 - taken);
    host_sockets_.push_back(
        IceHostSocket{.address = a.address, .stream = index, .component = a.component, .local_preference = preference});
  }
  return index;
}

// The foundation is the 1-based position of the key in foundations_, so equal keys share one and
// different keys get different ones. Entries may only be appended: removing or reordering them
// would change foundations already given out.
std::string IceAgent::foundation_for(IceCandidateType type, const util::IpAddress& base,
                                     std::optional<util::IpAddress> server, uint8_t transport) {
  const IceFoundationKey key{base, server, type, transport};
  auto found = std::ranges::find(foundations_, key);
  if (found == foundations_.end()) {
    foundations_.push_back(key);
    return std::to_string(foundations_.size());
  }
  return std::to_string(found - foundations_.begin() + 1);
}

std::expected<void, IceError> ice_start_gathering(IceAgent& agent, Instant now) { return agent.start_gathering(now); }

// Runs once, from the New state. Host candidates are complete right away, while STUN requests and
// relays are only queued here; gathering_slot starts them one at a time.
std::expected<void, IceError> IceAgent::start_gathering(Instant now) {
  if (state_ != IceAgentState::New) return std::unexpected(IceError::AlreadyStarted);
  state_ = IceAgentState::Gathering;
  const auto& stun = config_.stun_servers;
  const auto& turn = config_.turn_servers;

  // Counts one transaction per STUN server and two per TURN server for each host socket of the
  // same family. The timeout grows with this number so that all first sends fit into one round: at
  // a pacing of 50 ms, 8 transactions give 400 ms, raised to 500, and 20 give 1000 ms.
  uint64_t transactions = 0;
  for (const auto& h : host_sockets_) {
    const auto family = h.address.ip.family();
    transactions += static_cast<uint64_t>(
        std::ranges::count_if(stun, [&](const SocketAddress& s) { return s.ip.family() == family; }));
    transactions += 2 * static_cast<uint64_t>(
                            std::ranges::count_if(turn, [&](const IceTurnServer& s) { return s.server.ip.family() == family; }));
  }
  const Duration rto = std::max(kMinGatheringRto, current_pacing_.saturating_mul(transactions));

  const size_t stun_count = stun.size();
  const size_t turn_count = turn.size();
  for (size_t j = 0; j < host_sockets_.size(); ++j) {
    const IceHostSocket host = host_sockets_[j];
    const uint32_t w = host.local_preference;
    local_candidates_.push_back(IceLocalCandidate{
        .foundation = foundation_for(IceCandidateType::Host, host.address.ip, std::nullopt, 0),
        .address = host.address,
        .priority = candidate_priority(126, host.local_preference, host.component),
        .component = host.component,
        .candidate_type = IceCandidateType::Host,
        .base = host.address,
        .socket = host.address,
        .stream = host.stream,
        .local_preference = host.local_preference});
    for (size_t k = 0; k < stun_count; ++k) {
      if (stun[k].ip.family() != host.address.ip.family()) continue;
      // The servers take the values just below the host's: with w = 65535 the first gets 65534 and
      // the second 65533. If w is too small for the offset, the result is 0 rather than an
      // unsigned wrap.
      const uint16_t preference = (k >= 65535 || k + 1 > w) ? 0 : static_cast<uint16_t>(w - (k + 1));
      gathering_.push_back(GatheringRecord{.client = nat::StunBindingClient(nat::StunBindingSettings{.rto = rto}),
                                           .server = stun[k],
                                           .host = j,
                                           .srflx_local_preference = preference});
    }
    for (size_t i = 0; i < turn_count; ++i) {
      const IceTurnServer& server = turn[i];
      if (server.server.ip.family() != host.address.ip.family()) continue;
      nat::TurnClientConfig turn_config;
      if (server.username)
        turn_config.credentials = nat::TurnCredentials{*server.username, server.password.clone()};
      turn_config.rto = rto;
      turn_config.over_stream = server.over_stream;
      auto shared = nat::SharedRelay::create(server.server, nat::TurnClient(std::move(turn_config)));
      // Relays rank below all STUN results of the same socket, and the addresses reflected by TURN
      // servers below all relays. With w = 65535, two STUN servers and one TURN server, the relay
      // gets 65532 and its reflexive address 65531, just above the 65530 where the component's
      // next socket begins.
      const uint64_t relay_offset = stun_count + 1 + i;
      const uint16_t relay_preference =
          (relay_offset >= 65536 || relay_offset > w) ? 0 : static_cast<uint16_t>(w - relay_offset);
      const uint64_t srflx_offset = relay_offset + turn_count;
      const uint16_t srflx_preference =
          (srflx_offset > 65535 || srflx_offset > w) ? 0 : static_cast<uint16_t>(w - srflx_offset);
      relays_.push_back(IceRelay{.server = server.server,
                                 .handle = nat::SharedRelay::register_user(shared),
                                 .host = j,
                                 .relay_local_preference = relay_preference,
                                 .srflx_local_preference = srflx_preference,
                                 .state = IceRelayState::NotStarted});
    }
  }
  gathering_deadline_ = now.checked_add(config_.gathering_timeout);
  // With nothing queued, gathering ends inside this call, so GatheringComplete is already among
  // the events when it returns.
  if (!gathering_.empty() || !relays_.empty()) {
    schedule_check(now);
  } else {
    finish_gathering(now);
  }
  return {};
}

// Uses one paced slot to start the next waiting item, STUN requests before relays. True means the
// slot was used. False means either that nothing is waiting or that no transaction id was
// available; in the second case next_paced_send_ is set to now and the item stays waiting.
bool IceAgent::gathering_slot(Instant now) {
  for (size_t g = 0; g < gathering_.size(); ++g) {
    if (gathering_[g].started != 0) continue;
    const auto id = take_transaction_id();
    if (!id) {
      next_paced_send_ = now;
      return false;
    }
    // started goes from 0 (waiting) through 1 (begun) to 2 (finished), the value
    // maybe_finish_gathering waits for.
    gathering_[g].started = 1;
    const auto outcome = gathering_[g].client.start(*id, now);
    gathering_step(g, outcome, now);
    return true;
  }
  for (size_t r = 0; r < relays_.size(); ++r) {
    if (relays_[r].state != IceRelayState::NotStarted) continue;
    feed_relay_ids(r);
    auto& shared = *relays_[r].handle.relay();
    enum class Start { Started, NotStarted, NoId };
    // The client is reachable only inside the callback, so the three outcomes are carried out as
    // an enum. NoId has to stay apart from the other refusals: it leaves the relay NotStarted for
    // another try, while they settle it for good.
    const Start start = shared.with_client(now, [&](nat::TurnClient& client) {
      if (client.state() != nat::TurnClientState::Idle) return Start::NotStarted;
      const auto started = client.allocate(now);
      if (started) return Start::Started;
      return started.error() == nat::TurnRefusal::NoTransactionId ? Start::NoId : Start::NotStarted;
    });
    if (start == Start::NoId) {
      next_paced_send_ = now;
      return false;
    }
    relays_[r].state = start == Start::Started ? IceRelayState::Allocating : IceRelayState::Settled;
    drain_relay(r, now);
    return true;
  }
  return false;
}

void IceAgent::maybe_finish_gathering(Instant now) {
  if (state_ != IceAgentState::Gathering) return;
  // Empty lists pass both tests, so an agent with only STUN servers or only TURN servers isn't
  // held up by the other kind.
  if (std::ranges::any_of(gathering_, [](const GatheringRecord& g) { return g.started < 2; })) return;
  if (std::ranges::any_of(relays_, [](const IceRelay& r) {
        return r.state == IceRelayState::NotStarted || r.state == IceRelayState::Allocating;
      }))
    return;
  finish_gathering(now);
}

// May run with work still open, so it first closes whatever is unfinished and only then turns to
// the pairs.
void IceAgent::finish_gathering(Instant now) {
  state_ = IceAgentState::Checking;
  gathering_deadline_.reset();
  for (auto& g : gathering_) {
    if (g.started >= 2) continue;
    g.started = 2;
    // A new client replaces the running one, which discards its outstanding transaction.
    g.client = nat::StunBindingClient(nat::StunBindingSettings{});
  }
  for (auto& r : relays_)
    if (r.state == IceRelayState::NotStarted || r.state == IceRelayState::Allocating) r.state = IceRelayState::Settled;
  events_.push_back(ice_event::GatheringComplete{});
  for (size_t s = 0; s < streams_.size(); ++s) {
    // A stream whose remote credentials haven't arrived is passed over here and gets no pairs in
    // this call.
    if (!streams_[s].remote_credentials) continue;
    grant_permissions(s, now);
    form_pairs(s, now);
    // Comes after form_pairs so that requests which arrived early are handled with the stream's
    // pairs already formed.
    replay_early_requests(s, now);
  }
}

}  // namespace tavrin::ice
