// DeadlockWatchdog: aborts the test program when the scope it guards has not
// ended within a limit, so that threads that deadlock fail a concurrency test
// at once instead of hanging it until ctest kills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tavrin::test {

class DeadlockWatchdog {
 public:
  // `what` names the threads in the message printed before the abort.
  DeadlockWatchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: threads still running after the limit, deadlocked\n", what);
            std::abort();
          }
        }) {}
  DeadlockWatchdog(const DeadlockWatchdog&) = delete;
  DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;
  ~DeadlockWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tavrin::test
