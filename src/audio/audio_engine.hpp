// The audio device engine of device mode. This build has no platform audio
// backend, so no stack holds one; the type is named here so that the C
// interface can resolve a stack's engine (and find none).
#pragma once

namespace tavrin::audio {

class AudioEngine;

}  // namespace tavrin::audio
