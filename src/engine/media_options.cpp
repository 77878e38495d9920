// The codec catalogue, its frame-length rule and the SRTP policy order.
#include "engine/media_options.hpp"

#include <algorithm>
#include <array>

#include "engine/engine_errors.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

namespace {

using media::CodecKind;

struct NamedCodec {
  std::string_view name;
  CodecKind kind;
};

constexpr std::array<NamedCodec, 7> kNames{{
    {"opus", CodecKind::Opus},
    {"G722", CodecKind::G722},
    {"PCMU", CodecKind::Pcmu},
    {"PCMA", CodecKind::Pcma},
    {"G729", CodecKind::G729},
    {"L16/8000", CodecKind::L16_8000},
    {"L16/16000", CodecKind::L16_16000},
}};


constexpr std::array<sdp::CryptoSuite, 2> kDefaultSuites{sdp::CryptoSuite::AeadAes256Gcm,
                                                         sdp::CryptoSuite::AesCm128HmacSha1_80};

// The payload bytes one millisecond of the codec takes, for the 1275-byte
// frame limit; Opus and G.729 have their own rules.
uint32_t bytes_per_ms(CodecKind codec) {
  switch (codec) {
    case CodecKind::Pcmu:
    case CodecKind::Pcma:
    case CodecKind::G722: return 8;
    case CodecKind::L16_8000: return 16;
    case CodecKind::L16_16000: return 32;
    case CodecKind::G729:
    case CodecKind::Opus: return 0;
  }
  return 0;
}

bool cuts_frame(CodecKind codec, uint32_t ms) {
  constexpr uint64_t kLargestFrame = 1275;
  switch (codec) {
    case CodecKind::Opus: return ms == 5 || ms == 10 || ms == 20 || ms == 40 || ms == 60;
    case CodecKind::G729: return ms % 10 == 0 && ms / 10 * 10 <= kLargestFrame;
    default: return uint64_t{ms} * bytes_per_ms(codec) <= kLargestFrame;
  }
}

}  // namespace

std::string_view srtp_policy_name(SrtpPolicy policy) {
  switch (policy) {
    case SrtpPolicy::NotOffered: return "NotOffered";
    case SrtpPolicy::Offered: return "Offered";
    case SrtpPolicy::Required: return "Required";
    case SrtpPolicy::DtlsOffered: return "DtlsOffered";
    case SrtpPolicy::DtlsRequired: return "DtlsRequired";
    case SrtpPolicy::DtlsOrSdes: return "DtlsOrSdes";
    case SrtpPolicy::BestEffort: return "BestEffort";
  }
  return "";
}

bool srtp_policy_allows(SrtpPolicy in_force, SrtpPolicy call) {
  switch (in_force) {
    case SrtpPolicy::Required:
    case SrtpPolicy::DtlsOrSdes:
      return call == SrtpPolicy::Required || call == SrtpPolicy::DtlsRequired || call == SrtpPolicy::DtlsOrSdes;
    case SrtpPolicy::DtlsRequired: return call == SrtpPolicy::DtlsRequired;
    default: return true;
  }
}

bool srtp_policy_requires(SrtpPolicy policy) {
  return policy == SrtpPolicy::Required || policy == SrtpPolicy::DtlsRequired || policy == SrtpPolicy::DtlsOrSdes;
}

CodecCatalogue CodecCatalogue::defaults() {
  return CodecCatalogue{{CodecKind::Opus, CodecKind::G722, CodecKind::Pcmu, CodecKind::Pcma}, 20};
}

std::expected<void, EngineError> CodecCatalogue::set_frame_ms(uint32_t ms) {
  bool suits = ms != 0 && std::all_of(order.begin(), order.end(), [ms](CodecKind c) { return cuts_frame(c, ms); });
  if (!suits) {
    return std::unexpected(engine_errors::bad_frame_length(ms));
  }
  frame_ms = ms;
  return {};
}

std::optional<CodecKind> codec_from_name(std::string_view name) {
  for (const NamedCodec& codec : kNames) {
    if (util::equals_ignore_case(codec.name, name)) return codec.kind;
  }
  return std::nullopt;
}

std::string_view codec_name(CodecKind codec) {
  for (const NamedCodec& named : kNames) {
    if (named.kind == codec) return named.name;
  }
  return {};
}

std::expected<CodecCatalogue, EngineError> codec_catalogue_from_names(std::span<const std::string_view> names,
                                                                      uint32_t frame_ms) {
  CodecCatalogue catalogue;
  for (std::string_view name : names) {
    std::optional<CodecKind> codec = codec_from_name(name);
    if (!codec || std::find(catalogue.order.begin(), catalogue.order.end(), *codec) != catalogue.order.end()) {
      return std::unexpected(engine_errors::unsupported_codec(name));
    }
    catalogue.order.push_back(*codec);
  }
  auto framed = catalogue.set_frame_ms(frame_ms);
  if (!framed) return std::unexpected(framed.error());
  return catalogue;
}

std::span<const sdp::CryptoSuite> default_suite_order() { return kDefaultSuites; }

}  // namespace tavrin::engine
