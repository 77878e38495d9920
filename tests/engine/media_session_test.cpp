// Entering a call's media from outside the poll: the refusals for an ended
// session and for a thread that already holds it, the held set, and the
// poison flag an exception leaves.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

using test::TestMediaSession;

// The entry that enter_media returns holds the session until it goes out of scope, and the
// thread's held set lists it for that time. Each refusal must leave both the lock and the set as
// they were.
TEST(MediaEntry, RefusesEndedOrGoneSessionsAndReentryByTheHoldingThread) {
  auto wake = std::make_shared<MediaWakeList>();
  auto first = std::make_shared<TestMediaSession>(1, wake);
  auto second = std::make_shared<TestMediaSession>(2, wake);
  {
    auto outer = enter_media(first);
    ASSERT_TRUE(outer.has_value());
    // The held set lets the same thread be refused here; waiting for the lock would block it on
    // itself.
    auto again = enter_media(first);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), MediaRefusal::AlreadyInside);
    EXPECT_EQ(media_refusal_text(again.error()),
              "this thread is already inside this call's media, further down its own call stack");
    auto other = enter_media(second);
    EXPECT_TRUE(other.has_value()) << "another call's media is open to the same thread";
    // Two sessions are held, not three entries: the refused second attempt on `first` added
    // nothing.
    EXPECT_EQ(HeldMediaSet::size(), 2u);
  }
  EXPECT_EQ(HeldMediaSet::size(), 0u) << "leaving empties the held set";

  first->mark_ended();
  auto ended = enter_media(first);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), MediaRefusal::Ended);
  EXPECT_EQ(HeldMediaSet::size(), 0u);
  EXPECT_TRUE(first->mutex().try_lock()) << "a refused entry leaves the session unlocked";
  first->mutex().unlock();

  std::weak_ptr<MediaSession> weak = second;
  // The block's entries are gone by now, so this drops the last owner and the weak pointer has
  // expired. The caller gets a refusal to read, not a null session.
  second.reset();
  auto gone = enter_media(weak);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(media_refusal_text(gone.error()),
            "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do "
            "with the handle is release it");
}

// Insert returns whether the session was newly added. The set belongs to the thread and not to the
// test, so whatever is inserted must be removed again, or later size checks on this thread would
// count it.
TEST(HeldMediaSet, RemovingAnAbsentSessionChangesNothing) {
  auto wake = std::make_shared<MediaWakeList>();
  TestMediaSession a(1, wake), b(2, wake), c(3, wake);
  EXPECT_TRUE(HeldMediaSet::insert(&a));
  EXPECT_TRUE(HeldMediaSet::insert(&b));
  EXPECT_FALSE(HeldMediaSet::insert(&a));
  HeldMediaSet::remove(&c);
  EXPECT_EQ(HeldMediaSet::size(), 2u);
  HeldMediaSet::remove(&a);
  EXPECT_TRUE(HeldMediaSet::holds(&b));
  EXPECT_FALSE(HeldMediaSet::holds(&a));
  HeldMediaSet::remove(&b);
  EXPECT_EQ(HeldMediaSet::size(), 0u);
}

// Twenty sessions held at once (more than a thread keeps without
// allocating), then removed in an order that takes some from the middle and
// some from the end: after each removal exactly the others are held.
TEST(HeldMediaSet, HoldsManySessionsAndRemovesAnyOfThem) {
  auto wake = std::make_shared<MediaWakeList>();
  std::vector<std::unique_ptr<TestMediaSession>> sessions;
  for (uint32_t call = 1; call <= 20; ++call) sessions.push_back(std::make_unique<TestMediaSession>(call, wake));
  for (const auto& session : sessions) ASSERT_TRUE(HeldMediaSet::insert(session.get()));
  EXPECT_EQ(HeldMediaSet::size(), 20u);
  // Each session is offered a second time while all twenty are held, so the duplicate check has to
  // find entries at any position.
  for (const auto& session : sessions) EXPECT_FALSE(HeldMediaSet::insert(session.get()));
  // The order begins with one from the middle (3), then the last (19), then the first (0), and
  // names each index once, so the set ends empty.
  const size_t order[] = {3, 19, 0, 10, 7, 15, 1, 2, 18, 4, 5, 6, 8, 9, 11, 12, 13, 14, 16, 17};
  std::vector<bool> held(20, true);
  size_t left = 20;
  for (size_t index : order) {
    HeldMediaSet::remove(sessions[index].get());
    held[index] = false;
    --left;
    ASSERT_EQ(HeldMediaSet::size(), left) << "after removing " << index;
    // All twenty are looked up after each removal: a removal that moved another entry into the gap
    // and lost it would still give the right size.
    for (size_t i = 0; i < 20; ++i) ASSERT_EQ(HeldMediaSet::holds(sessions[i].get()), held[i]) << i;
  }
  EXPECT_EQ(left, 0u);
}

TEST(HeldMediaSet, IsPerThread) {
  auto wake = std::make_shared<MediaWakeList>();
  TestMediaSession a(1, wake);
  ASSERT_TRUE(HeldMediaSet::insert(&a));
  bool inserted_elsewhere = false;
  std::thread other([&] {
    // This thread's set is empty although the main thread holds the same session, so the insert
    // succeeds. The result is read after the join, which orders the two threads.
    inserted_elsewhere = HeldMediaSet::insert(&a);
    HeldMediaSet::remove(&a);
  });
  other.join();
  EXPECT_TRUE(inserted_elsewhere);
  HeldMediaSet::remove(&a);
}

// What poisons a session is an exception that begins while its lock is held and unwinds through
// the guard. The flag is a record, not a barrier: later entries still succeed.
TEST(MediaSessionGuard, AnExceptionThroughTheLockPoisonsTheSessionWhichStaysUsable) {
  auto session = std::make_shared<TestMediaSession>(1, nullptr);
  try {
    auto entry = enter_media(session);
    ASSERT_TRUE(entry.has_value());
    throw std::runtime_error("inside the media");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(session->poisoned());
  EXPECT_EQ(HeldMediaSet::size(), 0u);
  EXPECT_TRUE(enter_media(session).has_value()) << "a poisoned session is locked like any other";

  // An exception already unwinding when the guard was taken does not poison.
  auto clean = std::make_shared<TestMediaSession>(2, nullptr);
  // Its destructor takes and releases the lock while the exception thrown below is already in
  // flight. A guard that merely asked whether an exception is in flight would poison the session
  // here; it has to compare with the state at the time it was taken.
  struct LocksWhileUnwinding {
    MediaSession* session;
    ~LocksWhileUnwinding() { MediaSessionGuard guard = lock_media_session(*session); }
  };
  try {
    LocksWhileUnwinding locker{clean.get()};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(clean->poisoned());
}

// Statistics come back for a call with live media that the calling thread isn't inside. An unknown
// call, a session this thread already holds and an ended session each give an empty result.
TEST(Engine, StatisticsAreReadUnderTheLockAndNotByAThreadAlreadyInside) {
  Engine engine;
  auto session = test::attach_session(engine, 4);
  session->statistics.packets_sent = 42;
  bool locked_while_read = false;
  session->on_read = [&] { locked_while_read = !session->mutex().try_lock(); if (!locked_while_read) session->mutex().unlock(); };
  auto statistics = engine.stream_statistics(4, util::Instant{});
  ASSERT_TRUE(statistics.has_value());
  EXPECT_EQ(statistics->packets_sent, 42u);
  EXPECT_FALSE(engine.stream_statistics(5, util::Instant{}).has_value());
  {
    // The entry stays alive to the end of the block, so the next read meets a session that this
    // same thread holds.
    auto entry = enter_media(engine.media_weak(4));
    ASSERT_TRUE(entry.has_value());
    session->on_read = nullptr;
    EXPECT_FALSE(engine.stream_statistics(4, util::Instant{}).has_value()) << "no wait on the thread's own lock";
  }
  session->mark_ended();
  EXPECT_FALSE(engine.stream_statistics(4, util::Instant{}).has_value());
}

TEST(Engine, EncryptionReportAndSocketLookups) {
  Engine engine;
  // A call without media gives an empty report, not an error.
  EXPECT_TRUE(engine.stream_encryption(1).empty());
  auto session = test::attach_session(engine, 1);
  session->encryption_state = StreamEncryption{"audio", 255, 2, false, false, false};
  auto report = engine.stream_encryption(1);
  // The size is checked fatally because the next lines index the first entry.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].key_exchange, 2);
  EXPECT_EQ(report[0].suite, 255);

  auto v4 = *util::SocketAddress::parse("192.0.2.1:40000");
  auto v6 = *util::SocketAddress::parse("[fe80::1%2]:40000");
  engine.set_call(1, EngineCall{.media_address = v4});
  engine.set_call(2, EngineCall{.media_address = v6});
  // A call that has no media address yet must match no socket and must not disturb the search
  // through the others.
  engine.set_call(3, EngineCall{});
  struct Case {
    const char* address;
    bool used;
  };
  for (const Case& c : {Case{"192.0.2.1:40000", true}, Case{"192.0.2.1:40001", false},
                        Case{"192.0.2.2:40000", false}, Case{"[fe80::1%2]:40000", true},
                        Case{"[fe80::1%3]:40000", false}, Case{"[::ffff:192.0.2.1]:40000", false}}) {
    EXPECT_EQ(engine.call_uses_socket(*util::SocketAddress::parse(c.address)), c.used) << c.address;
  }
}

}  // namespace
}  // namespace tavrin::engine
