// The ICE-lite responder: answers, refusals, role conflicts, nomination and
// paths, the restart window, and the bounds of its queues.
#include <gtest/gtest.h>

#include "crypto/support/hex_bytes.hpp"
#include "nat/ice_lite.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::nat {
namespace {

using crypto::testing::bytes_of;
using K = IceLiteOutcome::Kind;

const auto kLocal = *util::SocketAddress::parse("192.0.2.10:4000");
const auto kSourceA = *util::SocketAddress::parse("198.51.100.1:5000");
const auto kSourceB = *util::SocketAddress::parse("198.51.100.2:6000");

// Builds the bytes of one binding check as the peer would send it. The credentials are the
// responder's own, which the sender sees as remote, so passing a wrong password here is how a test
// provokes a refusal. The request is unwrapped without a test, so the arguments must be ones the
// writer accepts.
std::vector<uint8_t> check(const std::string& local_ufrag, const std::string& password, bool nominate,
                           bool controlling = true, uint8_t id = 1) {
  StunCredentials remote{std::vector<uint8_t>(local_ufrag.begin(), local_ufrag.end()),
                         util::SecretBuffer(std::string_view(password))};
  // Only the first byte varies, and the tests here keep the default id, so their requests share
  // one transaction id. A second check from the same source must still be judged on its own
  // content, as the nomination after the plain check shows.
  StunTransactionId tid{};
  tid[0] = id;
  return *stun_check_request(tid, remote, bytes_of("far"), 1000, nominate, controlling, 7);
}

// Empty both for a datagram that does not parse and for a message without an error code, so an
// empty result alone does not prove success; pair it with a check of the kind.
std::optional<uint16_t> error_code_of(const IceLiteOutcome& outcome) {
  const auto parsed = StunMessage::parse_exact(outcome.datagram);
  if (!parsed || !parsed->error_code()) return std::nullopt;
  return parsed->error_code()->code;
}

// The steps share one agent and depend on their order: the plain check has to come before the
// first nomination, or the empty path could not be observed.
TEST(IceLite, AnswersNominatesAndRefuses) {
  IceLite lite("lite", "lite-password", 5);
  auto answered = lite.serve_request(1, kLocal, kSourceA, check("lite", "lite-password", false));
  ASSERT_EQ(answered.kind, K::Answered);
  const auto response = StunMessage::parse_exact(answered.datagram);
  EXPECT_EQ(response->xor_mapped_address(), kSourceA);
  EXPECT_EQ(response->verify_message_integrity(bytes_of("lite-password")), IntegrityCheck::Valid);
  // A valid check is answered but selects nothing; only the nominate flag moves the path.
  EXPECT_FALSE(lite.selected_path(1).has_value());

  EXPECT_EQ(lite.serve_request(1, kLocal, kSourceA, check("lite", "lite-password", true)).kind, K::Answered);
  EXPECT_EQ(lite.selected_path(1), (IceLitePath{1, kLocal, kSourceA}));
  // A later nomination from another source replaces the selected path, so the first one is not
  // final.
  EXPECT_EQ(lite.serve_request(1, kLocal, kSourceB, check("lite", "lite-password", true)).kind, K::Answered);
  EXPECT_EQ(lite.selected_path(1)->remote, kSourceB);

  const auto refused = lite.serve_request(1, kLocal, kSourceA, check("lite", "wrong", true));
  EXPECT_EQ(refused.kind, K::Refused);
  EXPECT_EQ(error_code_of(refused), 401);
  // One byte past the end of a valid message makes the outcome Nothing rather than a 401, although
  // the credentials are right.
  auto trailing = check("lite", "lite-password", false);
  trailing.push_back(0);
  EXPECT_EQ(lite.serve_request(1, kLocal, kSourceA, trailing).kind, K::Nothing);
}

TEST(IceLite, RoleConflicts) {
  IceLite lite("lite", "pw", 5);
  // The peer claims the controlled role, which the lite agent itself holds. The outcome is still
  // Answered, so the kind does not tell a 487 from a success; the datagram has to be parsed.
  const auto controlled = lite.serve_request(1, kLocal, kSourceA, check("lite", "pw", false, false));
  EXPECT_EQ(controlled.kind, K::Answered);
  EXPECT_EQ(error_code_of(controlled), 487);
  const auto conflict = StunMessage::parse_exact(controlled.datagram);
  EXPECT_EQ(conflict->verify_message_integrity(bytes_of("pw")), IntegrityCheck::Valid);
  const auto controlling = lite.serve_request(1, kLocal, kSourceA, check("lite", "pw", false, true));
  EXPECT_EQ(controlling.kind, K::Answered);
  EXPECT_FALSE(error_code_of(controlling).has_value());
  EXPECT_EQ(lite.role(), IceRole::Controlled);
}

TEST(IceLite, RestartWindow) {
  IceLite lite("old", "old-password", 5);
  ASSERT_EQ(lite.serve_request(1, kLocal, kSourceA, check("old", "old-password", true)).kind, K::Answered);
  lite.set_local_credentials("new", "new-password");
  // The previous credentials are answered, keyed with the previous password,
  // and never move the path.
  const auto previous = lite.serve_request(1, kLocal, kSourceB, check("old", "old-password", true));
  ASSERT_EQ(previous.kind, K::Answered);
  EXPECT_EQ(StunMessage::parse_exact(previous.datagram)->verify_message_integrity(bytes_of("old-password")),
            IntegrityCheck::Valid);
  // The request from kSourceB carried a nomination, yet the path stays on kSourceA because it used
  // the previous credentials.
  EXPECT_EQ(lite.selected_path(1)->remote, kSourceA);
  // Failing both: the 401 of the current credentials.
  const auto neither = lite.serve_request(1, kLocal, kSourceB, check("old", "bad", true));
  EXPECT_EQ(neither.kind, K::Refused);
  EXPECT_EQ(error_code_of(neither), 401);
  // A nomination under the new credentials closes the window.
  ASSERT_EQ(lite.serve_request(1, kLocal, kSourceB, check("new", "new-password", true)).kind, K::Answered);
  EXPECT_EQ(lite.selected_path(1)->remote, kSourceB);
  // The same credentials were answered before the new nomination and are refused after it.
  EXPECT_EQ(lite.serve_request(1, kLocal, kSourceA, check("old", "old-password", false)).kind, K::Refused);
}

// Two limits share one queue: with 128 entries waiting a refusal is dropped, while answers are
// taken up to 256. The drop counter runs on through the whole test and is not reset by emptying
// the queue.
TEST(IceLite, QueueBounds) {
  IceLite lite("l", "p", 1);
  const IceLiteOutcome answered{K::Answered, {1}};
  const IceLiteOutcome refused{K::Refused, {2}};
  for (size_t i = 0; i < 128; ++i) lite.queue_outcome(answered, kSourceA);
  lite.queue_outcome(refused, kSourceA);  // 128 queued: a refusal is dropped
  EXPECT_EQ(lite.dropped_responses(), 1u);
  for (size_t i = 128; i < 256; ++i) lite.queue_outcome(answered, kSourceA);
  lite.queue_outcome(answered, kSourceA);
  EXPECT_EQ(lite.dropped_responses(), 2u);
  size_t popped = 0;
  while (auto next = lite.pop_response()) {
    EXPECT_EQ(next->destination, kSourceA);
    ++popped;
  }
  // 128 answers before the refusal and 128 after it; neither dropped outcome shows up.
  EXPECT_EQ(popped, 256u);
  // A moved outcome is queued with its own bytes, under the same bounds.
  lite.queue_outcome(IceLiteOutcome{K::Answered, {3, 4}}, kSourceB);
  // Starts at 1 because the moved outcome already fills the first slot, so the next answer is the
  // 257th and is dropped.
  for (size_t i = 1; i < 256; ++i) lite.queue_outcome(IceLiteOutcome{K::Answered, {5}}, kSourceA);
  lite.queue_outcome(IceLiteOutcome{K::Answered, {6}}, kSourceA);
  EXPECT_EQ(lite.dropped_responses(), 3u);
  // The oldest entry leaves first, so this is the outcome queued for kSourceB.
  const auto moved = lite.pop_response();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->destination, kSourceB);
  EXPECT_EQ(moved->bytes, (std::vector<uint8_t>{3, 4}));
  while (lite.pop_response()) {
  }
  // Early requests are bounded by discarding the oldest: of 0 to 39 the last 32 stay, so the front
  // is 40 - 32 = 8.
  for (int i = 0; i < 40; ++i) lite.hold_early_request({{static_cast<uint8_t>(i)}, kSourceA, util::Instant()});
  auto early = lite.take_early_requests();
  ASSERT_EQ(early.size(), 32u);
  EXPECT_EQ(early.front().bytes[0], 8);
  lite.hold_early_request({{1}, kSourceA, util::Instant()});
  // Setting the pending credentials discards requests still held, so a caller that wants them must
  // take them first.
  lite.set_pending(std::pair<std::string, std::string>{"u", "p"});
  EXPECT_TRUE(lite.take_early_requests().empty());
}

}  // namespace
}  // namespace tavrin::nat
