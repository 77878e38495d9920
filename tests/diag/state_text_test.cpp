// The state text: the exact lines of a fresh stack, the caps on each list,
// the cut to 16383 bytes that never splits a character, and redaction of
// everything but the header.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "diag/redactor.hpp"
#include "diag/refusals.hpp"
#include "diag/state_text.hpp"
#include "util/text.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::diag {
namespace {

constexpr std::array<uint8_t, 32> kKey{'s', 't', 'a', 't', 'e'};

using ::tavrin::test::addr;

StackSnapshot fresh_stack() {
  StackSnapshot stack;
  stack.transports.push_back({0, sip::TransportProtocol::Udp});
  return stack;
}

std::string text_of(const EngineSnapshot& engine, const StackSnapshot& stack, uint64_t handle = 4294967297,
                    uint64_t now_ms = 1500) {
  return stack_state_text(handle, now_ms, engine, stack, kKey);
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StateText, FreshStackLines) {
  EXPECT_EQ(text_of(EngineSnapshot{}, fresh_stack()),
            "stack 4294967297, taken at 1500 ms with the stack held\n"
            "tavrin engine state\n"
            "accounts: 0\n"
            "calls: 0\n"
            "media sessions: 0\n"
            "counters: registrations attempted 0, succeeded 0, failed 0 (rejected 0, bad credentials 0, "
            "unreachable 0, redirected 0); calls ended 0 (local hangup 0, remote hangup 0, refused 0, cancelled 0, "
            "unreachable 0, fork lost 0, abandoned 0, expired 0); media gaps 0; jitter buffer events 0; "
            "stream transport wanted 0; active calls 0\n"
            "transports: 1\n"
            "  transport 0: UDP\n"
            "queues: events dropped 0, farewells dropped 0, farewells waiting 0, calls refused with no event room 0, stateless answers dropped 0\n"
            "signalling: requests retransmitted 0, responses retransmitted 0, transactions timed out 0, "
            "refused at a limit 0\n"
            "rtp ports: any, chosen by the application\n"
            "log: off, 0 lines suppressed\n"
            "last errors: 0\n");
}

TEST(StateText, EveryLineKind) {
  EngineSnapshot engine;
  engine.accounts = {{1, 2, "sip:example.com"}, {2, 9, "sips:example.org"}, {7, kUnknownState, ""}};
  engine.calls = {{3, 4, addr("[2001:db8::7]:4000")}, {4, 3, std::nullopt}, {5, kUnknownState, std::nullopt}};
  engine.media_sessions = {{3, false, media::CodecKind::L16_16000, addr("[2001:db8::7]:4000"), 10, 9, 1},
                           {4, true, media::CodecKind::Pcmu, {}, 0, 0, 0}};
  engine.counters.registrations_attempted = 5;
  engine.counters.registrations_failed_rejected = 1;
  engine.counters.registrations_failed_redirected = 2;
  engine.counters.calls_ended_expired = 3;
  engine.counters.calls_ended_local_hangup = UINT64_MAX;
  engine.counters.active_calls = 2;
  StackSnapshot stack;
  stack.transports = {{5, sip::TransportProtocol::Wss}, {0, sip::TransportProtocol::Udp}, {2, sip::TransportProtocol::Tls}};
  stack.events_dropped = 1;
  stack.farewells_dropped = 2;
  stack.farewells_waiting = 3;
  stack.calls_refused_for_event_room = 8;
  stack.stateless_answers_dropped = 9;
  stack.requests_retransmitted = 4;
  stack.responses_retransmitted = 5;
  stack.transactions_timed_out = 6;
  stack.requests_refused_at_limit = 7;
  stack.rtp_ports = StackSnapshot::PortRange{10000, 10009};
  stack.rtp_pairs_reserved = 2;
  stack.log_level = 3;
  stack.log_lines_suppressed = 12;
  stack.refusals = {{100, "InvalidArgument", "the text is empty"}, {250, "Busy", "the stack is in use"}};
  std::string text = text_of(engine, stack, 9, 0);
  Redactor redactor(kKey);
  std::string v6 = redactor.redact("[2001:db8::7]:4000");
  ASSERT_NE(v6, "[2001:db8::7]:4000");
  EXPECT_EQ(text,
            "stack 9, taken at 0 ms with the stack held\n"
            "tavrin engine state\n"
            "accounts: 3\n"
            "  account 1: registered, sip:example.com\n"
            "  account 2: not registering, sips:example.org\n"
            "  account 7: unknown, \n"
            "calls: 3\n"
            "  call 3: confirmed, media at " + v6 + "\n"
            "  call 4: early media\n"
            "  call 5: unknown\n"
            "media sessions: 2\n"
            "  call 3: L16/16000 to " + v6 + ", sent 10, received 9, lost 1\n"
            "  call 4: busy on another thread, not waited for\n"
            "counters: registrations attempted 5, succeeded 0, failed 3 (rejected 1, bad credentials 0, "
            "unreachable 0, redirected 2); calls ended 18446744073709551615 (local hangup 18446744073709551615, "
            "remote hangup 0, refused 0, cancelled 0, unreachable 0, fork lost 0, abandoned 0, expired 3); "
            "media gaps 0; jitter buffer events 0; stream transport wanted 0; active calls 2\n"
            "transports: 3\n"
            "  transport 0: UDP\n"
            "  transport 2: TLS\n"
            "  transport 5: WSS\n"
            "queues: events dropped 1, farewells dropped 2, farewells waiting 3, calls refused with no event room 8, stateless answers dropped 9\n"
            "signalling: requests retransmitted 4, responses retransmitted 5, transactions timed out 6, "
            "refused at a limit 7\n"
            "rtp ports: 10000..10009, 5 pairs, 2 reserved\n"
            "log: info, 12 lines suppressed\n"
            "last errors: 2\n"
            "  at 100 ms, InvalidArgument: the text is empty\n"
            "  at 250 ms, Busy: the stack is in use\n");
}

TEST(StateText, ListsShowAtMost32Lines) {
  for (size_t n : {31u, 32u, 33u, 100u}) {
    SCOPED_TRACE(n);
    EngineSnapshot engine;
    for (uint32_t i = 0; i < n; ++i) {
      engine.accounts.push_back({i, 2, "sip:example.com"});
      engine.calls.push_back({i, 4, std::nullopt});
      engine.media_sessions.push_back({i, true, media::CodecKind::Opus, {}, 0, 0, 0});
    }
    std::string text = text_of(engine, fresh_stack());
    EXPECT_EQ(count(text, "  account "), std::min<size_t>(n, 32));
    EXPECT_EQ(count(text, ": confirmed\n"), std::min<size_t>(n, 32));
    EXPECT_EQ(count(text, "busy on another thread"), std::min<size_t>(n, 32));
    std::string more = "  ... and " + std::to_string(n > 32 ? n - 32 : 0) + " more\n";
    EXPECT_EQ(count(text, more), n > 32 ? 3u : 0u);
    EXPECT_EQ(count(text, "... and"), n > 32 ? 3u : 0u);
    // The first 32 in the order given.
    EXPECT_NE(text.find("  account " + std::to_string(std::min<size_t>(n, 32) - 1) + ": registered"), std::string::npos);
    EXPECT_EQ(text.find("  account 32: "), std::string::npos);
  }
}

TEST(StateText, PortPairs) {
  struct Case {
    uint16_t first, last;
    uint64_t pairs;
  };
  for (const Case& c : std::vector<Case>{{10000, 10009, 5}, {10000, 10008, 4}, {10001, 10003, 1}, {10000, 10000, 0},
                                         {10000, 10001, 1}, {10001, 10002, 0}, {10005, 10000, 0}, {0, 65535, 32768},
                                         {65535, 65535, 0}, {65534, 65535, 1}}) {
    EXPECT_EQ(rtp_port_pairs(c.first, c.last), c.pairs) << c.first << ".." << c.last;
  }
  StackSnapshot stack = fresh_stack();
  stack.rtp_ports = StackSnapshot::PortRange{10001, 10003};
  EXPECT_NE(text_of({}, stack).find("rtp ports: 10001..10003, 1 pairs, 0 reserved\n"), std::string::npos);
}

TEST(StateText, LastErrorsShowTheEightMostRecent) {
  RecentRefusals ring;
  for (uint64_t i = 1; i <= 9; ++i) ring.push(i * 10, 6, "refusal " + std::to_string(i));
  StackSnapshot stack = fresh_stack();
  for (const RefusalEntry& entry : ring.entries()) stack.refusals.push_back({entry.now_ms, "Busy", entry.text});
  std::string text = text_of({}, stack);
  std::string expected = "last errors: 8\n";
  for (uint64_t i = 2; i <= 9; ++i) {
    expected += "  at " + std::to_string(i * 10) + " ms, Busy: refusal " + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(text.ends_with(expected)) << text;
}

TEST(StateText, CutsNeverSplitACharacter) {
  struct Case {
    size_t budget;
    std::string text;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {20, "short", "short"},
      {5, "12345", "12345"},
      {4, "12345", ""},
      {12, "0123456789abcdef", ""},
      {13, "0123456789abcdef", "\n[truncated]\n"},
      {15, "0123456789abcdef", "01\n[truncated]\n"},
      {15, "\xc3\xa9\xc3\xa9xxxxxxxxxxxxxxx", "\xc3\xa9\n[truncated]\n"},
      {14, "\xc3\xa9\xc3\xa9xxxxxxxxxxxxxxx", "\n[truncated]\n"},
      {16, "a\xf0\x9f\x98\x80xxxxxxxxxxxxxxx", "a\n[truncated]\n"},
      {18, "a\xf0\x9f\x98\x80xxxxxxxxxxxxxxx", "a\xf0\x9f\x98\x80\n[truncated]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_to_budget(c.text, c.budget), c.cut) << c.budget << " " << c.text;
  }

  // Whole texts: refusal texts of two-, three- and four-byte characters, with
  // every offset of the cut against the characters tried.
  for (std::string_view ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (size_t pad = 0; pad < 4; ++pad) {
      StackSnapshot stack = fresh_stack();
      std::string long_text(pad, 'x');
      while (long_text.size() < 3000) long_text += ch;
      for (int i = 0; i < 8; ++i) stack.refusals.push_back({0, "Busy", long_text});
      std::string text = text_of({}, stack);
      EXPECT_LE(text.size(), kStateTextMaxBytes);
      EXPECT_GE(text.size(), kStateTextMaxBytes - 3);
      EXPECT_TRUE(text.ends_with("\n[truncated]\n"));
      EXPECT_TRUE(util::is_utf8(text)) << "cut inside a character with padding " << pad;
      EXPECT_TRUE(text.starts_with("stack 4294967297, taken at 1500 ms with the stack held\ntavrin engine state\n"));
    }
  }
}

TEST(StateText, NoSecretSurvivesAndAddressesArePseudonymised) {
  EngineSnapshot engine;
  engine.accounts = {{1, 2, "sip:alice:hunter2@192.0.2.1:5060"}, {2, 2, "sip:+15551234567@example.com"}};
  engine.calls = {{3, 4, addr("198.51.100.23:4000")}};
  StackSnapshot stack = fresh_stack();
  stack.refusals = {
      // The lines after a credential still show.
      {50, "InvalidArgument", "header \"Authorization: Digest username=\"bob\", response=\"6629fae49393a05397450978507c4ef1\"\""},
      {20, "InvalidArgument", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"},
      {30, "InvalidArgument", "peer 203.0.113.77:5061 refused sips:carol:s3cr3t@[2001:db8::99]"},
      {40, "InvalidArgument", "a=ice-pwd:asd88fgpdd777uzjYhagZg"},
  };
  std::string text = text_of(engine, stack, 12345, 67890);
  EXPECT_TRUE(text.starts_with("stack 12345, taken at 67890 ms with the stack held\n")) << text;
  for (const char* secret : {"hunter2", "6629fae49393a05397450978507c4ef1", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                             "s3cr3t", "asd88fgpdd777uzjYhagZg", "alice", "carol", "15551234567", "192.0.2.1",
                             "198.51.100.23", "203.0.113.77", "2001:db8::99"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // The pseudonyms are the logger's: the same key gives the same ones.
  Redactor redactor(kKey);
  EXPECT_NE(text.find(redactor.redact("peer 203.0.113.77:5061")), std::string::npos) << text;
  EXPECT_NE(text.find("REDACTED"), std::string::npos);
  EXPECT_EQ(count(text, "  at "), 4u) << text;
}

TEST(StateText, BusyStack) {
  EXPECT_EQ(busy_state_text(7, std::nullopt), "stack 7 was in use when asked, and no poll has kept a snapshot yet\n");
  std::string kept = text_of({}, fresh_stack(), 7, 900);
  std::string busy = busy_state_text(7, KeptStateText{900, kept});
  EXPECT_EQ(busy, "stack 7 was in use when asked; this is the snapshot the last poll kept at 900 ms\n" +
                      kept.substr(kept.find('\n') + 1));
}

}  // namespace
}  // namespace tavrin::diag
