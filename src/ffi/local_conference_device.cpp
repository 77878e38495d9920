// The conference participant of the audio pump, and the hand-overs between
// a device-mode conference and the audio device engine.
#include "ffi/local_conference_device.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio/audio_controls.hpp"
#include "audio/audio_engine.hpp"
#include "audio/pump_command.hpp"
#include "engine/engine.hpp"
#include "engine/local_conference_mixer.hpp"
#include "ffi/local_conference_frame.hpp"
#include "tavrin.h"

namespace tavrin::ffi {
namespace {

// The conference as one participant of the pump. Each step lists the
// conference's handle on the pump thread's frame list, so that a callback
// run inside it (a member's processor, the pump's sink) that calls this
// conference is refused instead of waiting on the cell it holds.
class ConferenceParticipant final : public audio::AudioParticipant {
 public:
  ConferenceParticipant(std::shared_ptr<ConferenceCell> cell, uint64_t handle, size_t frame, uint32_t rate)
      : cell_(std::move(cell)), handle_(handle), frame_(frame), rate_(rate) {}

  std::optional<uint32_t> sample_rate() override { return rate_; }
  std::optional<size_t> frame_samples() override { return frame_; }

  audio::CapturedPacket capture(std::span<const int16_t> frame, util::Instant now) override {
    FrameListEntry listed(handle_);
    std::lock_guard lock(cell_->mutex);
    step(frame, now);
    return {};
  }

  bool playback(std::span<int16_t> buffer) override {
    std::lock_guard lock(cell_->mutex);
    (void)mixing(*cell_).read_speaker(buffer);
    return false;
  }

  // The packets are taken out under the cell's lock and handed to the sink
  // after it is released: the sink is the application's, and no library
  // lock is held while it runs.
  bool capture_into(uint64_t, std::span<const int16_t> frame, util::Instant now,
                    audio::TransmitSink& sink) override {
    FrameListEntry listed(handle_);
    std::vector<std::pair<uint64_t, audio::AudioPacket>> out;
    {
      std::lock_guard lock(cell_->mutex);
      step(frame, now);
      engine::MixingConference& conference = mixing(*cell_);
      while (std::optional<engine::ConferencePacket> packet = conference.poll_transmit()) {
        audio::AudioPacket handed{
            .protocol = packet->over_stream ? uint32_t{TAVRIN_TRANSPORT_TCP} : uint32_t{TAVRIN_TRANSPORT_UDP},
            .destination = packet->destination.to_string(),
            .payload = std::move(packet->bytes)};
        out.emplace_back(cell_->handle_of(engine::ConferenceMember::of_call(packet->call)), std::move(handed));
      }
    }
    for (const auto& [member, packet] : out) sink.transmit(member, packet);
    return false;
  }

  void set_render_delay(util::Duration) override {}

 private:
  // A refused step (a device frame of another length) is dropped.
  void step(std::span<const int16_t> frame, util::Instant now) {
    engine::MixingConference& conference = mixing(*cell_);
    const std::span<const int16_t> mine = conference.this_end_takes_part() ? frame : std::span<const int16_t>{};
    (void)conference.tick(mine, now);
  }

  std::shared_ptr<ConferenceCell> cell_;
  uint64_t handle_;
  size_t frame_;
  uint32_t rate_;
};

// A call member's own gain, mute and meters of the audio functions, kept
// working while a conference drives its media: the input controls on what
// it says, the output controls on what it hears.
class MemberLevelStage final : public engine::MemberStage {
 public:
  MemberLevelStage(std::shared_ptr<audio::AudioControls> input, std::shared_ptr<audio::AudioControls> output)
      : input_(std::move(input)), output_(std::move(output)) {}

  void apply_input(std::span<int16_t> frame, uint32_t rate) override { apply(*input_, frame, rate); }
  void apply_output(std::span<int16_t> frame, uint32_t rate) override { apply(*output_, frame, rate); }

 private:
  static void apply(audio::AudioControls& controls, std::span<int16_t> frame, uint32_t rate) {
    controls.set_meter_window(audio::meter_window_for_rate(rate));
    (void)controls.apply(frame);
  }

  std::shared_ptr<audio::AudioControls> input_;
  std::shared_ptr<audio::AudioControls> output_;
};

}  // namespace

Outcome join_audio_engine(Stack& stack, uint64_t conference, const std::shared_ptr<ConferenceCell>& cell) {
  std::shared_ptr<audio::AudioEngine> engine = stack.audio_engine();
  size_t frame = 0;
  uint32_t rate = 0;
  {
    std::lock_guard lock(cell->mutex);
    const engine::MixingConference& mixer = mixing(*cell);
    frame = mixer.frame_samples();
    rate = mixer.sample_rate();
  }
  std::lock_guard lock(engine->mutex());
  auto refused = engine->add_participant(conference, std::make_unique<ConferenceParticipant>(cell, conference, frame, rate));
  if (!refused) return {};
  // The engine keeps a participant it could not start with among its
  // pending ones: take it back.
  engine->remove_participant(conference);
  engine->remove_controls(conference);
  return refuse(TavrinStatus::DeviceUnusable, "the audio engine could not open its devices for the conference");
}

void leave_audio_engine(StackCall& held, uint64_t conference, ConferenceCell& cell) {
  std::shared_ptr<audio::AudioEngine> engine = held.stack.audio_engine();
  std::lock_guard lock(engine->mutex());
  engine->remove_participant(conference);
  engine->remove_controls(conference);
  if (!held.state.engine) return;
  std::lock_guard cell_lock(cell.mutex);
  const engine::MixingConference& mixer = mixing(cell);
  for (const ConferenceCell::MemberHandle& member : cell.member_handles) {
    if (!mixer.contains_call(member.call)) continue;
    std::weak_ptr<engine::MediaSession> media = held.state.engine->media_weak(member.call);
    if (media.expired()) continue;
    (void)engine->add_participant(member.handle, audio::CallMediaParticipant{std::move(media)});
  }
}

void audio_engine_releases_call(StackCall& held, uint64_t call, uint32_t call_id, ConferenceCell& cell) {
  std::shared_ptr<audio::AudioEngine> engine = held.stack.audio_engine();
  if (!engine) return;
  // A start of the call's media the poll has not handed to the engine yet
  // would put it back in the pump beside the conference.
  std::erase_if(held.state.poll.participant_changes,
                [&](const ParticipantChange& change) { return change.key == call && change.joining; });
  std::lock_guard lock(engine->mutex());
  engine->remove_participant(call);
  std::optional<audio::AudioEngine::ControlsPair> controls = engine->controls_for(call);
  if (!controls) return;
  std::lock_guard cell_lock(cell.mutex);
  // A member that vanished meanwhile needs no stage.
  (void)mixing(cell).set_member_sink(
      call_id, std::make_shared<MemberLevelStage>(std::move(controls->first), std::move(controls->second)));
}

void audio_engine_takes_call(StackCall& held, uint32_t call_id, uint64_t call) {
  std::shared_ptr<audio::AudioEngine> engine = held.stack.audio_engine();
  if (!engine || !held.state.engine) return;
  std::weak_ptr<engine::MediaSession> media = held.state.engine->media_weak(call_id);
  if (media.expired()) return;
  std::lock_guard lock(engine->mutex());
  (void)engine->add_participant(call, audio::CallMediaParticipant{std::move(media)});
}

}  // namespace tavrin::ffi
