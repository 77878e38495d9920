// ConferenceUpdate: what a NOTIFY of a conference subscription did to the
// picture it holds; the conference documents give it and the agent's
// ConferenceChanged event carries it.
#pragma once

#include <cstdint>

namespace tavrin::ua {

enum class ConferenceUpdate : uint8_t { Applied = 0, Stale = 1, Resubscribe = 2, AwaitingFullState = 3, Ended = 4 };

}  // namespace tavrin::ua
