// The registration snapshot: its bytes, freezing and thawing a binding
// (within one process and from another), the refusals in their order, and
// a restored binding refreshed with the same Call-ID and the next CSeq.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "registrar_script.hpp"
#include "ua/registration_snapshot.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

util::Bytes record(uint16_t version, uint32_t cseq, uint32_t asked, uint32_t remaining, std::string_view call_id,
                   std::string_view aor, std::string_view tail = "") {
  util::Bytes out;
  util::ByteWriter writer(out);
  writer.text("TVRG");
  writer.u16(version);
  writer.u32(cseq);
  writer.u32(asked);
  writer.u32(remaining);
  writer.u16(static_cast<uint16_t>(call_id.size()));
  writer.text(call_id);
  writer.u16(static_cast<uint16_t>(aor.size()));
  writer.text(aor);
  // The tail has no length in front of it, so a non-empty one becomes surplus bytes after an
  // otherwise complete record.
  writer.text(tail);
  return out;
}

// An agent whose account got a binding of `granted` seconds at 1 s.
AccountId registered(UserAgent& agent, std::string_view fields = "Expires: 600\r\n") {
  // The checks in this helper are EXPECT because gtest's ASSERT macros return without a value,
  // which does not compile in a function returning an id.
  AccountId id = agent.add_account(account_to());
  EXPECT_TRUE(agent.register_account(id, at_ms(0)));
  Sent request = drain_sent(agent).at(0);
  std::string storage;
  EXPECT_TRUE(agent.pump_input(registrar_answer(request, 200, fields, storage), at_ms(1000)));
  drain_events(agent);
  return id;
}

// The binding runs from 1 s to 601 s. Frozen at 101.5 s it has 499.5 s left, written as 499. The
// record keeps the 3600 s asked for, not the 600 s granted.
TEST(RegistrationSnapshot, FreezeWritesTheRecord) {
  UserAgent agent = make_agent();
  AccountId id = registered(agent);
  auto frozen = agent.freeze_registration(id, at_ms(101500));
  ASSERT_TRUE(frozen);
  EXPECT_EQ(*frozen, record(1, 1, 3600, 499, *agent.registration(id)->call_id, "sip:alice@example.com"))
      << "remaining whole seconds, truncated";
  // At 700 s the binding is 99 s past its end. The field is unsigned, so the remainder has to stop
  // at 0 instead of wrapping.
  EXPECT_EQ(agent.freeze_registration(id, at_ms(700000)),
            record(1, 1, 3600, 0, *agent.registration(id)->call_id, "sip:alice@example.com"))
      << "a binding that ran out: 0";
  EXPECT_FALSE(agent.freeze_registration(42, at_ms(1)));

  UserAgent other = make_agent();
  AccountId idle = other.add_account(account_to());
  EXPECT_FALSE(other.freeze_registration(idle, at_ms(1))) << "idle";
  ASSERT_TRUE(other.register_account(idle, at_ms(0)));
  Sent request = drain_sent(other).at(0);
  std::string storage;
  // The 500 leaves the account waiting to retry without a binding, so there is nothing to freeze
  // although a REGISTER went out.
  ASSERT_TRUE(other.pump_input(registrar_answer(request, 500, "", storage), at_ms(10)));
  EXPECT_FALSE(other.freeze_registration(idle, at_ms(20))) << "retrying";
}

// Frozen at 101 s, the binding has exactly 500 s left. The agents are made with different seeds,
// so an equal Call-ID must have come out of the record and not from the generator.
TEST(RegistrationSnapshot, ThawRestoresAndTheRefreshContinuesTheBinding) {
  UserAgent agent = make_agent(1);
  AccountId id = registered(agent);
  util::Bytes frozen = *agent.freeze_registration(id, at_ms(101000));
  const std::string call_id = *agent.registration(id)->call_id;

  UserAgent later = make_agent(2);
  AccountId again = later.add_account(account_to());
  ASSERT_TRUE(later.thaw_registration(again, frozen, Duration::from_secs(100), at_ms(0)));
  EXPECT_EQ(later.registration_state(again), 8);
  EXPECT_EQ(*later.registration(again)->call_id, call_id);
  EXPECT_EQ(later.registration(again)->binding_expires_at, at_ms(400000)) << "500 s less the 100 s it aged";
  // G = 400: refresh at max(200, min(370, 340)) = 340 s.
  EXPECT_EQ(later.next_wakeup(), at_ms(340000));
  EXPECT_TRUE(later.freeze_registration(again, at_ms(1))) << "a restored binding can be frozen again";
  // The record held CSeq 1, the last number used, so the refresh must carry 2: a registrar ignores
  // a REGISTER whose CSeq does not rise under the same Call-ID.
  later.tick(at_ms(340000));
  auto sent = drain_sent(later);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].message().call_id(), call_id);
  EXPECT_EQ(sent[0].message().cseq()->number, 2u);
  EXPECT_EQ(later.registration_state(again), 3) << "refreshing";

  // Older than what was left: registered again at once.
  UserAgent stale = make_agent(3);
  AccountId old = stale.add_account(account_to());
  // An age of 600 s exceeds the 500 s left. The thaw still succeeds, and the next wake-up is the
  // instant of the thaw itself.
  ASSERT_TRUE(stale.thaw_registration(old, frozen, Duration::from_secs(600), at_ms(5000)));
  EXPECT_EQ(stale.next_wakeup(), at_ms(5000));
}

// The child freezes a binding and sends the bytes through a pipe; the parent thaws them in an
// agent of its own. Both agents are built after the fork, so the pipe is the only way the binding
// can reach the parent.
TEST(RegistrationSnapshot, ARecordFromAnotherProcessThaws) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    UserAgent agent = make_agent(9);
    AccountId id = registered(agent, "Expires: 1200\r\n");
    auto frozen = agent.freeze_registration(id, at_ms(1000));
    bool written = frozen && write(pipe_ends[1], frozen->data(), frozen->size()) == ssize_t(frozen->size());
    // _exit skips the exit handlers and buffered output copied from the parent, and keeps the
    // child from running on into the remaining tests. The exit code carries the result.
    _exit(written ? 0 : 1);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // pipe.
  close(pipe_ends[1]);
  util::Bytes received;
  uint8_t buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  UserAgent agent = make_agent(4);
  AccountId id = agent.add_account(account_to());
  // The child froze at 1 s, the instant of the grant, so the full 1200 s remain and zero age puts
  // the expiry at 1200000 ms.
  ASSERT_TRUE(agent.thaw_registration(id, received, Duration::zero(), at_ms(0)));
  EXPECT_EQ(agent.registration(id)->binding_expires_at, at_ms(1200000));
  EXPECT_EQ(agent.registration(id)->call_id->size(), 32u);
}

TEST(RegistrationSnapshot, RefusalsInTheirOrder) {
  const std::string aor = "sip:alice@example.com";
  util::Bytes good = record(1, 5, 600, 300, "cid", aor);
  util::Bytes truncated(good.begin(), good.end() - 1);
  // Twenty bytes reach just past the Call-ID's length and stop before its text. That is enough to
  // count as truncated, while 19 bytes are no snapshot at all.
  util::Bytes twenty(good.begin(), good.begin() + 20);
  util::Bytes bad_magic = good;
  bad_magic[3] = 'X';
  // The last row shows the order of two checks: handle 1 is the trunk account, and bob's address
  // fits neither account, yet the answer is NeverRegisters and not OtherAddressOfRecord.
  const struct {
    const char* name;
    util::Bytes bytes;
    std::optional<AccountId> account;  // none: the registering account
    std::optional<SnapshotError> error;
    const char* sentence;
  } cases[] = {
      {"fine", good, std::nullopt, std::nullopt, ""},
      {"host in other case", record(1, 5, 600, 300, "cid", "sip:alice@EXAMPLE.COM"), std::nullopt, std::nullopt, ""},
      {"too short", util::Bytes(good.begin(), good.begin() + 19), std::nullopt, SnapshotError::NotASnapshot,
       "not a registration snapshot"},
      {"magic", bad_magic, std::nullopt, SnapshotError::NotASnapshot, "not a registration snapshot"},
      {"version 2", record(2, 5, 600, 300, "cid", aor), std::nullopt, SnapshotError(SnapshotError::Version, 2),
       "snapshot version 2 is newer than this build"},
      {"22 bytes, no texts", record(1, 5, 600, 300, "", ""), std::nullopt, SnapshotError::NotASnapshot,
       "not a registration snapshot"},
      {"20 bytes", twenty, std::nullopt, SnapshotError::Truncated, "the snapshot is truncated or has trailing bytes"},
      {"one byte short", truncated, std::nullopt, SnapshotError::Truncated,
       "the snapshot is truncated or has trailing bytes"},
      {"one byte more", record(1, 5, 600, 300, "cid", aor, "x"), std::nullopt, SnapshotError::Truncated,
       "the snapshot is truncated or has trailing bytes"},
      {"space in the Call-ID", record(1, 5, 600, 300, "c id", aor), std::nullopt, SnapshotError::NotASnapshot,
       "not a registration snapshot"},
      {"unreadable address", record(1, 5, 600, 300, "cid", "alice"), std::nullopt, SnapshotError::Truncated,
       "the snapshot is truncated or has trailing bytes"},
      {"another user", record(1, 5, 600, 300, "cid", "sip:bob@example.com"), std::nullopt,
       SnapshotError::OtherAddressOfRecord, "the snapshot belongs to another address of record"},
      {"no such account", good, 77, SnapshotError::OtherAddressOfRecord,
       "the snapshot belongs to another address of record"},
      {"never registers", record(1, 5, 600, 300, "cid", "sip:bob@example.com"), 1, SnapshotError::NeverRegisters,
       "the account never registers, so there is no binding to restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each row keeps an accepted thaw from affecting the next one. The trunk
    // account must be added second, because the table names it by handle 1.
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(account_to());
    agent.add_account(Account::create(uri("sip:trunk@example.com"), uri("sip:trunk@192.0.2.10"), std::nullopt,
                                      kRegistrar, 0, std::nullopt, Duration::zero()));
    auto thawed = agent.thaw_registration(c.account.value_or(id), c.bytes, Duration::zero(), at_ms(0));
    if (!c.error) {
      EXPECT_TRUE(thawed);
      continue;
    }
    ASSERT_FALSE(thawed);
    EXPECT_EQ(thawed.error(), *c.error);
    EXPECT_EQ(thawed.error().text(), c.sentence);
    // Checked on the registering account even where the row names another handle. The records
    // carry CSeq 5, so a partly applied one would show here.
    EXPECT_EQ(agent.registration_state(id), 0) << "a refusal changes nothing";
    EXPECT_EQ(agent.registration(id)->cseq, 0u);
  }
}

}  // namespace
}  // namespace tavrin::ua
