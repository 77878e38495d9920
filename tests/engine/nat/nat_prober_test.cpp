// The NAT prober on virtual time against scripted STUN servers: the Binding
// schedule (Rc 4, Rm 4) and failover, the skip back-off, waiting sockets
// moving together, one AllServersFailed per family, refreshes and moves, a
// family without a server, what is not an answer, and the 256-event queue.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/nat/nat_prober.hpp"
#include "nat/stun_writer.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::engine {
namespace {

using test::addr;
using test::at_ms;

// The address family decides which server a socket can use: sockets S1 to S3 can only be asked
// about through kA or kB, and kS6 only through kV6. Tests leave kV6 out of the list to get a
// family without a server.
const auto kA = addr("192.0.2.1:3478");
const auto kB = addr("192.0.2.2:3478");
const auto kV6 = addr("[2001:db8::53]:3478");
const auto kS1 = addr("10.0.0.1:5000");
const auto kS2 = addr("10.0.0.2:5000");
const auto kS3 = addr("10.0.0.3:5000");
const auto kS6 = addr("[2001:db8::10]:5000");

// A fixed seed makes the random draws repeat from run to run, so a failure can be reproduced. The
// tests compare transaction ids only with each other and never expect a particular value.
endpoint::SeededRng engine_rng() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  return endpoint::SeededRng(seed, false);
}

// Drives one NatProber without sockets or a real clock: the caller passes in the time, and the
// helpers drain the two queues. rng stands before prober because members are initialised in the
// order of their declaration and prober's constructor takes it.
struct Prober {
  endpoint::SeededRng rng = engine_rng();
  NatProber prober;
  // The list must not be empty, since its first element is read as the primary. The loop then
  // offers that primary again, which adds nothing, and appends the others as fallbacks in order.
  explicit Prober(std::initializer_list<util::SocketAddress> servers) : prober(*servers.begin(), rng) {
    for (const auto& server : servers) prober.push_server_if_new(server);
  }
  // Empties the outgoing queue, so a datagram is returned by one call only. Tests also call it for
  // that effect alone, to discard requests that a later check must not count.
  std::vector<ProberDatagram> out() {
    std::vector<ProberDatagram> datagrams;
    while (auto d = prober.pop_outgoing()) datagrams.push_back(std::move(*d));
    return datagrams;
  }
  // The events as text, oldest first.
  std::vector<std::string> events() {
    namespace pe = nat::prober_events;
    std::vector<std::string> texts;
    // Popping empties the queue, so a second call returns only what happened since the first. A
    // test can therefore drop the events of its setup by calling this and ignoring the result.
    while (auto event = prober.pop_event()) {
      if (const auto* e = std::get_if<pe::FirstMapping>(&*event)) {
        texts.push_back("mapped " + e->local.to_string() + " at " + e->public_address.to_string());
      } else if (const auto* e = std::get_if<pe::MappingMoved>(&*event)) {
        texts.push_back("moved " + e->local.to_string() + " from " + e->previous.to_string() + " to " +
                        e->public_address.to_string());
      } else if (const auto* e = std::get_if<pe::Unanswered>(&*event)) {
        texts.push_back("unanswered " + e->local.to_string());
      } else if (const auto* e = std::get_if<pe::ServerChanged>(&*event)) {
        texts.push_back("server " + e->previous.to_string() + " -> " + e->server.to_string());
      } else {
        // The last branch takes whatever the earlier ones did not match. std::get throws on any
        // other alternative, so a new event kind without its own branch fails the test instead of
        // being printed as a wrong text.
        texts.push_back("all failed " + std::get<pe::AllServersFailed>(*event).last.to_string());
      }
    }
    return texts;
  }
  // Steps from deadline to deadline up to `end`, keeping what was sent.
  struct Sent {
    // The deadline being handled when the datagram was collected. A datagram already queued before
    // run_until gets the time of the first deadline handled, so tests that check the times of
    // first requests call out() beforehand.
    uint64_t ms;
    ProberDatagram datagram;
  };
  std::vector<Sent> run_until(util::Instant end) {
    std::vector<Sent> sent;
    // The bound ends the loop even if a handled deadline fails to move forward; without it such a
    // prober would hang the test.
    for (int guard = 0; guard < 100000; ++guard) {
      const auto next = prober.earliest_deadline();
      // A deadline exactly at `end` is still handled. Callers rely on this when they pass the very
      // moment of a failure or refresh, such as 5500 or 25'020.
      if (!next || *next > end) break;
      prober.handle_timeouts(*next);
      for (auto& d : out()) sent.push_back({next->since_origin().as_millis(), std::move(d)});
    }
    return sent;
  }
};

nat::StunTransactionId id_of(const std::vector<uint8_t>& request) {
  // The parse result is used unchecked, so `request` must be one whole, well-formed STUN message.
  return nat::StunMessage::parse_exact(request)->transaction_id();
}

// A Binding success for the request naming `mapped`, with FINGERPRINT.
std::vector<uint8_t> success(const nat::StunTransactionId& id, const char* mapped) {
  nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, id);
  EXPECT_TRUE(w.add_xor_address(nat::stun_attr::XorMappedAddress, addr(mapped)).has_value());
  // FINGERPRINT has to be added last, because STUN allows no attribute after it and its checksum
  // covers all that precedes it.
  EXPECT_TRUE(w.add_fingerprint().has_value());
  return std::move(w).take();
}

bool answer(Prober& p, const ProberDatagram& request, const char* mapped, uint64_t ms) {
  // The request's addresses change roles here: its source is the local socket the answer arrives
  // on, and its destination is the server the answer comes from. The result tells whether the
  // prober took the datagram, not whether the mapping changed.
  return p.prober.receive_datagram(request.source, request.destination, success(id_of(request.bytes), mapped),
                                   at_ms(ms));
}

TEST(NatProber, UnansweredBindingRetransmitsThenMovesToTheFallback) {
  Prober p{kA, kB};
  p.prober.add_socket(kS1, true, at_ms(0));
  auto sent = p.out();
  // What was queued by add_socket went out at 0 ms, before any deadline, so it is entered by hand
  // and run_until adds the rest.
  std::vector<uint64_t> times(sent.size(), 0);
  for (auto& s : p.run_until(at_ms(5500))) {
    times.push_back(s.ms);
    sent.push_back(std::move(s.datagram));
  }
  ASSERT_EQ(sent.size(), 5u);
  // The wait doubles from 500 ms: requests at 0, 500, 500 + 1000 = 1500 and 1500 + 2000 = 3500.
  // After the fourth the prober waits 4 x 500 = 2000 ms, so A fails at 5500, and the request to B
  // leaves at that same moment.
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 500, 1500, 3500, 5500}));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].destination, kA);
    EXPECT_EQ(sent[i].source, kS1);
    // A retransmission is the same bytes, transaction id included, so an answer to any of the four
    // copies matches.
    EXPECT_EQ(sent[i].bytes, sent[0].bytes);
    // A STUN header takes 20 bytes, which leaves 8 for attributes.
    EXPECT_EQ(sent[i].bytes.size(), 28u);
  }
  EXPECT_EQ(sent[4].destination, kB);
  // Another server means a new transaction. This lets a late answer from A be told from an answer
  // by B.
  EXPECT_NE(id_of(sent[4].bytes), id_of(sent[0].bytes));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"server 192.0.2.1:3478 -> 192.0.2.2:3478"}));
  EXPECT_EQ(p.prober.mapping_state(kS1)->kind, nat::MappingState::Kind::Waiting);
}

TEST(NatProber, RequestsGoOutAtTheRetransmissionTimes) {
  Prober p{kA};
  p.prober.add_socket(kS1, false, at_ms(0));
  std::vector<uint64_t> times(p.out().size(), 0);
  for (const auto& s : p.run_until(at_ms(6000))) times.push_back(s.ms);
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 500, 1500, 3500}));
  // The failure at 5.5 s, with no other server: reported, retried 25 s later.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"all failed 192.0.2.1:3478", "unanswered 10.0.0.1:5000"}));
  // 5.5 s + 25 s = 30.5 s. The retry is due although the only server is skipped until 35.5 s: a
  // skip does not leave a socket without a next attempt.
  EXPECT_EQ(p.prober.earliest_deadline(), at_ms(30'500));
}

// One signalling socket asking one server that never answers, for an hour:
// the skip set at each failure while the server is usable.
TEST(NatProber, FailingServerIsSkippedLongerEachTime) {
  Prober p{kA};
  p.prober.add_socket(kS1, false, at_ms(0));
  std::vector<uint64_t> skips;
  std::optional<util::Instant> last_until;
  // The steps are made here and not by run_until, because the server's entry has to be read after
  // each single deadline.
  for (int guard = 0; guard < 100000; ++guard) {
    const auto next = p.prober.earliest_deadline();
    if (!next || *next > at_ms(3'600'000)) break;
    p.prober.handle_timeouts(*next);
    p.out();
    const StunServerEntry& a = p.prober.servers()[0];
    // A changed end marks a newly set skip. The first failure at 5.5 s sets 30 s, up to 35.5 s;
    // the retry at 30.5 s fails at 36 s, when that skip is over, and sets 60 s.
    if (a.skip_until != last_until) {
      last_until = a.skip_until;
      skips.push_back(a.skip.secs());
      EXPECT_EQ(*a.skip_until, next->saturating_add(a.skip));
    }
  }
  // Must stop the test when there are fewer than seven, since begin() + 7 would then run past the
  // end.
  ASSERT_GE(skips.size(), 7u);
  // The skip doubles from 30 s, and 480 s would become 960 s but is held at 600 s.
  EXPECT_EQ(std::vector<uint64_t>(skips.begin(), skips.begin() + 7),
            (std::vector<uint64_t>{30, 60, 120, 240, 480, 600, 600}));
  // An hour of failed rounds gives one report for the family and one for the socket; the retries
  // that fail later add none.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"all failed 192.0.2.1:3478", "unanswered 10.0.0.1:5000"}));
}

// S1 is mapped through A and idle; S2 and S3 wait on A when it fails.
TEST(NatProber, WaitingSocketsMoveTogether) {
  Prober p{kA, kB};
  p.prober.add_socket(kS1, true, at_ms(0));
  // The answer at 10 ms makes S1 idle until its refresh, 25 s later at 25'010 ms.
  ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.1:40001", 10));
  p.prober.add_socket(kS2, true, at_ms(10'000));
  p.prober.add_socket(kS3, true, at_ms(10'200));
  p.events();
  // Nothing popped since: S2's and S3's requests to A are still queued.
  p.prober.handle_timeouts(at_ms(10'500));
  // The calls alternate between two schedules 200 ms apart: S2 is due at 10'500, 11'500 and
  // 13'500, S3 at 10'700, 11'700 and 13'700. At 15'500 S2's wait for A ends, 200 ms before S3's
  // would.
  p.prober.handle_timeouts(at_ms(10'700));
  p.prober.handle_timeouts(at_ms(11'500));
  p.prober.handle_timeouts(at_ms(11'700));
  p.prober.handle_timeouts(at_ms(13'500));
  p.prober.handle_timeouts(at_ms(13'700));
  p.prober.handle_timeouts(at_ms(15'500));
  const auto sent = p.out();
  // Two datagrams in all means that the requests to A still in the queue were withdrawn when the
  // sockets moved; otherwise they would be sent to a server already given up.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].source, kS2);
  EXPECT_EQ(sent[1].source, kS3);
  EXPECT_EQ(sent[0].destination, kB);
  EXPECT_EQ(sent[1].destination, kB);
  EXPECT_EQ(p.events(), (std::vector<std::string>{"server 192.0.2.1:3478 -> 192.0.2.2:3478"}));
  // The idle socket keeps its server until its own next request.
  EXPECT_EQ(p.prober.entry(kS1)->server, kA);
  EXPECT_FALSE(p.prober.entry(kS1)->active);
  EXPECT_EQ(p.prober.entry(kS1)->refresh_at, at_ms(25'010));
  // S3's old deadline at 15.7 s passes without a request.
  p.prober.handle_timeouts(at_ms(15'700));
  EXPECT_TRUE(p.out().empty());
  ASSERT_TRUE(answer(p, sent[0], "203.0.113.1:40002", 15'800));
  ASSERT_TRUE(answer(p, sent[1], "203.0.113.1:40003", 15'800));
  // S2 and S3 were answered at 15'800 and are not due before 40'800, so the last datagram up to
  // 25'010 is S1's refresh.
  const auto refresh = p.run_until(at_ms(25'010));
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(refresh.back().datagram.source, kS1);
  EXPECT_EQ(refresh.back().datagram.destination, kB);  // the family's server now
}

// A fails at 5.5 s and the socket is mapped through B; A's skip ends at
// 35.5 s, before the socket's second refresh at 55.6 s.
TEST(NatProber, SignallingSocketsReturnToTheListsFirstServer) {
  struct Case {
    const char* name;
    bool media;
    util::SocketAddress second_refresh_to;
  };
  // Both cases run the same timeline and differ only in the media flag. A signalling socket goes
  // back to the first server once its skip is over, while a media socket stays with the server
  // that gave its mapping.
  const Case cases[] = {
      {"signalling socket", false, kA},
      {"media socket", true, kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prober p{kA, kB};
    p.prober.add_socket(kS1, c.media, at_ms(0));
    auto sent = p.run_until(at_ms(5500));
    ASSERT_EQ(sent.back().datagram.destination, kB);
    ASSERT_TRUE(answer(p, sent.back().datagram, "203.0.113.1:40001", 5600));
    // The answer at 5600 puts the refresh at 30'600, which is before A's skip ends at 35'500. The
    // answer at 30'600 puts the next one at 55'600, well after it.
    const auto first = p.run_until(at_ms(30'600));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].datagram.destination, kB);  // A is still skipped
    ASSERT_TRUE(answer(p, first[0].datagram, "203.0.113.1:40001", 30'600));
    const auto second = p.run_until(at_ms(55'600));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].ms, 55'600u);
    EXPECT_EQ(second[0].datagram.destination, c.second_refresh_to);
  }
}

TEST(NatProber, AllServersFailedOncePerFamilyUntilTheNextAnswer) {
  Prober p{kA, kB, kV6};
  p.prober.add_socket(kS1, true, at_ms(0));
  p.prober.add_socket(kS2, true, at_ms(0));
  // Each of the two IPv4 servers takes 5.5 s to fail, so both sockets have run out of servers at
  // 11 s. kV6 is in the list but is not tried for them.
  p.run_until(at_ms(11'000));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"server 192.0.2.1:3478 -> 192.0.2.2:3478", "all failed 192.0.2.2:3478",
                                                  "unanswered 10.0.0.1:5000", "unanswered 10.0.0.2:5000"}));
  p.prober.add_socket(kS6, true, at_ms(20'000));
  // Only one server has the socket's family, so 20 s + 5.5 s is enough for a total failure. IPv6
  // gets its own report although IPv4 was reported before.
  p.run_until(at_ms(25'500));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"all failed [2001:db8::53]:3478", "unanswered [2001:db8::10]:5000"}));
  // Another IPv4 socket fails while the family is reported: nothing more.
  p.prober.add_socket(kS3, true, at_ms(30'000));
  p.run_until(at_ms(35'500));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"unanswered 10.0.0.3:5000"}));
  // An answer clears the family's report; the next total failure is
  // reported again.
  p.prober.add_socket(kS3, true, at_ms(60'000));
  // run_until left the outgoing queue empty, so the first datagram is the request just made for
  // S3.
  ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.3:40003", 60'010));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"mapped 10.0.0.3:5000 at 203.0.113.3:40003"}));
  p.prober.add_socket(kS1, true, at_ms(70'000));
  p.run_until(at_ms(75'500));
  // Adding S1 again starts it over, so its failure is reported anew. S2 has been unanswered since
  // 11 s and is not named a second time.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"all failed 192.0.2.2:3478", "unanswered 10.0.0.1:5000"}));
}

TEST(NatProber, RefreshReportsOnlyAMove) {
  struct Case {
    const char* name;
    const char* refreshed;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"same address", "203.0.113.1:40001", {}},
      {"another address", "203.0.113.1:40999", {"moved 10.0.0.1:5000 from 203.0.113.1:40001 to 203.0.113.1:40999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prober p{kA};
    p.prober.add_socket(kS1, true, at_ms(0));
    ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.1:40001", 20));
    EXPECT_EQ(p.events(), (std::vector<std::string>{"mapped 10.0.0.1:5000 at 203.0.113.1:40001"}));
    // The refresh comes 25 s after the answer: 20 + 25'000 = 25'020.
    const auto refresh = p.run_until(at_ms(25'020));
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].ms, 25'020u);
    ASSERT_TRUE(answer(p, refresh[0].datagram, c.refreshed, 25'030));
    EXPECT_EQ(p.events(), c.events);
    EXPECT_EQ(p.prober.mapped_address(kS1), addr(c.refreshed));
    // Counted from the latest answer and not from the request: 25'030 + 25'000 = 50'030.
    EXPECT_EQ(p.prober.earliest_deadline(), at_ms(50'030));
  }
}

TEST(NatProber, MappingAMediaSocketAgainReportsAgain) {
  Prober p{kA};
  p.prober.add_socket(kS1, true, at_ms(0));
  ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.1:40001", 20));
  p.prober.add_socket(kS1, true, at_ms(1000));
  // Adding a tracked socket again discards its mapping state, so the same address counts as a
  // first mapping and not as an unchanged refresh.
  EXPECT_EQ(p.prober.mapping_state(kS1)->kind, nat::MappingState::Kind::Waiting);
  ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.1:40001", 1020));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"mapped 10.0.0.1:5000 at 203.0.113.1:40001",
                                                  "mapped 10.0.0.1:5000 at 203.0.113.1:40001"}));
}

TEST(NatProber, SocketWhoseFamilyHasNoServerIsUnansweredAtOnce) {
  struct Case {
    const char* name;
    util::SocketAddress socket;
    size_t datagrams;
    nat::MappingState::Kind state;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"IPv4 socket", kS1, 1, nat::MappingState::Kind::Waiting, {}},
      {"IPv6 socket", kS6, 0, nat::MappingState::Kind::Unanswered, {"unanswered [2001:db8::10]:5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prober p{kA, kB};
    p.prober.add_socket(c.socket, true, at_ms(0));
    EXPECT_EQ(p.out().size(), c.datagrams);
    EXPECT_EQ(p.prober.mapping_state(c.socket)->kind, c.state);
    EXPECT_EQ(p.events(), c.events);
    // A deadline exists only where a request went out. The IPv6 socket has nothing to wait for and
    // would stay silent until the server list changes.
    EXPECT_EQ(p.prober.earliest_deadline().has_value(), c.datagrams != 0);
  }
}

// S1 waits on A with its first request out.
TEST(NatProber, WhatIsNotAnAnswerIsNotTaken) {
  Prober p{kA, kB};
  p.prober.add_socket(kS1, true, at_ms(0));
  const auto request = p.out().at(0);
  const auto id = id_of(request.bytes);
  nat::StunTransactionId foreign = id;
  // Flips the last of the 12 id bytes, so a comparison that stops short of the full id would
  // wrongly accept this answer.
  foreign[11] ^= 0xFF;
  // Carries the right transaction id, so only its class tells it from an answer.
  nat::StunWriter binding_request(nat::StunClass::Request, nat::stun_method::Binding, id);
  // Valid in itself: the last two cases fail only because of the address it comes from, and the
  // truncated one because 8 missing bytes make the header's length disagree with the datagram.
  const auto good = success(id, "203.0.113.1:40001");
  struct Case {
    const char* name;
    util::SocketAddress from;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"another transaction id", kA, success(foreign, "203.0.113.1:40001")},
      {"a Binding request", kA, std::move(binding_request).take()},
      {"a truncated answer", kA, std::vector<uint8_t>(good.begin(), good.end() - 8)},
      {"not STUN", kA, {0x80, 0x00, 0x00, 0x01}},
      {"from another port", addr("192.0.2.1:3479"), good},
      {"from no server", addr("198.51.100.1:3478"), good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(p.prober.receive_datagram(kS1, c.from, c.bytes, at_ms(100)));
    EXPECT_TRUE(p.events().empty());
    EXPECT_EQ(p.prober.mapping_state(kS1)->kind, nat::MappingState::Kind::Waiting);
    // The first retransmission is still due at 500 ms, so a rejected datagram neither ends the
    // exchange nor shifts its schedule.
    EXPECT_EQ(p.prober.earliest_deadline(), at_ms(500));
  }
  EXPECT_FALSE(p.prober.receive_datagram(addr("10.0.0.9:5000"), kA, good, at_ms(100)));  // untracked socket
  // The socket leaves A for B: A's late answer is taken and changes nothing.
  p.run_until(at_ms(5500));
  EXPECT_EQ(p.prober.entry(kS1)->server, kB);
  p.events();
  // Taken means that the datagram belonged to the prober, here by the id of the earlier request to
  // A. The socket now waits on B, so the address in it is not used.
  EXPECT_TRUE(p.prober.receive_datagram(kS1, kA, good, at_ms(5600)));
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(p.prober.mapping_state(kS1)->kind, nat::MappingState::Kind::Waiting);
}

TEST(NatProber, EventQueueKeepsTheNewest256) {
  Prober p{kA};
  // The prober has no IPv6 server, so each socket queues one event at once. Of 300 events the
  // oldest 300 - 256 = 44 are dropped, which leaves ports 1044 to 1299.
  for (uint16_t i = 0; i < 300; ++i) {
    util::SocketAddress socket = kS6;
    socket.port = static_cast<uint16_t>(1000 + i);
    p.prober.add_socket(socket, true, at_ms(0));
  }
  // Has to be read before events(), which empties the queue.
  EXPECT_EQ(p.prober.queued_events(), 256u);
  const auto texts = p.events();
  ASSERT_EQ(texts.size(), 256u);
  EXPECT_EQ(texts.front(), "unanswered [2001:db8::10]:1044");
  EXPECT_EQ(texts.back(), "unanswered [2001:db8::10]:1299");
}

TEST(NatProber, ForgottenSocketLeavesNoDatagramOrDeadline) {
  Prober p{kA};
  p.prober.add_socket(kS1, true, at_ms(0));
  p.prober.add_socket(kS2, true, at_ms(0));
  // S1's first request is still queued here, so forgetting the socket must also remove the
  // datagram and not just the entry.
  p.prober.forget_socket(kS1);
  const auto sent = p.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kS2);
  EXPECT_EQ(p.prober.mapping_state(kS1), std::nullopt);
  p.prober.forget_socket(kS2);
  EXPECT_EQ(p.prober.earliest_deadline(), std::nullopt);
  EXPECT_TRUE(p.events().empty());
}

// --- Replacing the server list of a running prober ---

const auto kC = addr("192.0.2.3:3478");

// Reduces the entries to their addresses in list order, so lists can be compared without regard to
// skip state.
std::vector<util::SocketAddress> addresses_of(const NatProber& prober) {
  std::vector<util::SocketAddress> list;
  for (const StunServerEntry& server : prober.servers()) list.push_back(server.address);
  return list;
}

TEST(StunServersProber, ANewListNamesEachAddressOnceAtItsFirstPlace) {
  struct Case {
    const char* name;
    util::SocketAddress primary;
    std::vector<util::SocketAddress> fallbacks;
    std::vector<util::SocketAddress> list;
  };
  const Case cases[] = {
      {"a primary and a fallback", kB, {kC}, {kB, kC}},
      {"the primary again among the fallbacks, a fallback twice", kA, {kA, kB, kB}, {kA, kB}},
      {"the old fallback first", kB, {kA, kB}, {kB, kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prober p{kA, kB};
    // The given primary comes first even if it was a fallback before; the fallbacks follow in
    // their order, and an address already in the list is passed over.
    p.prober.replace_servers(c.primary, c.fallbacks, at_ms(0));
    EXPECT_EQ(addresses_of(p.prober), c.list);
    EXPECT_EQ(p.prober.primary(), c.primary);
  }
  std::vector<StunServerEntry> servers;
  for (const auto& address : {kA, kV6, kA}) push_server_if_new(servers, address);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers_have_family(servers, kS1));
  EXPECT_TRUE(servers_have_family(servers, kS6));
  // The second kA was not added, so the last entry is kV6, and removing it leaves IPv4 only.
  servers.pop_back();
  EXPECT_FALSE(servers_have_family(servers, kS6));
}

// B fails at 5.5 s (skipped until 35.5 s) and S1 moves to A; S2 is added at
// 6 s with its request to A still queued when B, C replaces the list.
TEST(StunServersProber, AKeptServerKeepsItsSkipAndSocketsMoveToTheFirstUsableAtOnce) {
  Prober p{kB, kA};
  p.prober.add_socket(kS1, true, at_ms(0));
  p.out();
  const auto failover = p.run_until(at_ms(5500));
  ASSERT_FALSE(failover.empty());
  EXPECT_EQ(failover.back().datagram.destination, kA);
  p.prober.add_socket(kS2, true, at_ms(6000));
  p.events();

  p.prober.replace_servers(kB, std::vector<util::SocketAddress>{kC}, at_ms(6000));
  ASSERT_EQ(p.prober.servers().size(), 2u);
  // B is in both lists, so its entry keeps the skip from the failure: 5.5 s + 30 s = 35.5 s. Were
  // it reset, both sockets would be sent back to a server that has just failed.
  EXPECT_EQ(p.prober.servers()[0].skip_until, at_ms(35'500));
  EXPECT_EQ(p.prober.servers()[0].skip, util::Duration::from_secs(30));
  EXPECT_EQ(p.prober.servers()[1].skip_until, std::nullopt);
  const auto sent = p.out();  // S2's request to A went with the old list
  ASSERT_EQ(sent.size(), 2u);
  // B is first but skipped, and A is no longer listed, which makes C the first usable server. S1
  // had already sent its request to A and gets a new one as well.
  for (const auto& d : sent) EXPECT_EQ(d.destination, kC);
  EXPECT_EQ(sent[0].source, kS1);
  EXPECT_EQ(sent[1].source, kS2);
  // A stays the family's server until the first answer through C.
  EXPECT_EQ(p.prober.current(util::IpAddress::Family::V4), kA);
  EXPECT_TRUE(p.events().empty());
  ASSERT_TRUE(answer(p, sent[0], "203.0.113.1:40001", 6100));
  // The server change is reported before the mapping that proves it, and it names A as the
  // previous server although A has left the list.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"server 192.0.2.1:3478 -> 192.0.2.3:3478",
                                                  "mapped 10.0.0.1:5000 at 203.0.113.1:40001"}));
  EXPECT_EQ(p.prober.current(util::IpAddress::Family::V4), kC);
}

// S1 is mapped, S2 waits and S6 was reported at once (no IPv6 server).
TEST(StunServersProber, AnIpv6OnlyListStopsTheIpv4SocketsAndReportsThoseNeverReported) {
  Prober p{kA};
  p.prober.add_socket(kS1, true, at_ms(0));
  ASSERT_TRUE(answer(p, p.out().at(0), "203.0.113.1:40001", 10));
  p.prober.add_socket(kS2, true, at_ms(20));
  p.prober.add_socket(kS6, true, at_ms(20));
  p.out();
  p.events();

  p.prober.replace_servers(kV6, {}, at_ms(100));
  // S1 has a mapping and S6 was already reported when it was added, so S2 is the only socket still
  // owed an event.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"unanswered 10.0.0.2:5000"}));
  const auto sent = p.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kS6);
  EXPECT_EQ(sent[0].destination, kV6);
  EXPECT_EQ(p.prober.current(util::IpAddress::Family::V4), std::nullopt);
  // S1 holds its public address, silently, and is asked no more.
  EXPECT_EQ(p.prober.mapped_address(kS1), addr("203.0.113.1:40001"));
  EXPECT_EQ(p.prober.entry(kS1)->refresh_at, std::nullopt);
  EXPECT_EQ(p.prober.mapping_state(kS2)->kind, nat::MappingState::Kind::Unanswered);
  // kV6 does not answer in this test, so S6 keeps asking for the whole two minutes; a datagram
  // from S1 or S2 would mean that a deadline outlived its server.
  for (const auto& s : p.run_until(at_ms(120'000))) EXPECT_EQ(s.datagram.source, kS6);
}

TEST(StunServersProber, AnIpv4OnlyListReportsEachUnreportedIpv6SocketOnce) {
  Prober p{kA, kV6};
  p.prober.add_socket(kS6, true, at_ms(0));
  p.prober.add_socket(kS1, true, at_ms(0));
  // Discards the first requests, so that the check at the end sees only what the two replacements
  // caused.
  p.out();
  EXPECT_EQ(p.prober.current(util::IpAddress::Family::V6), kV6);

  p.prober.replace_servers(kA, {}, at_ms(100));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"unanswered [2001:db8::10]:5000"}));
  p.prober.replace_servers(kA, std::vector<util::SocketAddress>{kB}, at_ms(200));
  // The second list has no IPv6 server either, and S6 has had its event, so the change is silent.
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(p.prober.current(util::IpAddress::Family::V6), std::nullopt);
  const auto sent = p.out();
  // Two replacements in a row leave S1 with a single queued request, not one for each list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kS1);
  EXPECT_EQ(sent[0].destination, kA);
}

}  // namespace
}  // namespace tavrin::engine
