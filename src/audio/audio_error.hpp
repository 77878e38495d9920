// The device error of the audio engine: no device in the asked direction, a
// refusal with its reason (from the platform, or from the engine on its
// behalf), or no answer within the engine's device deadline.
#pragma once

#include <string>
#include <utility>

namespace tavrin::audio {

struct AudioError {
  enum class Kind : uint8_t { NoDevice, Refused, TimedOut };

  Kind kind = Kind::NoDevice;
  // Why the open was refused; empty for the other kinds.
  std::string text;

  static AudioError no_device() { return {Kind::NoDevice, {}}; }
  static AudioError refused(std::string why) { return {Kind::Refused, std::move(why)}; }
  static AudioError timed_out() { return {Kind::TimedOut, {}}; }

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace tavrin::audio
