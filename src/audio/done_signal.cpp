// The done flag of a worker thread.
#include "audio/done_signal.hpp"

namespace tavrin::audio {

void DoneSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool DoneSignal::is_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void DoneSignal::wait_for(std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  if (wait <= std::chrono::nanoseconds::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  // A wait too long to represent as a deadline waits until the flag is set.
  if (wait > std::chrono::steady_clock::time_point::max() - now) {
    changed_.wait(lock, [&] { return done_; });
    return;
  }
  changed_.wait_until(lock, now + wait, [&] { return done_; });
}

}  // namespace tavrin::audio
