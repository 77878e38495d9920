// A flag a worker raises when it has finished (its streams closed), which
// the engine waits for with a deadline and checks later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::audio {

class DoneSignal {
 public:
  // Sets the flag and wakes every waiter.
  void raise();
  bool is_done() const;
  // Returns once the flag is set or `wait` has passed.
  void wait_for(std::chrono::nanoseconds wait) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace tavrin::audio
