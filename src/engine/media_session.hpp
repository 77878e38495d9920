// MediaSession: a call's media as the engine, the application's threads and
// the audio device engine share it, and the three pieces that make sharing it
// safe.
//
// - The session lives in one reference-counted allocation with a blocking
//   mutex and a flag that records an exception that unwound while the mutex
//   was held. The engine holds the strong reference; handles hold weak ones.
// - MediaWakeList: the engine's first-in first-out list of call ids of
//   sessions that queued events. A session puts its id on it at most once
//   (its on-the-wake-list flag), so the engine serves woken sessions only and
//   never walks the idle ones.
// - MediaRetimeList: the engine's list of call ids of sessions whose lock
//   someone other than the engine's timer step held since the engine last
//   read their deadline. The engine keeps every session's deadline in an
//   index and re-reads only these, so its timer pass never walks idle
//   sessions either. A session is on it at most once (its on-the-retime-list
//   flag); releasing a MediaEntry or an EngineHold puts it there.
// - HeldMediaSet: the sessions this thread has locked, so that a thread that
//   comes back to a session further down its own call stack is refused
//   instead of waiting on itself. enter_media runs the whole entry sequence.
//
// Lock order: the stack's lock, then one session's mutex, then the wake
// list's or the retime list's mutex. Those two are taken alone or inside a
// session's, never one inside the other.
//
// The media work itself (negotiation, RTP, statistics, keying) belongs to the
// call media session that derives from this class; here are the queue, the
// flags and the locking that the engine relies on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/stream_encryption.hpp"
#include "engine/media_event.hpp"
#include "engine/session/media_event_queue.hpp"
#include "engine/stream_statistics.hpp"
#include "engine/wall_clock.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

class MediaWakeList {
 public:
  // Appends at the back.
  void push(uint32_t call);
  // Puts an id back at the front (the engine, for a session it has not
  // drained yet).
  void push_front(uint32_t call);
  // Takes the id at the front; none when the list is empty.
  std::optional<uint32_t> pop_front();
  // Discards every id.
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<uint32_t> calls_;
};

class MediaRetimeList {
 public:
  void push(uint32_t call);
  // Hands every id over in `out` (emptied first) and keeps `out`'s old
  // storage for the next ids, so a steady pass allocates nothing.
  void take(std::vector<uint32_t>& out);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> calls_;
};

class MediaSession {
 public:
  MediaSession(uint32_t call, std::shared_ptr<MediaWakeList> wake_list);
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  virtual ~MediaSession();

  uint32_t call() const { return call_; }
  // The order in which sessions were made in this process, from 1, fixed
  // for the session's life. A thread that holds two sessions at once takes
  // them in ascending order of this number.
  uint64_t creation_number() const { return creation_number_; }

  // --- Under the session's lock ---

  // Appends the event to the session's queue and, when the session is not on
  // its wake list yet, marks it and puts its call id on the list.
  void queue_event(MediaEvent event) { events_.push(std::move(event)); }
  // The engine's side: the oldest queued event; none when the queue is empty.
  std::optional<MediaEvent> pop_event() { return events_.pop(); }
  bool has_events() const { return !events_.empty(); }
  void set_on_wake_list(bool on) { events_.set_woken(on); }
  // Set when the call's media is over while something still references it.
  bool ended() const { return ended_; }
  void mark_ended() { ended_ = true; }
  // The list the session announces a changed deadline on (the engine's,
  // given when it takes the session in); none before that.
  void set_retime_list(std::shared_ptr<MediaRetimeList> list) { retime_list_ = std::move(list); }
  bool has_retime_list() const { return retime_list_ != nullptr; }
  // Someone other than the timer step held the lock: unless the session is
  // on its retime list already, marks it and puts its call id there.
  void mark_for_retime() {
    if (!on_retime_list_ && retime_list_) put_on_retime_list();
  }
  // The engine's side, as it reads the session's deadline afresh.
  void clear_retime_mark() { on_retime_list_ = false; }
  bool on_retime_list() const { return on_retime_list_; }

  // What the call media session knows.
  virtual StreamStatistics stream_statistics(util::Instant now) const = 0;
  // The address the session sends its media to now; none before it has one.
  virtual std::optional<util::SocketAddress> remote_address() const = 0;
  // How each of the call's streams is protected now (the audio stream first).
  virtual std::vector<StreamEncryption> encryption_report() const = 0;
  // The wall clock RTCP sender reports are dated by.
  virtual void set_wall_clock(const WallClock& clock) = 0;
  // Runs the session's due timers; its earliest timer.
  virtual void handle_timers(util::Instant now) = 0;
  virtual std::optional<util::Instant> next_timer() const = 0;

  // --- The lock ---
  std::mutex& mutex() const { return mutex_; }
  // Whether an exception unwound while the mutex was held. The mutex is used
  // all the same; the state text reports such a session as busy.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const uint32_t call_;
  const uint64_t creation_number_;

 protected:
  MediaEventQueue events_;

 private:
  void put_on_retime_list();

  bool ended_ = false;
  std::shared_ptr<MediaRetimeList> retime_list_;
  bool on_retime_list_ = false;
};

// A held session lock. Releasing it while an exception that began after it
// was taken unwinds poisons the session.
class MediaSessionGuard {
 public:
  explicit MediaSessionGuard(MediaSession& session);
  // Takes the lock only when it is free; owns_lock() says whether it did.
  MediaSessionGuard(MediaSession& session, std::try_to_lock_t);
  MediaSessionGuard(const MediaSessionGuard&) = delete;
  MediaSessionGuard& operator=(const MediaSessionGuard&) = delete;
  MediaSessionGuard(MediaSessionGuard&& other) noexcept;
  MediaSessionGuard& operator=(MediaSessionGuard&&) = delete;
  ~MediaSessionGuard();

  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock();

 private:
  MediaSession* session_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// Blocks until the session's mutex is free.
inline MediaSessionGuard lock_media_session(MediaSession& session) { return MediaSessionGuard(session); }

// The sessions this thread holds, by identity. Only its own thread touches it.
class HeldMediaSet {
 public:
  // True and added when this thread did not hold it; false otherwise.
  static bool insert(const MediaSession* session);
  // Removes it when present (the last entry takes its place).
  static void remove(const MediaSession* session);
  static bool holds(const MediaSession* session);
  static size_t size();
};

// What the engine's timer step holds a session for: its own timer step and
// reading the deadline, after which the engine knows the deadline already.
struct TimerStep {};
inline constexpr TimerStep kTimerStep{};

// The engine's own hold on a session (the pump, the wall clock, the
// encryption report, timers). A thread outside every call's media waits for
// the lock. A thread inside a call's media (an export called from a media
// callback) never waits while it holds a session: it uses the session it is
// inside as it is (it holds that lock already), and takes another only when
// it is free. usable() says whether the session may be touched.
//
// Releasing a lock it took puts the session on its retime list, except for a
// hold of the timer step.
class EngineHold {
 public:
  explicit EngineHold(MediaSession& session);
  EngineHold(MediaSession& session, TimerStep);
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;
  ~EngineHold() { release(); }
  bool usable() const { return usable_; }
  void release();

 private:
  MediaSession* session_;
  std::optional<MediaSessionGuard> guard_;
  bool usable_ = false;
  bool retimes_ = true;
};

// Why an entry into a call's media was refused. The C interface reports
// Ended with status 9 and AlreadyInside with status 6, each with its text.
enum class MediaRefusal : uint8_t { Ended, AlreadyInside };
std::string_view media_refusal_text(MediaRefusal refusal);

// Who marks a session poisoned when an exception unwinds while an entry holds
// its lock: the entry itself, by counting uncaught exceptions at entry and at
// release; or the holder, which runs its work under a catch that poisons the
// session and rethrows (the C interface's media frame), so that neither count
// is taken.
enum class PoisonedBy : uint8_t { Entry, Holder };

// A thread inside a call's media: the strong reference, the entry in this
// thread's held set and the lock. Leaving puts the session on its retime
// list, releases the lock, then the held set's entry, then the reference.
class MediaEntry {
 public:
  // Holds nothing until enter succeeds.
  MediaEntry() = default;
  MediaEntry(MediaEntry&& other) noexcept;
  MediaEntry& operator=(MediaEntry&&) = delete;
  ~MediaEntry();

  MediaSession& session() const { return *session_; }
  MediaSession* operator->() const { return session_.get(); }

  // The entry sequence of enter_upgraded_media into this empty entry, in
  // place: the refusal, or none with the session locked. A refused entry
  // holds nothing again.
  std::optional<MediaRefusal> enter(std::shared_ptr<MediaSession> session, PoisonedBy poisoned_by);

 private:
  friend std::expected<MediaEntry, MediaRefusal> enter_upgraded_media(std::shared_ptr<MediaSession> session,
                                                                      PoisonedBy poisoned_by);
  explicit MediaEntry(std::shared_ptr<MediaSession> session) : session_(std::move(session)) {}
  void leave();

  std::shared_ptr<MediaSession> session_;
  // Uncaught exceptions when the lock was taken; kHolderPoisons when the
  // holder poisons the session itself.
  int exceptions_at_entry_ = 0;
  bool locked_ = false;
  static constexpr int kHolderPoisons = -1;
};

// The entry sequence of every operation on a call's media from outside the
// poll: upgrade (Ended when gone), the held set (AlreadyInside when this
// thread holds it already; it never waits on itself), the lock, and Ended
// when the session's media is over.
std::expected<MediaEntry, MediaRefusal> enter_media(const std::weak_ptr<MediaSession>& weak);
// The same sequence for a session the caller upgraded already (Ended when it
// is empty).
std::expected<MediaEntry, MediaRefusal> enter_upgraded_media(std::shared_ptr<MediaSession> session,
                                                             PoisonedBy poisoned_by = PoisonedBy::Entry);

}  // namespace tavrin::engine
