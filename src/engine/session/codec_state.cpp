// Building the codec instance, concealing a missing frame with it, and the
// encoder step of the capture path.
#include "engine/session/codec_state.hpp"

#include <algorithm>
#include <limits>

#include "engine/engine_errors.hpp"
#include "media/formats/l16.hpp"
#include "media/g711.hpp"
#include "media/g722.hpp"
#include "media/g729/decoder.hpp"
#include "media/g729/encoder.hpp"
#include "media/opus_codec.hpp"

namespace tavrin::engine {
namespace {

constexpr size_t kG729Block = 80;
constexpr uint32_t kOpusLossPercent = 5;
constexpr uint8_t kOpus48000 = 4;

uint32_t samples_per_ms(media::CodecKind codec) { return codec_decode_rate(codec) / 1000; }

std::expected<CodecState, EngineError> build_opus(CodecState state, uint32_t frame_ms) {
  uint8_t duration_index = 0;
  const uint64_t micros = uint64_t{frame_ms} * 1000;
  const auto found = std::find(std::begin(media::kOpusFrameDurationsUs) + 1, std::end(media::kOpusFrameDurationsUs),
                               micros > std::numeric_limits<uint32_t>::max() ? 0 : micros);
  if (found == std::end(media::kOpusFrameDurationsUs)) {
    const uint32_t shown =
        micros > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(micros);
    return std::unexpected(engine_errors::codec(media::OpusCodecError::bad_frame_duration(shown)));
  }
  duration_index = static_cast<uint8_t>(found - std::begin(media::kOpusFrameDurationsUs));
  auto encoder = media::OpusEncoderAdapter::create(kOpus48000, duration_index);
  if (!encoder) return std::unexpected(engine_errors::codec(encoder.error()));
  if (auto fec = encoder->set_inband_fec(true); !fec) return std::unexpected(engine_errors::codec(fec.error()));
  if (auto loss = encoder->set_packet_loss_perc(kOpusLossPercent); !loss) {
    return std::unexpected(engine_errors::codec(loss.error()));
  }
  auto decoder = media::OpusDecoderAdapter::create(kOpus48000, duration_index);
  if (!decoder) return std::unexpected(engine_errors::codec(decoder.error()));
  state.opus_encoder = std::make_unique<media::OpusEncoderAdapter>(std::move(*encoder));
  state.opus_decoder = std::make_unique<media::OpusDecoderAdapter>(std::move(*decoder));
  return state;
}

// Annex B: each block on its own; a SID closes the payload, and a speech
// block after a lone SID replaces it (the SID's time is skipped).
EncodedFrame encode_g729_annex_b(media::g729::G729Encoder& encoder, std::span<const int16_t> samples,
                                 std::span<uint8_t> out) {
  EncodedFrame result;
  bool closed = false;
  size_t speech_frames = 0;
  for (size_t start = 0; start + kG729Block <= samples.size(); start += kG729Block) {
    const auto frame = encoder.encode_frame(samples.subspan(start).first<kG729Block>());
    const auto payload = frame.payload();
    switch (frame.kind) {
      case media::g729::G729EncodedFrame::Kind::Speech:
        if (closed && speech_frames == 0) {
          result.bytes = 0;
          result.skipped_samples += kG729Block;
        } else if (closed) {
          break;
        }
        if (result.bytes + payload.size() <= out.size()) {
          std::copy(payload.begin(), payload.end(), out.begin() + static_cast<ptrdiff_t>(result.bytes));
          result.bytes += payload.size();
          ++speech_frames;
        }
        closed = false;
        break;
      case media::g729::G729EncodedFrame::Kind::Sid:
        if (closed || result.bytes + payload.size() > out.size()) break;
        std::copy(payload.begin(), payload.end(), out.begin() + static_cast<ptrdiff_t>(result.bytes));
        result.bytes += payload.size();
        closed = true;
        break;
      case media::g729::G729EncodedFrame::Kind::NoTransmission:
        if (result.bytes == 0) {
          result.skipped_samples += kG729Block;
        } else {
          closed = true;
        }
        break;
    }
  }
  return result;
}

}  // namespace

uint32_t codec_decode_rate(media::CodecKind codec) {
  switch (codec) {
    case media::CodecKind::G722:
    case media::CodecKind::L16_16000: return 16000;
    case media::CodecKind::Opus: return 48000;
    case media::CodecKind::Pcmu:
    case media::CodecKind::Pcma:
    case media::CodecKind::G729:
    case media::CodecKind::L16_8000: break;
  }
  return 8000;
}

uint32_t codec_clock_rate(media::CodecKind codec) {
  return codec == media::CodecKind::G722 ? 8000 : codec_decode_rate(codec);
}

uint32_t codec_frame_ticks(media::CodecKind codec, uint32_t frame_ms) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{frame_ms} * (codec_clock_rate(codec) / 1000),
                                                  std::numeric_limits<uint32_t>::max()));
}

CodecState::CodecState() = default;
CodecState::CodecState(CodecState&&) noexcept = default;
CodecState& CodecState::operator=(CodecState&&) noexcept = default;
CodecState::~CodecState() = default;

std::expected<CodecState, EngineError> build_codec_state(media::CodecKind codec, uint32_t frame_ms) {
  CodecState state;
  state.codec = codec;
  state.frame_samples = uint64_t{frame_ms} * samples_per_ms(codec);
  switch (codec) {
    case media::CodecKind::Pcmu:
    case media::CodecKind::Pcma: state.kind = CodecStateKind::G711; break;
    case media::CodecKind::G722:
      state.kind = CodecStateKind::G722;
      state.g722 = std::make_unique<media::G722State>();
      break;
    case media::CodecKind::G729:
      state.kind = CodecStateKind::G729;
      state.g729_encoder = std::make_unique<media::g729::G729Encoder>(media::g729::G729Encoder::without_annex_b());
      state.g729_decoder = std::make_unique<media::g729::G729Decoder>();
      break;
    case media::CodecKind::Opus:
      state.kind = CodecStateKind::Opus;
      return build_opus(std::move(state), frame_ms);
    case media::CodecKind::L16_8000:
    case media::CodecKind::L16_16000:
      state.kind = CodecStateKind::L16;
      state.l16_rate = codec_decode_rate(codec);
      break;
  }
  return state;
}

void set_g729_annex_b(CodecState& state, bool on) {
  if (state.kind != CodecStateKind::G729) return;
  *state.g729_encoder = on ? media::g729::G729Encoder() : media::g729::G729Encoder::without_annex_b();
}

std::expected<size_t, EngineError> conceal_missing_frame(CodecState& state, std::span<int16_t> out) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), state.frame_samples));
  switch (state.kind) {
    case CodecStateKind::G711:
    case CodecStateKind::G722:
    case CodecStateKind::L16: state.plc.conceal_for_decoder(out.first(n)); return n;
    case CodecStateKind::G729: {
      size_t done = 0;
      for (; done + kG729Block <= n; done += kG729Block) {
        state.g729_decoder->decode_missing(out.subspan(done).first<kG729Block>());
      }
      std::fill(out.begin() + static_cast<ptrdiff_t>(done), out.begin() + static_cast<ptrdiff_t>(n), int16_t{0});
      return n;
    }
    case CodecStateKind::Opus: {
      auto written = state.opus_decoder->conceal(out);
      if (!written) return std::unexpected(engine_errors::codec(written.error()));
      return *written;
    }
  }
  return n;
}

std::expected<EncodedFrame, EngineError> encode_frame(CodecState& state, std::span<const int16_t> samples,
                                                      std::span<uint8_t> out) {
  // The fixed-rate codecs stop where the buffer does: a frame that does not
  // fit is refused whole rather than sent cut short.
  size_t needed = 0;
  switch (state.kind) {
    case CodecStateKind::G711: needed = samples.size(); break;
    case CodecStateKind::G722: needed = samples.size() / 2; break;
    case CodecStateKind::G729: needed = samples.size() / 80 * 10; break;
    case CodecStateKind::L16: needed = 2 * samples.size(); break;
    case CodecStateKind::Opus: break;
  }
  if (needed > out.size()) return std::unexpected(engine_errors::packet_too_long(needed, out.size()));
  switch (state.kind) {
    case CodecStateKind::G711: {
      const auto law = state.codec == media::CodecKind::Pcma ? media::G711Law::ALaw : media::G711Law::MuLaw;
      return EncodedFrame{.bytes = media::g711_encode(law, samples, out)};
    }
    case CodecStateKind::G722: return EncodedFrame{.bytes = media::g722_encode(state.g722->encoder, samples, out)};
    case CodecStateKind::G729:
      if (state.g729_encoder->annex_b()) return encode_g729_annex_b(*state.g729_encoder, samples, out);
      return EncodedFrame{.bytes = media::g729::g729_encode(*state.g729_encoder, samples, out)};
    case CodecStateKind::Opus: {
      auto written = state.opus_encoder->encode(samples, out);
      if (!written) return std::unexpected(engine_errors::codec(written.error()));
      return EncodedFrame{.bytes = *written};
    }
    case CodecStateKind::L16: return EncodedFrame{.bytes = 2 * media::l16_encode(1, samples, out)};
  }
  return EncodedFrame{};
}

}  // namespace tavrin::engine
