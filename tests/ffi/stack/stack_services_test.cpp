// The stack's service exports: name-resolution answers (every refusal before
// the stack, then the dialog handle's), suspend and resume around a standing
// registration, RTP port pairs in rotation, and the stack recording, which
// replays into a second stack made from the same entropy to byte-identical
// transmits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/stack_recording.hpp"
#include "ffi/handles.hpp"
#include "ffi/stack.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using StackServices = StackFixture;

// An empty std::string still gives a pointer with length 0, so the "" row below tests an empty
// list and not a null one. The null pointer has its own call further down.
uint32_t resolved(tavrin_handle_t stack, tavrin_handle_t dialog, const std::string& list, uint32_t transport = 0) {
  return tavrin_stack_resolved(stack, dialog, list.data(), list.size(), transport);
}

// A dialog handle minted as the "resolve needed" conversion mints one.
tavrin_handle_t mint_dialog_handle(tavrin_handle_t stack, uint32_t index, uint32_t generation, bool retire) {
  auto held = ffi::stack_registry().resolve(stack);
  EXPECT_TRUE(held.has_value());
  // The lock is taken before the handle table is touched and given back before the return. Callers
  // mint inside the argument list of resolved(), so the mint is finished and the lock free by the
  // time the export runs.
  EXPECT_TRUE((*held)->try_lock());
  ffi::HandleTable& table = (*held)->state().resolve_dialogs;
  auto minted = table.find_or_mint_pair(index, generation);
  EXPECT_TRUE(minted.has_value());
  // Retiring after the mint leaves the caller a value that did name a dialog once. That is what
  // separates the stale answer from the wrong-kind one.
  if (retire) table.retire_pair(index, generation);
  (*held)->unlock(false);
  return *minted;
}

TEST_F(StackServices, NameResolutionAnswersAreReadWholeBeforeTheStack) {
  struct Case {
    std::string list;
    uint32_t transport;
    std::string text;
  };
  // Shared end of the message for an entry that is present but cannot be read. An entry with no
  // text at all gets the stray comma message instead.
  const std::string tail = ", which is not a host:port this library can read; a name is what this call answers, not "
                           "what it takes";
  const Case cases[] = {
      {"", 0, "addresses is required and was not given"},
      {",", 0, "addresses names nothing at position 0, so the list has a stray comma"},
      {"192.0.2.7:5060,192.0.2.8:5060,", 0, "addresses names nothing at position 2, so the list has a stray comma"},
      {"192.0.2.7:5060, 192.0.2.8:5060", 0, "addresses names  192.0.2.8:5060 at position 1" + tail},
      {"sip.test:5060", 0, "addresses names sip.test:5060 at position 0" + tail},
      {"192.0.2.7:5060,192.0.2.8", 0, "addresses names 192.0.2.8 at position 1" + tail},
      {"[2001:db8::7]:5061,192.0.2.7:5060", 6, "6 is not a transport this library speaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A handle that names nothing: the list is reported first.
    EXPECT_EQ(resolved(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, c.list, c.transport), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
  }
  // The stack is real here and the dialog value 1 was not minted by this test, yet the answer is
  // about the list: a null pointer with a length is refused before the dialog handle is judged.
  EXPECT_EQ(tavrin_stack_resolved(stack_, 1, nullptr, 4, 0), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "addresses is null and says it is 4 bytes long");

  // The dialog handle: another kind, a stale one, and one whose dialog is gone.
  const std::string good = "192.0.2.7:5060,[2001:db8::7%3]:5061";
  // Composed by hand, with no call made in this test. The refusal still says "a call", so the kind
  // is told from the handle value and checked before whether the thing exists.
  tavrin_handle_t call = ffi::compose_handle(1, ffi::HandleKind::Call, 0, 0);
  EXPECT_EQ(resolved(stack_, call, good), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "this handle names a call, and that is not what was asked for here");
  // This pair is (4, 1) and the live one below is (5, 1), so retiring the first cannot affect the
  // second.
  EXPECT_EQ(resolved(stack_, mint_dialog_handle(stack_, 4, 1, true), good), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "what the handle named is gone");
  // A live handle of a dialog the endpoint no longer has: accepted, no effect.
  EXPECT_EQ(resolved(stack_, mint_dialog_handle(stack_, 5, 1, false), good, TAVRIN_TRANSPORT_TCP), TAVRIN_STATUS_OK)
      << last_error();
}

TEST_F(StackServices, SuspendMarksTheBindingAndResumeRegistersItAgain) {
  tavrin_handle_t account = registered_account(0);
  tavrin_suspending_t out{};
  EXPECT_EQ(tavrin_stack_suspending(stack_, 100, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "tavrin_suspending is null");
  // One byte under the smallest record the library accepts. The caller states the size so that the
  // library knows how much memory it may write.
  out.size = 31;
  EXPECT_EQ(tavrin_stack_suspending(stack_, 100, &out), TAVRIN_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error(), "tavrin_suspending says it is 31 bytes and this build needs at least 32");
  // Moves the stack's clock to 1000, which is what makes the 900 below a step back. The refused
  // calls at 100 came before it.
  ASSERT_EQ(poll(1000), TAVRIN_STATUS_OK);
  out.size = sizeof out;
  // A value no honest count would give here, with one account registered. If the refused call
  // wrote its result, 77 would be gone.
  out.unverified = 77;
  EXPECT_EQ(tavrin_stack_suspending(stack_, 900, &out), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(out.unverified, 77u) << "a refusal writes nothing";
  uint32_t state = 0;
  ASSERT_EQ(tavrin_account_registration_state(stack_, account, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_REGISTRATION_STATE_REGISTERED) << "and marks nothing";

  // Stands for a caller whose record is longer than the library's. The size given covers the
  // record and the eight bytes after it. The library fills its own 32 bytes, reports 32 back as
  // the size, and zeroes the rest, so the 9 in tail must become 0 and not be left as if it were an
  // answer.
  struct Padded {
    tavrin_suspending_t record;
    uint64_t tail;
  };
  Padded padded{};
  padded.record.size = sizeof padded;
  padded.tail = 9;
  ASSERT_EQ(tavrin_stack_suspending(stack_, 2000, &padded.record), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(padded.record.size, 32u);
  EXPECT_EQ(padded.record.unverified, 1u);
  EXPECT_EQ(padded.record.subscriptions, 0u);
  EXPECT_EQ(padded.record.calls, 0u);
  EXPECT_EQ(padded.tail, 0u);
  EXPECT_TRUE(drain_transmits().empty()) << "a suspend sends nothing";
  ASSERT_EQ(tavrin_account_registration_state(stack_, account, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_REGISTRATION_STATE_UNVERIFIED);
  // The size is set again before the call because it is an input each time. The time is 2000 once
  // more: an equal time is accepted, and only an earlier one counts as behind.
  out.size = sizeof out;
  ASSERT_EQ(tavrin_stack_suspending(stack_, 2000, &out), TAVRIN_STATUS_OK);
  EXPECT_EQ(out.unverified, 0u) << "nothing is left to mark the second time";

  // Hours later: the resume registers the binding again at once.
  const uint64_t later = 3 * 3600 * 1000;
  // Events from the first registration are dropped so that the single recovery event counted below
  // can come only from the resume.
  events.clear();
  ASSERT_EQ(tavrin_stack_resumed(stack_, later), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.rfind("REGISTER ", 0), 0u);
  // Sending the REGISTER is not enough to restore the binding. The state is read as registered
  // after this 200 has been received and polled.
  ASSERT_EQ(receive(answer_register(sent[0].bytes), later), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(later), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_registration_state(stack_, account, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_REGISTRATION_STATE_REGISTERED);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_RECOVERY).size(), 1u);
  EXPECT_EQ(tavrin_stack_resumed(stack_, later - 100), TAVRIN_STATUS_CLOCK_BEHIND);
}

class RtpPorts : public StackFixture {
 protected:
  // A stack with the range min..max in place of the fixture's.
  void use_range(uint32_t min, uint32_t max) {
    // The old stack goes first because create writes the new handle over stack_, after which the
    // old one could no longer be destroyed.
    tavrin_stack_destroy(stack_);
    tavrin_stack_config_t c = config();
    c.rtp_port_min = min;
    c.rtp_port_max = max;
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }
  // Returns the ports in the order they were handed out. A refused reservation records a failure
  // and leaves a 0 in the list, so the comparison in the caller shows where it happened.
  std::vector<uint32_t> reserve(size_t count) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i) {
      uint32_t port = 0;
      EXPECT_EQ(tavrin_stack_rtp_port_reserve(stack_, &port), TAVRIN_STATUS_OK) << last_error();
      out.push_back(port);
    }
    return out;
  }
};

TEST_F(RtpPorts, PairsAreHandedOutInRotationUntilTheRangeIsFull) {
  struct Case {
    uint32_t min;
    uint32_t max;
    std::vector<uint32_t> ports;
    std::string exhausted;
  };
  // A pair is an even port and the odd one after it, both inside the range, and the even port
  // names it. In 10001..10006 the first even port is 10002, giving 10002 and 10004; 10006 would
  // need 10007, which is outside, so there are two pairs.
  const Case cases[] = {
      {10000, 10001, {10000}, "every one of the 1 RTP port pairs in 10000..10001 is in use"},
      {10001, 10006, {10002, 10004}, "every one of the 2 RTP port pairs in 10001..10006 is in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exhausted);
    use_range(c.min, c.max);
    EXPECT_EQ(reserve(c.ports.size()), c.ports);
    // A marker that must survive the refusal: the out parameter is written on success only.
    uint32_t port = 5;
    EXPECT_EQ(tavrin_stack_rtp_port_reserve(stack_, &port), TAVRIN_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), c.exhausted);
    EXPECT_EQ(port, 5u);
  }
  // Three pairs: 10000, 10002 and 10004. With two taken and 10000 released, the next reservation
  // is 10004 and not the port just freed. A search for the lowest free pair would give 10000 first
  // and fail this test.
  use_range(10000, 10005);
  std::vector<uint32_t> first = reserve(2);
  EXPECT_EQ(first, (std::vector<uint32_t>{10000, 10002}));
  ASSERT_EQ(tavrin_stack_rtp_port_release(stack_, 10000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(reserve(2), (std::vector<uint32_t>{10004, 10000})) << "the third pair, then a wrap to the released first";
  ASSERT_EQ(tavrin_stack_rtp_port_release(stack_, 10002), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_stack_rtp_port_release(stack_, 10002), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "port 10002 is not one this stack has reserved");
  // Above 65535, so it must be compared as given. Cut to 16 bits it would become 4464, and the
  // message would name a port the caller did not pass.
  EXPECT_EQ(tavrin_stack_rtp_port_release(stack_, 70000), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "port 70000 is not one this stack has reserved");
  EXPECT_EQ(tavrin_stack_rtp_port_reserve(stack_, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_port is null");
}

TEST_F(RtpPorts, AStackWithoutARangeHandsOutNothing) {
  uint32_t port = 0;
  EXPECT_EQ(tavrin_stack_rtp_port_reserve(stack_, &port), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(),
            "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the application "
            "chooses its own");
  // Reserving is a wrong state here, but releasing is an invalid argument, the same answer as for
  // any port not reserved.
  EXPECT_EQ(tavrin_stack_rtp_port_release(stack_, 10000), TAVRIN_STATUS_INVALID_ARGUMENT);
}

class Recording : public StackFixture {
 protected:
  // Takes the recording in two calls. The first passes no buffer and learns the size; being too
  // small, it leaves the recording in place for the second. Any other status, such as no recording
  // running, is returned at once and text is left alone.
  uint32_t stop(std::string* text) {
    size_t needed = 0;
    uint32_t status = tavrin_stack_recording_stop(stack_, nullptr, 0, &needed);
    if (status != TAVRIN_STATUS_BUFFER_TOO_SMALL) return status;
    std::vector<char> buffer(needed);
    status = tavrin_stack_recording_stop(stack_, buffer.data(), buffer.size(), nullptr);
    // The size counts a closing NUL. Building the string from the char pointer stops there, so
    // text is one shorter than needed.
    if (status == TAVRIN_STATUS_OK) *text = std::string(buffer.data());
    return status;
  }
};

TEST_F(Recording, StopsWithoutARecordingOrWithoutRoomKeepTheirPromises) {
  std::string text;
  EXPECT_EQ(stop(&text), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "no recording is running on this stack");
  ASSERT_EQ(tavrin_stack_recording_start(stack_, "first", 5), TAVRIN_STATUS_OK) << last_error();
  // Starting again while a recording runs is accepted and replaces it, which the search for both
  // notes below confirms.
  ASSERT_EQ(tavrin_stack_recording_start(stack_, "second", 6), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_stack_recording_stop(stack_, nullptr, 10, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "buffer is null and capacity is not zero");
  char small[8];
  size_t needed = 0;
  // Neither this refusal nor the one before it may end the recording: the stop that follows still
  // gets the whole text, and its size matches the one reported here.
  EXPECT_EQ(tavrin_stack_recording_stop(stack_, small, sizeof small, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_GT(needed, sizeof small);
  ASSERT_EQ(stop(&text), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(text.size() + 1, needed);
  EXPECT_EQ(text.rfind("tavrin-recording 3\nseed ", 0), 0u) << text;
  EXPECT_NE(text.find("\nnote second\n"), std::string::npos) << "the first recording was dropped";
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(stop(&text), TAVRIN_STATUS_WRONG_STATE) << "taken once";

  // A note that passes the text checks but is not one line fails at the stop.
  const std::string nel = "a\xc2\x85" "b";
  // The bytes C2 85 are U+0085, a line break in Unicode but not the "\n" that start refuses below.
  // The literal is split so that the final b is not read as another hex digit.
  ASSERT_EQ(tavrin_stack_recording_start(stack_, nel.data(), nel.size()), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(stop(&text), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "the recording could not be produced: a note and a cue label are one line of text");
  // The message changes from could not be produced to none running, so the failed stop has used
  // the recording up and a retry cannot get it.
  EXPECT_EQ(stop(&text), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "no recording is running on this stack");
  EXPECT_EQ(tavrin_stack_recording_start(stack_, "a\nb", 3), TAVRIN_STATUS_INVALID_ARGUMENT);
}

// Every datagram the stack wants sent and every event it delivers, in order.
struct RunOutput {
  std::vector<std::string> transmits;
  // Event kinds only, while transmits are held as whole messages. A payload that differs between
  // runs would not show up here.
  std::vector<uint32_t> events;
};

// Equality rests on both runs making the same calls in the same order, with recording started
// before the account is added. A call added to one half must be added to the other.
TEST_F(Recording, ARecordedRegistrationReplaysIntoAFreshStackByteForByte) {
  // The original run: a REGISTER answered 401, then 200, with polls between.
  ASSERT_EQ(tavrin_stack_recording_start(stack_, "replay", 6), TAVRIN_STATUS_OK);
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_register(stack_, account, 10), TAVRIN_STATUS_OK);
  RunOutput original;
  auto take = [&](RunOutput& run) {
    // Moves out what has gathered since the last take. Clearing the events keeps a later take from
    // counting them twice.
    for (OutgoingMessage& message : drain_transmits()) run.transmits.push_back(message.bytes);
    for (const DeliveredEvent& event : events) run.events.push_back(event.kind);
    events.clear();
  };
  ASSERT_EQ(poll(10), TAVRIN_STATUS_OK);
  take(original);
  ASSERT_EQ(original.transmits.size(), 1u);
  std::string challenge = answer_register(original.transmits.back(), 401);
  // The answer helper writes no challenge, so one is put in as a header line of its own ahead of
  // Content-Length. The body is untouched and its stated length stays right.
  challenge.insert(challenge.find("Content-Length"), "WWW-Authenticate: Digest realm=\"sip.test\", nonce=\"n1\"\r\n");
  ASSERT_EQ(receive(challenge, 40), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(40), TAVRIN_STATUS_OK);
  take(original);
  ASSERT_EQ(original.transmits.size(), 2u);
  EXPECT_NE(original.transmits.back().find("Authorization: Digest"), std::string::npos);
  ASSERT_EQ(receive(answer_register(original.transmits.back()), 75), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(90), TAVRIN_STATUS_OK);
  take(original);
  std::string recorded;
  size_t needed = 0;
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  // Room for the closing NUL is needed during the call and trimmed after it, so that the reader
  // and the later comparison see the text alone.
  recorded.resize(needed);
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, recorded.data(), needed, nullptr), TAVRIN_STATUS_OK);
  recorded.resize(needed - 1);
  auto read = diag::read_recording(recorded);
  ASSERT_TRUE(read.has_value()) << read.error().text();

  // The replay: a stack made from the same entropy, recording from the same
  // seed, given the same operations and then the recorded inputs at their offsets.
  tavrin_stack_destroy(stack_);
  events.clear();
  tavrin_stack_config_t sc = config();
  ASSERT_EQ(tavrin_stack_create(&sc, &stack_), TAVRIN_STATUS_OK);
  // The note must be the same word as in the first run, since it is part of the text compared at
  // the end.
  ASSERT_EQ(tavrin_stack_recording_start(stack_, "replay", 6), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_account_register(stack_, account, 10), TAVRIN_STATUS_OK);
  RunOutput replay;
  ASSERT_FALSE(read->entries.empty());
  for (const diag::RecordingEntry& entry : read->entries) {
    // Offsets are put back on the clock from 10, the time of the register call in both runs. The
    // 401 received at 40 is 30 ms in, and so is given again at 40.
    uint64_t now_ms = 10 + entry.offset.as_millis();
    if (entry.kind == diag::RecordingEntry::Kind::Wake) {
      // Output is taken after a wake only, as in the first run, where each take follows a poll.
      // Datagrams just go in and wait for the next wake.
      ASSERT_EQ(poll(now_ms), TAVRIN_STATUS_OK);
      take(replay);
      continue;
    }
    ASSERT_EQ(entry.kind, diag::RecordingEntry::Kind::Datagram);
    std::string_view data = read->data_of(entry);
    // Kept in a local because the call below gets a pointer into it.
    std::string from = entry.from.to_string();
    ASSERT_EQ(tavrin_stack_receive_datagram(stack_, entry.transport, reinterpret_cast<const uint8_t*>(data.data()),
                                            data.size(), from.data(), from.size(), nullptr, 0, now_ms),
              TAVRIN_STATUS_OK)
        << last_error();
  }
  std::string replayed;
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  replayed.resize(needed);
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, replayed.data(), needed, nullptr), TAVRIN_STATUS_OK);
  replayed.resize(needed - 1);
  // Compares the complete text, so a replayed input at another offset or in another order fails
  // here, even if the stack sent the same messages.
  EXPECT_EQ(replayed, recorded) << "the same seed and the same inputs";
  EXPECT_EQ(replay.transmits, original.transmits);
  EXPECT_EQ(replay.events, original.events);
}

}  // namespace
}  // namespace tavrin::test
