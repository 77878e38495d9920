// Our full ICE agent against libnice 0.1.21 over real UDP sockets. The test
// program owns our agent's socket on 10.99.0.1 and drives the agent on the
// monotonic clock; our own small libnice program (data/nice_ice_peer.c)
// runs the far end on 10.99.0.2. Descriptions go over the program's stdin
// and stdout. The two addresses live on a dummy interface inside a private
// network namespace (data/run_in_namespace.sh makes it); without them, or
// without libnice, the tests report themselves skipped (failed under
// TAVRIN_REQUIRE_PEERS=1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nat/ice/full_agent.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/udp_socket.hpp"
#include "nice_peer.hpp"

namespace tavrin::test {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

// Our end: the agent and its socket, driven on the monotonic clock.
struct OurEnd {
  UdpSocket socket;
  ice::IceAgent agent;
  std::vector<ice::IceEvent> events;
  std::vector<std::vector<uint8_t>> data;  // media that came back
  // Source of the transaction ids made by top_up. It only counts up, so no two ids from one OurEnd
  // are alike.
  uint32_t ids = 1;
  // Raised by flush when a STUN request goes out under an id that is already in sent_ids.
  uint64_t retransmitted_checks = 0;
  // Datagrams are still read from the socket but not given to the agent. Sending goes on as
  // before.
  bool drop_incoming = false;
  std::optional<util::IpAddress> drop_direct;  // datagrams to and from this IP are dropped
  // The id of each STUN request taken from the agent, including requests that drop_direct then
  // holds back.
  std::vector<nat::StunTransactionId> sent_ids;

  // Port 0 lets the system choose a free port, and the agent's stream is then added under the
  // address really bound. Gathering starts here, so an OurEnd is already at work when the
  // constructor returns.
  explicit OurEnd(nat::IceRole role, ice::IceConfig config = {}, const char* ip = kOurIp)
      : socket(*SocketAddress::parse(std::string(ip) + ":0")),
        agent(std::move(*ice::IceAgent::create(std::move(config),
                                               *ice::IceCredentials::make("TaVrInuf", "tavrinpasswordtavrinpas", 32),
                                               role, role == nat::IceRole::Controlling ? 0x5555AAAA5555AAAAULL : 7))) {
    const ice::IceStreamAddress address{1, socket.local()};
    EXPECT_TRUE(agent.add_stream(std::span(&address, 1)));
    // The agent is handed its transaction ids from outside, so the supply is filled before
    // gathering can need one.
    top_up();
    EXPECT_TRUE(ice::ice_start_gathering(agent, clock_now()));
    flush();
  }
  void top_up() {
    while (agent.transaction_ids_wanted() > 0) {
      // Twelve bytes: two fixed ones, six zeros and the counter with its high byte first. Id 1
      // ends in 00 00 00 01 and id 256 in 00 00 01 00.
      nat::StunTransactionId id{0x54, 0x56};
      const uint32_t n = ids++;
      id[8] = static_cast<uint8_t>(n >> 24);
      id[9] = static_cast<uint8_t>(n >> 16);
      id[10] = static_cast<uint8_t>(n >> 8);
      id[11] = static_cast<uint8_t>(n);
      agent.supply_transaction_id(id);
    }
  }
  // Empties the agent's queues of datagrams and events. It follows each call that gives the agent
  // something to do, otherwise its output would wait for the next step.
  void flush() {
    while (auto t = agent.poll_transmit()) {
      const auto m = nat::StunMessage::parse(t->payload);
      // Only requests are counted, because a response carries the id of the request it answers.
      // Payloads that do not parse as STUN are sent all the same.
      if (m && m->stun_class() == nat::StunClass::Request) {
        // A STUN request that is sent again keeps its transaction id, while a new check gets a
        // fresh one, so a known id means a retransmission.
        if (std::ranges::find(sent_ids, m->transaction_id()) != sent_ids.end()) ++retransmitted_checks;
        sent_ids.push_back(m->transaction_id());
      }
      // The agent is not told of the drop; to it this looks like loss on the network. Only the
      // outer destination counts, so data for the same peer still leaves when it is addressed to a
      // TURN server.
      if (drop_direct && t->destination.ip == *drop_direct) continue;
      socket.send_to(t->payload, t->destination);
    }
    while (auto e = agent.poll_event()) events.push_back(std::move(*e));
  }
  // Writes the same line format that peer_description reads in the other direction. The
  // credentials and candidates are those of this moment, so after a restart it has to be called
  // again.
  void describe_to(NicePeer& peer) {
    peer.write_line("ufrag " + agent.local_credentials().ufrag);
    peer.write_line("pwd " + std::string(agent.local_credentials().password.text()));
    for (const auto& c : agent.local_candidates(0)) peer.write_line("a=candidate:" + c.value());
    peer.write_line("end");
  }
  // Runs for at most `limit`, until `done` says so.
  template <typename Done>
  bool run(Duration limit, Done done) {
    const Instant end = clock_now().saturating_add(limit);
    while (clock_now() < end) {
      // Asked before each step, so a condition that already holds costs no waiting.
      if (done()) return true;
      // The short limit matters for conditions that no datagram announces, such as a new line from
      // the peer program: they are looked at again after about 5 ms.
      step(Duration::from_millis(5));
    }
    // The last step may have met the condition just as the time ran out.
    return done();
  }
  // Waits at most `longest` for a datagram, then serves the agent's timer.
  void step(Duration longest) {
    {
      // The wait ends at the agent's timer if that comes first: with 5 ms allowed and a timer due
      // in 2 ms it is 2 ms.
      Duration wait = longest;
      if (auto at = agent.poll_timeout()) {
        const Instant now = clock_now();
        // With an overdue timer the socket is still looked at once without waiting, so a datagram
        // that is already there is handled before the timer.
        if (*at <= now) wait = Duration::zero();
        else wait = std::min(wait, at->saturating_since(now));
      }
      if (auto datagram = socket.receive(wait)) {
        // A dropped datagram has been taken off the socket by now, so it cannot turn up later when
        // dropping ends.
        if (!drop_incoming && !(drop_direct && datagram->source.ip == *drop_direct)) {
          // Handling a datagram can lead to new checks, which need ids.
          top_up();
          const auto got = agent.receive(socket.local(), datagram->source, datagram->bytes, clock_now());
          // start and end mark the media inside the datagram; only that slice is kept, so echo can
          // compare it with what was sent.
          if (got.kind == ice::IceReceive::Kind::Data)
            data.emplace_back(datagram->bytes.begin() + static_cast<ptrdiff_t>(got.start),
                              datagram->bytes.begin() + static_cast<ptrdiff_t>(got.end));
        }
      }
      // The timer is asked for again because the wait has used up time and the datagram may have
      // moved it.
      if (auto at = agent.poll_timeout(); at && *at <= clock_now()) {
        top_up();
        agent.handle_timeout(clock_now());
      }
      flush();
    }
  }
  // Looks through the whole history of events, so it stays true after a restart. Tests that wait
  // for a second selection count the events instead.
  bool selected() const {
    return std::ranges::any_of(events, [](const ice::IceEvent& e) { return std::holds_alternative<ice::ice_event::Selected>(e); });
  }
  bool consent_lost() const {
    return std::ranges::any_of(events, [](const ice::IceEvent& e) { return std::holds_alternative<ice::ice_event::ConsentLost>(e); });
  }
  // Sends the text once on the agent's current path and waits up to 2 s for the same bytes to come
  // back. Nothing is sent again, and data is never emptied, so each call on one OurEnd needs a
  // text of its own, or an earlier echo would satisfy it.
  bool echo(std::string_view text) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> payload(text.begin(), text.end());
    // Fills out with the bytes to put on the wire and returns where they go, which for a relayed
    // path is the TURN server and not the peer.
    const auto path = agent.wrap_for_path(0, 1, payload, out, clock_now());
    if (!path) return false;
    socket.send_to(out, path->destination);
    return run(Duration::from_secs(2), [&] { return std::ranges::find(data, payload) != data.end(); });
  }
};

// Starts the peer, exchanges descriptions with it and runs until both ends
// selected a pair.
bool connect(OurEnd& ours, NicePeer& peer, Duration limit = Duration::from_secs(10)) {
  std::optional<Description> theirs;
  // The condition also stores its result: theirs is filled by the same call that ends the wait.
  // The agent is served meanwhile, so its gathering moves on.
  if (!ours.run(Duration::from_secs(5), [&] { return (theirs = peer_description(peer.lines())).has_value(); }))
    return false;
  nat::IceSdpAttributes attributes;
  attributes.ufrag = theirs->ufrag;
  attributes.password = theirs->password;
  attributes.candidates = theirs->candidates;
  // The remote description lets checks start, and each check uses up an id.
  ours.top_up();
  if (!ours.agent.set_remote_stream(0, attributes, clock_now())) return false;
  ours.flush();
  // Our description goes out only after the peer's is set, so the agent already knows the peer's
  // credentials when its first checks arrive.
  ours.describe_to(peer);
  // The two ends need not finish at the same moment, so both our event and the peer's line are
  // awaited.
  return ours.run(limit, [&] { return ours.selected() && peer.printed("selected "); });
}

// What both ends show when a connection did not come: libnice's lines
// (its candidates, "selected" or "failed") and our agent's state, events
// and retransmitted checks.
std::string state_of(OurEnd& ours, NicePeer& peer) {
  std::string text = "libnice printed:";
  for (const std::string& line : peer.lines()) text += "\n  " + line;
  text += "\nour agent: state " + std::to_string(static_cast<int>(ours.agent.state())) + ", " +
          std::to_string(ours.events.size()) + " events, " + std::to_string(ours.retransmitted_checks) +
          " checks sent again";
  return text;
}

TEST(LibniceIce, SelectsAPairInBothRolesAndNominationModes) {
  REQUIRE_LIBNICE_AND_ADDRESSES();
  struct Case {
    const char* name;
    bool libnice_controlling;
    bool regular;
  };
  const Case cases[] = {
      {"libnice controlling, aggressive nomination", true, false},
      {"libnice controlling, regular nomination", true, true},
      {"libnice controlled, aggressive nomination", false, false},
      {"libnice controlled, regular nomination", false, true},
  };
  // Each case gets a fresh peer and a fresh agent, so no state passes from one to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--timeout", "30"};
    if (c.libnice_controlling) args.push_back("--controlling");
    // Only libnice is told the nomination mode; our agent keeps its default configuration in all
    // four cases.
    if (c.regular) args.push_back("--regular");
    args.push_back(kPeerIp);
    NicePeer peer(args);
    ASSERT_TRUE(peer.running());
    // The roles are set opposite to each other, so exactly one end controls.
    OurEnd ours(c.libnice_controlling ? nat::IceRole::Controlled : nat::IceRole::Controlling);
    ASSERT_TRUE(connect(ours, peer)) << (peer.lines().empty() ? std::string("no output") : peer.lines().back());
    const auto pair = ours.agent.selected_pair(0, 1);
    ASSERT_TRUE(pair);
    // The local address is the socket's own, which shows a direct pair without a relay.
    EXPECT_EQ(pair->local, ours.socket.local());
    EXPECT_EQ(pair->remote.ip.to_string(), kPeerIp);
    // On a lossless path the pair is found before any check is sent twice.
    EXPECT_EQ(ours.retransmitted_checks, 0u);
    EXPECT_TRUE(ours.echo("echo through libnice"));
  }
}

TEST(LibniceIce, ConsentKeepsThePathAndLosesItWhenThePeerGoesQuiet) {
  REQUIRE_LIBNICE_AND_ADDRESSES();
  // 60 s with libnice answering (and checking consent from its side), then
  // our program drops everything libnice sends: consent is lost at 30 s.
  NicePeer peer({"--timeout", "120", "--consent", kPeerIp});
  ASSERT_TRUE(peer.running());
  OurEnd ours(nat::IceRole::Controlling);
  ASSERT_TRUE(connect(ours, peer));
  // The condition is never true, so this takes the full 60 s while the agent's timers and answers
  // are served. A plain sleep would stop its consent checks.
  ours.run(Duration::from_secs(60), [] { return false; });
  EXPECT_FALSE(ours.consent_lost());
  EXPECT_FALSE(peer.printed("failed"));
  EXPECT_TRUE(ours.echo("still here after a minute"));
  // Our checks still reach libnice and only its answers are lost, so the agent must notice by
  // itself that nothing comes back.
  ours.drop_incoming = true;
  const Instant quiet = clock_now();
  ours.run(Duration::from_secs(40), [&] { return ours.consent_lost(); });
  const auto after = clock_now().saturating_since(quiet);
  EXPECT_TRUE(ours.consent_lost());
  // Consent runs from the last answer, which can be some seconds older than the start of the
  // silence. An answer 4 s before it gives a loss after about 26 s, hence the room below 30 s; the
  // extra second above is for timer delay.
  EXPECT_GE(after, Duration::from_secs(25));
  EXPECT_LE(after, Duration::from_secs(31));
}

TEST(LibniceIce, RestartKeepsMediaOnThePreviousPath) {
  REQUIRE_LIBNICE_AND_ADDRESSES();
  NicePeer peer({"--timeout", "60", "--controlling", "--regular", kPeerIp});
  ASSERT_TRUE(peer.running());
  OurEnd ours(nat::IceRole::Controlled);
  ASSERT_TRUE(connect(ours, peer));
  // libnice restarts its stream; we restart ours when its new description
  // arrives, and media keeps flowing on the old path meanwhile.
  peer.write_line("restart");
  std::optional<Description> renewed;
  // lines() returns everything printed since the start, so one description is skipped to reach the
  // renewed one.
  ASSERT_TRUE(ours.run(Duration::from_secs(5), [&] { return (renewed = peer_description(peer.lines(), 1)).has_value(); }));
  ASSERT_TRUE(ours.agent.restart(*ice::IceCredentials::make("ReStArtd", "restartedpasswordresta", 32)));
  // There is no new pair yet, so a path here can only be the one from before the restart.
  EXPECT_TRUE(ours.agent.send_path(0, 1));
  EXPECT_TRUE(ours.echo("during the restart"));
  // The first selection stays in events, so the wait below looks for a count above this one.
  const size_t selections = std::ranges::count_if(
      ours.events, [](const ice::IceEvent& e) { return std::holds_alternative<ice::ice_event::Selected>(e); });
  nat::IceSdpAttributes attributes;
  attributes.ufrag = renewed->ufrag;
  attributes.password = renewed->password;
  attributes.candidates = renewed->candidates;
  ours.top_up();
  ASSERT_TRUE(ours.agent.set_remote_stream(0, attributes, clock_now()));
  ours.flush();
  ours.describe_to(peer);
  ASSERT_TRUE(ours.run(Duration::from_secs(10), [&] {
    return std::ranges::count_if(ours.events, [](const ice::IceEvent& e) {
             return std::holds_alternative<ice::ice_event::Selected>(e);
           }) > static_cast<ptrdiff_t>(selections);
  }));
  // The old path is given up once the new pair is selected.
  EXPECT_TRUE(ours.agent.previous_paths().empty());
  EXPECT_TRUE(ours.echo("after the restart"));
}

// Two of our agents over real sockets: a restart keeps media on the
// previous path until the new pair is selected.
TEST(IceRealSockets, RestartBetweenTwoOfOurAgentsKeepsMediaOnThePreviousPath) {
  // No libnice peer runs in this test; the macro is used for the two addresses, and it also skips
  // the test where libnice is not installed.
  REQUIRE_LIBNICE_AND_ADDRESSES();
  OurEnd a(nat::IceRole::Controlling);
  OurEnd b(nat::IceRole::Controlled, {}, kPeerIp);
  // Hands the description over as a structure, without the text lines used with the peer program.
  auto describe = [](const OurEnd& from) {
    nat::IceSdpAttributes d;
    d.ufrag = from.agent.local_credentials().ufrag;
    d.password = std::string(from.agent.local_credentials().password.text());
    d.candidates = from.agent.local_candidates(0);
    return d;
  };
  // Both agents run on one thread and take turns. The 1 ms steps keep one agent's wait from
  // holding up the other.
  auto both = [&](Duration limit, auto done) {
    const Instant end = clock_now().saturating_add(limit);
    while (clock_now() < end && !done()) {
      a.step(Duration::from_millis(1));
      b.step(Duration::from_millis(1));
    }
    return done();
  };
  // Both ids and remote descriptions are in place on each side before the first flush lets checks
  // out.
  auto exchange = [&] {
    a.top_up();
    b.top_up();
    EXPECT_TRUE(a.agent.set_remote_stream(0, describe(b), clock_now()));
    EXPECT_TRUE(b.agent.set_remote_stream(0, describe(a), clock_now()));
    a.flush();
    b.flush();
  };
  auto selections = [](const OurEnd& end) {
    return std::ranges::count_if(end.events, [](const ice::IceEvent& e) {
      return std::holds_alternative<ice::ice_event::Selected>(e);
    });
  };
  exchange();
  ASSERT_TRUE(both(Duration::from_secs(5), [&] { return a.selected() && b.selected(); }));
  // Media from a reaches b on the selected path.
  auto media_arrives = [&](std::string_view text) {
    const std::vector<uint8_t> payload(text.begin(), text.end());
    std::vector<uint8_t> out;
    const auto path = a.agent.wrap_for_path(0, 1, payload, out, clock_now());
    if (!path) return false;
    a.socket.send_to(out, path->destination);
    return both(Duration::from_secs(1), [&] { return std::ranges::find(b.data, payload) != b.data.end(); });
  };
  EXPECT_TRUE(media_arrives("before the restart"));
  ASSERT_TRUE(a.agent.restart(*ice::IceCredentials::make("AnEwUfrg", "anewpasswordanewpasswo", 32)));
  ASSERT_TRUE(b.agent.restart(*ice::IceCredentials::make("BnEwUfrg", "bnewpasswordbnewpasswo", 32)));
  // Taken after the restart, so this is the old path's destination. Both ends keep their sockets,
  // so the new pair must lead to the same address.
  const SocketAddress before = a.agent.send_path(0, 1)->destination;
  // Neither agent has the other's new credentials yet, so only the previous path can carry this.
  EXPECT_TRUE(media_arrives("while the restart waits for descriptions"));
  exchange();
  EXPECT_TRUE(media_arrives("while the new checks run"));
  // One selection comes from the first exchange and one from the restart.
  ASSERT_TRUE(both(Duration::from_secs(5), [&] { return selections(a) >= 2 && selections(b) >= 2; }));
  EXPECT_TRUE(a.agent.previous_paths().empty());
  EXPECT_EQ(a.agent.send_path(0, 1)->destination, before);
  EXPECT_TRUE(media_arrives("after the restart"));
}

TEST(LibniceIce, CoturnRelaysRelayOnlyLibniceAndOurOwnRelay) {
  REQUIRE_LIBNICE_AND_ADDRESSES();
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  // Lives for both blocks below, so one server relays for libnice first and for our agent
  // afterwards.
  Coturn coturn;
  ASSERT_TRUE(coturn.running());
  {
    SCOPED_TRACE("libnice relay-only through coturn");
    NicePeer peer({"--timeout", "30", "--controlling", "--relay-only", "--turn", kTurnIp, "3478", "turnuser",
                   "turnpass", kPeerIp});
    ASSERT_TRUE(peer.running());
    OurEnd ours(nat::IceRole::Controlled);
    ASSERT_TRUE(connect(ours, peer, Duration::from_secs(15))) << state_of(ours, peer);
    const auto pair = ours.agent.selected_pair(0, 1);
    ASSERT_TRUE(pair);
    // Our agent holds no relay here: it sees libnice at the address that coturn relays from.
    EXPECT_EQ(pair->remote.ip.to_string(), kTurnIp);
    EXPECT_TRUE(ours.echo("relayed by coturn for libnice"));
  }
  {
    SCOPED_TRACE("our own relay with the direct path dropped");
    NicePeer peer({"--timeout", "30", kPeerIp});
    ASSERT_TRUE(peer.running());
    ice::IceConfig config;
    config.turn_servers.push_back(ice::IceTurnServer{"turnuser", util::SecretBuffer(std::string_view("turnpass")),
                                                     *SocketAddress::parse(std::string(kTurnIp) + ":3478"), false});
    OurEnd ours(nat::IceRole::Controlling, std::move(config));
    // Set after the constructor has flushed, which is early enough: the agent learns the peer's
    // address only in connect.
    ours.drop_direct = *util::IpAddress::parse(kPeerIp);
    // Waits for gathering to end, so that the relayed candidate is among those connect describes
    // to the peer. Without it no pair could work, as the direct path is dropped.
    ASSERT_TRUE(ours.run(Duration::from_secs(5), [&] { return ours.agent.state() == ice::IceAgentState::Checking; }));
    ASSERT_TRUE(connect(ours, peer, Duration::from_secs(15))) << state_of(ours, peer);
    const auto pair = ours.agent.selected_pair(0, 1);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local_type, nat::IceCandidateType::Relayed);
    EXPECT_EQ(pair->local.ip.to_string(), kTurnIp);
    EXPECT_TRUE(ours.echo("through our own relay"));
    EXPECT_EQ(ours.agent.relay_summaries().at(0).status, nat::RelayStatus::Carrying);
  }
}

}  // namespace
}  // namespace tavrin::test
