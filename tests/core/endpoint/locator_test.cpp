// Locator: RFC 3263 location from supplied DNS answers. Start cases as a
// table, the SRV and address fallbacks, NAPTR filtering and order, the RFC
// 2782 weighted order (fixed by the seed, frequencies matching the weights
// over many seeds, weight 0 last), the "." target, expiries, stray answers,
// the examples of RFC 2782 and RFC 3263, and hostile answers.
#include "core/endpoint/locator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"

namespace tavrin::endpoint {
namespace {

using sip::TransportProtocol;
using util::Duration;
using util::Instant;
using util::IpAddress;
using util::SocketAddress;

// Test times are whole seconds from the zero offset, so an expiry such as at(200) can be compared
// exactly and no real clock is involved.
Instant at(uint64_t secs) { return Instant::from_offset(Duration::from_secs(secs)); }

// The text must be a valid URI: EXPECT_TRUE records a parse failure but does not stop the
// function, and the next statement dereferences the result.
sip::SipUri uri(std::string_view text) {
  auto parsed = sip::SipUri::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Each call allocates its own name string, so the EXPECT_EQ checks against polled queries rely on
// Query comparing names by content and not by pointer.
Query query(std::string name, DnsRecordType type) {
  return Query{std::make_shared<const std::string>(std::move(name)), type};
}

// Takes IPv4 or IPv6 text, so the same helper builds A and AAAA data. The default expiry of 3600
// is later than the expiries the tests set explicitly, so a record left at the default does not
// decide an earliest-expiry check.
DnsRecord a(std::string_view text, uint64_t expires = 3600) {
  return AddressRecord{at(expires), *IpAddress::parse(text)};
}
// The numbers follow the order priority, weight, port. All three are uint16_t, so swapping two of
// them still compiles and quietly changes the case under test.
DnsRecord srv(std::string target, uint16_t priority, uint16_t weight, uint16_t port, uint64_t expires = 3600) {
  return SrvRecord{at(expires), std::move(target), priority, weight, port};
}
DnsRecord naptr(uint16_t order, uint16_t preference, std::string flags, std::string services, std::string replacement,
                uint64_t expires = 3600) {
  return NaptrRecord{at(expires), order, preference, std::move(flags), std::move(services), std::move(replacement)};
}

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

// Takes the queries waiting now and answers none of them. The locator stays waiting for their
// answers, which lets a test inspect one step before feeding it.
std::vector<Query> drain(Locator& locator) {
  std::vector<Query> out;
  while (auto q = locator.poll_lookup()) out.push_back(*q);
  return out;
}

// Answers every query with `answers[name]` (NotFound for a name not listed)
// until the locator has its outcome; counts the queries asked.
LocateOutcome run(Locator& locator, const std::map<std::string, DnsAnswer, std::less<>>& answers, size_t* asked = nullptr) {
  size_t count = 0;
  // The bound turns a locator that keeps asking without settling into a test failure instead of a
  // hang. The largest case here needs 1001 queries, far below it.
  for (size_t guard = 0; guard < 100000; ++guard) {
    // The outcome is checked before the next poll, so the loop ends right after the answer that
    // settles the location and the count holds just the queries that were needed. Taking the
    // outcome also removes it from the locator.
    if (auto outcome = locator.take_outcome()) {
      if (asked) *asked = count;
      return *outcome;
    }
    auto q = locator.poll_lookup();
    // Neither an outcome nor a query means the locator is stuck, so the loop leaves for the
    // ADD_FAILURE below.
    if (!q) break;
    ++count;
    // The lookup uses the name alone and is case-sensitive. The record type is ignored, so a name
    // asked first as NAPTR and later as A gets the same answer both times; the loop cases in
    // HostileAnswersStayBounded depend on this.
    auto found = answers.find(q->name_text());
    // A query that was just polled must be accepted, so a false result here is itself a failure,
    // even when the answer is NotFound.
    EXPECT_TRUE(locate_server(locator, *q, found == answers.end() ? DnsAnswer::not_found() : found->second))
        << q->name_text();
  }
  ADD_FAILURE() << "the locator stopped without an outcome";
  return {};
}

TEST(Locator, StartCases) {
  struct Case {
    const char* uri;
    TransportProtocol protocol;
    bool ipv6;
    bool naptr;
    // A row sets either first_query with type, or located, or failure. The loop below picks its
    // checks by which of them is present.
    std::optional<std::string> first_query;  // name of the first query, none when settled at once
    std::optional<DnsRecordType> type;
    std::optional<SocketAddress> located;
    std::optional<LocateFailure> failure;
  };
  // An address literal settles without DNS: its own port wins, otherwise 5060, or 5061 for TLS,
  // and a literal of the family not asked for is NotFound. A host name with a port goes straight
  // to A or AAAA, even with NAPTR enabled. A host name without a port starts at NAPTR when
  // enabled, else at the SRV name. WebSocket without a port is NotApplicable, while with a port it
  // is located like the others.
  const std::vector<Case> cases = {
      {"sip:192.0.2.1:5070", TransportProtocol::Udp, false, false, {}, {}, sa("192.0.2.1:5070"), {}},
      {"sip:192.0.2.1:5070", TransportProtocol::Udp, true, false, {}, {}, {}, LocateFailure::NotFound},
      {"sip:192.0.2.1", TransportProtocol::Tls, false, true, {}, {}, sa("192.0.2.1:5061"), {}},
      {"sip:[2001:db8::1]", TransportProtocol::Udp, true, false, {}, {}, sa("[2001:db8::1]:5060"), {}},
      {"sip:192.0.2.1", TransportProtocol::Ws, false, false, {}, {}, {}, LocateFailure::NotApplicable},
      {"sip:192.0.2.1:8080", TransportProtocol::Wss, false, false, {}, {}, sa("192.0.2.1:8080"), {}},
      {"tel:+15551234", TransportProtocol::Udp, false, false, {}, {}, {}, LocateFailure::NotFound},
      {"sip:example.com", TransportProtocol::Ws, false, true, {}, {}, {}, LocateFailure::NotApplicable},
      {"sip:example.com", TransportProtocol::Udp, false, false, "_sip._udp.example.com", DnsRecordType::Srv, {}, {}},
      {"sip:example.com", TransportProtocol::Tcp, false, false, "_sip._tcp.example.com", DnsRecordType::Srv, {}, {}},
      {"sips:example.com", TransportProtocol::Tls, false, false, "_sips._tcp.example.com", DnsRecordType::Srv, {}, {}},
      {"sip:example.com", TransportProtocol::Tls, true, true, "example.com", DnsRecordType::Naptr, {}, {}},
      {"sip:example.com:5080", TransportProtocol::Udp, false, true, "example.com", DnsRecordType::A, {}, {}},
      {"sip:example.com:5080", TransportProtocol::Tcp, true, false, "example.com", DnsRecordType::Aaaa, {}, {}},
      {"sip:example.com:443", TransportProtocol::Wss, false, false, "example.com", DnsRecordType::A, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " over " + std::string(sip::transport_name(c.protocol)));
    Locator locator = Locator::start(uri(c.uri), c.protocol, c.ipv6, c.naptr, 7);
    // Draining comes first because a case settled at the start must have no query waiting as well
    // as having an outcome.
    auto queries = drain(locator);
    if (c.first_query) {
      // ASSERT and not EXPECT, since queries[0] is read next.
      ASSERT_EQ(queries.size(), 1u);
      EXPECT_EQ(queries[0].name_text(), *c.first_query);
      EXPECT_EQ(queries[0].record, *c.type);
      // With its first query still unanswered the locator must not offer an outcome.
      EXPECT_FALSE(locator.take_outcome());
      continue;
    }
    EXPECT_TRUE(queries.empty());
    auto outcome = locator.take_outcome();
    ASSERT_TRUE(outcome);
    if (c.located) {
      ASSERT_TRUE(outcome->located());
      EXPECT_EQ(*outcome->targets(), std::vector<SocketAddress>{*c.located});
      // A literal address rests on no DNS record, so there is nothing that could expire.
      EXPECT_FALSE(outcome->expires);
    } else {
      EXPECT_EQ(outcome->failure(), c.failure);
    }
    EXPECT_FALSE(locator.take_outcome()) << "the outcome is handed out once";
  }
}

TEST(Locator, SrvNotFoundFallsBackToTheHostOnTheDefaultPort) {
  // The ports are plain int in these pairs, hence the cast to uint16_t where the expected address
  // is built.
  for (auto [protocol, port] : {std::pair{TransportProtocol::Udp, 5060}, std::pair{TransportProtocol::Tcp, 5060},
                                std::pair{TransportProtocol::Tls, 5061}}) {
    SCOPED_TRACE(sip::transport_name(protocol));
    Locator locator = Locator::start(uri("sip:Example.com"), protocol, false, false, 1);
    auto first = drain(locator);
    ASSERT_EQ(first.size(), 1u);
    // The host keeps the spelling of the URI, capital letter included, when the prefix is put in
    // front of it.
    EXPECT_EQ(first[0].name_text(), std::string(srv_prefix(protocol)) + "Example.com");
    EXPECT_TRUE(locate_server(locator, first[0], DnsAnswer::not_found()));
    auto second = drain(locator);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], query("Example.com", DnsRecordType::A));
    // The address answer matches its target ignoring case.
    EXPECT_TRUE(locate_server(locator, query("example.COM", DnsRecordType::A), DnsAnswer::of({a("192.0.2.7", 900)})));
    auto outcome = locator.take_outcome();
    ASSERT_TRUE(outcome && outcome->located());
    std::vector<SocketAddress> expected = {SocketAddress{*IpAddress::parse("192.0.2.7"), uint16_t(port)}};
    EXPECT_EQ(*outcome->targets(), expected);
    // The SRV step found no record, so the address record alone sets the expiry.
    EXPECT_EQ(outcome->expires, at(900));
  }
}

TEST(Locator, FailuresAndEmptyAnswers) {
  // An SRV answer holding no SRV record counts as none; a resolver failure
  // followed by nothing found reports the resolver.
  {
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 1);
    // The host is missing from the map, so the fallback A query gets NotFound. The earlier SRV
    // failure must still win, because the name may well exist and the resolver could not say.
    auto outcome = run(locator, {{"_sip._udp.example.com", DnsAnswer::failed()}});
    EXPECT_EQ(outcome.failure(), LocateFailure::ResolverFailed);
  }
  {
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 1);
    // The address inside the SRV answer must not be used as a target. The locator falls back to
    // asking for the host, which is not listed, and ends with NotFound and not ResolverFailed.
    auto outcome = run(locator, {{"_sip._udp.example.com", DnsAnswer::of({a("192.0.2.1")})}});
    EXPECT_EQ(outcome.failure(), LocateFailure::NotFound);
  }
  {
    // AAAA records in the answer to an A query are ignored; nothing left is NotFound.
    Locator locator = Locator::start(uri("sip:example.com:5060"), TransportProtocol::Udp, false, false, 1);
    // The explicit port skips SRV, so this answer goes to the A query. The helper turns the IPv6
    // text into an address record of the wrong family.
    auto outcome = run(locator, {{"example.com", DnsAnswer::of({a("2001:db8::5")})}});
    EXPECT_EQ(outcome.failure(), LocateFailure::NotFound);
  }
  {
    // One failed target among found ones does not fail the location.
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 1);
    // Target a has the better priority but its lookup fails, so the result starts with b. Both
    // IPv4 addresses of b take port 5070 from its SRV record and keep their answer order, while
    // the IPv6 address is dropped because the location was started without IPv6.
    auto outcome = run(locator, {{"_sip._udp.example.com", DnsAnswer::of({srv("a.example.com", 1, 0, 5060),
                                                                         srv("b.example.com", 2, 0, 5070)})},
                                {"a.example.com", DnsAnswer::failed()},
                                {"b.example.com", DnsAnswer::of({a("192.0.2.2"), a("2001:db8::2"), a("192.0.2.3")})}});
    ASSERT_TRUE(outcome.located());
    EXPECT_EQ(*outcome.targets(), (std::vector<SocketAddress>{sa("192.0.2.2:5070"), sa("192.0.2.3:5070")}));
  }
}

TEST(Locator, NaptrKeepsTheProtocolsServiceWithFlagSInOrder) {
  Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Tls, false, true, 1);
  auto first = drain(locator);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], query("example.com", DnsRecordType::Naptr));
  // A wrong type or name is not taken and changes nothing.
  EXPECT_FALSE(locate_server(locator, query("example.com", DnsRecordType::Srv), DnsAnswer::not_found()));
  // Both refused answers say NotFound, so if either were taken the locator would leave the NAPTR
  // step and the real answer below would be refused.
  EXPECT_FALSE(locate_server(locator, query("example.org", DnsRecordType::Naptr), DnsAnswer::not_found()));
  // Three of the eight records are kept: flag and service compare whole and ignoring case, so "S"
  // with "sips+d2t" passes while "ss" and "SIPS+D2TX" do not. Sorting by order and then preference
  // gives first (10, 10), second (10, 20), late (20, 10).
  EXPECT_TRUE(locate_server(locator, first[0],
                            DnsAnswer::of({naptr(10, 10, "s", "SIP+D2T", "_sip._tcp.example.com", 100),
                                           naptr(20, 10, "S", "sips+d2t", "_sips._tcp.late.example.com", 400),
                                           naptr(10, 20, "s", "SIPS+D2T", "_sips._tcp.second.example.com", 300),
                                           naptr(10, 10, "s", "SIPS+D2T", "_sips._tcp.first.example.com", 200),
                                           naptr(1, 1, "a", "SIPS+D2T", "_sips._tcp.flag-a.example.com", 5),
                                           naptr(1, 1, "", "SIPS+D2T", "_sips._tcp.no-flag.example.com", 5),
                                           naptr(1, 1, "ss", "SIPS+D2T", "_sips._tcp.two-flags.example.com", 5),
                                           naptr(1, 1, "s", "SIPS+D2TX", "_sips._tcp.long.example.com", 5)})));
  // The kept records expire at 400, 300 and 200. The dropped ones at 100 and 5 must not shorten
  // the result.
  EXPECT_EQ(locator.expires(), at(200)) << "the earliest of the kept records";
  // The SRV names are asked one by one, each after the previous found nothing.
  std::vector<std::string> asked;
  for (int i = 0; i < 3; ++i) {
    auto q = drain(locator);
    // Exactly one waiting query shows that the later SRV names are not asked ahead of time.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].record, DnsRecordType::Srv);
    asked.emplace_back(q[0].name_text());
    EXPECT_TRUE(locate_server(locator, q[0], DnsAnswer::not_found()));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"_sips._tcp.first.example.com", "_sips._tcp.second.example.com",
                                             "_sips._tcp.late.example.com"}));
  // Then the host on 5061.
  auto last = drain(locator);
  ASSERT_EQ(last.size(), 1u);
  // After the kept NAPTR names are used up the next query is for the host's address. The
  // protocol's own SRV name is not tried in between, unlike the case where no NAPTR record was
  // kept.
  EXPECT_EQ(last[0], query("example.com", DnsRecordType::A));
}

// The single record offers TCP to a UDP client, so it is filtered out and the locator goes on as
// if NAPTR had found nothing.
TEST(Locator, NaptrWithNothingKeptAsksTheProtocolsSrvName) {
  Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, true, 1);
  auto first = drain(locator);
  EXPECT_TRUE(locate_server(locator, first[0], DnsAnswer::of({naptr(1, 1, "s", "SIP+D2T", "_sip._tcp.example.com")})));
  auto next = drain(locator);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], query("_sip._udp.example.com", DnsRecordType::Srv));
}

TEST(Locator, SingleRootTargetMeansNotAvailable) {
  // The root name may arrive with its dot or as an empty string, and both spellings must be
  // treated alike.
  for (std::string target : {".", ""}) {
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 1);
    auto outcome = run(locator, {{"_sip._udp.example.com", DnsAnswer::of({srv(target, 0, 0, 0, 77)})}});
    EXPECT_EQ(outcome.failure(), LocateFailure::NotFound);
    // A negative outcome carries an expiry too, here that of the SRV record which declared the
    // service absent.
    EXPECT_EQ(outcome.expires, at(77));
  }
}

TEST(Locator, RepeatedTargetsAreAskedOnceAndListedOnce) {
  Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 1);
  size_t asked = 0;
  // Names are the same ignoring case, so the three records share one A query. The first two also
  // share a port and collapse into one target, while port 5062 stays separate. The map key is
  // lower-case because run() matches names exactly, so the one query must be asked in that
  // spelling for the address to be found.
  auto outcome = run(locator,
                     {{"_sip._udp.example.com",
                       DnsAnswer::of({srv("sip.example.com", 0, 5, 5060, 500), srv("SIP.example.com", 0, 5, 5060, 400),
                                      srv("sip.example.com", 1, 5, 5062, 600)})},
                      {"sip.example.com", DnsAnswer::of({a("192.0.2.9", 3000)})}},
                     &asked);
  EXPECT_EQ(asked, 2u) << "one SRV and one A query";
  ASSERT_TRUE(outcome.located());
  EXPECT_EQ(*outcome.targets(), (std::vector<SocketAddress>{sa("192.0.2.9:5060"), sa("192.0.2.9:5062")}));
  // The minimum of 500, 400, 600 and 3000. The 400 belongs to the record whose target was a
  // duplicate, so a collapsed record still limits the expiry.
  EXPECT_EQ(outcome.expires, at(400)) << "the earliest record the outcome rests on";
}

TEST(Locator, StrayAnswersAreIgnored) {
  Locator locator = Locator::start(uri("sip:example.com:5060"), TransportProtocol::Udp, false, false, 1);
  auto q = drain(locator);
  EXPECT_FALSE(locate_server(locator, query("example.com", DnsRecordType::Aaaa), DnsAnswer::not_found()));
  EXPECT_FALSE(locate_server(locator, query("other.example.com", DnsRecordType::A), DnsAnswer::not_found()));
  EXPECT_TRUE(locate_server(locator, q[0], DnsAnswer::of({a("192.0.2.1")})));
  // The late answer carries a different address, so the target check below would also show it if
  // it had replaced the first.
  EXPECT_FALSE(locate_server(locator, q[0], DnsAnswer::of({a("192.0.2.2")}))) << "idle after the outcome";
  auto outcome = locator.take_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome->targets(), std::vector<SocketAddress>{sa("192.0.2.1:5060")});
}

// The first target of the order over many seeds drawn the way the agent
// draws them; frequencies within 1 % of weight / sum.
std::map<std::string, double> first_choice_frequencies(const std::vector<SrvRecord>& records, size_t seeds) {
  std::array<uint8_t, 32> entropy{};
  // Fixed entropy makes the sequence of seeds, and so the measured frequencies, the same on every
  // run.
  entropy[0] = 0x5a;
  SeededRng rng(entropy, false);
  std::vector<const SrvRecord*> pointers;
  for (const SrvRecord& r : records) pointers.push_back(&r);
  std::map<std::string, double> counts;
  for (size_t i = 0; i < seeds; ++i) {
    auto block = rng.next_block();
    uint64_t seed = 0;
    // Packs the first eight bytes of the block into one number, the first byte ending up highest.
    for (int b = 0; b < 8; ++b) seed = seed << 8 | block[b];
    // The generator is an xorshift, as the step lambda in WeightZeroComesFirstOnlyOnAZeroDraw
    // spells out. A state of 0 would stay 0 for good, and setting the low bit rules that out.
    uint64_t state = seed | 1;
    // order_srv_records returns indices into the list it was given, which match records because
    // the pointers were collected in the same order. A target that is never first gets no entry in
    // the map.
    counts[records[order_srv_records(pointers, state).front()].target] += 1;
  }
  for (auto& [name, count] : counts) count /= static_cast<double>(seeds);
  return counts;
}

TEST(SrvOrder, Rfc2782ExampleFollowsTheWeights) {
  // RFC 2782's example: three quarters of the logins to new-fast-box; the
  // priority-1 boxes of weight 0 only afterwards, in answer order. (A draw
  // from 0 to the sum with no weight-0 record in the run would hand the first
  // record one extra chance: 40 % here instead of 25 %.)
  const std::vector<SrvRecord> records = {{at(1), "old-slow-box.example.com", 0, 1, 9},
                                          {at(1), "new-fast-box.example.com", 0, 3, 9},
                                          {at(1), "sysadmins-box.example.com", 1, 0, 9},
                                          {at(1), "server.example.com", 1, 0, 9}};
  // With 100000 samples the standard deviation of a 0.75 share is about 0.0014, so a tolerance of
  // 0.01 leaves ample room for chance and still tells 25 % from 40 %.
  auto frequencies = first_choice_frequencies(records, 100000);
  EXPECT_NEAR(frequencies["new-fast-box.example.com"], 0.75, 0.01);
  EXPECT_NEAR(frequencies["old-slow-box.example.com"], 0.25, 0.01);
  // count() is used because operator[] would insert the missing name with 0. An absent entry means
  // the name was never first.
  EXPECT_EQ(frequencies.count("sysadmins-box.example.com"), 0u);
  std::vector<const SrvRecord*> pointers;
  for (const SrvRecord& r : records) pointers.push_back(&r);
  // Steps through odd seeds to match the low bit that first_choice_frequencies sets.
  for (uint64_t seed = 1; seed < 200; seed += 2) {
    uint64_t state = seed;
    auto order = order_srv_records(pointers, state);
    ASSERT_EQ(order.size(), 4u);
    // The two priority-0 records may come in either order but must fill the first two places, so
    // they are compared as a set.
    EXPECT_EQ(std::set<size_t>(order.begin(), order.begin() + 2), (std::set<size_t>{0, 1}));
    EXPECT_EQ(order[2], 2u);
    EXPECT_EQ(order[3], 3u);
  }
}

TEST(SrvOrder, ManyWeightsMatchWithinOnePercent) {
  // The weights add up to 100 and the run holds a weight-0 record, so a draw has 101 possible
  // values. The exact shares are therefore 10/101 = 0.099 up to 40/101 = 0.396, within the
  // tolerance of the round figures below.
  const std::vector<SrvRecord> records = {{at(1), "w10", 5, 10, 1}, {at(1), "w20", 5, 20, 1}, {at(1), "w30", 5, 30, 1},
                                          {at(1), "w40", 5, 40, 1}, {at(1), "w0", 5, 0, 1}};
  auto frequencies = first_choice_frequencies(records, 100000);
  EXPECT_NEAR(frequencies["w10"], 0.1, 0.01);
  EXPECT_NEAR(frequencies["w20"], 0.2, 0.01);
  EXPECT_NEAR(frequencies["w30"], 0.3, 0.01);
  EXPECT_NEAR(frequencies["w40"], 0.4, 0.01);
  // Weight 0 is first only on a draw of 0: 1 in 101.
  EXPECT_LT(frequencies["w0"], 0.02);
}

TEST(SrvOrder, WeightZeroComesFirstOnlyOnAZeroDraw) {
  const std::vector<SrvRecord> records = {{at(1), "heavy", 0, 1, 1}, {at(1), "zero", 0, 0, 1}};
  std::vector<const SrvRecord*> pointers = {&records[0], &records[1]};
  // A copy of the xorshift step inside order_srv_records, used to predict its draws. The two must
  // use the same shifts, so a change to the generator has to be made here as well.
  auto step = [](uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t zero_first = 0, total = 0;
  for (uint64_t seed = 1; seed < 20000; seed += 2) {
    // For seed 1 the steps give 8193, then 8257, then 1082269761. That is odd, so the draw modulo
    // 2 is 1 and "heavy" comes first.
    uint64_t first_draw = step(seed);
    uint64_t state = seed;
    auto order = order_srv_records(pointers, state);
    // The state is passed by reference and moves on two steps for two records, so the last record
    // left in a run costs a draw even though there is no choice to make.
    EXPECT_EQ(state, step(first_draw)) << "one draw per record";
    // The weight-0 record stands first in the run: r = x mod (1 + 1) == 0 picks it.
    EXPECT_EQ(order.front() == 1, first_draw % 2 == 0) << seed;
    zero_first += order.front() == 1;
    ++total;
  }
  // Both orders must occur, otherwise the equivalence checked in the loop would have been tested
  // from one side only.
  EXPECT_GT(zero_first, 0u);
  EXPECT_LT(zero_first, total);
}

TEST(SrvOrder, SameSeedSameOrderAndPrioritiesAscend) {
  std::vector<SrvRecord> records;
  // Gives priorities 0, 10 and 20 with four records each, and weights from 0 to 4. For i = 4 the
  // priority is 10 and the weight 28 % 5 = 3.
  for (uint16_t i = 0; i < 12; ++i) records.push_back({at(1), "t" + std::to_string(i), uint16_t(i % 3 * 10), uint16_t(i * 7 % 5), 1});
  std::vector<const SrvRecord*> pointers;
  for (const SrvRecord& r : records) pointers.push_back(&r);
  // Each call advances the state it is given, so the repeat needs its own variable holding the
  // same start value. Comparing s1 with s2 afterwards shows that both calls drew equally often.
  uint64_t s1 = 0x1234567 | 1, s2 = 0x1234567 | 1, s3 = 0x7654321 | 1;
  auto first = order_srv_records(pointers, s1);
  EXPECT_EQ(first, order_srv_records(pointers, s2));
  EXPECT_EQ(s1, s2);
  auto other = order_srv_records(pointers, s3);
  // Twelve distinct indices out of twelve records: none is lost to the weighted selection.
  EXPECT_EQ(std::set<size_t>(first.begin(), first.end()).size(), records.size());
  for (size_t i = 1; i < first.size(); ++i) EXPECT_LE(records[first[i - 1]].priority, records[first[i]].priority);
  for (size_t i = 1; i < other.size(); ++i) EXPECT_LE(records[other[i - 1]].priority, records[other[i]].priority);
  // Through the locator: the same seed and answers give the same targets in the same order.
  auto locate = [&](uint64_t seed) {
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, seed);
    std::vector<DnsRecord> answer;
    std::map<std::string, DnsAnswer, std::less<>> answers;
    for (int i = 0; i < 8; ++i) {
      std::string target = "s" + std::to_string(i) + ".example.com";
      // All eight records share priority 0 and have weights 1 to 8, and each target has its own
      // address, so the order of the located addresses shows the order drawn.
      answer.push_back(srv(target, 0, uint16_t(1 + i), 5060));
      answers[target] = DnsAnswer::of({a("192.0.2." + std::to_string(i + 1))});
    }
    answers["_sip._udp.example.com"] = DnsAnswer::of(answer);
    // The lambda returns the list by value, which is needed because the outcome it is read from is
    // a temporary.
    return *run(locator, answers).targets();
  };
  EXPECT_EQ(locate(99), locate(99));
  bool some_differ = false;
  // Two seeds may draw the same order by chance, so it is enough that one of ten differs from seed
  // 99. The loop stops at the first that does.
  for (uint64_t seed = 100; seed < 110 && !some_differ; ++seed) some_differ = locate(seed) != locate(99);
  EXPECT_TRUE(some_differ);
}

TEST(Locator, Rfc3263Example) {
  // RFC 3263 section 4.1: NAPTR for SIPS+D2T, SIP+D2T and SIP+D2U; a UDP
  // client follows SIP+D2U to its SRV name, then the two servers.
  const DnsAnswer naptrs = DnsAnswer::of({naptr(50, 50, "s", "SIPS+D2T", "_sips._tcp.example.com."),
                                          naptr(90, 50, "s", "SIP+D2T", "_sip._tcp.example.com"),
                                          naptr(100, 50, "s", "SIP+D2U", "_sip._udp.example.com.")});
  const DnsAnswer srvs = DnsAnswer::of({srv("server1.example.com", 0, 1, 5060), srv("server2.example.com", 0, 2, 5060)});
  size_t asked = 0;
  Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, true, 3);
  // The key for the SRV name ends in a dot because the locator asks for a NAPTR replacement
  // exactly as the record spells it.
  auto outcome = run(locator,
                     {{"example.com", naptrs},
                      {"_sip._udp.example.com.", srvs},
                      {"server1.example.com", DnsAnswer::of({a("192.0.2.11")})},
                      {"server2.example.com", DnsAnswer::of({a("192.0.2.12")})}},
                     &asked);
  // One NAPTR query, one SRV query and an A query for each of the two servers.
  EXPECT_EQ(asked, 4u);
  ASSERT_TRUE(outcome.located());
  // Only the number is checked, since which server comes first depends on the draw for this seed.
  EXPECT_EQ(outcome.targets()->size(), 2u);
  Locator tls = Locator::start(uri("sips:example.com"), TransportProtocol::Tls, false, true, 3);
  auto q = drain(tls);
  EXPECT_TRUE(locate_server(tls, q[0], naptrs));
  EXPECT_EQ(drain(tls), std::vector<Query>{query("_sips._tcp.example.com.", DnsRecordType::Srv)});
}

TEST(Locator, HostileAnswersStayBounded) {
  // A thousand SRV records with distinct targets: one A query each, an order
  // that is a permutation of them.
  {
    std::vector<DnsRecord> records;
    std::map<std::string, DnsAnswer, std::less<>> answers;
    for (int i = 0; i < 1000; ++i) {
      std::string target = "t" + std::to_string(i) + ".example.com";
      // The multiplication spreads the weights over the 16-bit range, for example 9 * 7919 =
      // 71271, which wraps to 5735. Ports run from 1000 to 1999 without repeats.
      records.push_back(srv(target, uint16_t(i % 4), uint16_t(i * 7919 % 65536), uint16_t(1000 + i)));
      // All targets share one address and differ by port alone, so removing duplicates by address
      // would lose 999 of them.
      answers[target] = DnsAnswer::of({a("192.0.2.1")});
    }
    answers["_sip._udp.example.com"] = DnsAnswer::of(records);
    Locator locator = Locator::start(uri("sip:example.com"), TransportProtocol::Udp, false, false, 5);
    size_t asked = 0;
    auto outcome = run(locator, answers, &asked);
    EXPECT_EQ(asked, 1001u);
    ASSERT_TRUE(outcome.located());
    std::set<uint16_t> ports;
    for (const SocketAddress& t : *outcome.targets()) ports.insert(t.port);
    EXPECT_EQ(ports.size(), 1000u);
  }
  // Zero weights everywhere keep the answer order within each priority.
  {
    std::vector<SrvRecord> records;
    // The better priority sits in the second half of the answer, so the expected order is 150 to
    // 299 and then 0 to 149.
    for (uint16_t i = 0; i < 300; ++i) records.push_back({at(1), "z", uint16_t(i < 150 ? 1 : 0), 0, i});
    std::vector<const SrvRecord*> pointers;
    for (const SrvRecord& r : records) pointers.push_back(&r);
    uint64_t state = 11;
    auto order = order_srv_records(pointers, state);
    for (size_t i = 0; i < 150; ++i) {
      EXPECT_EQ(order[i], 150 + i);
      EXPECT_EQ(order[150 + i], i);
    }
  }
  // Answers that point back at names already asked (what a CNAME loop would
  // give): a NAPTR naming the host itself, an SRV target naming the SRV name.
  // Each name is asked at most once per step, and the location ends.
  {
    Locator locator = Locator::start(uri("sip:loop.example"), TransportProtocol::Udp, false, true, 5);
    size_t asked = 0;
    auto outcome = run(locator,
                       {{"loop.example", DnsAnswer::of({naptr(1, 1, "s", "SIP+D2U", "loop.example"),
                                                        naptr(2, 1, "s", "SIP+D2U", "loop.example")})}},
                       &asked);
    // At most one NAPTR query, one SRV query for each of the two records and one address query for
    // the host. The bound holds whether or not the repeated SRV name is asked twice.
    EXPECT_LE(asked, 4u);
    EXPECT_EQ(outcome.failure(), LocateFailure::NotFound);
  }
  {
    Locator locator = Locator::start(uri("sip:loop.example"), TransportProtocol::Udp, false, false, 5);
    size_t asked = 0;
    auto outcome = run(locator,
                       {{"_sip._udp.loop.example", DnsAnswer::of({srv("_sip._udp.loop.example", 0, 1, 5060)})}},
                       &asked);
    // The SRV query and one address query for the same name, which is answered with the SRV record
    // again and so yields no address. Once SRV records were found, the host itself is not asked as
    // a fallback.
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(outcome.failure(), LocateFailure::NotFound);
  }
  // Names of 255 bytes pass through as they are.
  {
    std::string label(63, 'a');
    // Three labels of 63 and one of 61 with their dots make 254 bytes, and the resize adds one
    // more. The first 253 bytes used below drop the last dot and the filler, leaving four whole
    // labels.
    std::string host = label + "." + label + "." + label + "." + label.substr(0, 61) + ".";
    host.resize(255, 'b');
    // A single run of 255 letters without a dot, longer than the 63 bytes DNS allows for a label.
    // The locator is expected to ask for it unchanged and leave such limits to the resolver.
    std::string long_target(255, 'c');
    Locator locator = Locator::start(uri("sip:" + host.substr(0, 253)), TransportProtocol::Tcp, false, false, 5);
    auto outcome = run(locator, {{"_sip._tcp." + host.substr(0, 253), DnsAnswer::of({srv(long_target, 0, 0, 5070)})},
                                 {long_target, DnsAnswer::of({a("192.0.2.1")})}});
    ASSERT_TRUE(outcome.located());
    EXPECT_EQ(*outcome.targets(), std::vector<SocketAddress>{sa("192.0.2.1:5070")});
  }
}

}  // namespace
}  // namespace tavrin::endpoint
