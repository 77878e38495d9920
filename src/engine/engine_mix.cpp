// Joined calls and the mixing of two calls with this end's audio: joining
// and leaving a pair, the end of a paired call's media, and one frame of a
// three-way mix at the calls' own rate.
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"
#include "media/nway/mix_weighted.hpp"

namespace tavrin::engine {
namespace {

// One half of each of two inputs.
constexpr int32_t kHalves[] = {16384, 16384};

// Two calls are mixed without resampling only when they decode at one rate
// and cut frames of one length.
bool mixable(CallMediaSession& a, CallMediaSession& b) {
  return codec_decode_rate(a.codec()) == codec_decode_rate(b.codec()) &&
         a.codec_state().frame_samples == b.codec_state().frame_samples;
}

void mix_halves(std::span<int16_t> out, std::span<const int16_t> x, std::span<const int16_t> y) {
  const std::span<const int16_t> inputs[] = {x, y};
  (void)media::nway::mix_weighted(out, inputs, kHalves);
}

// The frames one mix works on, grown once per thread to the frame length.
// Nothing that runs inside a mix on this thread can start another: a media
// export from inside a call's media is refused.
struct MixFrames {
  std::vector<int16_t> played_a, played_b, to_a, to_b;
};

}  // namespace

std::expected<void, EngineError> Engine::join_calls(uint32_t a, uint32_t b) {
  if (a == b) return std::unexpected(engine_errors::same_call());
  if (joined_.contains(a) || joined_.contains(b)) return std::unexpected(engine_errors::already_joined());
  const auto found_a = media_.find(a);
  const auto found_b = media_.find(b);
  if (found_a == media_.end() || found_b == media_.end()) return std::unexpected(engine_errors::no_such_call());
  bool compatible = false;
  {
    // Ended media, or media this thread is already inside (no export reaches
    // here from inside a call's media), counts as none.
    auto entered = enter_media_pair(found_a->second, found_b->second);
    if (!entered) return std::unexpected(engine_errors::no_such_call());
    auto* session_a = dynamic_cast<CallMediaSession*>(&entered->first.session());
    auto* session_b = dynamic_cast<CallMediaSession*>(&entered->second.session());
    if (session_a == nullptr || session_b == nullptr) return std::unexpected(engine_errors::no_such_call());
    compatible = mixable(*session_a, *session_b);
  }  // b's session is left first, then a's
  if (!compatible) return std::unexpected(engine_errors::join_incompatible());
  joined_.join(a, b);
  return {};
}

std::expected<uint32_t, EngineError> Engine::leave_call(uint32_t call) {
  const auto partner = joined_.leave(call);
  if (!partner) return std::unexpected(engine_errors::not_joined());
  return *partner;
}

std::optional<uint32_t> Engine::joined_partner(uint32_t call) const { return joined_.partner(call); }

std::optional<uint32_t> Engine::unjoin_ended_call(uint32_t call) {
  const auto partner = joined_.leave(call);
  if (partner) queue_media_event(*partner, media_events::Unjoined{});
  return partner;
}

std::expected<MixOutcome, EngineError> Engine::mix_media(CallMediaSession& a, CallMediaSession& b,
                                                         std::span<const int16_t> mic, std::span<int16_t> speaker,
                                                         util::Instant now) {
  // One session twice would capture twice into one buffer; the exports
  // refuse it before they get here.
  if (&a == &b) return std::unexpected(engine_errors::same_call());
  if (!mixable(a, b)) return std::unexpected(engine_errors::join_incompatible());
  thread_local MixFrames frames;
  const auto na = static_cast<size_t>(a.codec_state().frame_samples);
  const auto nb = static_cast<size_t>(b.codec_state().frame_samples);
  frames.played_a.resize(na);
  frames.played_b.resize(nb);
  frames.to_a.resize(na);
  frames.to_b.resize(nb);
  // 1. Each call's far end, at its decode rate.
  (void)a.playback_frame(frames.played_a);
  (void)b.playback_frame(frames.played_b);
  // 2. This end hears both far ends.
  mix_halves(speaker, frames.played_a, frames.played_b);
  // 3. a hears this end and b's far end.
  mix_halves(frames.to_a, mic, frames.played_b);
  auto sent_a = a.capture_frame(frames.to_a, now);
  if (!sent_a) return std::unexpected(std::move(sent_a.error()));
  // 4. b hears this end and a's far end.
  mix_halves(frames.to_b, mic, frames.played_a);
  auto sent_b = b.capture_frame(frames.to_b, now);
  if (!sent_b) return std::unexpected(std::move(sent_b.error()));
  return MixOutcome{.a = *sent_a, .b = *sent_b};
}

}  // namespace tavrin::engine
