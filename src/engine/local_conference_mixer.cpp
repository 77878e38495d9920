// The mixing local conference: membership, the 20 ms tick, talkers, the
// queues and the recording of the mix.
#include "engine/local_conference_mixer.hpp"

#include <algorithm>
#include <utility>

#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "util/split_mix64.hpp"

namespace tavrin::engine {
namespace {

using media::nway::MemberKey;
using media::nway::NwayErrorKind;

// The rate code of a rate the mixer takes; none for another rate.
std::optional<uint8_t> code_of_rate(uint32_t rate) {
  // Tries the codes 0 to 3 in turn, so a rate that equals none of their rates falls through to
  // none.
  for (uint8_t code = 0; code < 4; ++code)
    if (media::nway::rate_of_code(code) == rate) return code;
  return std::nullopt;
}

// What the mixer is given per push for a call with n-sample frames whose
// 20 ms frame is f: n when n divides f, else n rounded up to whole 20 ms
// frames.
size_t packet_frame_of(size_t f, size_t n) {
  // With f = 160, n = 80 divides f and stays 80; n = 120 does not and becomes 160; n = 240 becomes
  // 160 * ((240 + 159) / 160) = 320. n must not be zero, which both callers rule out first.
  if (f < n || f % n != 0) return f * ((n + f - 1) / f);
  return n;
}

// A call's decode rate and frame length now, under its session's lock.
struct CallFormat {
  uint32_t rate = 0;
  size_t frame = 0;
};

// The caller must be inside the session, since the codec can change under its lock. The result is
// a copy that outlives the entry.
CallFormat format_of(CallMediaSession& session) {
  return {codec_decode_rate(session.codec()), static_cast<size_t>(session.codec_state().frame_samples)};
}

}  // namespace

MixingConference::MixingConference(media::nway::NwayMixer mixer, std::optional<MemberKey> this_end,
                                   uint8_t rate_code, uint64_t identifier)
    : mixer_(std::move(mixer)),
      this_end_(this_end),
      rate_code_(rate_code),
      record_buffer_(media::nway::frame_of_code(rate_code)),
      serial_state_(identifier) {}

// Finishes a recording that is still running. A destructor has no way to report, so the result is
// dropped, including the ordinary one that nothing was being recorded.
MixingConference::~MixingConference() { (void)stop_recording(); }

std::expected<std::unique_ptr<MixingConference>, EngineError> MixingConference::create(
    const LocalConferenceConfig& config, uint64_t identifier) {
  const size_t capacity = config.max_members == 0 ? kDefaultMembers : config.max_members;
  auto mixer = media::nway::NwayMixer::create(capacity);
  if (!mixer) return std::unexpected(engine_errors::conference_full(capacity));
  // Without this end the code stays 1 and config.sample_rate is not read; a recording then runs at
  // the rate of code 1.
  uint8_t rate_code = 1;
  std::optional<MemberKey> this_end;
  if (config.local) {
    const uint32_t rate = config.sample_rate == 0 ? kDefaultRate : config.sample_rate;
    const auto code = code_of_rate(rate);
    if (!code) return std::unexpected(engine_errors::conference_incompatible(rate, 0));
    rate_code = *code;
    const size_t frame = media::nway::frame_of_code(rate_code);
    // This end takes one of the mixer's places, so a capacity of 16 leaves 15 for calls.
    auto key = mixer->add_member(frame, rate_code);
    if (!key) {
      if (key.error().kind == NwayErrorKind::Full) return std::unexpected(engine_errors::conference_full(capacity));
      return std::unexpected(engine_errors::conference_incompatible(rate, frame));
    }
    this_end = *key;
  }
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<MixingConference> made(new MixingConference(std::move(*mixer), this_end, rate_code, identifier));
  if (this_end) made->queue(conference_events::Joined{ConferenceMember::this_end()});
  return made;
}

// At 256 waiting events the oldest gives way to the new one. The count of dropped events stops at
// its maximum instead of wrapping to zero.
void MixingConference::queue(LocalConferenceEvent event) {
  if (events_.size() >= kEventLimit) {
    events_.pop_front();
    if (events_dropped_ != UINT64_MAX) ++events_dropped_;
  }
  events_.push_back(std::move(event));
}

std::optional<LocalConferenceEvent> MixingConference::pop_event() {
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// The pointer goes into members_, so it holds only until a member is added or erased.
MixingConference::Member* MixingConference::find(uint32_t call) {
  const auto found = std::ranges::find(members_, call, &Member::call);
  return found == members_.end() ? nullptr : &*found;
}

std::expected<void, EngineError> MixingConference::set_member_sink(uint32_t call,
                                                                  std::shared_ptr<MemberStage> stage) {
  Member* member = find(call);
  if (member == nullptr) return std::unexpected(engine_errors::not_in_conference());
  member->stage = std::move(stage);
  return {};
}

bool MixingConference::contains_call(uint32_t call) const {
  return std::ranges::find(members_, call, &Member::call) != members_.end();
}

std::vector<uint32_t> MixingConference::member_calls() const {
  std::vector<uint32_t> calls;
  calls.reserve(members_.size());
  for (const auto& member : members_) calls.push_back(member.call);
  return calls;
}

// Membership and room are checked before the session is entered, so those refusals never wait on a
// call's media. The member is recorded and Joined queued only once the mixer has accepted it.
std::expected<void, EngineError> MixingConference::add_member(uint32_t call, std::weak_ptr<MediaSession> session) {
  if (contains_call(call)) return std::unexpected(engine_errors::in_conference());
  if (mixer_.member_count() >= mixer_.capacity())
    return std::unexpected(engine_errors::conference_full(mixer_.capacity()));
  CallFormat format;
  {
    // The entry lasts for this block only: the format is copied out and the session left before
    // the mixer or the member list changes.
    auto entered = enter_media(session);
    // Any refusal becomes no_such_call, whether the session has ended or this thread is already
    // inside it.
    if (!entered) return std::unexpected(engine_errors::no_such_call());
    auto* call_session = dynamic_cast<CallMediaSession*>(&entered->session());
    if (call_session == nullptr) return std::unexpected(engine_errors::no_such_call());
    format = format_of(*call_session);
  }
  const uint8_t code = format.rate == 8000 ? 0 : format.rate == 16000 ? 1 : 3;
  const size_t twenty_ms = media::nway::frame_of_code(code);
  // Must come before packet_frame_of, which divides by the frame length.
  if (format.frame == 0) return std::unexpected(engine_errors::conference_incompatible(format.rate, 0));
  auto key = mixer_.add_member(packet_frame_of(twenty_ms, format.frame), code);
  if (!key) {
    if (key.error().kind == NwayErrorKind::Full)
      return std::unexpected(engine_errors::conference_full(mixer_.capacity()));
    return std::unexpected(engine_errors::conference_incompatible(format.rate, format.frame));
  }
  // The buffer holds exactly one frame of the call. pull and push both use it, for audio in and
  // audio out, and readd resizes it when the format changes.
  members_.push_back(Member{.call = call,
                            .session = std::move(session),
                            .key = *key,
                            .frame = format.frame,
                            .rate = format.rate,
                            .credit = 0,
                            .buffer = std::vector<int16_t>(format.frame),
                            .stage = nullptr});
  queue(conference_events::Joined{ConferenceMember::of_call(call)});
  return {};
}

std::expected<void, EngineError> MixingConference::remove_member(uint32_t call) {
  // Checked here because remove_with returns silently for a call it does not find.
  if (!contains_call(call)) return std::unexpected(engine_errors::not_in_conference());
  remove_with(call, Departure::Removed);
  return {};
}

// The mixer goes first, since the key it needs is lost with the erased member. The call also
// leaves talkers_ at once, so talkers() does not name it before the next tick; the Left event
// stands for that change, and no TalkersChanged is queued here.
void MixingConference::remove_with(uint32_t call, Departure departure) {
  const auto found = std::ranges::find(members_, call, &Member::call);
  if (found == members_.end()) return;
  (void)mixer_.remove_member(found->key);
  members_.erase(found);
  std::erase(talkers_, ConferenceMember::of_call(call));
  queue(conference_events::Left{call, departure});
}

// The membership check shared by the gain, mute and talking methods: it turns a member into its
// mixer key. This end has one only when create added it.
std::expected<MemberKey, EngineError> MixingConference::key_of(const ConferenceMember& member) const {
  if (member.is_this_end()) {
    if (!this_end_) return std::unexpected(engine_errors::not_in_conference());
    return *this_end_;
  }
  const auto found = std::ranges::find(members_, *member.call, &Member::call);
  if (found == members_.end()) return std::unexpected(engine_errors::not_in_conference());
  return found->key;
}

// The one failure reported is that of a member key_of does not find. The key is looked up anew on
// each call, because readd gives a member a new one.
std::expected<void, EngineError> MixingConference::set_gain(ConferenceMember member, ConferenceDirection direction,
                                                            int32_t gain) {
  auto key = key_of(member);
  if (!key) return std::unexpected(key.error());
  (void)(direction == ConferenceDirection::Input ? mixer_.set_gain_input(*key, gain)
                                                 : mixer_.set_gain_output(*key, gain));
  return {};
}

std::expected<void, EngineError> MixingConference::set_muted(ConferenceMember member, ConferenceDirection direction,
                                                             bool muted) {
  auto key = key_of(member);
  if (!key) return std::unexpected(key.error());
  (void)(direction == ConferenceDirection::Input ? mixer_.set_muted_input(*key, muted)
                                                 : mixer_.set_muted_output(*key, muted));
  return {};
}

std::expected<int32_t, EngineError> MixingConference::member_gain(ConferenceMember member,
                                                                  ConferenceDirection direction) const {
  auto key = key_of(member);
  if (!key) return std::unexpected(key.error());
  const auto settings = mixer_.member_settings(*key);
  if (!settings) return std::unexpected(engine_errors::not_in_conference());
  return direction == ConferenceDirection::Input ? settings->gain_input : settings->gain_output;
}

std::expected<bool, EngineError> MixingConference::member_muted(ConferenceMember member,
                                                                ConferenceDirection direction) const {
  auto key = key_of(member);
  if (!key) return std::unexpected(key.error());
  const auto settings = mixer_.member_settings(*key);
  if (!settings) return std::unexpected(engine_errors::not_in_conference());
  return direction == ConferenceDirection::Input ? settings->muted_input : settings->muted_output;
}

std::expected<bool, EngineError> MixingConference::member_talking(ConferenceMember member) const {
  auto key = key_of(member);
  if (!key) return std::unexpected(key.error());
  const auto talking = mixer_.is_talking(*key);
  if (!talking) return std::unexpected(engine_errors::not_in_conference());
  return *talking;
}

// A tick runs in a fixed order: audio in, members dropped or re-added, one mix, audio out, then
// the recording and the talkers, which read what that mix left. When this end takes no part,
// `microphone` is ignored.
std::expected<void, EngineError> MixingConference::tick(std::span<const int16_t> microphone, util::Instant now) {
  if (this_end_) {
    const size_t expected = media::nway::frame_of_code(rate_code_);
    if (microphone.size() != expected) return std::unexpected(engine_errors::local_frame(expected, microphone.size()));
    (void)mixer_.push_input(*this_end_, microphone);
  }
  // pull only notes which calls to drop or re-add. Doing it there would erase from members_ while
  // the loop is walking it.
  std::vector<uint32_t> gone;
  std::vector<std::pair<uint32_t, std::pair<uint32_t, size_t>>> changed;
  pull(gone, changed);
  // Done before the mix, so that a call whose media ended is no longer a member when the mixer
  // runs.
  for (const uint32_t call : gone) remove_with(call, Departure::MediaEnded);
  for (const auto& [call, format] : changed) readd(call, format.first, format.second);
  mixer_.tick();
  // Used again for the second pass: no session stays locked during the mix, so one can end between
  // pull and push.
  gone.clear();
  push(gone, now);
  for (const uint32_t call : gone) remove_with(call, Departure::MediaEnded);
  record();
  update_talkers();
  return {};
}

void MixingConference::pull(std::vector<uint32_t>& gone,
                            std::vector<std::pair<uint32_t, std::pair<uint32_t, size_t>>>& changed) {
  for (auto& member : members_) {
    // Credit turns 20 ms ticks into whole call frames. With 160 samples a tick and frames of 240,
    // it reaches 160 (no pull), 320 (one pull, 80 left) and 240 (one pull, 0 left): two frames in
    // three ticks. It is added before the session is entered, so a skipped tick is made up at the
    // next one.
    if (const auto code = code_of_rate(member.rate)) member.credit += media::nway::frame_of_code(*code);
    auto entered = enter_media(member.session);
    if (!entered) {
      if (entered.error() == MediaRefusal::Ended) gone.push_back(member.call);
      continue;  // held further down this thread's own stack: skipped this tick
    }
    auto* session = dynamic_cast<CallMediaSession*>(&entered->session());
    if (session == nullptr) {
      gone.push_back(member.call);
      continue;
    }
    const CallFormat format = format_of(*session);
    // Tested before any audio is pulled, because the buffer and the mixer key still fit the old
    // format. The call adds nothing to this tick's mix.
    if (format.rate != member.rate || format.frame != member.frame) {
      changed.push_back({member.call, {format.rate, format.frame}});
      continue;
    }
    while (member.credit >= member.frame) {
      (void)session->playback_frame(member.buffer);
      // The stage works on the buffer in place before the mixer gets it, so the other members and
      // the recording hear its effect.
      if (member.stage) member.stage->apply_input(member.buffer, member.rate);
      (void)mixer_.push_input(member.key, member.buffer);
      member.credit -= member.frame;
    }
  }
}

// Swaps the member's mixer entry for one in the new format. On success its place in the joining
// order, its session and its stage stay, and no event is queued.
void MixingConference::readd(uint32_t call, uint32_t rate, size_t frame) {
  Member* member = find(call);
  if (member == nullptr) return;
  // Read before the removal, after which the old key no longer leads to the settings.
  const auto settings = mixer_.member_settings(member->key);
  (void)mixer_.remove_member(member->key);
  const auto code = code_of_rate(rate);
  std::optional<MemberKey> key;
  if (code && frame != 0) {
    auto added = mixer_.add_member(packet_frame_of(media::nway::frame_of_code(*code), frame), *code);
    if (added) key = *added;
  }
  // The mixer has already let the member go, so only this class's own records are left to clear
  // and remove_with is not used.
  if (!key) {
    members_.erase(std::ranges::find(members_, call, &Member::call));
    std::erase(talkers_, ConferenceMember::of_call(call));
    queue(conference_events::Left{call, Departure::MediaChanged});
    return;
  }
  if (settings) {
    (void)mixer_.set_gain_input(*key, settings->gain_input);
    (void)mixer_.set_gain_output(*key, settings->gain_output);
    (void)mixer_.set_muted_input(*key, settings->muted_input);
    (void)mixer_.set_muted_output(*key, settings->muted_output);
  }
  // The credit restarts at zero because it was counted in samples of the old rate, and the buffer
  // must match the new frame before the next pull or push.
  member->key = *key;
  member->rate = rate;
  member->frame = frame;
  member->credit = 0;
  member->buffer.assign(frame, 0);
}

void MixingConference::push(std::vector<uint32_t>& gone, util::Instant now) {
  for (auto& member : members_) {
    auto entered = enter_media(member.session);
    if (!entered) {
      if (entered.error() == MediaRefusal::Ended) gone.push_back(member.call);
      continue;
    }
    auto* session = dynamic_cast<CallMediaSession*>(&entered->session());
    if (session == nullptr) {
      gone.push_back(member.call);
      continue;
    }
    // Only whole frames leave, and a remainder waits in the mixer for a later tick. A key the
    // mixer does not know counts as zero pending and ends the loop.
    while (mixer_.output_pending(member.key).value_or(0) >= member.frame) {
      (void)mixer_.pop_output(member.key, member.buffer);
      if (member.stage) member.stage->apply_output(member.buffer, member.rate);
      auto sent = session->capture_frame(member.buffer, now);
      // The outer test is a failed capture, the inner one a frame that produced no packet. Either
      // way the frame is used up and the loop goes on to the next.
      if (!sent || !*sent) continue;
      const auto& transmit = **sent;
      // The payload is copied while the session is still entered. False means that an older packet
      // was dropped to make room, not that this one was lost.
      if (!packets_.push(member.call, transmit.payload, transmit.destination, transmit.over_stream) &&
          packets_dropped_ != UINT64_MAX) {
        ++packets_dropped_;
      }
    }
  }
}

// The single mix is passed for both of write's inputs; start_recording has already refused stereo.
// A write error ends the recording and its tap but not the tick, so the event is the only report
// of it.
void MixingConference::record() {
  if (!recording_) return;
  const size_t taken = mixer_.pop_record(record_buffer_);
  const std::span<const int16_t> frame(record_buffer_.data(), taken);
  auto written = recording_->write(frame, frame);
  if (written) return;
  recording_.reset();
  mixer_.stop_record_tap();
  queue(conference_events::RecordingStopped{std::move(written.error())});
}

// Builds the new list in the scratch vector and compares it with the last one. Order counts: the
// same talkers in another order of loudness are a change.
void MixingConference::update_talkers() {
  std::vector<ConferenceMember>& now = talkers_scratch_;
  now.clear();
  for (const MemberKey key : mixer_.talkers()) {
    if (this_end_ && key == *this_end_) {
      now.push_back(ConferenceMember::this_end());
      continue;
    }
    const auto found = std::ranges::find(members_, key, &Member::key);
    // A key without a member here is left out of the list.
    if (found != members_.end()) now.push_back(ConferenceMember::of_call(found->call));
  }
  if (now == talkers_) return;
  // The swap keeps the storage of both vectors for later ticks. A span taken from talkers()
  // earlier must not be used after it.
  talkers_.swap(now);
  queue(conference_events::TalkersChanged{});
}

// If `out` has 320 samples and the mixer gives 200, the last 120 become zeros and 200 is returned.
// Without this end all of it is zeros and the result is 0.
size_t MixingConference::read_speaker(std::span<int16_t> out) {
  size_t copied = 0;
  if (this_end_) copied = mixer_.pop_output(*this_end_, out).value_or(0);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), int16_t{0});
  return copied;
}

std::optional<ConferencePacket> MixingConference::poll_transmit() { return packets_.take(); }

// The slots form a ring whose packets start at head_ and run for count_ places. With 8 slots,
// head_ 6 and count_ 3, slots 6, 7 and 0 are in use and the next packet goes to (6 + 3) % 8 = 1.
bool ConferencePacketQueue::push(uint32_t call, std::span<const uint8_t> bytes,
                                 const util::SocketAddress& destination, bool over_stream) {
  bool kept_all = true;
  if (count_ == slots_.size() && slots_.size() < limit_) grow();
  // The slots can still be empty here only when the limit is zero; that case must return before
  // the modulo by their number.
  if (count_ == slots_.size()) {
    // Full at the limit: the oldest goes, its slot takes the new packet.
    if (slots_.empty()) return false;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    kept_all = false;
  }
  ConferencePacket& slot = slots_[(head_ + count_) % slots_.size()];
  slot.call = call;
  // assign reuses the slot's storage when it is large enough, which is why pop leaves the old
  // bytes in place.
  slot.bytes.assign(bytes.begin(), bytes.end());
  slot.destination = destination;
  slot.over_stream = over_stream;
  ++count_;
  return kept_all;
}

void ConferencePacketQueue::pop() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

// The storage leaves with the packet, so the next push into this slot allocates again. The slot is
// emptied before pop moves head_ past it.
std::optional<ConferencePacket> ConferencePacketQueue::take() {
  if (count_ == 0) return std::nullopt;
  ConferencePacket packet = std::move(slots_[head_]);
  slots_[head_].bytes = {};
  pop();
  return packet;
}

// Doubles the slots (up to the limit), the queued packets first in order.
void ConferencePacketQueue::grow() {
  // From nothing the size goes to 8 and then doubles; a limit of 100 gives 8, 16, 32, 64, 100.
  const size_t size = std::min(limit_, std::max<size_t>(8, 2 * slots_.size()));
  std::vector<ConferencePacket> grown(size);
  // push calls this only when every slot is in use, so all of them are moved, the oldest to index
  // 0. count_ stays as it is.
  for (size_t i = 0; i < slots_.size(); ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  slots_ = std::move(grown);
  head_ = 0;
}

// recording_ is set last, after the file is open and the tap is running, so a failure at any step
// leaves the conference not recording.
std::expected<void, EngineError> MixingConference::start_recording(
    std::unique_ptr<media::formats::RecordingOutput> sink, const LocalRecordingOptions& options) {
  if (recording_) return std::unexpected(engine_errors::already_recording());
  if (options.stereo) return std::unexpected(engine_errors::conference_stereo());
  // The serial is the upper 32 bits of the next generator output. The state moves on even if
  // opening then fails, so the next attempt draws anew.
  const auto serial = static_cast<uint32_t>(util::split_mix64_next(serial_state_) >> 32);
  const uint32_t rate = sample_rate();
  auto opened = LocalRecording::open(std::move(sink), options, rate, serial);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!mixer_.start_record_tap(rate_code_)) return std::unexpected(engine_errors::recording_rate(rate));
  recording_ = std::move(*opened);
  return {};
}

// The recording is dropped whether or not finish succeeds, so a second call reports not_recording
// instead of finishing twice.
std::expected<void, EngineError> MixingConference::stop_recording() {
  if (!recording_) return std::unexpected(engine_errors::not_recording());
  mixer_.stop_record_tap();
  auto finished = recording_->finish();
  recording_.reset();
  return finished;
}

std::optional<util::Duration> MixingConference::recording_duration() const {
  // Also none once record has ended the recording over a write error.
  if (!recording_) return std::nullopt;
  return recording_->written();
}

}  // namespace tavrin::engine
