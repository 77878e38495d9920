// One 20 ms tick of a local conference. BM_conference_tick/tavrin/32 runs a
// MixingConference of 32 PCMU calls (8 kHz, 20 ms) and this end (16 kHz):
// each call's media session first receives one RTP packet of speech-like
// audio from its far end, then the tick plays one frame of every call out of
// its jitter buffer, mixes, and captures each call's mix through its session
// (encoder, RTP) into the conference's packet queue, which is drained; this
// end's microphone frame goes in and its speaker frame comes out.
// BM_conference_tick/tavrin/opus/8 does the same with 8 opus calls (48 kHz,
// the session's encoder with in-band FEC at 5 % loss).
//
// BM_conference_tick/nway/... is the floor: the same members mixed by
// NwayMixer alone with the same codecs around it (each member's payload
// decoded, pushed, the tick, each member's mix popped and encoded, this
// end's frame in and out). The tavrin cases also carry each packet through
// the RTP stream (parse, probation and sequence checks, jitter buffer, RTP
// header out) and copy each packet into the queue; the floor leaves those
// out, so the ratio is what the sessions and the conference add around the
// codecs and the mixer. The tavrin case's counter "vs_nway" is that ratio
// from one run; "packets" per tick must equal the calls, "allocations" per
// tick is counted, "speaker_level" (the mean magnitude of this end's speaker
// samples) shows both cases heard the same audio, and for opus "celt_share"
// (the packets coded CELT-only) shows both coded it alike. A tick has 20 ms;
// the aim is 1 ms or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/local_conference_mixer.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "media/g711.hpp"
#include "media/nway/nway_mixer.hpp"
#include "media/opus_codec.hpp"
#include "paired_timing.hpp"
#include "rtp/rtp_header.hpp"
#include "support/allocation_report.hpp"

namespace {

using namespace tavrin;
using benchmark::Counter;

constexpr uint32_t kLocalRate = 16000;
constexpr size_t kLocalFrame = 320;
constexpr size_t kPayloadsPerMember = 50;  // one second of audio, then again
constexpr uint8_t kOpus48000 = 4;
constexpr uint8_t kOpus20Ms = 3;
constexpr uint32_t kOpusLossPercent = 5;
// The sessions' jitter buffers hold this many frames before the first one
// plays; the floor's members start with as many silent frames, so that both
// cases' encoders hear the same audio from the start (opus picks its coding
// mode from what it heard before: after a silent start it codes this audio
// CELT-only, after none mostly hybrid, at more than twice the cost).
constexpr uint64_t kPlayoutDelayFrames = 2;

struct Codec {
  media::CodecKind kind;
  uint8_t payload_type;
  uint32_t rate;      // decode rate and RTP clock
  size_t frame;       // samples of 20 ms
  uint8_t rate_code;  // the mixer's
};
constexpr Codec kPcmu{media::CodecKind::Pcmu, 0, 8000, 160, 0};
constexpr Codec kOpus{media::CodecKind::Opus, 111, 48000, 960, 3};

// Voiced syllables (a pulse train's first harmonics under a four-per-second
// envelope) with a little noise, at `rate`; each member starts elsewhere.
std::vector<int16_t> speech_like(uint32_t rate, size_t samples, uint32_t seed) {
  std::vector<int16_t> out(samples);
  uint32_t noise = seed * 2654435761u + 1;
  const double pitch = 100.0 + 7.0 * (seed % 11);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate + 0.037 * seed;
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
    double voiced = 0;
    for (int h = 1; h <= 12 && pitch * h < rate / 2.0; ++h) voiced += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 600;
    out[i] = static_cast<int16_t>(std::clamp(6000 * envelope * voiced + hiss, -32768.0, 32767.0));
  }
  return out;
}

std::expected<media::OpusEncoderAdapter, media::OpusCodecError> session_like_opus_encoder() {
  auto encoder = media::OpusEncoderAdapter::create(kOpus48000, kOpus20Ms);
  if (!encoder) return encoder;
  if (!encoder->set_inband_fec(true) || !encoder->set_packet_loss_perc(kOpusLossPercent)) {
    return std::unexpected(media::OpusCodecError{media::OpusCodecErrorKind::BadArgument});
  }
  return encoder;
}

// One second of each member's far-end audio, encoded: the payloads both
// cases decode. Empty when an encoder failed.
std::vector<std::vector<std::vector<uint8_t>>> far_end_payloads(const Codec& codec, uint32_t members) {
  std::vector<std::vector<std::vector<uint8_t>>> all(members);
  for (uint32_t m = 0; m < members; ++m) {
    const auto audio = speech_like(codec.rate, codec.frame * kPayloadsPerMember, m + 1);
    auto encoder = session_like_opus_encoder();
    if (!encoder) return {};
    for (size_t k = 0; k < kPayloadsPerMember; ++k) {
      const std::span<const int16_t> frame(audio.data() + k * codec.frame, codec.frame);
      std::vector<uint8_t> payload(1500);
      if (codec.kind == media::CodecKind::Pcmu) {
        payload.resize(media::g711_encode(media::G711Law::MuLaw, frame, payload));
      } else {
        auto length = encoder->encode(frame, payload);
        if (!length) return {};
        payload.resize(*length);
      }
      all[m].push_back(std::move(payload));
    }
  }
  return all;
}

util::SocketAddress far_end_of(uint32_t member) {
  return *util::SocketAddress::parse("192.0.2.20:" + std::to_string(20000 + 2 * member));
}

std::shared_ptr<engine::CallMediaSession> session_for(uint32_t member, const Codec& codec) {
  rtp::RtpStreamConfig config;
  config.remote = far_end_of(member);
  config.accepted_payload_types.set(codec.payload_type);
  config.cname = "bench@192.0.2.10";
  config.rtcp_bandwidth = 200.0;
  config.ssrc = 0x1000 + member;
  config.clock_rate = codec.rate;
  config.playout = rtp::PlayoutConfig{.frame_ticks = codec.rate / 50, .capacity = 100, .min_delay = 1,
                                      .initial_delay = kPlayoutDelayFrames, .max_delay = 25};
  config.payload_type = codec.payload_type;
  auto made = engine::make_call_media_session(member + 1, nullptr, engine::CallMediaSetup{.codec = codec.kind},
                                              rtp::RtpStream(config, 0.5));
  return made ? *made : nullptr;
}

// This end's microphone: a 440 Hz tone at 16 kHz, one frame a tick.
std::vector<int16_t> microphone_frame() {
  std::vector<int16_t> mic(kLocalFrame);
  for (size_t i = 0; i < mic.size(); ++i) {
    mic[i] = static_cast<int16_t>(5000 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kLocalRate));
  }
  return mic;
}

// The mean magnitude of this end's speaker samples: both cases hear the
// same calls, so the two must be alike (a case that plays silence out of its
// jitter buffer does less work and shows here).
struct SpeakerLevel {
  double sum = 0;
  uint64_t samples = 0;
  void add(std::span<const int16_t> frame) {
    for (const int16_t s : frame) sum += std::abs(static_cast<int>(s));
    samples += frame.size();
  }
  double mean() const { return samples ? sum / static_cast<double>(samples) : 0.0; }
};

// How many opus packets were coded CELT-only (configurations 16 to 31 of
// the TOC byte), of all counted: both cases' shares must be alike.
struct OpusModes {
  uint64_t celt_only = 0;
  uint64_t packets = 0;
  void add(uint8_t toc) {
    celt_only += (toc >> 3) >= 16 ? 1 : 0;
    ++packets;
  }
  double celt_share() const { return packets ? static_cast<double>(celt_only) / static_cast<double>(packets) : 0.0; }
};

// The conference with its member sessions and their far ends.
class ConferenceRun {
 public:
  bool open(const Codec& codec, uint32_t members) {
    codec_ = codec;
    payloads_ = far_end_payloads(codec, members);
    if (payloads_.empty()) return false;
    auto made = engine::MixingConference::create(
        engine::LocalConferenceConfig{.max_members = members + 1, .local = true, .sample_rate = kLocalRate}, 1);
    if (!made) return false;
    conference_ = std::move(*made);
    for (uint32_t m = 0; m < members; ++m) {
      sessions_.push_back(session_for(m, codec));
      if (!sessions_.back() || !conference_->add_member(m + 1, sessions_.back())) return false;
      far_ends_.push_back(far_end_of(m));
    }
    packet_.resize(1500);
    speaker_.resize(kLocalFrame);
    mic_ = microphone_frame();
    // Past probation, the initial delay and every buffer's first use.
    for (int warm = 0; warm < 100; ++warm) {
      if (!tick()) return false;
    }
    refused_ = 0;
    sent_ = 0;
    level_ = {};
    modes_ = {};
    return true;
  }

  // One packet from each far end, then the tick and its outputs.
  bool tick() {
    now_ = now_.saturating_add(util::Duration::from_millis(20));
    for (size_t m = 0; m < sessions_.size(); ++m) {
      rtp::RtpHeader header;
      header.sequence = static_cast<uint16_t>(tick_count_);
      header.timestamp = static_cast<uint32_t>(tick_count_ * codec_.frame);
      header.payload_type = codec_.payload_type;
      header.ssrc = 0x5000 + static_cast<uint32_t>(m);
      header.payload = payloads_[m][(tick_count_ + m) % kPayloadsPerMember];
      auto length = header.write(packet_);
      if (!length) return false;
      const auto taken = sessions_[m]->receive_datagram(std::span(packet_.data(), *length), far_ends_[m], now_);
      if (taken != engine::MediaInput::Accepted) ++refused_;
    }
    ++tick_count_;
    if (!conference_->tick(mic_, now_)) return false;
    conference_->read_speaker(speaker_);
    // Each packet read where it is queued, as a caller copying it out would.
    while (const engine::ConferencePacket* packet = conference_->peek_transmit()) {
      ++sent_;
      if (codec_.kind == media::CodecKind::Opus && packet->bytes.size() > 12) modes_.add(packet->bytes[12]);
      benchmark::DoNotOptimize(packet->bytes.data());
      conference_->pop_transmit();
    }
    level_.add(speaker_);
    return true;
  }

  uint64_t refused() const { return refused_; }
  uint64_t sent() const { return sent_; }
  SpeakerLevel level_;
  OpusModes modes_;

 private:
  Codec codec_ = kPcmu;
  std::vector<std::vector<std::vector<uint8_t>>> payloads_;
  std::unique_ptr<engine::MixingConference> conference_;
  std::vector<std::shared_ptr<engine::CallMediaSession>> sessions_;
  std::vector<util::SocketAddress> far_ends_;
  std::vector<uint8_t> packet_;
  std::vector<int16_t> speaker_, mic_;
  util::Instant now_ = util::Instant::origin();
  uint64_t tick_count_ = 0;
  uint64_t refused_ = 0;
  uint64_t sent_ = 0;
};

// The floor: the mixer with each member's codec state around it.
class NwayRun {
 public:
  bool open(const Codec& codec, uint32_t members) {
    codec_ = codec;
    payloads_ = far_end_payloads(codec, members);
    if (payloads_.empty()) return false;
    auto mixer = media::nway::NwayMixer::create(members + 1);
    if (!mixer) return false;
    mixer_ = std::make_unique<media::nway::NwayMixer>(std::move(*mixer));
    auto local = mixer_->add_member(kLocalFrame, 1);
    if (!local) return false;
    local_ = *local;
    for (uint32_t m = 0; m < members; ++m) {
      auto key = mixer_->add_member(codec.frame, codec.rate_code);
      if (!key) return false;
      keys_.push_back(*key);
      if (codec.kind == media::CodecKind::Opus) {
        auto encoder = session_like_opus_encoder();
        auto decoder = media::OpusDecoderAdapter::create(kOpus48000, kOpus20Ms);
        if (!encoder || !decoder) return false;
        encoders_.push_back(std::move(*encoder));
        decoders_.push_back(std::move(*decoder));
      }
    }
    frame_.resize(codec.frame);
    encoded_.resize(1500);
    speaker_.resize(kLocalFrame);
    mic_ = microphone_frame();
    for (int warm = 0; warm < 100; ++warm) {
      if (!tick()) return false;
    }
    level_ = {};
    modes_ = {};
    return true;
  }

  bool tick() {
    const bool opus = codec_.kind == media::CodecKind::Opus;
    for (size_t m = 0; m < keys_.size(); ++m) {
      if (tick_count_ < kPlayoutDelayFrames) {
        std::fill(frame_.begin(), frame_.end(), int16_t{0});
      } else {
        // The packet the member's far end sent that many ticks ago.
        const auto& payload = payloads_[m][(tick_count_ - kPlayoutDelayFrames + m) % kPayloadsPerMember];
        if (opus) {
          if (!decoders_[m].decode(payload, frame_)) return false;
        } else {
          media::g711_decode(media::G711Law::MuLaw, payload, frame_);
        }
      }
      if (!mixer_->push_input(keys_[m], frame_)) return false;
    }
    ++tick_count_;
    if (!mixer_->push_input(local_, mic_)) return false;
    mixer_->tick();
    (void)mixer_->pop_output(local_, speaker_);
    level_.add(speaker_);
    for (size_t m = 0; m < keys_.size(); ++m) {
      (void)mixer_->pop_output(keys_[m], frame_);
      if (opus) {
        auto length = encoders_[m].encode(frame_, encoded_);
        if (!length) return false;
        if (*length > 0) modes_.add(encoded_[0]);
      } else {
        media::g711_encode(media::G711Law::MuLaw, frame_, encoded_);
      }
      benchmark::DoNotOptimize(encoded_.data());
    }
    return true;
  }

  SpeakerLevel level_;
  OpusModes modes_;

 private:
  Codec codec_ = kPcmu;
  std::vector<std::vector<std::vector<uint8_t>>> payloads_;
  std::unique_ptr<media::nway::NwayMixer> mixer_;
  media::nway::MemberKey local_;
  std::vector<media::nway::MemberKey> keys_;
  std::vector<media::OpusEncoderAdapter> encoders_;
  std::vector<media::OpusDecoderAdapter> decoders_;
  std::vector<int16_t> frame_, speaker_, mic_;
  std::vector<uint8_t> encoded_;
  uint64_t tick_count_ = 0;
};

void conference_tick(benchmark::State& state, const Codec& codec) {
  const auto members = static_cast<uint32_t>(state.range(0));
  ConferenceRun run;
  NwayRun floor;
  if (!run.open(codec, members) || !floor.open(codec, members)) {
    state.SkipWithError("the conference or the floor could not be set up");
    return;
  }
  uint64_t ticks = 0;
  const bench::LoopTimer timer(state);
  {
    const test::AllocationReport report(state);
    for (auto _ : state) {
      if (!run.tick()) {
        state.SkipWithError("a tick failed");
        return;
      }
      ++ticks;
    }
  }
  if (run.refused() != 0) {
    state.SkipWithError("a far end's packet was refused");
    return;
  }
  state.counters["packets"] = Counter(static_cast<double>(run.sent()) / static_cast<double>(ticks));
  state.counters["speaker_level"] = run.level_.mean();
  if (codec.kind == media::CodecKind::Opus) state.counters["celt_share"] = run.modes_.celt_share();
  bench::set_paired_ratio(state, "vs_nway", timer, [&] { return floor.tick(); });
}

void nway_tick(benchmark::State& state, const Codec& codec) {
  NwayRun floor;
  if (!floor.open(codec, static_cast<uint32_t>(state.range(0)))) {
    state.SkipWithError("the floor could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!floor.tick()) {
      state.SkipWithError("a tick failed");
      return;
    }
  }
  state.counters["speaker_level"] = floor.level_.mean();
  if (codec.kind == media::CodecKind::Opus) state.counters["celt_share"] = floor.modes_.celt_share();
}

void BM_conference_tick_tavrin(benchmark::State& state) { conference_tick(state, kPcmu); }
void BM_conference_tick_nway(benchmark::State& state) { nway_tick(state, kPcmu); }
void BM_conference_tick_tavrin_opus(benchmark::State& state) { conference_tick(state, kOpus); }
void BM_conference_tick_nway_opus(benchmark::State& state) { nway_tick(state, kOpus); }

BENCHMARK(BM_conference_tick_tavrin)->Name("BM_conference_tick/tavrin")->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_conference_tick_nway)->Name("BM_conference_tick/nway")->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_conference_tick_tavrin_opus)->Name("BM_conference_tick/tavrin/opus")->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_conference_tick_nway_opus)->Name("BM_conference_tick/nway/opus")->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
