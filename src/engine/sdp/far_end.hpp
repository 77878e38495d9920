// The small readers the engine questions a far end's description with (and
// a few of them this end's own): the format that names an encoding, text
// redundancy and G.729 Annex B terms, the payload numbers a started stream
// accepts, feedback profiles, the refusal test of a best-effort SRTP offer,
// fingerprint lists, the a=setup this end keeps in an answer, this end's ICE
// attributes in an answer, and the draw of a call's RTP identity.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/model.hpp"
#include "dtls/fingerprint.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_options.hpp"
#include "nat/ice_sdp.hpp"
#include "util/function_ref.hpp"

namespace tavrin::call_sdp {

using engine::EngineError;

// The codec an a=rtpmap names (codec_of_rtpmap).
std::optional<media::CodecKind> codec_encoding_name(const sdp::Rtpmap& rtpmap);

// The number of the first format, in m= order, whose a=rtpmap names the
// encoding (case ignored); static numbers without an a=rtpmap never match.
std::optional<uint8_t> payload_type_of_encoding(const sdp::MediaDescription& section, std::string_view encoding);

// A text section's redundancy: red is usable when the section names it, has
// an a=fmtp for it, and that fmtp names the t140 number in every place.
struct RedTerms {
  bool usable = false;
  std::optional<uint8_t> red_payload_type;
  uint32_t generations = 0;  // the places of the fmtp, the primary one included
};
RedTerms red_terms(const sdp::MediaDescription& section, uint8_t t140_payload_type);

// Annex B stays on unless a ';'-separated piece reads annexb=no (blanks
// around name and value ignored, case ignored); no fmtp leaves it on.
bool g729_annexb_enabled(std::optional<std::string_view> fmtp);

// The payload numbers a started stream accepts, one bit per number below 128:
// comfort noise (13), this end's number of the codec, the other G.711 law
// when the codec is one, and the telephone-event number.
using PayloadTypeSet = std::bitset<128>;
PayloadTypeSet receive_payload_types(media::CodecKind codec, uint8_t local_payload_type,
                                     std::optional<uint8_t> telephone_event);

// The last '/'-separated part of the protocol is AVPF or SAVPF (case ignored).
bool is_feedback_profile(std::string_view proto);
// Some attribute is named exactly "crypto".
bool has_crypto_attribute(std::span<const sdp::SdpAttribute> attributes);

// The refusal test of a best-effort SRTP offer: the policy is BestEffort and
// the offer's first section has a port, a protocol that is not secure and
// a=crypto lines of which none can be chosen.
bool best_effort_crypto_unusable(const engine::MediaOptions& options, const sdp::SessionDescription& offer);

// The two lists name the same fingerprints (sorted, repeats dropped, exact bytes).
bool same_fingerprints(std::span<const std::string> a, std::span<const std::string> b);
// The fingerprints a description names: the values of its first media
// section's "fingerprint" attributes, or, when that section has none (or
// there is no section), those of its session level.
std::vector<std::string> offered_fingerprints(const sdp::SessionDescription& description);

// This end's role in an answer to a re-offer, given its current role and the
// far end's a=setup: absent or active need this end passive, passive needs it
// active (DtlsRoleChanged otherwise); actpass keeps the role; holdconn gives
// holdconn; an unreadable value is DtlsRole.
std::expected<dtls::DtlsSetup, EngineError> answer_dtls_setup(dtls::DtlsSetup current,
                                                              std::optional<std::string_view> far_setup);

// This end's ICE parameters of one call as its descriptions carry them:
// the credentials, the candidates in the agent's order, the stack's public
// mapping of the media socket as given when they were made, the
// tie-breaker, the role, and whether this end runs ICE-lite.
struct OwnIceParameters {
  std::string ufrag;
  std::string password;
  std::vector<nat::SdpCandidate> candidates;
  std::optional<util::SocketAddress> mapped_address;
  bool lite = false;
  uint64_t tie_breaker = 0;
  bool controlling = false;

  friend bool operator==(const OwnIceParameters&, const OwnIceParameters&) = default;
};
using CallIceParams = OwnIceParameters;

// Writes this end's ICE attributes into a description: the credentials,
// ice2 and the candidates into its first section with a port, and a=ice-lite
// or a=ice-pacing:50 at session level; nothing when every section has port 0.
void write_own_ice_attributes(sdp::SessionDescription& description, const OwnIceParameters& own);

// The ICE attributes of a description's first media section whose port is
// not zero (the session level filling in); none without them.
std::optional<nat::IceSdpAttributes> described_ice_attributes(const sdp::SessionDescription& description);

// Writes this end's ICE attributes into an answer (write_own_ice_attributes):
// nothing without parameters, or when the far end's description is given and
// none of its sections carries ICE attributes.
void ice_attributes_for_answer(sdp::SessionDescription& answer, const OwnIceParameters* own,
                               const sdp::SessionDescription* far_description);

// A call's RTP identity and the o= session id of its descriptions.
struct RtpIdentity {
  uint32_t ssrc = 0;
  uint32_t first_timestamp = 0;
  uint16_t first_sequence = 0;  // below 32768
  uint64_t generator_state = 0;  // 48 bits
  uint64_t sdp_session_id = 0;

  friend bool operator==(const RtpIdentity&, const RtpIdentity&) = default;
};
// Reads one token of 32 hexadecimal digits (most significant first): the
// SSRC is digits 1-8, the first timestamp 9-16, the first sequence number
// 17-20 with the top bit cleared, the generator state 21-32, the session id
// 1-16. None when the token is not 32 hexadecimal digits.
std::optional<RtpIdentity> media_ids_from_tag(std::string_view token);
// The same from one fresh token of the endpoint's generator.
std::optional<RtpIdentity> media_ids_from_token(util::FunctionRef<std::string()> new_tag);

}  // namespace tavrin::call_sdp
