// Detached threads of the audio engine, each started for one job. Linux
// keeps at most 15 bytes of a thread's name, so the names are that short; a
// longer name is cut, and a name the system refuses leaves the thread
// unnamed but running.
#pragma once

#include <functional>
#include <string_view>

namespace tavrin::audio {

inline constexpr std::string_view kProbeThreadName = "tavrin-aud-prb";
inline constexpr std::string_view kOpenThreadName = "tavrin-aud-open";
inline constexpr std::string_view kCloseThreadName = "tavrin-aud-cls";
inline constexpr std::string_view kPumpThreadName = "tavrin-audio";
inline constexpr size_t kThreadNameLimit = 15;
static_assert(kProbeThreadName.size() <= kThreadNameLimit && kOpenThreadName.size() <= kThreadNameLimit &&
              kCloseThreadName.size() <= kThreadNameLimit && kPumpThreadName.size() <= kThreadNameLimit);

// Starts a detached thread named `name` running `job`. False when the thread
// could not start; `job` (with what it holds) is then released on this
// thread.
bool start_worker(std::string_view name, std::move_only_function<void()> job);

}  // namespace tavrin::audio
