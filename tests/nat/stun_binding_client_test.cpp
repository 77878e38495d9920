// The STUN Binding client: its request, its retransmission schedule under
// several settings, what each kind of answer ends in, and the datagrams it
// ignores while the transaction goes on.
#include <gtest/gtest.h>

#include "crypto/support/hex_bytes.hpp"
#include "nat/stun_binding_client.hpp"
#include "nat/stun_writer.hpp"

// The answers below name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::nat {
namespace {

using crypto::testing::bytes_of;
using Outcome = BindingOutcome::Kind;
using Failure = BindingFailure::Kind;
using util::Duration;
using util::Instant;

// Twelve different bytes, so a shifted or reversed copy of the id shows up in the comparison.
const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// kMapped travels in XOR-MAPPED-ADDRESS, kPlain in MAPPED-ADDRESS and ALTERNATE-SERVER. They
// differ so that a result shows which attribute it was read from.
const auto kMapped = *util::SocketAddress::parse("203.0.113.7:40000");
const auto kPlain = *util::SocketAddress::parse("198.51.100.9:1234");

// The client reads time only from the instants handed to it, so the tests step through whole
// schedules without waiting.
Instant at_ms(uint64_t ms) { return Instant::from_offset(Duration::from_millis(ms)); }

// First timeout 500 ms, four transmissions, a last wait of 4 x 500 ms, and a FINGERPRINT on the
// request.
StunBindingSettings prober() { return {Duration::from_millis(500), 4, 4, true}; }

TEST(StunBindingClient, RequestIsTheHeaderAndFingerprint) {
  StunBindingClient client(prober());
  ASSERT_EQ(client.start(kId, at_ms(0)).kind, Outcome::Send);
  const auto& request = client.request_bytes();
  // 20 bytes of header and 8 of FINGERPRINT: four for its type and length, four for the checksum.
  // The length field below says 8 because it leaves out the header.
  ASSERT_EQ(request.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + 8, request.begin() + 20), std::vector<uint8_t>(kId.begin(), kId.end()));
  const auto parsed = StunMessage::parse_exact(request);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->verify_fingerprint(), IntegrityCheck::Valid);
  EXPECT_EQ(client.transaction_id(), kId);

  StunBindingClient bare({Duration::from_millis(500), 4, 4, false});
  bare.start(kId, at_ms(0));
  EXPECT_EQ(bare.request_bytes().size(), 20u);
}

// Runs a transaction that is never answered; the instants of each Send and
// of the failure, in milliseconds.
std::vector<uint64_t> unanswered(const StunBindingSettings& settings, uint64_t& failed_at) {
  StunBindingClient client(settings);
  std::vector<uint64_t> sends;
  const auto first = client.start(kId, at_ms(0));
  EXPECT_EQ(first.kind, Outcome::Send);
  sends.push_back(0);
  // A copy, not a reference, so later transmissions are compared with the bytes of the first one.
  const auto request = client.request_bytes();
  // The bound of 100 steps ends the test even if the client never leaves Running; the state check
  // after the loop then fails.
  for (int step = 0; step < 100 && client.state() == StunBindingClient::State::Running; ++step) {
    const Instant deadline = *client.deadline();
    // Just before the deadline nothing happens.
    EXPECT_EQ(client.handle_timeout(deadline.saturating_sub(Duration::from_nanos(1))).kind, Outcome::Nothing);
    // The same deadline must still be armed after the early call one nanosecond before it, which
    // may not use it up.
    const auto outcome = client.handle_timeout(deadline);
    const uint64_t ms = deadline.since_origin().as_millis();
    if (outcome.kind == Outcome::Send) {
      EXPECT_EQ(client.request_bytes(), request);  // sent again unchanged
      sends.push_back(ms);
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Failed);
      EXPECT_EQ(outcome.failure.kind, Failure::TimedOut);
      failed_at = ms;
    }
  }
  EXPECT_EQ(client.state(), StunBindingClient::State::Done);
  EXPECT_FALSE(client.deadline().has_value());
  // A finished client has no timer left, so even a very late call does nothing.
  EXPECT_EQ(client.handle_timeout(at_ms(UINT32_MAX)).kind, Outcome::Nothing);
  return sends;
}

TEST(StunBindingClient, RetransmissionSchedules) {
  // The gap doubles after each transmission, and the last wait is the multiplier times the first
  // timeout. For the prober the gaps 500, 1000 and 2000 lead to 3500, and 3500 + 4 x 500 gives
  // 5500. Gathering ends at 31500 + 16 x 500 = 39500. In the capped row the seventh gap would be
  // 640 s and becomes 600, and the end is 2430 + 160 s.
  const struct {
    const char* name;
    StunBindingSettings settings;
    std::vector<uint64_t> sends;
    uint64_t failed_at;
  } cases[] = {
      {"prober", prober(), {0, 500, 1500, 3500}, 5500},
      {"gathering", {Duration::from_millis(500), 7, 16, true}, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
      {"one transmission", {Duration::from_millis(500), 1, 4, true}, {0}, 2000},
      // 10, 20, 40, ... s, capped at 600 s; then Rm x RTO, capped too.
      {"capped", {Duration::from_secs(10), 10, 16, true},
       {0, 10000, 30000, 70000, 150000, 310000, 630000, 1230000, 1830000, 2430000}, 2590000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays 0 if the run never fails, which matches no row.
    uint64_t failed_at = 0;
    EXPECT_EQ(unanswered(c.settings, failed_at), c.sends);
    EXPECT_EQ(failed_at, c.failed_at);
  }
}

std::vector<uint8_t> plain_address(const util::SocketAddress& address) {
  // A zero byte, family 1 for IPv4, then the port with its high byte first: 1234 is 0x04D2 and
  // becomes 04 D2. Only IPv4 fits, since the family is fixed and four octets are copied.
  std::vector<uint8_t> value{0, 1, static_cast<uint8_t>(address.port >> 8), static_cast<uint8_t>(address.port)};
  value.insert(value.end(), address.ip.octets(), address.ip.octets() + 4);
  return value;
}

// The defaults describe a success answer to kId with no address in it. Designated initializers
// must follow the order of the fields, so moving a field breaks the tables below.
struct Answer {
  StunClass stun_class = StunClass::SuccessResponse;
  uint16_t method = stun_method::Binding;
  StunTransactionId id = kId;
  bool xor_mapped = false;
  bool mapped = false;
  std::optional<uint16_t> error;
  bool alternate = false;
  uint16_t extra = 0;  // another attribute type to add, empty
  bool fingerprint = true;
};

std::vector<uint8_t> answer(const Answer& a) {
  StunWriter w(a.stun_class, a.method, a.id);
  bool ok = true;
  if (a.error) ok = ok && w.add_error_code(*a.error, "reason").has_value();
  // The plain address goes in before the XOR one, so a client that simply took the first address
  // would fail the "both addresses" case.
  if (a.mapped) ok = ok && w.add_attribute(stun_attr::MappedAddress, plain_address(kPlain)).has_value();
  if (a.xor_mapped) ok = ok && w.add_xor_address(stun_attr::XorMappedAddress, kMapped).has_value();
  if (a.alternate) ok = ok && w.add_attribute(stun_attr::AlternateServer, plain_address(kPlain)).has_value();
  if (a.extra != 0) ok = ok && w.add_attribute(a.extra, {}).has_value();
  // FINGERPRINT has to come last, as its checksum covers everything before it.
  if (a.fingerprint) ok = ok && w.add_fingerprint().has_value();
  EXPECT_TRUE(ok);
  return std::move(w).take();
}

TEST(StunBindingClient, AnswersEndTheTransaction) {
  const auto error = StunClass::ErrorResponse;
  // The failure column is compared only for failed rows and the mapped column only for mapped
  // ones; the other stays empty. Types below 0x8000 must be understood by the receiver, so 0x0003
  // fails an answer despite its good address, while 0x8123 is passed over. A 300 without an
  // alternate server is an ordinary error that keeps its code, and an error with no code reports
  // 0.
  const struct {
    const char* name;
    Answer answer;
    Outcome outcome;
    BindingFailure failure;
    util::SocketAddress mapped;
  } cases[] = {
      {"both addresses", {.xor_mapped = true, .mapped = true}, Outcome::Mapped, {}, kMapped},
      {"plain address only", {.mapped = true, .fingerprint = false}, Outcome::Mapped, {}, kPlain},
      {"no address", {}, Outcome::Failed, {Failure::NoAddress}, {}},
      {"unknown required attribute", {.xor_mapped = true, .extra = 0x0003}, Outcome::Failed, {Failure::UnknownAttribute}, {}},
      {"unknown optional attribute", {.xor_mapped = true, .extra = 0x8123}, Outcome::Mapped, {}, kMapped},
      {"401", {.stun_class = error, .error = 401}, Outcome::Failed, {Failure::CredentialsRefused}, {}},
      {"438", {.stun_class = error, .error = 438}, Outcome::Failed, {Failure::CredentialsRefused}, {}},
      {"300 with alternate", {.stun_class = error, .error = 300, .alternate = true}, Outcome::Failed,
       {Failure::Alternate, kPlain, 0}, {}},
      {"300 without alternate", {.stun_class = error, .error = 300}, Outcome::Failed, {Failure::ErrorCode, {}, 300}, {}},
      {"420", {.stun_class = error, .error = 420}, Outcome::Failed, {Failure::UnknownAttribute}, {}},
      {"500", {.stun_class = error, .error = 500}, Outcome::Failed, {Failure::ErrorCode, {}, 500}, {}},
      {"error without a code", {.stun_class = error}, Outcome::Failed, {Failure::ErrorCode, {}, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StunBindingClient client(prober());
    client.start(kId, at_ms(0));
    const auto outcome = client.receive(answer(c.answer));
    // Fatal, because the fields read next have a meaning only for the expected kind.
    ASSERT_EQ(outcome.kind, c.outcome);
    if (c.outcome == Outcome::Mapped) {
      EXPECT_EQ(outcome.mapped, c.mapped);
      EXPECT_EQ(client.mapped(), c.mapped);
    } else {
      EXPECT_EQ(outcome.failure, c.failure);
      EXPECT_FALSE(client.mapped().has_value());
    }
    EXPECT_EQ(client.state(), StunBindingClient::State::Done);
    EXPECT_FALSE(client.deadline().has_value());
    // A finished client ignores a second answer and its timer.
    EXPECT_EQ(client.receive(answer(c.answer)).kind, Outcome::Nothing);
    EXPECT_EQ(client.handle_timeout(at_ms(100000)).kind, Outcome::Nothing);
  }
}

TEST(StunBindingClient, StrayDatagramsLeaveTheTransactionRunning) {
  StunTransactionId other = kId;
  // Only the last byte differs, so a comparison that stops short of the full id would accept this
  // answer.
  other[11] ^= 0xFF;
  auto damaged = answer({.xor_mapped = true});
  damaged.back() ^= 1;  // FINGERPRINT
  auto trailing = answer({.xor_mapped = true});
  // The message itself stays intact; one byte after its stated length is enough to have the
  // datagram ignored.
  trailing.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } strays[] = {
      {"another transaction", answer({.id = other, .xor_mapped = true})},
      {"a Binding request", answer({.stun_class = StunClass::Request})},
      {"a Binding indication", answer({.stun_class = StunClass::Indication})},
      {"an Allocate answer", answer({.method = stun_method::Allocate, .xor_mapped = true})},
      {"a wrong FINGERPRINT", damaged},
      {"bytes after the message", trailing},
      {"not STUN", std::vector<uint8_t>(28, 0x80)},
  };
  // One client takes all the strays in turn, so harm done by one of them would also show in the
  // steps that follow.
  StunBindingClient client(prober());
  client.start(kId, at_ms(0));
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.name);
    EXPECT_EQ(client.receive(stray.bytes).kind, Outcome::Nothing);
    EXPECT_EQ(client.state(), StunBindingClient::State::Running);
  }
  // The first retransmission is still due at 500 ms: the strays neither moved the timer nor ended
  // the transaction, and the real answer is still accepted.
  EXPECT_EQ(client.handle_timeout(at_ms(500)).kind, Outcome::Send);
  EXPECT_EQ(client.receive(answer({.xor_mapped = true})).kind, Outcome::Mapped);

  // Starting again forgets the address and the old transaction.
  StunTransactionId next = kId;
  next[0] = 0x77;
  EXPECT_EQ(client.start(next, at_ms(1000)).kind, Outcome::Send);
  EXPECT_FALSE(client.mapped().has_value());
  // The count starts over at 1, although the first transaction had sent twice, and the deadline is
  // again the first timeout: 1000 + 500.
  EXPECT_EQ(client.transmissions(), 1u);
  EXPECT_EQ(client.deadline(), at_ms(1500));
  // A late answer to the old id is now a stray like the others, and only the new id completes the
  // transaction.
  EXPECT_EQ(client.receive(answer({.xor_mapped = true})).kind, Outcome::Nothing);
  EXPECT_EQ(client.receive(answer({.id = next, .xor_mapped = true})).kind, Outcome::Mapped);
  // Never started: nothing is answered.
  StunBindingClient idle(prober());
  // The answer is well formed and would complete a started client, so it is the missing start
  // alone that makes it count for nothing.
  EXPECT_EQ(idle.receive(answer({.xor_mapped = true})).kind, Outcome::Nothing);
  EXPECT_EQ(idle.handle_timeout(at_ms(10000)).kind, Outcome::Nothing);
}

}  // namespace
}  // namespace tavrin::nat
