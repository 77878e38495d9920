// The shared stack object as the C interface sees it: the try-lock word with
// its poison flag, and behind it the stack state (clock origin, last reading,
// handle tables); beside it the stack's logger and the ring of recent
// refusals and the event queue. The stack's parts the poll drives (user
// agent, engine, NAT part) are held behind the lock; a stack that lacks one
// skips the poll steps that part would run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_engine.hpp"
#include "diag/logger.hpp"
#include "diag/refusals.hpp"
#include "diag/state_text.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/handles.hpp"
#include "ffi/poll_state.hpp"
#include "ffi/status.hpp"
#include "util/function_ref.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::engine {
class Engine;
class MediaSession;
class LocalConference;
}  // namespace tavrin::engine

namespace tavrin::ua {
class Agent;
class UserAgent;
struct CallerIdentity;
}  // namespace tavrin::ua

namespace tavrin::endpoint {
struct Transmit;
}

namespace tavrin::nat {
class StackNat;
}

namespace tavrin::ffi {

struct StackConfig;
struct ConferenceCell;

// An entry of the stack's conference list: a local conference the stack
// created and has not destroyed.
struct AttachedConference {
  uint64_t handle = 0;
  std::shared_ptr<ConferenceCell> cell;
};

// What lives behind the stack lock.
struct StackState {
  StackState(util::Instant creation_instant, const std::shared_ptr<StackSlotGuard>& guard);
  ~StackState();

  // The monotonic instant of creation; now_ms counts from it.
  util::Instant creation;
  // The largest now_ms any successful export has passed; 0 at creation.
  uint64_t last_reading_ms = 0;

  HandleTable accounts;
  HandleTable calls;
  HandleTable subscriptions;
  HandleTable announcements;
  HandleTable resolve_dialogs;
  HandleTable message_sends;

  // The parts the poll drives; none until stack creation builds them.
  std::unique_ptr<ua::Agent> agent;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<nat::StackNat> nat;
  // The stack's audio device engine, the object Stack::audio_engine()
  // shares; null without device mode.
  audio::AudioEngine* audio_engine = nullptr;
  // The local conferences this stack created and has not destroyed.
  std::vector<AttachedConference> conferences;
  // The agent as stack creation builds it, the same object as `agent`; null
  // where `agent` is something else (a stand-in in tests), and then the
  // exports that feed or drain the agent refuse.
  ua::UserAgent* user_agent = nullptr;

  // What creation read from the configuration and keeps (the bind address,
  // the user agent text, the media options, the settings export's values);
  // null on a stack made without one.
  std::unique_ptr<StackConfig> config;
  // Transport 0's local address: the default local address of a received
  // datagram, moved by binding transport 0 again.
  util::SocketAddress main_local;
  // A transmit the application had no room for; handed out before anything else.
  std::unique_ptr<endpoint::Transmit> held_transmit;

  PollState poll;

  // The caller identity of each call this stack placed (this end's own
  // party, as its INVITE names it), by call id, for the identity views; a
  // call's entry goes when the call ends.
  std::unordered_map<uint32_t, std::shared_ptr<const ua::CallerIdentity>> identities;
};

class Stack {
 public:
  // The logger keeps a copy of the pseudonym key for the stack's life.
  Stack(util::Instant creation, std::shared_ptr<StackSlotGuard> guard, std::span<const uint8_t> pseudonym_key,
        EventSink sink = {});
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  uint8_t tag() const { return tag_; }

  // The stack lock: compare-and-swap from 0 to 1. Never waits. A poisoned
  // lock is taken all the same.
  bool try_lock();
  // Stores 0; poisons the lock when a panic is passing through.
  void unlock(bool panicking);
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  bool locked() const { return lock_word_.load(std::memory_order_acquire) != 0; }

  // Only while this thread holds the stack lock.
  StackState& state() { return state_; }

  // The stack's logger; records are made under the stack lock and flushed
  // without it.
  diag::Logger& logger() const { return *logger_; }
  const std::shared_ptr<diag::Logger>& shared_logger() const { return logger_; }

  // The end of every export frame, with no lock of the stack held: remembers
  // a refusal in the ring (behind its own mutex) and logs it, then flushes
  // the log queue.
  void log_refusal(const Outcome& outcome, uint64_t now_ms, util::Instant now);
  diag::RecentRefusals recent_refusals() const;

  // The record of the latest poll: its now_ms and the monotonic instant it ran.
  struct ClockRecord {
    uint64_t now_ms = 0;
    util::Instant at;
    bool polled = false;
  };
  void stamp_clock_record(uint64_t now_ms, util::Instant at);
  ClockRecord clock_record() const;

  // The state text the last busy poll kept, read without the stack lock when
  // the stack is in use, with the reading it was made at. Keeps `make()`
  // when none is kept yet or the kept one is 1000 ms or more older than
  // `reading_ms` (a reading below it counts as no time); answers whether it
  // made one.
  bool refresh_state_snapshot(uint64_t reading_ms, util::FunctionRef<std::string()> make);
  std::optional<diag::KeptStateText> state_snapshot() const;
  // Replaces the kept text with one made with the stack held.
  void keep_state_snapshot(diag::KeptStateText kept);

  // The converted events waiting for delivery, and where they go.
  EventQueue& events() { return events_; }
  const EventSink& event_sink() const { return sink_; }

  // The stack's audio device engine; none without device mode.
  std::shared_ptr<audio::AudioEngine> audio_engine() const { return audio_engine_; }
  // Gives the stack its engine; only before the stack is registered (the
  // `fill` of open_stack), since the audio exports read it without a lock.
  void set_audio_engine(std::shared_ptr<audio::AudioEngine> engine);

 private:
  std::shared_ptr<audio::AudioEngine> audio_engine_;
  std::atomic<uint32_t> lock_word_{0};
  std::atomic<bool> poisoned_{false};
  uint8_t tag_;
  StackState state_;
  std::shared_ptr<diag::Logger> logger_;

  mutable std::mutex refusals_mutex_;
  diag::RecentRefusals refusals_;

  mutable std::mutex clock_mutex_;
  ClockRecord clock_record_;

  mutable std::mutex snapshot_mutex_;
  std::optional<diag::KeptStateText> snapshot_;

  EventSink sink_;
  EventQueue events_;
};

// The process-wide registry of stacks (the call-media registry is in
// ffi/media_registry.hpp, the local-conference one in
// ffi/local_conference_frame.hpp). Media and conference handles carry the
// tag of their stack.
HandleRegistry<Stack>& stack_registry();

// Takes a stack slot, builds the stack around it and registers it: the part of
// stack creation that gives a stack its handle. Refusals carry the texts stack
// creation reports.
struct OpenedStack {
  uint64_t handle;
  std::shared_ptr<Stack> stack;
};
std::expected<OpenedStack, Refusal> open_stack(util::Instant creation, std::span<const uint8_t> pseudonym_key,
                                              EventSink sink = {});
// The same, with `fill` run on the new stack before its handle exists (stack
// creation moves what it built into the state there); a refusal of `fill`
// releases the stack and its slot.
std::expected<OpenedStack, Refusal> open_stack(util::Instant creation, std::span<const uint8_t> pseudonym_key,
                                              EventSink sink, util::FunctionRef<Outcome(Stack&)> fill);

// The stack's user agent as stack creation built it; status 9 "this stack
// has no user agent" where the agent is a stand-in.
std::expected<ua::UserAgent*, Refusal> stack_user_agent(StackState& state);

// Resolves a stack handle for an export: refuses a stack this thread is inside
// a frame of, then resolves through the registry.
std::expected<std::shared_ptr<Stack>, Refusal> resolve_for_export(uint64_t handle);

// Resolves a stack handle for an audio export: the stack's audio device engine
// (empty when it has none). Neither locks the stack nor looks at the frame list.
std::expected<std::shared_ptr<audio::AudioEngine>, Refusal> resolve_stack_for_audio(uint64_t handle);

// Removes a stack from the registry without locking it (what destroying a stack
// does to its handle); the stack lives on while a poll still holds it.
Outcome close_stack(uint64_t handle);

}  // namespace tavrin::ffi
