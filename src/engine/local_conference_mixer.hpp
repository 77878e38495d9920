// MixingConference: the local conference that mixes. Once per 20 ms tick it
// pulls each member call's received audio out of its media session into an
// NwayMixer, runs the mixer, and hands each call its mix-minus-self back to
// its session's capture path; this end's microphone frame goes in and its
// speaker frame comes out at the conference's own rate. Members are held by
// weak reference only: a call whose media ends leaves by itself at the next
// tick, and one whose codec changed is re-added with its gains and mutes.
//
// Lock order: the conference's own lock (held by its owner around every
// call) before a member's media session; a tick takes one session at a time
// and skips a session this thread already holds.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.hpp"
#include "engine/local_conference.hpp"
#include "engine/local_recording.hpp"
#include "engine/media_session.hpp"
#include "media/formats/recording_output.hpp"
#include "media/nway/nway_mixer.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct LocalConferenceConfig {
  uint32_t max_members = 0;   // 0: 16
  bool local = true;          // this end takes part
  uint32_t sample_rate = 0;   // this end's rate; 0: 16000
};

// One packet a member's capture path produced, copied out.
struct ConferencePacket {
  uint32_t call = 0;
  std::vector<uint8_t> bytes;
  util::SocketAddress destination;
  bool over_stream = false;
};

// The packets a tick produced, oldest first, at most `limit` of them (the
// oldest dropped). Each slot keeps its byte storage when its packet is
// dropped or taken by peek and pop, so that a conference whose packets are
// taken that way allocates nothing per packet once its slots have grown.
class ConferencePacketQueue {
 public:
  explicit ConferencePacketQueue(size_t limit) : limit_(limit) {}
  // Appends a copy of `bytes`; false when the oldest packet was dropped for it.
  bool push(uint32_t call, std::span<const uint8_t> bytes, const util::SocketAddress& destination, bool over_stream);
  // The oldest packet, left queued; none when empty. Valid until the next
  // push or pop.
  const ConferencePacket* front() const { return count_ == 0 ? nullptr : &slots_[head_]; }
  void pop();
  // The oldest packet taken out with its storage.
  std::optional<ConferencePacket> take();
  size_t size() const { return count_; }

 private:
  void grow();
  std::vector<ConferencePacket> slots_;
  size_t limit_;
  size_t head_ = 0;
  size_t count_ = 0;
};

enum class ConferenceDirection : uint8_t { Input = 0, Output = 1 };

// What a call member's frames pass through besides the mixer's own levels
// (in device mode, the call's gain, mute and meters of the audio engine).
// Each frame comes at the call's decode rate, `rate`.
class MemberStage {
 public:
  virtual ~MemberStage() = default;
  // What the member says, before it goes into the mix.
  virtual void apply_input(std::span<int16_t> frame, uint32_t rate) = 0;
  // What the member hears, after the mix, before its media sends it.
  virtual void apply_output(std::span<int16_t> frame, uint32_t rate) = 0;
};

class MixingConference final : public LocalConference {
 public:
  static constexpr size_t kEventLimit = 256;
  static constexpr size_t kPacketLimit = 1024;
  static constexpr uint32_t kDefaultMembers = 16;
  static constexpr uint32_t kDefaultRate = 16000;

  static std::expected<std::unique_ptr<MixingConference>, EngineError> create(const LocalConferenceConfig& config,
                                                                              uint64_t identifier);
  ~MixingConference() override;
  MixingConference(const MixingConference&) = delete;
  MixingConference& operator=(const MixingConference&) = delete;

  std::expected<void, EngineError> add_member(uint32_t call, std::weak_ptr<MediaSession> session);
  std::expected<void, EngineError> remove_member(uint32_t call);
  // Puts a stage on a call member's frames (none takes it off);
  // NotInConference for a call that is not a member.
  std::expected<void, EngineError> set_member_sink(uint32_t call, std::shared_ptr<MemberStage> stage);
  bool contains_call(uint32_t call) const override;
  // The calls in the order they joined.
  std::vector<uint32_t> member_calls() const;

  // Gains in the mixer's Q15 form.
  std::expected<void, EngineError> set_gain(ConferenceMember member, ConferenceDirection direction, int32_t gain);
  std::expected<void, EngineError> set_muted(ConferenceMember member, ConferenceDirection direction, bool muted);
  std::expected<int32_t, EngineError> member_gain(ConferenceMember member, ConferenceDirection direction) const;
  std::expected<bool, EngineError> member_muted(ConferenceMember member, ConferenceDirection direction) const;
  std::expected<bool, EngineError> member_talking(ConferenceMember member) const;

  // One 20 ms step; `microphone` is this end's frame (empty when this end
  // does not take part). Its only error is LocalFrame, before anything moves.
  std::expected<void, EngineError> tick(std::span<const int16_t> microphone, util::Instant now);
  // This end's speaker: what the mixer holds, then zeros; the count copied.
  size_t read_speaker(std::span<int16_t> out);
  std::optional<ConferencePacket> poll_transmit();
  // The oldest packet without taking it (none when empty), valid until the
  // next tick or pop_transmit; pop_transmit drops it. A caller that copies
  // the bytes out this way leaves their storage to the next packet.
  const ConferencePacket* peek_transmit() const { return packets_.front(); }
  void pop_transmit() { packets_.pop(); }

  std::expected<void, EngineError> start_recording(std::unique_ptr<media::formats::RecordingOutput> sink,
                                                   const LocalRecordingOptions& options);
  std::expected<void, EngineError> stop_recording();
  std::optional<util::Duration> recording_duration() const;
  bool recording() const { return recording_ != nullptr; }

  std::optional<LocalConferenceEvent> pop_event() override;
  uint64_t member_count() const override { return mixer_.member_count(); }
  std::span<const ConferenceMember> talkers() const override { return talkers_; }

  size_t capacity() const { return mixer_.capacity(); }
  bool this_end_takes_part() const { return this_end_.has_value(); }
  uint32_t sample_rate() const { return media::nway::rate_of_code(rate_code_); }
  size_t frame_samples() const { return media::nway::frame_of_code(rate_code_); }
  uint64_t packets_dropped() const { return packets_dropped_; }
  uint64_t events_dropped() const { return events_dropped_; }
  size_t packets_queued() const { return packets_.size(); }

 private:
  struct Member {
    uint32_t call = 0;
    std::weak_ptr<MediaSession> session;
    media::nway::MemberKey key;
    size_t frame = 0;      // N: the call's frame at its decode rate
    uint32_t rate = 0;     // the call's decode rate
    uint64_t credit = 0;   // samples owed to the mixer
    std::vector<int16_t> buffer;
    std::shared_ptr<MemberStage> stage;
  };
  MixingConference(media::nway::NwayMixer mixer, std::optional<media::nway::MemberKey> this_end, uint8_t rate_code,
                   uint64_t identifier);
  void queue(LocalConferenceEvent event);
  std::expected<media::nway::MemberKey, EngineError> key_of(const ConferenceMember& member) const;
  Member* find(uint32_t call);
  void remove_with(uint32_t call, Departure departure);
  void readd(uint32_t call, uint32_t rate, size_t frame);
  void pull(std::vector<uint32_t>& gone, std::vector<std::pair<uint32_t, std::pair<uint32_t, size_t>>>& changed);
  void push(std::vector<uint32_t>& gone, util::Instant now);
  void record();
  void update_talkers();

  media::nway::NwayMixer mixer_;
  std::vector<Member> members_;
  std::optional<media::nway::MemberKey> this_end_;
  uint8_t rate_code_;
  std::vector<ConferenceMember> talkers_;
  // The tick's talker list being built, kept so that a tick allocates none.
  std::vector<ConferenceMember> talkers_scratch_;
  std::deque<LocalConferenceEvent> events_;
  ConferencePacketQueue packets_{kPacketLimit};
  uint64_t events_dropped_ = 0;
  uint64_t packets_dropped_ = 0;
  std::vector<int16_t> record_buffer_;
  std::unique_ptr<LocalRecording> recording_;
  uint64_t serial_state_;
};

}  // namespace tavrin::engine
