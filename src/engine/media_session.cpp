// The shared media session's queue and flags, its guard, the per-thread held
// set, the wake list and the entry sequence.
#include "engine/media_session.hpp"

#include <algorithm>
#include <exception>
#include <vector>

namespace tavrin::engine {

// --- MediaWakeList ---

void MediaWakeList::push(uint32_t call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

void MediaWakeList::push_front(uint32_t call) {
  std::lock_guard lock(mutex_);
  calls_.push_front(call);
}

std::optional<uint32_t> MediaWakeList::pop_front() {
  std::lock_guard lock(mutex_);
  if (calls_.empty()) return std::nullopt;
  uint32_t call = calls_.front();
  calls_.pop_front();
  return call;
}

void MediaWakeList::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

size_t MediaWakeList::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// --- MediaRetimeList ---

void MediaRetimeList::push(uint32_t call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

void MediaRetimeList::take(std::vector<uint32_t>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  calls_.swap(out);
}

size_t MediaRetimeList::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// --- MediaSession ---

namespace {

// Process-wide, never reset: two sessions never share a number.
std::atomic<uint64_t> sessions_made{0};

}  // namespace

MediaSession::MediaSession(uint32_t call, std::shared_ptr<MediaWakeList> wake_list)
    : call_(call),
      creation_number_(sessions_made.fetch_add(1, std::memory_order_relaxed) + 1),
      events_(call, std::move(wake_list)) {}

MediaSession::~MediaSession() = default;

void MediaSession::put_on_retime_list() {
  on_retime_list_ = true;
  retime_list_->push(call_);
}

// --- MediaSessionGuard ---

MediaSessionGuard::MediaSessionGuard(MediaSession& session)
    : session_(&session), lock_(session.mutex()), exceptions_at_entry_(std::uncaught_exceptions()) {}

MediaSessionGuard::MediaSessionGuard(MediaSession& session, std::try_to_lock_t)
    : session_(&session), lock_(session.mutex(), std::try_to_lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

MediaSessionGuard::MediaSessionGuard(MediaSessionGuard&& other) noexcept
    : session_(other.session_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

void MediaSessionGuard::unlock() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_entry_) session_->poison();
  lock_.unlock();
}

MediaSessionGuard::~MediaSessionGuard() { unlock(); }

// --- HeldMediaSet ---

namespace {

// A thread holds one session in nearly every frame and a few at most in
// nearly every other (a mix, a conference's tick), so the first few live in
// a trivially destructible thread-local array (no guard, no allocation); a
// vector takes the rest and is touched only while the array is full.
inline constexpr size_t kInlineHeld = 8;

struct InlineHeld {
  const MediaSession* sessions[kInlineHeld]{};
  size_t count = 0;
};

thread_local InlineHeld g_inline_held;

std::vector<const MediaSession*>& overflow_held() {
  thread_local std::vector<const MediaSession*> sessions;
  return sessions;
}

}  // namespace

bool HeldMediaSet::insert(const MediaSession* session) {
  InlineHeld& held = g_inline_held;
  if (held.count == 0) {
    // Nearly every entry: the thread holds nothing yet.
    held.sessions[0] = session;
    held.count = 1;
    return true;
  }
  if (holds(session)) return false;
  if (held.count < kInlineHeld) {
    held.sessions[held.count++] = session;
  } else {
    overflow_held().push_back(session);
  }
  return true;
}

void HeldMediaSet::remove(const MediaSession* session) {
  InlineHeld& held = g_inline_held;
  if (held.count != 0 && held.count < kInlineHeld && held.sessions[held.count - 1] == session) {
    // The session entered last, which leaves first in nearly every frame.
    --held.count;
    return;
  }
  const MediaSession** end = held.sessions + held.count;
  const MediaSession** found = std::find(held.sessions, end, session);
  if (held.count == kInlineHeld) {
    auto& overflow = overflow_held();
    if (found == end) {
      auto spilled = std::find(overflow.begin(), overflow.end(), session);
      if (spilled == overflow.end()) return;
      *spilled = overflow.back();
      overflow.pop_back();
      return;
    }
    if (!overflow.empty()) {
      // The array stays full while the vector holds any.
      *found = overflow.back();
      overflow.pop_back();
      return;
    }
  }
  if (found == end) return;
  *found = held.sessions[held.count - 1];
  --held.count;
}

bool HeldMediaSet::holds(const MediaSession* session) {
  const InlineHeld& held = g_inline_held;
  const MediaSession* const* end = held.sessions + held.count;
  if (std::find(held.sessions, end, session) != end) return true;
  if (held.count < kInlineHeld) return false;
  const auto& overflow = overflow_held();
  return std::find(overflow.begin(), overflow.end(), session) != overflow.end();
}

size_t HeldMediaSet::size() {
  const InlineHeld& held = g_inline_held;
  return held.count < kInlineHeld ? held.count : held.count + overflow_held().size();
}

EngineHold::EngineHold(MediaSession& session, TimerStep) : EngineHold(session) { retimes_ = false; }

void EngineHold::release() {
  if (!guard_) return;
  if (retimes_) session_->mark_for_retime();
  guard_.reset();
}

EngineHold::EngineHold(MediaSession& session) : session_(&session) {
  if (HeldMediaSet::holds(&session)) {
    usable_ = true;
  } else if (HeldMediaSet::size() == 0) {
    guard_.emplace(session);
    usable_ = true;
  } else {
    guard_.emplace(session, std::try_to_lock);
    usable_ = guard_->owns_lock();
  }
}

// --- Entry ---

std::string_view media_refusal_text(MediaRefusal refusal) {
  switch (refusal) {
    case MediaRefusal::Ended:
      return "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do "
             "with the handle is release it";
    case MediaRefusal::AlreadyInside:
      return "this thread is already inside this call's media, further down its own call stack";
  }
  return {};
}

MediaEntry::MediaEntry(MediaEntry&& other) noexcept
    : session_(std::move(other.session_)), exceptions_at_entry_(other.exceptions_at_entry_), locked_(other.locked_) {
  other.locked_ = false;
}

void MediaEntry::leave() {
  if (locked_) {
    session_->mark_for_retime();
    if (exceptions_at_entry_ != kHolderPoisons && std::uncaught_exceptions() > exceptions_at_entry_) {
      session_->poison();
    }
    session_->mutex().unlock();
    locked_ = false;
  }
  HeldMediaSet::remove(session_.get());
  session_.reset();
}

MediaEntry::~MediaEntry() {
  if (session_) leave();
}

std::expected<MediaEntry, MediaRefusal> enter_media(const std::weak_ptr<MediaSession>& weak) {
  return enter_upgraded_media(weak.lock());
}

std::optional<MediaRefusal> MediaEntry::enter(std::shared_ptr<MediaSession> session, PoisonedBy poisoned_by) {
  if (!session) return MediaRefusal::Ended;
  if (!HeldMediaSet::insert(session.get())) return MediaRefusal::AlreadyInside;
  session_ = std::move(session);
  exceptions_at_entry_ = poisoned_by == PoisonedBy::Holder ? kHolderPoisons : std::uncaught_exceptions();
  session_->mutex().lock();
  locked_ = true;
  if (session_->ended()) {
    leave();  // unlocks, leaves the held set, drops the reference
    return MediaRefusal::Ended;
  }
  return std::nullopt;
}

std::expected<MediaEntry, MediaRefusal> enter_upgraded_media(std::shared_ptr<MediaSession> session,
                                                             PoisonedBy poisoned_by) {
  MediaEntry entry;
  if (auto refused = entry.enter(std::move(session), poisoned_by)) return std::unexpected(*refused);
  return entry;
}

}  // namespace tavrin::engine
