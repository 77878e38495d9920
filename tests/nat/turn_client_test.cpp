// The TURN client's allocation on virtual time against a scripted server:
// the long-term challenges (401, 438, password algorithms), the outcomes of
// the Allocate answer, the refresh schedule, the release, retransmission and
// the answers that are ignored.
#include <gtest/gtest.h>

#include "nat/turn_client.hpp"
#include "turn_test_server.hpp"

namespace tavrin::nat {
namespace {

using namespace testing;
using util::Duration;

// Errors are compared by text and code together, so the wording is fixed by these tests as well.
const TurnError kCredentialsRefused{"the server refused the credentials", 401};

// Wraps the error in the event type, so that a test can compare the whole event list, and thereby
// also its length, in one expectation.
TurnEvent failed(TurnError error) { return turn_events::Failed{std::move(error)}; }

// Copies the value out of the parsed message. An absent attribute and one without content both
// give an empty vector, so has() is needed to tell them apart.
std::vector<uint8_t> value(const std::vector<uint8_t>& bytes, uint16_t type) {
  const auto parsed = StunMessage::parse_exact(bytes);
  EXPECT_TRUE(parsed.has_value());
  const auto v = parsed->attribute(type);
  return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{};
}

// Asks both the walk over the attributes and the direct lookup, so a false means that neither of
// them shows the type. The callback returns true to let the walk go on, and the flag keeps an
// earlier hit.
bool has(const std::vector<uint8_t>& bytes, uint16_t type) {
  const auto parsed = StunMessage::parse_exact(bytes);
  bool found = false;
  parsed->for_each_seen([&](const StunMessage::Attribute& a) {
    found = found || a.type == type;
    return true;
  });
  return found || parsed->attribute(type).has_value();
}

TEST(TurnClient, AllocateRequestAndOneReissuePer401) {
  TestServer server;
  IdSource ids;
  TurnClient client(config_with_credentials());
  // The client makes no transaction ids itself; it states how many it lacks and the caller
  // supplies them. A new client asks for eight.
  EXPECT_EQ(client.transaction_ids_wanted(), 8u);
  ids.top_up(client);
  EXPECT_EQ(client.transaction_ids_wanted(), 0u);
  client.supply_transaction_id(id_number(99));  // a ninth is ignored
  EXPECT_EQ(client.transaction_ids_wanted(), 0u);
  ASSERT_TRUE(client.allocate(at_ms(0)).has_value());
  // The refused second call leaves the running allocation untouched, as the state and the single
  // request below show.
  EXPECT_EQ(client.allocate(at_ms(0)).error(), TurnRefusal::NotIdle);
  EXPECT_EQ(client.state(), TurnClientState::Allocating);
  const auto first = only(client);
  // Allocate (0x0003), REQUESTED-TRANSPORT UDP, FINGERPRINT; no credentials yet.
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0x03);
  // The protocol number comes first, 17 for UDP, followed by three reserved zero bytes.
  EXPECT_EQ(value(first, stun_attr::RequestedTransport), (std::vector<uint8_t>{17, 0, 0, 0}));
  EXPECT_FALSE(has(first, stun_attr::Username));
  EXPECT_FALSE(has(first, stun_attr::MessageIntegrity));
  EXPECT_EQ(StunMessage::parse_exact(first)->verify_fingerprint(), IntegrityCheck::Valid);

  EXPECT_EQ(client.receive(server.challenge(first, 401), at_ms(10)).kind, TurnReceived::Kind::Consumed);
  const auto second = only(client);
  EXPECT_EQ(value(second, stun_attr::Username), std::vector<uint8_t>({'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(value(second, stun_attr::Realm), std::vector<uint8_t>(server.realm.begin(), server.realm.end()));
  EXPECT_EQ(value(second, stun_attr::Nonce), std::vector<uint8_t>(server.nonce.begin(), server.nonce.end()));
  EXPECT_TRUE(StunMessage::parse_exact(second)->verify_long_term(server.key()));
  // The challenge brought no list of password algorithms, so the client stays with the older SHA-1
  // MAC.
  EXPECT_FALSE(has(second, stun_attr::MessageIntegritySha256));
  // A re-issue is a new transaction with an id of its own, unlike a retransmission, which repeats
  // the same bytes.
  EXPECT_NE(StunMessage::parse_exact(second)->transaction_id(), StunMessage::parse_exact(first)->transaction_id());

  // A second 401 to the same transaction, whatever its realm, ends it.
  server.realm = "another.realm";
  client.receive(server.challenge(second, 401), at_ms(20));
  // Nothing more is sent: one transaction chain gets a single retry with credentials, and a
  // changed realm does not earn another.
  EXPECT_TRUE(drain(client).empty());
  EXPECT_EQ(events(client), std::vector<TurnEvent>{failed(kCredentialsRefused)});
  EXPECT_EQ(client.state(), TurnClientState::Closed);
  // A closed client has no timer left, so a loop that sleeps until the next deadline is not woken
  // for it.
  EXPECT_FALSE(client.next_deadline().has_value());
}

// A row sets what the 401 offers, and the test follows the client's choice through to the
// re-issued request. The algorithm decides how the key is derived, while the presence of a list
// decides which MAC is used. Where MD5 and SHA-256 are both offered, SHA-256 is taken although it
// comes second.
TEST(TurnClient, PasswordAlgorithms) {
  // Each entry has two bytes of algorithm number and two of parameter length: 1 is MD5 and 2 is
  // SHA-256, both without parameters.
  const std::vector<uint8_t> md5_then_sha256{0, 1, 0, 0, 0, 2, 0, 0};
  const std::vector<uint8_t> md5_only{0, 1, 0, 0};
  // Algorithm 3 has 2 bytes of parameters (9, 9) and two of padding up to the next multiple of
  // four. A reader that skipped the parameters but not the padding would take 0, 0 as the next
  // algorithm number and miss SHA-256.
  const std::vector<uint8_t> with_parameters{0, 3, 0, 2, 9, 9, 0, 0, 0, 2, 0, 0};
  // In "promise without list" the cookie in the nonce has its first security bit set, which
  // announces a list. Its absence means that the list was lost or removed on the way, so the
  // client gives up instead of falling back to the weaker form.
  const struct {
    const char* name;
    std::string nonce;
    std::optional<std::vector<uint8_t>> list;
    std::optional<TurnError> fails;
    bool sha256_key;
    uint8_t algorithm;  // PASSWORD-ALGORITHM sent; 0: none (MESSAGE-INTEGRITY)
  } cases[] = {
      {"no list, plain nonce", "nonce-0001", std::nullopt, std::nullopt, false, 0},
      {"MD5 then SHA-256", "nonce-0001", md5_then_sha256, std::nullopt, true, 2},
      {"MD5 alone", "nonce-0001", md5_only, std::nullopt, false, 1},
      {"parameters skipped", "nonce-0001", with_parameters, std::nullopt, true, 2},
      {"promise without list", "obMatJos2gAAAxyz", std::nullopt,
       TurnError{"the nonce promises password algorithms that are missing", std::nullopt}, false, 0},
      {"only algorithm 3", "nonce-0001", std::vector<uint8_t>{0, 3, 0, 0},
       TurnError{"no password algorithm in common with the server", std::nullopt}, false, 0},
      {"shorter than 4 bytes", "nonce-0001", std::vector<uint8_t>{0, 1},
       TurnError{"no password algorithm in common with the server", std::nullopt}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.nonce = c.nonce;
    // Has to match the client's choice in this row, because server.key() is what the re-issued
    // request is verified with below.
    server.sha256 = c.sha256_key;
    IdSource ids;
    TurnClient client(config_with_credentials());
    ids.top_up(client);
    ASSERT_TRUE(client.allocate(at_ms(0)).has_value());
    client.receive(server.challenge(only(client), 401, c.list), at_ms(0));
    // These failures are decided on reading the challenge, so nothing is sent and one Failed event
    // is all that comes out.
    if (c.fails) {
      EXPECT_TRUE(drain(client).empty());
      EXPECT_EQ(events(client), std::vector<TurnEvent>{failed(*c.fails)});
      continue;
    }
    const auto reissued = only(client);
    const auto parsed = StunMessage::parse_exact(reissued);
    EXPECT_TRUE(parsed->verify_long_term(server.key()));
    if (c.algorithm == 0) {
      EXPECT_FALSE(has(reissued, stun_attr::PasswordAlgorithms));
      EXPECT_TRUE(has(reissued, stun_attr::MessageIntegrity));
    } else {
      EXPECT_EQ(value(reissued, stun_attr::PasswordAlgorithms), *c.list);  // echoed unchanged
      EXPECT_EQ(value(reissued, stun_attr::PasswordAlgorithm), (std::vector<uint8_t>{0, c.algorithm, 0, 0}));
      // The SHA-1 MAC is gone even in the row "MD5 alone": the key is then an MD5 digest, yet the
      // MAC over the message is SHA-256, because the server sent a list.
      EXPECT_FALSE(has(reissued, stun_attr::MessageIntegrity));
      EXPECT_EQ(parsed->verify_message_integrity_sha256(server.key()), IntegrityCheck::Valid);
    }
    // The answer under that key is trusted.
    client.receive(server.allocated(reissued), at_ms(5));
    EXPECT_EQ(client.state(), TurnClientState::Allocated);
  }
}

// A release serves as the pending request here, and any new nonce makes the client repeat it. The
// limit of three repeats stops a server from keeping it busy for ever with fresh nonces.
TEST(TurnClient, StaleNonces) {
  // Four 438 with four different nonces: three re-issues, the fourth fails.
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids);
  ids.top_up(client);
  ASSERT_TRUE(client.release(at_ms(1000)).has_value());
  auto request = only(client);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // A different nonce in each round, so that it is the count that ends the exchange and not the
    // rule about a repeated nonce.
    server.nonce = "stale-" + std::to_string(n);
    // A re-issue takes a new transaction id. Without a refill a lack of ids, and not the count of
    // nonces, could hold the request back.
    ids.top_up(client);
    client.receive(server.challenge(request, 438), at_ms(1000 + n));
    if (n < 4) {
      request = only(client);
      // The repeat has to carry the nonce from the latest 438; the old one would be refused again.
      EXPECT_EQ(value(request, stun_attr::Nonce), std::vector<uint8_t>(server.nonce.begin(), server.nonce.end()));
      EXPECT_TRUE(events(client).empty());
    } else {
      EXPECT_TRUE(drain(client).empty());
      EXPECT_EQ(events(client), std::vector<TurnEvent>{failed({"the nonce keeps going stale", std::nullopt})});
    }
  }

  // A 438 repeating a nonce already tried fails at once.
  TestServer again;
  IdSource more;
  TurnClient second = allocated_client(again, more);
  more.top_up(second);
  ASSERT_TRUE(second.release(at_ms(1000)).has_value());
  again.nonce = "stale-a";
  second.receive(again.challenge(only(second), 438), at_ms(1001));
  const auto retried = only(second);
  // The first 438 with "stale-a" brought a nonce new to the client, so it retried. This one
  // refuses the very nonce that was just used, so another attempt could not go better.
  second.receive(again.challenge(retried, 438), at_ms(1002));
  EXPECT_EQ(events(second), std::vector<TurnEvent>{failed({"the nonce keeps going stale", std::nullopt})});
}

// From 120 s on the refresh is due 60 s before the lifetime ends, below that after half of it:
// 3600 s gives 3540 s, 121 s gives 61 s and 1 s gives 500 ms. At 120 s both rules give 60 s. An
// answer without LIFETIME counts as 600 s, hence 540 s.
TEST(TurnClient, RefreshScheduleFollowsTheLifetime) {
  const struct {
    std::optional<uint32_t> lifetime;
    uint64_t refresh_ms;
    uint32_t reported;
  } cases[] = {{3600, 3'540'000, 3600}, {121, 61'000, 121}, {120, 60'000, 120}, {1, 500, 1}, {std::nullopt, 540'000, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh_ms);
    TestServer server;
    IdSource ids;
    TurnClient client(config_with_credentials());
    ids.top_up(client);
    client.allocate(at_ms(0));
    client.receive(server.challenge(only(client), 401), at_ms(0));
    client.receive(server.allocated(only(client), c.lifetime), at_ms(0));
    EXPECT_EQ(events(client), (std::vector<TurnEvent>{turn_events::Allocated{
                                  addr("203.0.113.9:6002"), addr("198.51.100.7:50000"), c.reported}}));
    // With nothing in flight and no permission or channel set, the refresh is the next thing due.
    EXPECT_EQ(client.next_deadline(), at_ms(c.refresh_ms));
    // The allocation has used two ids already, and the refresh needs one more at its instant.
    ids.top_up(client);
    // One millisecond early nothing may go out; the same call at the exact instant sends the
    // refresh.
    client.handle_timeout(at_ms(c.refresh_ms - 1));
    EXPECT_TRUE(drain(client).empty());
    client.handle_timeout(at_ms(c.refresh_ms));
    const auto refresh = only(client);
    EXPECT_EQ(refresh[1], 0x04);
    EXPECT_FALSE(has(refresh, stun_attr::Lifetime));  // the server keeps its default
    // While a refresh is unanswered no further one is planned, and the answer sets the next
    // instant.
    EXPECT_FALSE(client.refresh_at().has_value());
    client.receive(server.success(refresh, [](StunWriter& w, const StunMessage&) { TestServer::add_lifetime(w, 600); }),
                   at_ms(c.refresh_ms + 100));
    EXPECT_EQ(events(client), std::vector<TurnEvent>{turn_events::Refreshed{600}});
    // The new delay counts from the arrival of the answer, 100 ms after the refresh was sent, and
    // uses the lifetime granted in that answer: 600 s gives 540 s.
    EXPECT_EQ(client.refresh_at(), at_ms(c.refresh_ms + 100 + 540'000));
  }
  // A refresh delay of 0.5 s per odd second.
  EXPECT_EQ(turn_refresh_delay(3), Duration::from_millis(1500));
}

// All rows take the same path through the 401 and differ in the answer to the authenticated
// request. The event lists are compared in order, so Allocated has to come before AlsoRelayed and
// FamilyRefused.
TEST(TurnClient, AllocateAnswers) {
  const auto relayed4 = addr("198.51.100.7:50000");
  const auto relayed6 = addr("[2001:db8::7]:50002");
  const auto mapped = addr("203.0.113.9:6002");
  using Fill = TestServer::Fill;
  // A row with error set gets an error response with the given code, the others a success
  // response; fill adds the attributes. A success needs a relayed address and a lifetime above
  // zero to count. A missing mapped address is accepted and reported as nullopt.
  const struct {
    const char* name;
    bool error;
    uint16_t code;
    Fill fill;
    std::vector<TurnEvent> events;
    TurnClientState state;
  } cases[] = {
      {"one relayed", false, 0,
       [&](StunWriter& w, const StunMessage&) {
         (void)w.add_xor_address(stun_attr::XorRelayedAddress, relayed4);
         (void)w.add_xor_address(stun_attr::XorMappedAddress, mapped);
       },
       {turn_events::Allocated{mapped, relayed4, 600}}, TurnClientState::Allocated},
      {"dual family, IPv6 refused 440", false, 0,
       [&](StunWriter& w, const StunMessage&) {
         (void)w.add_xor_address(stun_attr::XorRelayedAddress, relayed4);
         (void)w.add_xor_address(stun_attr::XorRelayedAddress, relayed6);
         // Family 2 (IPv6), a reserved byte, then the code as hundreds and rest: 4 * 100 + 40 =
         // 440.
         const uint8_t refused[] = {2, 0, 4, 40};
         (void)w.add_attribute(stun_attr::AddressErrorCode, refused);
       },
       {turn_events::Allocated{std::nullopt, relayed4, 600}, turn_events::AlsoRelayed{relayed6, relayed4},
        turn_events::FamilyRefused{440, util::IpAddress::Family::V6}},
       TurnClientState::Allocated},
      {"no relayed address", false, 0, [&](StunWriter& w, const StunMessage&) { TestServer::add_lifetime(w, 600); },
       {failed({"a success response with nothing in it", std::nullopt})}, TurnClientState::Closed},
      {"lifetime 0", false, 0,
       [&](StunWriter& w, const StunMessage&) {
         (void)w.add_xor_address(stun_attr::XorRelayedAddress, relayed4);
         TestServer::add_lifetime(w, 0);
       },
       {failed({"a success response with nothing in it", std::nullopt})}, TurnClientState::Closed},
      {"508", true, 508, {}, {failed({"the server has nothing left to allocate", 508})}, TurnClientState::Closed},
      {"440", true, 440, {}, {failed({"the server does not relay that family", 440})}, TurnClientState::Closed},
      {"486", true, 486, {}, {failed({"this user is at the allocation quota", 486})}, TurnClientState::Closed},
      {"300 with ALTERNATE-SERVER", true, 300,
       [&](StunWriter& w, const StunMessage&) {
         // A reserved byte, family 1 (IPv4), port 0x0d96 = 3478 and the address 192.0.2.9. Nothing
         // is XORed in this attribute, so the bytes appear as they are in the expected text.
         const uint8_t alternate[] = {0, 1, 0x0d, 0x96, 192, 0, 2, 9};
         (void)w.add_attribute(stun_attr::AlternateServer, alternate);
       },
       {failed({"redirected to 192.0.2.9:3478", 300})}, TurnClientState::Closed},
      {"300 without it", true, 300, {}, {failed({"error response 300", 300})}, TurnClientState::Closed},
      {"599", true, 599, {}, {failed({"error response 599", 599})}, TurnClientState::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    IdSource ids;
    TurnClient client(config_with_credentials());
    ids.top_up(client);
    client.allocate(at_ms(0));
    client.receive(server.challenge(only(client), 401), at_ms(0));
    const auto request = only(client);
    client.receive(c.error ? server.error(request, c.code, c.fill) : server.success(request, c.fill), at_ms(1));
    EXPECT_EQ(events(client), c.events);
    EXPECT_EQ(client.state(), c.state);
    EXPECT_TRUE(drain(client).empty());  // nothing goes to another server
  }
}

TEST(TurnClient, ReleaseEndsReleased) {
  // Here 0 stands for a success response. A 437 says that the server has no such allocation, which
  // is what the release set out to reach, so both end in Released.
  for (const uint16_t answer : {0, 437}) {
    SCOPED_TRACE(answer);
    TestServer server;
    IdSource ids;
    TurnClient client = allocated_client(server, ids);
    ids.top_up(client);
    ASSERT_TRUE(client.release(at_ms(2000)).has_value());
    EXPECT_EQ(client.state(), TurnClientState::Allocated);  // until the answer
    const auto release = only(client);
    // A Refresh with lifetime 0 is how TURN gives an allocation back.
    EXPECT_EQ(value(release, stun_attr::Lifetime), (std::vector<uint8_t>{0, 0, 0, 0}));
    client.receive(answer ? server.error(release, answer) : server.success(release), at_ms(2001));
    EXPECT_EQ(events(client), std::vector<TurnEvent>{turn_events::Released{}});
    EXPECT_EQ(client.state(), TurnClientState::Closed);
    EXPECT_EQ(client.release(at_ms(2002)).error(), TurnRefusal::NotAllocated);
    // Closed is final: no permission or channel is taken any more.
    client.add_permission(addr("192.0.2.10:0").ip, at_ms(2003));
    // No channel number is given out after the end, and the call before it left no permission
    // behind, so no request or timer can arise from either.
    EXPECT_EQ(client.channel_for(addr("192.0.2.10:4000"), at_ms(2003)), std::nullopt);
    EXPECT_TRUE(client.permissions().empty() && client.channels().empty());
    EXPECT_FALSE(client.next_deadline().has_value());
  }
  // 437 to an ordinary refresh is a failure.
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids);
  ids.top_up(client);
  // The refresh instant of a 600 s lifetime, 60 s before its end.
  client.handle_timeout(at_ms(540'000));
  client.receive(server.error(only(client), 437), at_ms(540'001));
  // The same code that confirms a release means here that an allocation still in use is lost, so
  // it is reported as an error with its code.
  EXPECT_EQ(events(client), std::vector<TurnEvent>{failed({"the server has no allocation on this 5-tuple", 437})});
}

// The instants (ms) at which an unanswered Allocate is sent, and the failure.
std::vector<uint64_t> unanswered(TurnClientConfig config, uint64_t& failed_at, TurnError& error) {
  IdSource ids;
  TurnClient client(std::move(config));
  ids.top_up(client);
  client.allocate(at_ms(0));
  std::vector<uint64_t> sends;
  const auto request = only(client);
  sends.push_back(0);
  // The bound of 100 steps keeps a client that never closes from hanging the test; the longest
  // schedule below needs 20.
  for (int step = 0; step < 100 && client.state() != TurnClientState::Closed; ++step) {
    const auto deadline = client.next_deadline();
    if (!deadline) break;
    // One nanosecond before the announced deadline nothing may be sent, so the deadline is shown
    // to be the true instant and not just an early wake-up.
    client.handle_timeout(deadline->saturating_sub(Duration::from_nanos(1)));
    EXPECT_TRUE(drain(client).empty());
    client.handle_timeout(*deadline);
    for (const auto& sent : drain(client)) {
      EXPECT_EQ(sent, request);  // re-sent unchanged
      sends.push_back(deadline->since_origin().as_millis());
    }
    for (const auto& event : events(client)) {
      failed_at = deadline->since_origin().as_millis();
      // std::get throws for any event other than Failed, so an unexpected one does not go
      // unnoticed.
      error = std::get<turn_events::Failed>(event).error;
    }
  }
  return sends;
}

// Over UDP the gaps double from 500 ms: 0.5, 1, 2, 4, 8 and 16 s give seven sends, the last at
// 31.5 s. After that comes a wait of 16 times 500 ms, so the failure falls at 39.5 s. A stream
// delivers reliably, so there the request is sent once, but the client gives up at the same
// instant.
TEST(TurnClient, RetransmissionSchedules) {
  TurnClientConfig stream;
  stream.over_stream = true;
  TurnClientConfig slow;
  slow.rto = Duration::from_secs(1);
  slow.rc = 20;
  std::vector<uint64_t> slow_sends{0};
  // Adds 19 sends to the one at 0. The first ten gaps run from 1 to 512 s and sum to 1023 s; the
  // next would be 1024 s and is cut to 600 s, as are the eight after it. The last send is thus at
  // 6423 s and the failure at 6439 s.
  for (uint64_t wait = 1000, at = 0, n = 1; n < 20; ++n, wait = std::min<uint64_t>(wait * 2, 600'000)) {
    at += wait;
    slow_sends.push_back(at);
  }
  const struct {
    const char* name;
    TurnClientConfig config;
    std::vector<uint64_t> sends;
    uint64_t failed_at;
  } cases[] = {
      {"udp", TurnClientConfig{}, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
      {"stream", std::move(stream), {0}, 39500},
      // 1, 2, 4 ... s, never more than 600 s; then 16 s.
      {"rto 1 s, rc 20", std::move(slow), slow_sends, slow_sends.back() + 16'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t failed_at = 0;
    TurnError error;
    // The row is const, so the three fields that shape the schedule are carried over to a new
    // config, which can then be moved into the client.
    TurnClientConfig config;
    config.rto = c.config.rto;
    config.rc = c.config.rc;
    config.over_stream = c.config.over_stream;
    EXPECT_EQ(unanswered(std::move(config), failed_at, error), c.sends);
    EXPECT_EQ(failed_at, c.failed_at);
    EXPECT_EQ(error, (TurnError{"no response", std::nullopt}));
  }
}

// Answers that cannot be trusted must neither end the transaction nor stop its retransmission,
// since otherwise a forged packet could cancel an allocation. They leave one trace: the text of
// the final failure.
TEST(TurnClient, UntrustedAnswersAreIgnored) {
  TestServer server;
  IdSource ids;
  TurnClient client(config_with_credentials());
  ids.top_up(client);
  client.allocate(at_ms(0));
  client.receive(server.challenge(only(client), 401), at_ms(0));
  const auto request = only(client);

  // An answer to no transaction is consumed and changes nothing.
  auto stray = request;
  // Byte 19 is the last one of the transaction id, which fills bytes 8 to 19 of the header. The
  // answer copies the id and therefore matches no request of the client.
  stray[19] ^= 0xFF;
  EXPECT_EQ(client.receive(server.allocated(stray), at_ms(1)).kind, TurnReceived::Kind::Consumed);
  // A wrong FINGERPRINT, a wrong method, an unauthenticated 400, a wrong key.
  auto bad_fingerprint = server.allocated(request);
  // Damages the CRC and nothing else, so this answer would be accepted but for the fingerprint.
  bad_fingerprint.back() ^= 0x01;
  client.receive(bad_fingerprint, at_ms(2));
  client.receive(server.answer(request, StunClass::SuccessResponse, {}, true, stun_method::Refresh), at_ms(3));
  client.receive(server.answer(request, StunClass::ErrorResponse,
                               [](StunWriter& w, const StunMessage&) { (void)w.add_error_code(400, "Bad"); }, false),
                 at_ms(4));
  // A copy of the server with the same realm and nonce, so its answer is rejected for the MAC
  // alone. The false key has 16 bytes, like an MD5 one.
  TestServer liar = server;
  liar.wrong_key = std::vector<uint8_t>(16, 0x55);
  client.receive(liar.allocated(request), at_ms(5));
  EXPECT_TRUE(events(client).empty());
  EXPECT_EQ(client.state(), TurnClientState::Allocating);
  // The request goes on being retransmitted; every answer failed integrity.
  client.handle_timeout(at_ms(500));
  // The bytes are the same as before, sent one timeout of 500 ms after the re-issue at 0: the
  // ignored answers have neither moved nor reset the schedule.
  EXPECT_EQ(only(client), request);
  // The remaining instants of the default schedule. The last send is at 31500 ms, and at 39500 ms
  // the client gives up.
  for (uint64_t t : {1500, 3500, 7500, 15500, 31500, 39500}) client.handle_timeout(at_ms(t));
  // Answers had come but failed verification, so the reason is not "no response". This helps to
  // tell a wrong key from a silent server.
  EXPECT_EQ(events(client),
            std::vector<TurnEvent>{failed({"every response failed its integrity check", std::nullopt})});

  // Requests and other bytes are not the client's.
  TurnClient other(config_with_credentials());
  EXPECT_EQ(other.receive({}, at_ms(0)).kind, TurnReceived::Kind::NotMine);
  // A STUN message starts with two zero bits, whereas 0x80 starts with binary 10, the version mark
  // of RTP. Such packets share the socket and have to be left to others.
  const uint8_t rtp[] = {0x80, 0, 0, 0};
  EXPECT_EQ(other.receive(rtp, at_ms(0)).kind, TurnReceived::Kind::NotMine);
  // Well-formed STUN, but a request; a client takes responses and leaves requests to whoever else
  // uses the socket.
  EXPECT_EQ(other.receive(request, at_ms(0)).kind, TurnReceived::Kind::NotMine);
}

TEST(TurnClient, UnknownRequiredAttributeAndMissingIds) {
  TestServer server;
  IdSource ids;
  TurnClient client(config_with_credentials());
  EXPECT_EQ(client.allocate(at_ms(0)).error(), TurnRefusal::NoTransactionId);
  // The refusal changes nothing, so the same client can allocate as soon as it has an id.
  EXPECT_EQ(client.state(), TurnClientState::Idle);
  // Exactly one id, which the first request uses up, so the re-issue after the challenge finds
  // none.
  client.supply_transaction_id(id_number(1));
  ASSERT_TRUE(client.allocate(at_ms(0)).has_value());
  // The re-issue after a challenge waits for an id, then goes out.
  client.receive(server.challenge(only(client), 401), at_ms(10));
  EXPECT_TRUE(drain(client).empty());
  // The waiting request is already due, so the deadline stays at the time of the challenge instead
  // of being dropped. The caller has to supply ids before calling handle_timeout, or it will be
  // told again at once that work is due.
  EXPECT_EQ(client.next_deadline(), at_ms(10));
  ids.top_up(client);
  client.handle_timeout(at_ms(20));
  const auto reissued = only(client);
  client.receive(server.success(reissued,
                                [](StunWriter& w, const StunMessage&) {
                                  // Type 0x7777 is below 0x8000 and so must be understood by the
                                  // receiver. The client therefore treats even a success response
                                  // as a failure and reports 420 by itself.
                                  const uint8_t v[4] = {};
                                  (void)w.add_attribute(0x7777, v);
                                }),
                 at_ms(30));
  EXPECT_EQ(events(client), std::vector<TurnEvent>{failed(
                                {"a comprehension-required attribute nobody here understands", 420})});
}

TEST(TurnClient, ConnectionLostAndStateText) {
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids, true);
  ids.top_up(client);
  // Makes the refresh due without taking it out, so that a packet is still queued when the
  // connection ends.
  client.handle_timeout(at_ms(540'000));
  EXPECT_EQ(client.queued_transmits(), 1u);
  const std::string text = client.state_text();
  EXPECT_NE(text.find("Allocated"), std::string::npos);
  EXPECT_EQ(text.find("wonderland"), std::string::npos);
  client.stream_closed();
  // The queued refresh belonged to the lost connection and is dropped with it.
  EXPECT_EQ(client.queued_transmits(), 0u);
  EXPECT_EQ(events(client), std::vector<TurnEvent>{failed({"the connection to the server closed", std::nullopt})});
  client.connection_lost();
  // The client was closed already, so a second report of the loss adds no second Failed event.
  EXPECT_TRUE(events(client).empty());
  // Over UDP a closed stream means nothing.
  TurnClient udp = allocated_client(server, ids);
  udp.stream_closed();
  EXPECT_EQ(udp.state(), TurnClientState::Allocated);
}

}  // namespace
}  // namespace tavrin::nat
