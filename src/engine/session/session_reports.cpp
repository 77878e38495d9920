// What a call media session reports about itself (its encryption report and
// stream statistics) and the restart of its RTCP after a newly agreed
// description. The reports change nothing; the restart moves the session's
// generator one step and gives the stream a new report schedule.
#include "engine/session/call_media_session.hpp"
#include "util/split_mix64.hpp"

namespace tavrin::engine {

rtp::EmodelInput codec_emodel(media::CodecKind codec) {
  if (codec == media::CodecKind::Pcmu || codec == media::CodecKind::Pcma) {
    return rtp::EmodelInput{.present = true, .ie = 0.0, .bpl = 25.1};
  }
  return rtp::EmodelInput{};
}

double rtcp_start_factor(uint64_t& state) {
  const uint64_t z = util::split_mix64_next(state);
  return static_cast<double>((z >> 32) ^ (z >> 63)) / 4294967296.0;
}

// --- Encryption report ---

std::vector<StreamEncryption> CallMediaSession::encryption_report() const {
  StreamEncryption audio{.media = "audio"};
  // Only a DTLS-SRTP stream waits for keys: SDES keys come with the description.
  const rtp::SrtpMode mode = rtp_.srtp_mode();
  const bool dtls = dtls_ != nullptr || mode == rtp::SrtpMode::AwaitingKeys;
  const srtp::SrtpSession* running = rtp_.srtp_session();
  if (dtls) {
    audio.key_exchange = kKeyExchangeDtlsSrtp;
  } else if (running != nullptr) {
    audio.key_exchange = kKeyExchangeSdes;
  }
  audio.encrypted = mode == rtp::SrtpMode::Keyed && running != nullptr;
  if (audio.encrypted) audio.suite = static_cast<uint8_t>(running->send().params().suite);
  // The handshake checked the far end's certificate against its fingerprint.
  audio.authenticated = dtls && audio.encrypted;
  audio.awaiting_keys = mode == rtp::SrtpMode::AwaitingKeys;
  return {audio};
}

// --- Stream statistics ---

StreamStatistics CallMediaSession::stream_statistics(util::Instant now) const {
  StreamStatistics statistics{
      .codec = codec_,
      .quality = rtp_.playout_stats(),
      .round_trip = rtp_.round_trip(),
      .packets_sent = packets_sent_,
      .octets_sent = octets_sent_,
      .fec_recovered = fec_recoveries_,
      .silent_for = now.saturating_since(last_rtp_at_.value_or(started_at_)),
      .voip_metrics = rtp_.voip_metrics(codec_emodel(codec_)),
      .feedback = std::nullopt,
      .feedback_counts = {},
  };
  // Without agreed feedback the counters read zero.
  if (const rtp::FeedbackState* feedback = rtp_.feedback()) {
    statistics.feedback = feedback->options();
    statistics.feedback_counts = feedback->counts();
  }
  return statistics;
}

// --- RTCP restart ---

void CallMediaSession::restart_rtcp(const RtcpTarget& target, const std::optional<rtp::Negotiated>& feedback,
                                    util::Instant now) {
  const util::Duration elapsed = now.saturating_since(started_at_);
  const double factor = rtcp_start_factor(rtcp_rng_);
  rtcp_target_ = target;
  if (feedback) rtp_.start_rtcp(*feedback, elapsed, factor);
}

}  // namespace tavrin::engine
