// Writing a call's answer section by section.
#include "engine/sdp/call_answer.hpp"

#include <algorithm>
#include <bitset>
#include <vector>

#include "core/sdp/answer.hpp"
#include "core/sdp/lexical.hpp"
#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"
#include "rtp/rtcp_feedback_sdp.hpp"
#include "util/text.hpp"

namespace tavrin::call_sdp {

namespace {

using engine::SrtpPolicy;

bool text_may_be_answered(const engine::MediaOptions& options, const sdp::SessionDescription& offer,
                          const std::optional<util::SocketAddress>& text_address) {
  if (!text_address || options.ice != engine::IceMode::Off) return false;
  switch (options.srtp) {
    case SrtpPolicy::NotOffered:
    case SrtpPolicy::Offered:
    case SrtpPolicy::BestEffort:
    case SrtpPolicy::DtlsOffered: break;
    default: return false;
  }
  return std::none_of(offer.media.begin(), offer.media.end(), [](const sdp::MediaDescription& m) {
    return m.port != 0 && is_secure_profile(m.proto);
  });
}

// Whether a payload type is met for the first time in an offered format
// list, noting it. A list that names one twice is answered with its first
// mention only: each kept format brings its rtpmap and fmtp lines, so
// answering every repeat would multiply them.
bool first_mention(std::bitset<256>& seen, uint8_t number) {
  if (seen.test(number)) return false;
  seen.set(number);
  return true;
}

std::optional<sdp::AnswerStream> answer_text(const sdp::MediaDescription& offered, uint16_t port) {
  auto t140 = payload_type_of_encoding(offered, "t140");
  if (!t140) return std::nullopt;
  RedTerms red = red_terms(offered, *t140);
  sdp::AnswerStream stream;
  stream.port = port;
  std::bitset<256> seen;  // the payload types met so far
  for (const std::string& format : offered.formats) {
    auto number = sdp::parse_payload_type(format);
    if (!number || !first_mention(seen, *number)) continue;
    if (*number == *t140 || (red.usable && *number == red.red_payload_type)) stream.formats.push_back(format);
  }
  return stream;
}

// The formats kept from an offered audio section, and whether one of them is
// a codec of the options.
struct FormatScan {
  std::vector<std::string> kept;
  std::vector<uint8_t> numbers;
  std::vector<uint8_t> g729;
  bool common_codec = false;
};

FormatScan scan_formats(const engine::MediaOptions& options, const sdp::MediaDescription& offered) {
  FormatScan scan;
  const auto& order = options.codecs.order;
  std::bitset<256> seen;  // the payload types met so far
  for (const std::string& format : offered.formats) {
    auto number = sdp::parse_payload_type(format);
    if (!number || !first_mention(seen, *number)) continue;
    auto map = offered.rtpmap(*number);
    if (!map) map = sdp::static_payload_format(*number);
    if (!map) continue;
    bool keep = false;
    if (map->is_encoding("telephone-event")) {
      keep = options.offer_dtmf;
    } else if (map->is_encoding("CN")) {
      keep = true;
    } else if (auto codec = codec_encoding_name(*map);
               codec && std::find(order.begin(), order.end(), *codec) != order.end()) {
      keep = true;
      scan.common_codec = true;
      if (*codec == media::CodecKind::G729) scan.g729.push_back(*number);
    }
    if (keep) {
      scan.kept.push_back(format);
      scan.numbers.push_back(*number);
    }
  }
  return scan;
}

// This end's a=crypto answering the chosen line, or none when no line is
// chosen, no key is given or the key does not fit the suite.
std::optional<sdp::SdpAttribute> sdes_answer(const engine::MediaOptions& options, const sdp::MediaDescription& offered,
                                             const std::optional<sdp::KeySalt>& key) {
  auto chosen = choose_crypto_line(offered.attributes, options.suite_order);
  if (!chosen || !key) return std::nullopt;
  auto value = answer_crypto_attribute(*chosen, key->clone());
  if (!value) return std::nullopt;
  return sdp::SdpAttribute("crypto", *value);
}

std::optional<sdp::AnswerStream> answer_audio(const engine::MediaOptions& options,
                                              const sdp::MediaDescription& offered, uint16_t port,
                                              const std::optional<sdp::KeySalt>& sdes_key, const DtlsTerms* dtls) {
  FormatScan scan = scan_formats(options, offered);
  if (!scan.common_codec) return std::nullopt;

  const bool secure = is_secure_profile(offered.proto);
  const bool use_dtls = dtls != nullptr && secure &&
                        (options.srtp != SrtpPolicy::DtlsOrSdes || offered.has_attribute("fingerprint"));
  std::optional<sdp::SdpAttribute> crypto;
  if (!use_dtls && secure) {
    crypto = sdes_answer(options, offered, sdes_key);
    if (!crypto) return std::nullopt;
  } else if (options.srtp == SrtpPolicy::BestEffort) {
    crypto = sdes_answer(options, offered, sdes_key);
    if (!crypto && has_crypto_attribute(offered.attributes)) return std::nullopt;
  }

  sdp::AnswerStream stream;
  stream.port = port;
  stream.formats = std::move(scan.kept);
  for (uint8_t number : scan.g729) {
    bool annex_b = options.g729_annex_b && g729_annexb_enabled(offered.fmtp(number));
    stream.attributes.emplace_back("fmtp", util::decimal(uint64_t{number}) + (annex_b ? " annexb=yes" : " annexb=no"));
  }
  if (offered.has_rtcp_mux() && (use_dtls || options.offer_rtcp_mux || options.ice != engine::IceMode::Off)) {
    stream.attributes.push_back(sdp::SdpAttribute::property("rtcp-mux"));
  }
  if (options.offer_rtcp_xr) stream.attributes.emplace_back("rtcp-xr", "voip-metrics");
  if (options.feedback && is_feedback_profile(offered.proto)) {
    for (auto& line : rtp::write_rtcp_feedback_answer(offered, scan.numbers, true)) {
      stream.attributes.push_back(std::move(line));
    }
  }
  if (crypto) stream.attributes.push_back(std::move(*crypto));
  if (use_dtls) {
    stream.attributes.emplace_back("fingerprint", dtls->fingerprint);
    stream.attributes.emplace_back("setup", dtls->setup);
  }
  return stream;
}

}  // namespace

std::expected<sdp::SessionDescription, EngineError> write_call_answer(
    const engine::MediaOptions& options, const sdp::SessionDescription& offer,
    const util::SocketAddress& media_address, uint64_t session_id, uint64_t version,
    const std::optional<sdp::KeySalt>& sdes_key, const DtlsTerms* dtls,
    const std::optional<util::SocketAddress>& text_address) {
  bool text_open = text_may_be_answered(options, offer, text_address);
  bool audio_taken = false;
  std::optional<size_t> text_taken;
  std::vector<std::optional<sdp::AnswerStream>> streams;
  streams.reserve(offer.media.size());
  for (size_t n = 0; n < offer.media.size(); ++n) {
    const sdp::MediaDescription& offered = offer.media[n];
    std::optional<sdp::AnswerStream> stream;
    if (offered.media == "text" && offered.port != 0 && text_open) {
      text_open = false;
      stream = answer_text(offered, text_address->port);
      if (stream) text_taken = n;
    } else if (offered.media == "audio" && offered.port != 0 && !audio_taken) {
      stream = answer_audio(options, offered, media_address.port, sdes_key, dtls);
      audio_taken = stream.has_value();
    }
    streams.push_back(std::move(stream));
  }
  auto answer = sdp::build_sdp_answer(offer, sdp::SdpOrigin(session_id, version, media_address.ip),
                                      sdp::SdpConnection::from_ip(media_address.ip), streams);
  if (!answer) return std::unexpected(engine::engine_errors::description(answer.error()));
  if (text_taken) answer->media[*text_taken].bandwidths = {"RS:0", "RR:0"};
  return *std::move(answer);
}

}  // namespace tavrin::call_sdp
