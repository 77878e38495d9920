// Starting the engine's detached, named worker threads.
#include "audio/worker_thread.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace tavrin::audio {

bool start_worker(std::string_view name, std::move_only_function<void()> job) {
  std::string kept(name.substr(0, kThreadNameLimit));
  try {
    std::thread thread([kept = std::move(kept), job = std::move(job)]() mutable {
      // A refused name changes nothing about the job.
      (void)pthread_setname_np(pthread_self(), kept.c_str());
      job();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tavrin::audio
