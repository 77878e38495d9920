// CodecState: the codec instance of a call's media session, built for the
// codec its description agreed and a frame length: the encoder and decoder
// state, the loss concealment of the codecs that have none of their own, and
// the frame's length in samples at the codec's decode rate. Also the encoder
// step of the capture path, with the G.729 Annex B packing of several
// 80-sample blocks into one RTP payload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "engine/engine_error.hpp"
#include "media/codec_kind.hpp"
#include "media/plc.hpp"

namespace tavrin::media {
struct G722State;
class OpusEncoderAdapter;
class OpusDecoderAdapter;
namespace g729 {
struct G729Encoder;
class G729Decoder;
}  // namespace g729
}  // namespace tavrin::media

namespace tavrin::engine {

enum class CodecStateKind : uint8_t { G711 = 0, G722 = 1, G729 = 2, Opus = 3, L16 = 4 };

// Samples per second of the codec's audio (G.722 runs at 16000 Hz under its
// 8000 Hz RTP clock).
uint32_t codec_decode_rate(media::CodecKind codec);
// Ticks per second of the codec's RTP clock.
uint32_t codec_clock_rate(media::CodecKind codec);
// RTP clock ticks in one frame of frame_ms (saturating).
uint32_t codec_frame_ticks(media::CodecKind codec, uint32_t frame_ms);

struct CodecState {
  CodecState();
  CodecState(CodecState&&) noexcept;
  CodecState& operator=(CodecState&&) noexcept;
  ~CodecState();

  CodecStateKind kind = CodecStateKind::G711;
  media::CodecKind codec = media::CodecKind::Pcmu;
  uint32_t l16_rate = 0;
  std::unique_ptr<media::G722State> g722;
  std::unique_ptr<media::g729::G729Encoder> g729_encoder;
  std::unique_ptr<media::g729::G729Decoder> g729_decoder;
  std::unique_ptr<media::OpusEncoderAdapter> opus_encoder;
  std::unique_ptr<media::OpusDecoderAdapter> opus_decoder;
  media::Plc plc;
  uint64_t frame_samples = 0;
};

// The codec instance of `codec` at frame_ms; an Opus frame length libopus
// cannot cut, or a refusal of libopus, gives the Codec error.
std::expected<CodecState, EngineError> build_codec_state(media::CodecKind codec, uint32_t frame_ms);

// Switches the G.729 encoder's Annex B (voice activity detection and SID
// frames) on or off with a fresh encoder; nothing for other codecs.
void set_g729_annex_b(CodecState& state, bool on);

// Fills min(out.size(), frame_samples) samples of concealment for a frame that
// did not arrive (Opus: the whole of out) and gives the count written.
std::expected<size_t, EngineError> conceal_missing_frame(CodecState& state, std::span<int16_t> out);

// One encoded frame: the payload's length at the start of the output, and the
// samples at the frame's start that were not sent (G.729 Annex B only).
struct EncodedFrame {
  size_t bytes = 0;
  uint64_t skipped_samples = 0;
};

// Encodes one captured frame into out. Opus refusals give the Codec error.
std::expected<EncodedFrame, EngineError> encode_frame(CodecState& state, std::span<const int16_t> samples,
                                                      std::span<uint8_t> out);

}  // namespace tavrin::engine
