// Fuzz target for the full ICE agent: a scenario read from the input drives
// one agent (either role) with two host sockets and a STUN server through
// gathering and checking: Binding requests from many sources signed with the
// agent's credentials (any PRIORITY, role, tie-breaker, USE-CANDIDATE),
// answers to the checks it sent (success with any mapped address, any error
// code, right or wrong integrity), raw datagrams, the far end's descriptions
// (new candidates, changed credentials), announced credentials and
// restarts, media wrapped for the path, and timer steps with or without
// transaction ids. The owner drains the queues or lets them fill. After
// every step every store stays within its bound: at most 100 pairs, 32
// remote candidates per stream, 32 early and 32 stored requests, 256
// queued datagrams, 32 transaction ids, 200 pair reports, one previous path
// per component; every selection names a valid pair of its own component.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_script.hpp"
#include "nat/ice/full_agent.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kLocalUfrag = "LoCaLufr";
constexpr std::string_view kLocalPassword = "localpasswordlocalpassw";
constexpr std::string_view kFarUfrag = "FaRe";
constexpr std::string_view kFarPassword = "farpasswordfarpassword";

const util::SocketAddress kHosts[] = {*util::SocketAddress::parse("10.0.0.1:5000"),
                                      *util::SocketAddress::parse("10.0.0.1:5001")};
const util::SocketAddress kStunServer = *util::SocketAddress::parse("192.0.2.100:3478");

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

util::SocketAddress source_from(fuzz::Script& s) {
  const uint8_t pick = s.byte();
  util::SocketAddress a;
  if (pick & 0x80) {
    std::array<uint8_t, 16> octets{0x20, 0x01, 0x0d, 0xb8};
    octets[15] = s.byte();
    a.ip = util::IpAddress::v6(octets);
  } else {
    a.ip = util::IpAddress::v4({10, 0, static_cast<uint8_t>(pick & 3), static_cast<uint8_t>(s.byte() & 63)});
  }
  a.port = static_cast<uint16_t>(6000 + (s.byte() & 7));
  return a;
}

uint32_t u32(fuzz::Script& s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | s.byte();
  return v;
}

nat::StunTransactionId fresh_id(uint32_t& counter) {
  nat::StunTransactionId id{0x46, 0x55, 0x5a, 0x5a};
  const uint32_t n = counter++;
  id[8] = static_cast<uint8_t>(n >> 24);
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

void check_bounds(const ice::IceAgent& agent) {
  // The limit prunes only undecided pairs: beyond max_pairs the list holds
  // nothing but pairs in progress, succeeded or failed, or nominated or
  // queued for a triggered check.
  size_t kept_beyond = 0;
  for (const auto& p : agent.check_list()) {
    const bool queued = std::any_of(agent.streams().begin(), agent.streams().end(), [&](const ice::IceStream& st) {
      return std::find(st.triggered.begin(), st.triggered.end(), p.id) != st.triggered.end();
    });
    if (p.state == ice::PairState::InProgress || p.state == ice::PairState::Succeeded ||
        p.state == ice::PairState::Failed || p.nominate || p.peer_nominated || queued)
      ++kept_beyond;
  }
  check(agent.check_list().size() <= agent.config().max_pairs + kept_beyond);
  check(agent.check_list().size() <=
        agent.local_candidate_list().size() * agent.config().max_remote_candidates * agent.streams().size());
  for (size_t s = 0; s < agent.streams().size(); ++s) {
    size_t remotes = 0;
    for (const auto& r : agent.remote_candidates()) remotes += r.stream == s ? 1 : 0;
    check(remotes <= agent.config().max_remote_candidates);
    for (const auto& c : agent.streams()[s].components) {
      if (!c.selected) continue;
      check(*c.selected < agent.valid_list().size());
      check(agent.valid_list()[*c.selected].component == c.id && agent.valid_list()[*c.selected].stream == s);
    }
  }
  check(agent.early_requests().size() <= ice::kMaxEarlyRequests);
  check(agent.stored_requests().size() <= ice::kMaxStoredRequests);
  check(agent.queued_transmits() <= ice::kMaxTransmits);
  check(agent.transaction_ids_wanted() <= ice::kTransactionIdPool);
  check(agent.pair_reports().size() <= ice::kMaxPairReports);
  check(agent.previous_paths().size() <= 2);
  check(agent.checks().size() <= 2 * agent.config().max_pairs + 64);
}

struct Owner {
  ice::IceAgent agent;
  std::vector<ice::IceTransmit> recent;  // the last requests the agent sent
  uint32_t ids = 0;
  bool feed_ids = true;
  bool drain = true;
  util::Instant now{};
  std::string far_ufrag{kFarUfrag};
  std::string far_password{kFarPassword};

  void top_up() {
    if (!feed_ids) return;
    while (agent.transaction_ids_wanted() > 0) agent.supply_transaction_id(fresh_id(ids));
  }
  void settle() {
    if (drain) {
      while (auto t = agent.poll_transmit()) {
        const auto m = nat::StunMessage::parse(t->payload);
        if (m && m->stun_class() == nat::StunClass::Request) {
          if (recent.size() >= 16) recent.erase(recent.begin());
          recent.push_back(std::move(*t));
        }
      }
    }
    while (agent.poll_event()) {
    }
    check_bounds(agent);
  }
};

nat::IceSdpAttributes description(fuzz::Script& s, const Owner& owner) {
  nat::IceSdpAttributes a;
  a.ufrag = owner.far_ufrag;
  a.password = owner.far_password;
  const size_t count = s.byte() % 40;
  for (size_t i = 0; i < count; ++i) {
    nat::SdpCandidate c;
    c.foundation = std::to_string(s.byte() % 5);
    c.address = source_from(s);
    c.priority = u32(s);
    c.component = static_cast<uint16_t>(1 + (s.byte() & 1));
    c.candidate_type = static_cast<nat::CandidateType>(s.byte() & 3);
    a.candidates.push_back(std::move(c));
  }
  if (s.byte() & 1) a.pacing = util::Duration::from_millis(s.byte());
  a.lite = (s.byte() & 7) == 0;
  return a;
}

std::vector<uint8_t> far_request(fuzz::Script& s, const Owner& owner, uint32_t& counter) {
  const std::string local = (s.byte() & 3) == 0 ? std::string("WrOnG") : std::string(owner.agent.local_credentials().ufrag);
  nat::StunCredentials to_agent{std::vector<uint8_t>(local.begin(), local.end()),
                                owner.agent.local_credentials().password.clone()};
  nat::StunTransactionId id = fresh_id(counter);
  id[0] = 0x52;
  const std::string remote = (s.byte() & 7) == 0 ? std::string("OtHeR") : owner.far_ufrag;
  const uint8_t flags = s.byte();
  const uint32_t priority = (flags & 0x30) == 0 ? u32(s) : 0x6E7FFFFF;
  auto request = nat::stun_check_request(id, to_agent, bytes_of(remote), priority, flags & 1, flags & 2,
                                         (flags & 4) ? u32(s) : 5);
  return request ? *request : std::vector<uint8_t>{};
}

std::vector<uint8_t> answer_to(fuzz::Script& s, const ice::IceTransmit& request_transmit, const Owner& owner) {
  const auto request = nat::StunMessage::parse(request_transmit.payload);
  if (!request) return {};
  const uint8_t kind = s.byte();
  const std::string_view password = (kind & 0x40) ? std::string_view("wrongpasswordwrongpass") : owner.far_password;
  nat::StunPreparedKey key(bytes_of(password));
  if (request->method() != nat::stun_method::Binding || request_transmit.destination == kStunServer) {
    nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, request->transaction_id());
    util::SocketAddress mapped = source_from(s);
    (void)w.add_xor_address(nat::stun_attr::XorMappedAddress, mapped);
    (void)w.add_fingerprint();
    return std::move(w).take();
  }
  if (kind & 1) {
    const uint16_t codes[] = {400, 401, 403, 487, 500};
    auto error = nat::stun_error_response(*request, codes[s.byte() % 5], "refused", key, false);
    return error ? *error : std::vector<uint8_t>{};
  }
  util::SocketAddress mapped = (kind & 2) ? source_from(s) : request_transmit.source;
  auto success = nat::stun_success_response(*request, mapped, key, false);
  return success ? *success : std::vector<uint8_t>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Script s{{data, size}};
  ice::IceConfig config;
  config.stun_servers.push_back(kStunServer);
  const uint8_t first = s.byte();
  if (first & 2) config.max_pairs = 1 + s.byte() % 100;
  auto credentials = ice::IceCredentials::make(kLocalUfrag, kLocalPassword, ice::kLocalUfragLongest);
  auto made = ice::IceAgent::create(std::move(config), std::move(*credentials),
                                    (first & 1) ? nat::IceRole::Controlled : nat::IceRole::Controlling, u32(s));
  check(made.has_value());
  Owner owner{std::move(*made), {}};
  const ice::IceStreamAddress addresses[] = {{1, kHosts[0]}, {2, kHosts[1]}};
  check(owner.agent.add_stream(addresses).has_value());
  owner.top_up();
  check(ice::ice_start_gathering(owner.agent, owner.now).has_value());
  owner.settle();
  uint32_t far_ids = 0;

  for (size_t step = 0; step < 400 && !s.done(); ++step) {
    const uint8_t op = s.byte();
    owner.feed_ids = (op & 0x80) == 0;
    owner.drain = (op & 0x40) == 0;
    owner.top_up();
    const util::SocketAddress& local = kHosts[s.byte() & 1];
    switch (op % 10) {
      case 0:
      case 1: {
        const auto request = far_request(s, owner, far_ids);
        const auto source = source_from(s);
        (void)owner.agent.claims_datagram(local, source, request);
        (void)owner.agent.receive(local, source, request, owner.now);
        break;
      }
      case 2:
      case 3: {
        if (owner.recent.empty()) break;
        const ice::IceTransmit t = owner.recent[s.byte() % owner.recent.size()];
        const auto answer = answer_to(s, t, owner);
        const util::SocketAddress from = (s.byte() & 7) == 0 ? source_from(s) : t.destination;
        (void)owner.agent.claims_datagram(t.source, from, answer);
        (void)owner.agent.receive(t.source, from, answer, owner.now);
        break;
      }
      case 4: {
        std::string bytes = s.take(s.byte());
        if (!bytes.empty() && (bytes[0] & 1)) {
          bytes[0] = 0;  // something that starts like STUN
          if (bytes.size() >= 8) {
            bytes[4] = 0x21, bytes[5] = 0x12, bytes[6] = static_cast<char>(0xA4), bytes[7] = 0x42;
          }
        }
        const auto source = source_from(s);
        const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const auto claim = owner.agent.claims_datagram(local, source, view);
        const auto got = owner.agent.receive(local, source, view, owner.now);
        check(claim == ice::IceClaim::Ours || claim == ice::IceClaim::NotOurs || claim == ice::IceClaim::RelayControl);
        if (got.kind == ice::IceReceive::Kind::Data) check(got.start <= got.end && got.end <= view.size());
        break;
      }
      case 5:
      case 6: {
        const uint64_t scale = s.byte();
        const uint64_t ms = scale * (1 + uint64_t{s.byte()} % 200);
        owner.now = owner.now.saturating_add(util::Duration::from_millis(ms));
        owner.top_up();
        owner.agent.handle_timeout(owner.now);
        break;
      }
      case 7: {
        const uint8_t what = s.byte();
        if ((what & 3) == 0) {
          owner.far_ufrag = "FaR" + std::to_string(s.byte() % 10);
          owner.far_password = "farpasswordfarpasswor" + std::to_string(s.byte() % 10);
        }
        const size_t stream = s.byte() % 2;
        const auto attributes = description(s, owner);
        (void)owner.agent.set_remote_stream(stream, attributes, owner.now);
        break;
      }
      case 8: {
        const uint8_t what = s.byte();
        const std::string suffix = std::to_string(s.byte() % 10);
        auto next = ice::IceCredentials::make("NeXt" + suffix, "nextpasswordnextpasswo" + suffix, 32);
        if (what & 1) {
          owner.agent.announce_credentials(std::move(next));
        } else if (what & 2) {
          owner.agent.announce_credentials(std::nullopt);
        } else if (next) {
          (void)owner.agent.restart(std::move(*next));
        }
        break;
      }
      case 9: {
        const uint16_t component = static_cast<uint16_t>(1 + (s.byte() & 1));
        std::vector<uint8_t> out;
        const uint8_t payload[12] = {0x80, s.byte()};
        const auto path = owner.agent.send_path(0, component);
        const auto sent = owner.agent.wrap_for_path(0, component, payload, out, owner.now);
        check(path.has_value() == sent.has_value());
        if (sent) check(out.size() >= sizeof payload && sent->source == path->source);
        (void)owner.agent.path_candidates(0);
        (void)owner.agent.relay_summaries();
        break;
      }
    }
    owner.settle();
  }
  return 0;
}
