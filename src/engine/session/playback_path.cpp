// The playback path: one frame of the far end's audio from the playout
// buffer (decoded, rebuilt from Opus FEC, concealed, stretched, comfort noise
// or silence), the in-band analysis of what is played (DTMF with its hold-off
// behind RFC 4733 digits, progress tones, answering machine, beep), the far
// end's pause flag for the next pull, the recording's playback side, the
// locally heard consent tone and the echo reference.
#include <algorithm>
#include <limits>

#include "engine/session/call_media_session.hpp"
#include "media/g711.hpp"
#include "media/g722.hpp"
#include "media/g729/decoder.hpp"
#include "media/nway/mix_into.hpp"
#include "media/formats/l16.hpp"
#include "media/opus_codec.hpp"
#include "media/opus_packet.hpp"
#include "rtp/telephone_event.hpp"

namespace tavrin::engine {
namespace {

constexpr uint8_t kComfortNoisePayloadType = 13;
constexpr size_t kG729Block = 80;
constexpr size_t kG729SpeechFrameBytes = 10;
constexpr auto kHoldOff = util::Duration::from_millis(250);

void fill_zeros(std::span<int16_t> frame) { std::fill(frame.begin(), frame.end(), int16_t{0}); }

// Whole speech frames, each optionally followed by one SID frame of 2 bytes.
bool g729_payload_decodable(size_t length) {
  return (length >= kG729SpeechFrameBytes && length % kG729SpeechFrameBytes == 0) ||
         length % kG729SpeechFrameBytes == 2;
}

AmdVerdict verdict_of(media::inband::AmdVerdict verdict) {
  switch (verdict) {
    case media::inband::AmdVerdict::Human: return AmdVerdict::Human;
    case media::inband::AmdVerdict::Machine: return AmdVerdict::Machine;
    case media::inband::AmdVerdict::NotSure: break;
  }
  return AmdVerdict::NotSure;
}

AmdReason reason_of(std::optional<media::inband::AmdReason> reason) {
  if (!reason) return AmdReason::Timeout;
  switch (*reason) {
    case media::inband::AmdReason::ShortGreeting: return AmdReason::ShortGreeting;
    case media::inband::AmdReason::TooManyWords: return AmdReason::TooManyWords;
    case media::inband::AmdReason::LongGreeting: return AmdReason::LongGreeting;
    case media::inband::AmdReason::InitialSilence: break;
  }
  return AmdReason::InitialSilence;
}

}  // namespace

PlaybackKind CallMediaSession::playback(std::span<int16_t> buffer) {
  AppRateConverters* converters = app_rate_converters();
  if (converters == nullptr) return playback_frame(buffer);
  const PlaybackKind kind = playback_frame(converters->scratch);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), converters->app_frame_samples));
  converters->to_app.convert(converters->scratch, buffer.first(n));
  return kind;
}

PlaybackKind CallMediaSession::playback_frame(std::span<int16_t> buffer) {
  const std::span<int16_t> frame =
      buffer.first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), codec_frame_samples_)));
  const PlaybackKind kind = produce_frame(frame);
  if (inband_.dtmf || inband_.progress || !inband_.unreported_digits.empty()) analyse(frame);
  far_end_quiet_ = far_end_speech_.process(frame).silent;
  if (recording_) {
    if (auto tapped = recording_->tap_playback(frame); !tapped) end_recording(std::move(tapped.error()));
  }
  if (local_tone_) {
    if (tone_buffer_.size() != frame.size()) tone_buffer_.resize(frame.size());
    local_tone_->render(tone_buffer_);
    media::nway::mix_into_saturating(frame, tone_buffer_);
  }
  record_played(frame);
  return kind;
}

// --- Producing the frame ---

PlaybackKind CallMediaSession::produce_frame(std::span<int16_t> frame) {
  const rtp::PlayoutDecision decision = rtp_.playout_next(far_end_quiet_);
  const CodecStateKind kind = codec_state_.kind;
  const bool plc_codec = kind == CodecStateKind::G711 || kind == CodecStateKind::G722 || kind == CodecStateKind::L16;
  switch (decision.kind) {
    case rtp::PlayoutDecisionKind::Packet: return decode_packet(decision.packet, frame);
    case rtp::PlayoutDecisionKind::Lost: return rebuild_or_conceal(frame);
    case rtp::PlayoutDecisionKind::Stretch:
      if (kind == CodecStateKind::G729 && !g729_dtx_active()) return g729_fill(frame);
      if (plc_codec) {
        codec_state_.plc.conceal_in_playout(frame);
        return PlaybackKind::Concealed;
      }
      return conceal(frame);
    case rtp::PlayoutDecisionKind::Empty: break;
  }
  restart_concealment_history();
  if (kind == CodecStateKind::G729 && !g729_dtx_active()) return g729_fill(frame);
  if (comfort_noise_.on()) {
    media::cn_generate(comfort_noise_, frame);
    return PlaybackKind::NoiseFilled;
  }
  fill_zeros(frame);
  return PlaybackKind::Silence;
}

PlaybackKind CallMediaSession::decode_packet(const rtp::PlayoutPacket& packet, std::span<int16_t> frame) {
  if (packet.payload_type == kComfortNoisePayloadType) {
    if (auto parameters = media::cn_decode(packet.payload)) comfort_noise_.switch_on(*parameters);
    media::cn_generate(comfort_noise_, frame);
    restart_concealment_history();
    return PlaybackKind::NoiseFilled;
  }
  if (packet.payload_type != codec_payload_type_) {
    const bool other_law = (codec_ == media::CodecKind::Pcmu && packet.payload_type == 8) ||
                           (codec_ == media::CodecKind::Pcma && packet.payload_type == 0);
    if (!other_law || other_law_payload_taken_) return conceal(frame);
    const auto law = codec_ == media::CodecKind::Pcmu ? media::G711Law::ALaw : media::G711Law::MuLaw;
    const size_t written = media::g711_decode(law, packet.payload, frame);
    fill_zeros(frame.subspan(written));
    return PlaybackKind::Decoded;
  }
  size_t written = 0;
  switch (codec_state_.kind) {
    case CodecStateKind::G711: {
      const auto law = codec_ == media::CodecKind::Pcma ? media::G711Law::ALaw : media::G711Law::MuLaw;
      written = media::g711_decode(law, packet.payload, frame);
      break;
    }
    case CodecStateKind::G722: written = media::g722_decode(codec_state_.g722->decoder, packet.payload, frame); break;
    case CodecStateKind::L16: written = media::l16_decode(1, packet.payload, frame); break;
    case CodecStateKind::G729: {
      if (!g729_payload_decodable(packet.payload.size())) return conceal(frame);
      written = media::g729::g729_decode(*codec_state_.g729_decoder, packet.payload, frame);
      for (; written + kG729Block <= frame.size(); written += kG729Block) {
        codec_state_.g729_decoder->decode_missing(frame.subspan(written).first<kG729Block>());
      }
      fill_zeros(frame.subspan(written));
      return packet.payload.size() < kG729SpeechFrameBytes ? PlaybackKind::NoiseFilled : PlaybackKind::Decoded;
    }
    case CodecStateKind::Opus: {
      const auto decoded = codec_state_.opus_decoder->decode(packet.payload, frame);
      if (!decoded) return conceal(frame);
      fill_zeros(frame.subspan(std::min(*decoded, frame.size())));
      return PlaybackKind::Decoded;
    }
  }
  written = std::min(written, frame.size());
  codec_state_.plc.push(frame.first(written));
  fill_zeros(frame.subspan(written));
  return PlaybackKind::Decoded;
}

PlaybackKind CallMediaSession::conceal(std::span<int16_t> frame) {
  const auto written = conceal_missing_frame(codec_state_, frame);
  if (!written) {
    fill_zeros(frame);
  } else {
    fill_zeros(frame.subspan(std::min(*written, frame.size())));
  }
  return PlaybackKind::Concealed;
}

// An Opus frame lost while the next one, already here, carries it again at a
// lower rate: it is rebuilt from that packet.
PlaybackKind CallMediaSession::rebuild_or_conceal(std::span<int16_t> frame) {
  if (codec_state_.kind != CodecStateKind::Opus) return conceal(frame);
  const auto next = rtp_.peek_next_frame();
  if (!next || next->payload_type != codec_payload_type_ || !media::opus_packet_has_fec(next->payload)) {
    return conceal(frame);
  }
  const auto rebuilt = codec_state_.opus_decoder->decode_fec(next->payload, frame);
  if (!rebuilt) return conceal(frame);
  fill_zeros(frame.subspan(std::min(*rebuilt, frame.size())));
  if (fec_recoveries_ != std::numeric_limits<uint64_t>::max()) ++fec_recoveries_;
  return PlaybackKind::Concealed;
}

PlaybackKind CallMediaSession::g729_fill(std::span<int16_t> frame) {
  size_t done = 0;
  for (; done + kG729Block <= frame.size(); done += kG729Block) {
    media::g729::g729_conceal(*codec_state_.g729_decoder, frame.subspan(done).first<kG729Block>());
  }
  fill_zeros(frame.subspan(done));
  return PlaybackKind::NoiseFilled;
}

void CallMediaSession::restart_concealment_history() {
  const CodecStateKind kind = codec_state_.kind;
  if (kind == CodecStateKind::G711 || kind == CodecStateKind::G722 || kind == CodecStateKind::L16) {
    codec_state_.plc.restart();
  }
}

// Annex B's discontinuous transmission is under way while the decoder's last
// frame was comfort noise rather than speech.
bool CallMediaSession::g729_dtx_active() const {
  return codec_state_.g729_decoder && !codec_state_.g729_decoder->past_speech();
}

// --- In-band analysis ---

void CallMediaSession::analyse(std::span<const int16_t> frame) {
  const uint32_t decode_rate = codec_decode_rate(codec_);
  const uint32_t rate = inband_.clock.analysis_rate;
  std::span<const int16_t> samples = frame;
  if (decode_rate != rate) {
    if (analysis_resampler_ &&
        (analysis_resampler_->input_rate() != decode_rate || analysis_resampler_->output_rate() != rate)) {
      analysis_resampler_.reset();
      analysis_resampler_failed_ = false;
    }
    if (!analysis_resampler_ && !analysis_resampler_failed_) {
      auto built = media::Resampler::create(decode_rate, rate);
      if (built) {
        analysis_resampler_.emplace(std::move(*built));
      } else {
        analysis_resampler_failed_ = true;
      }
    }
    samples = {};
    if (analysis_resampler_) {
      const size_t room = analysis_resampler_->max_output(frame.size());
      if (analysis_buffer_.size() < room) analysis_buffer_.resize(room);
      if (auto out = analysis_resampler_->process(frame, analysis_buffer_)) {
        samples = std::span<const int16_t>(analysis_buffer_).first(std::min(*out, analysis_buffer_.size()));
      }
    }
  }
  analyse_at_rate(samples);
  const uint64_t before = inband_.clock.samples;
  inband_.clock.samples =
      before > std::numeric_limits<uint64_t>::max() - samples.size() ? std::numeric_limits<uint64_t>::max()
                                                                      : before + samples.size();
  queue_due_inband_digits();
}

void CallMediaSession::analyse_at_rate(std::span<const int16_t> samples) {
  if (inband_.dtmf) {
    const uint64_t origin = inband_.dtmf_origin;
    inband_.dtmf->feed(
        samples, [](uint8_t) {},
        [&](const media::inband::DtmfPress& press) {
          report_inband_digit(media::inband::DtmfPress{press.key, origin + press.first, origin + press.last});
        });
  }
  if (!inband_.progress) return;
  ProgressAnalysis& progress = *inband_.progress;
  AnalysisClock& clock = inband_.clock;
  if (progress.tones) {
    progress.tones->feed(samples, [&](const media::inband::ProgressReport& report) {
      push_media_event(events_, clock, report);
    });
  }
  if (progress.machine) {
    const media::inband::AmdResult& result = progress.machine->process(samples);
    if (result.verdict) {
      const util::Duration now = clock.at(clock.samples + samples.size());
      queue_event(media_events::Progress{progress::AnsweredBy{
          .verdict = verdict_of(*result.verdict),
          .reason = reason_of(result.reason),
          .after = now.saturating_sub(progress.answered_at.value_or(progress.machine_started)),
          .initial_silence = util::Duration::from_millis(result.initial_silence_ms),
          .greeting = util::Duration::from_millis(result.greeting_ms),
          .words = result.words}});
      const bool machine = *result.verdict == media::inband::AmdVerdict::Machine;
      progress.machine.reset();
      progress.tones.reset();
      if (machine && progress.settings.listen_for_beep) {
        const ProgressSettings& settings = progress.settings;
        auto beep = media::inband::BeepTracker::create(
            inband_.wideband(),
            {.beep_min_ms = settings.beep_min_ms, .beep_max_ms = settings.beep_max_ms, .stability = settings.beep_drift});
        if (beep) progress.beep.emplace(std::move(*beep));
        progress.beep_started = now;
      }
    }
  }
  if (progress.beep) {
    std::optional<media::inband::BeepHeard> heard;
    progress.beep->feed(samples, [&](const media::inband::BeepHeard& beep) {
      if (!heard) heard = beep;
    });
    const util::Duration now = clock.at(clock.samples + samples.size());
    if (heard) {
      const uint64_t rate = clock.analysis_rate == 0 ? 1 : clock.analysis_rate;
      queue_event(media_events::Progress{progress::Beep{
          .frequency_hz = static_cast<float>(heard->frequency),
          .ended = progress.beep_started.saturating_add(
              util::Duration::from_nanos(heard->time % rate * util::Duration::kNanosPerSecond / rate)
                  .saturating_add(util::Duration::from_secs(heard->time / rate))),
          .length = util::Duration::from_millis(heard->length_ms)}});
      progress.beep.reset();
    } else if (now >= progress.beep_started.saturating_add(progress.settings.beep_listen_for)) {
      progress.beep.reset();
    }
  }
  if (!progress.tones && !progress.machine && !progress.beep) inband_.progress.reset();
}

void CallMediaSession::report_inband_digit(const media::inband::DtmfPress& press) {
  if (press.key >= 16) return;
  const char key = media::inband::kDtmfKeys[press.key];
  const util::Duration first = inband_.clock.at(press.first);
  const util::Duration last = inband_.clock.at(press.last);
  const NamedDigitLog& named = inband_.named_digits;
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].key == key && named[i].start <= last.saturating_add(kNamedDigitSlack) && named[i].end >= first) return;
  }
  const bool hold_off = telephone_event_receiver_.has_value();
  inband_.unreported_digits.push_back(
      PendingInbandDigit{.key = key, .first = first, .last = last, .due = hold_off ? last.saturating_add(kHoldOff) : last});
}

void CallMediaSession::queue_due_inband_digits() {
  auto& waiting = inband_.unreported_digits;
  const util::Duration now = inband_.clock.now();
  const size_t count = waiting.size();
  for (size_t i = 0; i < count; ++i) {
    const PendingInbandDigit digit = *waiting.pop_front();
    if (digit.due > now) {
      waiting.push_back(digit);
      continue;
    }
    queue_event(media_events::DigitReceived{digit.key, rtp::telephone_event_code(digit.key).value_or(0),
                                            digit.last.saturating_sub(digit.first), DigitSource::InBand});
  }
}

}  // namespace tavrin::engine
