// Readers of a far end's description, this end's ICE attributes in an answer
// and the RTP identity of a call.
#include "engine/sdp/far_end.hpp"

#include <algorithm>

#include "core/sdp/lexical.hpp"
#include "engine/engine_errors.hpp"
#include "engine/sdp/call_keys.hpp"
#include "rtp/t140_receiver.hpp"
#include "util/text.hpp"

namespace tavrin::call_sdp {

namespace {

// Returns a view into the same characters, so it lives no longer than the text passed in. Text
// made only of blanks becomes empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty string gives 0, and beyond 16 digits the top bits would be shifted out.
// media_ids_from_tag passes 4, 8 or 12 digits, which fit.
std::optional<uint64_t> hex_number(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    int digit = util::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<media::CodecKind> codec_encoding_name(const sdp::Rtpmap& rtpmap) {
  return engine::codec_of_rtpmap(rtpmap);
}

// Follows the order of the m= line, so the first matching format wins. Formats that are not
// payload type numbers, or have no rtpmap, are passed over.
std::optional<uint8_t> payload_type_of_encoding(const sdp::MediaDescription& section, std::string_view encoding) {
  for (const std::string& format : section.formats) {
    auto payload_type = sdp::parse_payload_type(format);
    if (!payload_type) continue;
    auto map = section.rtpmap(*payload_type);
    if (map && map->is_encoding(encoding)) return payload_type;
  }
  return std::nullopt;
}

// red_payload_type stays set even when the fmtp is missing or does not fit, so callers must look
// at usable before relying on generations.
RedTerms red_terms(const sdp::MediaDescription& section, uint8_t t140_payload_type) {
  RedTerms out;
  out.red_payload_type = payload_type_of_encoding(section, "red");
  if (!out.red_payload_type) return out;
  auto fmtp = section.fmtp(*out.red_payload_type);
  if (!fmtp) return out;
  // red_generations counts the redundant places; the terms count every place.
  if (auto redundant = rtp::red_generations(*fmtp, t140_payload_type)) {
    out.usable = true;
    // For "98/98/98" with t140 on 98 there are two redundant places, so generations is 3.
    out.generations = *redundant + 1;
  }
  return out;
}

// Annex B counts as on unless some parameter says annexb=no, so a missing fmtp gives true. "x=1;
// AnnexB = no" is split at the semicolon, trimmed around the equals sign and gives false.
bool g729_annexb_enabled(std::optional<std::string_view> fmtp) {
  if (!fmtp) return true;
  std::string_view rest = *fmtp;
  while (true) {
    size_t semicolon = rest.find(';');
    // Without a semicolon the position is npos, and substr then takes all that is left.
    std::string_view piece = rest.substr(0, semicolon);
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos && util::equals_ignore_case(trim_blanks(piece.substr(0, equals)), "annexb") &&
        util::equals_ignore_case(trim_blanks(piece.substr(equals + 1)), "no")) {
      return false;
    }
    if (semicolon == std::string_view::npos) return true;
    rest.remove_prefix(semicolon + 1);
  }
}

// The set of payload types to accept from the far end, which may be wider than the one negotiated.
PayloadTypeSet receive_payload_types(media::CodecKind codec, uint8_t local_payload_type,
                                     std::optional<uint8_t> telephone_event) {
  PayloadTypeSet out;
  // 13 is the static RTP payload type for comfort noise.
  out.set(13);
  // RTP payload types have seven bits, so 128 and above are left out.
  if (local_payload_type < 128) out.set(local_payload_type);
  // 8 is the static type of PCMA and 0 that of PCMU: each G.711 law also admits the other.
  if (codec == media::CodecKind::Pcmu) out.set(8);
  if (codec == media::CodecKind::Pcma) out.set(0);
  if (telephone_event && *telephone_event < 128) out.set(*telephone_event);
  return out;
}

// Only the part after the last slash counts: "UDP/TLS/RTP/SAVPF" is judged by "SAVPF", and a text
// without a slash is judged whole.
bool is_feedback_profile(std::string_view proto) {
  std::string_view last = proto.substr(proto.rfind('/') == std::string_view::npos ? 0 : proto.rfind('/') + 1);
  return util::equals_ignore_case(last, "AVPF") || util::equals_ignore_case(last, "SAVPF");
}

bool has_crypto_attribute(std::span<const sdp::SdpAttribute> attributes) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [](const sdp::SdpAttribute& attribute) { return attribute.name == "crypto"; });
}

// True only when the offer's first section is live, on a profile that is not secure, and has
// crypto lines of which choose_crypto_line accepts none under the options' suites. An offer with
// no crypto line at all gives false.
bool best_effort_crypto_unusable(const engine::MediaOptions& options, const sdp::SessionDescription& offer) {
  if (options.srtp != engine::SrtpPolicy::BestEffort || offer.media.empty()) return false;
  const sdp::MediaDescription& first = offer.media.front();
  if (first.port == 0 || is_secure_profile(first.proto) || !has_crypto_attribute(first.attributes)) return false;
  return !choose_crypto_line(first.attributes, options.suite_order).has_value();
}

// Compares the lists as sets: {A, B, A} equals {B, A}, and two empty lists are equal. Strings are
// compared exactly, so a difference in case makes them differ.
bool same_fingerprints(std::span<const std::string> a, std::span<const std::string> b) {
  auto normal = [](std::span<const std::string> list) {
    std::vector<std::string> out(list.begin(), list.end());
    // Sorting must come first, since unique drops only neighbouring duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  return normal(a) == normal(b);
}

// Fingerprints of the first section replace those at session level; the two are never merged.
std::vector<std::string> offered_fingerprints(const sdp::SessionDescription& description) {
  if (!description.media.empty()) {
    std::vector<std::string> section = fingerprint_values(description.media.front().attributes);
    if (!section.empty()) return section;
  }
  return fingerprint_values(description.attributes);
}

// Checks the far end's role against the one this end already has, and never switches between
// active and passive.
std::expected<dtls::DtlsSetup, EngineError> answer_dtls_setup(dtls::DtlsSetup current,
                                                              std::optional<std::string_view> far_setup) {
  using dtls::DtlsSetup;
  // A description without a=setup is read as active, so this end must then be passive. A value
  // that is present but cannot be parsed is an error instead.
  std::optional<DtlsSetup> far = DtlsSetup::Active;
  if (far_setup) far = dtls::dtls_parse_setup(*far_setup);
  if (!far) return std::unexpected(engine::engine_errors::dtls_role());
  auto must_be = [current](DtlsSetup role) -> std::expected<DtlsSetup, EngineError> {
    if (current != role) return std::unexpected(engine::engine_errors::dtls_role_changed());
    return role;
  };
  switch (*far) {
    // The roles must complement each other: one end opens the handshake and the other waits for
    // it.
    case DtlsSetup::Active: return must_be(DtlsSetup::Passive);
    case DtlsSetup::Passive: return must_be(DtlsSetup::Active);
    case DtlsSetup::Actpass: return current;
    case DtlsSetup::Holdconn: return DtlsSetup::Holdconn;
  }
  return std::unexpected(engine::engine_errors::dtls_role());
}

// Writes to the first section with a port. When there is none, the session-level attributes are
// left out too.
void write_own_ice_attributes(sdp::SessionDescription& description, const OwnIceParameters& own) {
  auto section = std::find_if(description.media.begin(), description.media.end(),
                              [](const sdp::MediaDescription& m) { return m.port != 0; });
  if (section == description.media.end()) return;
  nat::write_ice_credentials(*section, nat::IceCredentialsText{own.ufrag, own.password}, own.candidates);
  // A lite agent sends no connectivity checks, so a pacing value is written only for a full one.
  if (own.lite) {
    nat::write_ice_lite(description);
  } else {
    nat::write_ice_pacing(description, util::Duration::from_millis(50));
  }
}

std::optional<nat::IceSdpAttributes> described_ice_attributes(const sdp::SessionDescription& description) {
  const auto section = std::find_if(description.media.begin(), description.media.end(),
                                    [](const sdp::MediaDescription& m) { return m.port != 0; });
  if (section == description.media.end()) return std::nullopt;
  return nat::read_ice_attributes(description, *section);
}

// A null own means this end has no ICE to write. A null far_description skips the check of the far
// end, and the attributes are written regardless.
void ice_attributes_for_answer(sdp::SessionDescription& answer, const OwnIceParameters* own,
                               const sdp::SessionDescription* far_description) {
  if (own == nullptr) return;
  if (far_description != nullptr) {
    // Sections with port 0 count here as well, unlike in described_ice_attributes.
    bool far_uses_ice = std::any_of(
        far_description->media.begin(), far_description->media.end(),
        [&](const sdp::MediaDescription& m) { return nat::read_ice_attributes(*far_description, m).has_value(); });
    if (!far_uses_ice) return;
  }
  write_own_ice_attributes(answer, *own);
}

std::optional<RtpIdentity> media_ids_from_tag(std::string_view token) {
  // The exact length keeps every substr below in range and gives each field its full width: 8 + 8
  // + 4 + 12 digits.
  if (token.size() != 32) return std::nullopt;
  auto ssrc = hex_number(token.substr(0, 8));
  auto timestamp = hex_number(token.substr(8, 8));
  auto sequence = hex_number(token.substr(16, 4));
  auto state = hex_number(token.substr(20, 12));
  if (!ssrc || !timestamp || !sequence || !state) return std::nullopt;
  RtpIdentity out;
  out.ssrc = static_cast<uint32_t>(*ssrc);
  out.first_timestamp = static_cast<uint32_t>(*timestamp);
  // Clearing the top bit starts the sequence in the lower half, at most 32767, so at least 32768
  // packets pass before it wraps. "FFFF" becomes 0x7FFF.
  out.first_sequence = static_cast<uint16_t>(*sequence & 0x7FFF);
  out.generator_state = *state;
  // The SSRC fills the high 32 bits and the timestamp the low ones: 1 and 2 give
  // 0x0000000100000002.
  out.sdp_session_id = *ssrc << 32 | *timestamp;
  return out;
}

// Calls new_tag once and does not retry, so a generator whose tags are not 32 hex digits gives
// nothing.
std::optional<RtpIdentity> media_ids_from_token(util::FunctionRef<std::string()> new_tag) {
  return media_ids_from_tag(new_tag());
}

}  // namespace tavrin::call_sdp
