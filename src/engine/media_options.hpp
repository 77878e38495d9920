// The media defaults a stack, an account or a call runs with: the codec
// catalogue (the codecs offered in order of preference and the frame length),
// named events, RTCP multiplexing and feedback, G.729 Annex B, the SRTP
// policy, the ICE mode, the SRTP suite order and the media clock. Also the
// catalogue operations the configuration readers need: the build's default
// order, a catalogue from codec names and the frame-length check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/engine_error.hpp"
#include "media/codec_kind.hpp"

namespace tavrin::engine {

// How a call keys its media; the interface numbers them from 1 in this order
// except BestEffort, which it numbers 7.
enum class SrtpPolicy : uint8_t {
  NotOffered,
  Offered,
  Required,
  DtlsOffered,
  DtlsRequired,
  DtlsOrSdes,
  // SDES offered on RTP/AVP.
  BestEffort,
};

// "NotOffered", "Offered", "BestEffort", ...
std::string_view srtp_policy_name(SrtpPolicy policy);

// Whether a call asking `call` may run under `in_force`: under Required or
// DtlsOrSdes only Required, DtlsRequired and DtlsOrSdes; under DtlsRequired
// only DtlsRequired; under any other policy anything.
bool srtp_policy_allows(SrtpPolicy in_force, SrtpPolicy call);

// Whether the policy refuses media in the clear.
bool srtp_policy_requires(SrtpPolicy policy);

enum class IceMode : uint8_t { Off, Offered, Required, Lite };

struct CodecCatalogue {
  std::vector<media::CodecKind> order;
  uint32_t frame_ms = 20;

  // Opus, G722, PCMU, PCMA at 20 ms.
  static CodecCatalogue defaults();

  // Refuses (BadFrameLength, "no codec here cuts a frame at {} ms") a length
  // of 0, one Opus does not take (5, 10, 20, 40, 60), one G.729 does not
  // (a multiple of 10) and one whose frame exceeds 1275 bytes for a codec in
  // the order; otherwise sets it.
  std::expected<void, EngineError> set_frame_ms(uint32_t ms);
};

// The codec named, ASCII case ignored: opus, G722, PCMU, PCMA, G729,
// L16/8000, L16/16000.
std::optional<media::CodecKind> codec_from_name(std::string_view name);
// "opus", "G722", "PCMU", "PCMA", "G729", "L16/8000", "L16/16000".
std::string_view codec_name(media::CodecKind codec);

// The default catalogue restricted to and ordered by `names`. An unknown name,
// or one whose codec is already listed, gives UnsupportedCodec ("this build
// has no codec called {}; it has opus, G722, ..."); the frame length is then
// checked as set_frame_ms does.
std::expected<CodecCatalogue, EngineError> codec_catalogue_from_names(std::span<const std::string_view> names,
                                                                      uint32_t frame_ms);

struct MediaOptions {
  CodecCatalogue codecs = CodecCatalogue::defaults();
  bool offer_dtmf = true;
  bool offer_rtcp_mux = false;
  bool g729_annex_b = true;
  bool feedback = false;
  SrtpPolicy srtp = SrtpPolicy::NotOffered;
  IceMode ice = IceMode::Off;
  // None: the build's order, AEAD_AES_256_GCM then AES_CM_128_HMAC_SHA1_80.
  std::optional<std::vector<sdp::CryptoSuite>> suite_order;
  // The wall clock at creation as a 64-bit NTP timestamp (seconds in the
  // upper half); none until one is given.
  std::optional<uint64_t> media_clock_ntp;
};

// The build's suite order.
std::span<const sdp::CryptoSuite> default_suite_order();

}  // namespace tavrin::engine
