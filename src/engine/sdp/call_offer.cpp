// Writing a call's offer, stripping ICE attributes, and the SDES transport check.
#include "engine/sdp/call_offer.hpp"

#include <algorithm>
#include <array>

#include "core/sdp/offer.hpp"
#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"
#include "rtp/rtcp_feedback_sdp.hpp"
#include "util/text.hpp"

namespace tavrin::call_sdp {

namespace {

using engine::SrtpPolicy;

// Picks the keying that write_call_offer stores in the offer. Under DtlsOrSdes only the SDES half
// is built here, even when dtls is given; write_call_offer adds the fingerprint and setup
// afterwards. Missing keys or terms give PlainKeying and no error, so the caller must supply what
// the policy needs.
sdp::OfferKeying offer_keying(SrtpPolicy policy, std::span<const SdesKeyEntry> keys, const DtlsTerms* dtls) {
  const bool have_keys = !keys.empty();
  switch (policy) {
    case SrtpPolicy::NotOffered: return sdp::PlainKeying{};
    case SrtpPolicy::Offered:
    case SrtpPolicy::Required:
    case SrtpPolicy::DtlsOrSdes:
      if (have_keys) return sdp::SdesKeying{offer_crypto_lines(keys)};
      return sdp::PlainKeying{};
    case SrtpPolicy::BestEffort:
      if (have_keys) return sdp::SdesBestEffortKeying{offer_crypto_lines(keys)};
      return sdp::PlainKeying{};
    case SrtpPolicy::DtlsOffered:
    case SrtpPolicy::DtlsRequired:
      if (dtls != nullptr) return sdp::DtlsKeying{dtls->fingerprint, dtls->setup};
      return sdp::PlainKeying{};
  }
  // The switch has no default, so a compiler can warn about an unlisted enumerator; this return
  // covers a value that matches no case.
  return sdp::PlainKeying{};
}

bool is_direction(const sdp::SdpAttribute& attribute) { return attribute.direction().has_value(); }

// When nothing matches, find_if gives end() and the added attributes are appended. The predicate
// is a plain function pointer, so a lambda passed here cannot capture.
void insert_before_first(std::vector<sdp::SdpAttribute>& attributes, bool (*where)(const sdp::SdpAttribute&),
                         std::vector<sdp::SdpAttribute> added) {
  auto at = std::find_if(attributes.begin(), attributes.end(), where);
  attributes.insert(at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

// 100 stands first in the format list, which makes red the preferred format, with plain t140 as
// the fallback.
sdp::MediaDescription text_section(uint16_t port) {
  sdp::MediaDescription text("text", port, "RTP/AVP", {"100", "98"});
  text.bandwidths = {"RS:0", "RR:0"};
  text.attributes.emplace_back("rtpmap", "98 t140/1000");
  text.attributes.emplace_back("rtpmap", "100 red/1000");
  // One primary and two redundant places, all of payload type 98; the numbers must match the
  // rtpmap lines above.
  text.attributes.emplace_back("fmtp", "100 98/98/98");
  text.attributes.push_back(sdp::SdpAttribute::property("sendrecv"));
  return text;
}

constexpr std::array<std::string_view, 5> kSessionIce = {"ice-ufrag", "ice-pwd", "ice-lite", "ice-pacing",
                                                         "ice-options"};
constexpr std::array<std::string_view, 7> kMediaIce = {"ice-ufrag",         "ice-pwd",          "ice-options",
                                                       "ice-mismatch",      "candidate",        "remote-candidates",
                                                       "end-of-candidates"};

// The array length is part of its type, so N is deduced to accept lists of different sizes. Names
// are compared byte for byte.
template <size_t N>
void erase_named(std::vector<sdp::SdpAttribute>& attributes, const std::array<std::string_view, N>& names) {
  std::erase_if(attributes, [&](const sdp::SdpAttribute& attribute) {
    return std::find(names.begin(), names.end(), attribute.name) != names.end();
  });
}

}  // namespace

sdp::SessionDescription write_call_offer(const engine::MediaOptions& options, const util::SocketAddress& media_address,
                                         uint64_t session_id, uint64_t version,
                                         std::span<const SdesKeyEntry> sdes_keys, const DtlsTerms* dtls,
                                         const std::optional<util::SocketAddress>& text_address) {
  auto description = sdp::SessionDescription::new_local(sdp::SdpOrigin(session_id, version, media_address.ip),
                                                        sdp::SdpConnection::from_ip(media_address.ip));
  sdp::MediaOffer offer = engine::codec_fmtp(options);
  // The keying must be set before build_offer_media, which builds the section from this offer.
  offer.keying = offer_keying(options.srtp, sdes_keys, dtls);
  sdp::MediaDescription audio =
      sdp::build_offer_media(offer, "audio", media_address.port, sdp::MediaDirection::Sendrecv);

  if (options.feedback) {
    // RTP/SAVP becomes RTP/SAVPF; the check keeps a protocol that already ends in a feedback
    // profile from getting a second F.
    if (!is_feedback_profile(audio.proto)) audio.proto += 'F';
    std::vector<sdp::SdpAttribute> feedback;
    // If no nack attribute can be written, rtcp-rsize still goes out alone.
    if (auto nack = rtp::write_rtcp_fb(rtp::RtcpFeedback{std::nullopt, rtp::RtcpFeedback::Kind::Nack, 0})) {
      feedback.push_back(std::move(*nack));
    }
    feedback.push_back(sdp::SdpAttribute::property("rtcp-rsize"));
    insert_before_first(audio.attributes, is_direction, std::move(feedback));
  }

  // The section holds at most crypto lines at this point. The terms go in front of the first one,
  // or at the end of the attributes when there were no keys.
  if (options.srtp == SrtpPolicy::DtlsOrSdes && dtls != nullptr) {
    std::vector<sdp::SdpAttribute> terms;
    terms.emplace_back("fingerprint", dtls->fingerprint);
    terms.emplace_back("setup", dtls->setup);
    insert_before_first(
        audio.attributes, [](const sdp::SdpAttribute& a) { return a.name == "crypto"; }, std::move(terms));
  }
  description.media.push_back(std::move(audio));

  // text_section writes neither keys nor ICE attributes, so it is added only to a call that uses
  // neither.
  if (text_address && options.srtp == SrtpPolicy::NotOffered && options.ice == engine::IceMode::Off) {
    description.media.push_back(text_section(text_address->port));
  }
  return description;
}

// ice-lite and ice-pacing count as kept here because they are listed for the session level only.
bool keeps_non_ice_attribute(std::string_view name) {
  return std::find(kMediaIce.begin(), kMediaIce.end(), name) == kMediaIce.end();
}

void strip_ice_attributes(sdp::SessionDescription& description) {
  erase_named(description.attributes, kSessionIce);
  for (sdp::MediaDescription& section : description.media) {
    std::erase_if(section.attributes, [](const sdp::SdpAttribute& a) { return !keeps_non_ice_attribute(a.name); });
  }
}

std::expected<void, EngineError> check_sdes_transport(bool sdes_over_tls_only,
                                                      std::span<const sdp::MediaDescription> sections,
                                                      bool signalling_encrypted) {
  // Either condition settles the matter before a section is looked at.
  if (!sdes_over_tls_only || signalling_encrypted) return {};
  for (const sdp::MediaDescription& section : sections) {
    if (section.port == 0) continue;
    for (const sdp::SdpAttribute& attribute : section.attributes) {
      // The name alone decides, without parsing the value: even a crypto line choose_crypto_line
      // would pass over can hold a readable key. Ignoring case also catches spellings that
      // has_crypto_attribute does not match.
      if (util::equals_ignore_case(attribute.name, "crypto")) {
        return std::unexpected(engine::engine_errors::keys_would_travel_in_clear());
      }
    }
  }
  return {};
}

}  // namespace tavrin::call_sdp
