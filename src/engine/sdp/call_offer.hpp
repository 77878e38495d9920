// This end's offer for a call whose media the stack runs: the audio section
// from the call's media options (codecs in order, telephone events, RTCP
// multiplexing, XR and feedback) keyed by SDES lines or DTLS-SRTP terms as
// the SRTP policy says, and a real-time text section when one may go out.
// Also the removal of ICE attributes from a description and the check that
// SDES keys do not leave in clear signalling when the call forbids it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sdp/model.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_options.hpp"
#include "engine/sdp/call_keys.hpp"
#include "util/ip_address.hpp"

namespace tavrin::dtls {
struct DtlsIdentity;
}

namespace tavrin::call_sdp {

// This end's a=fingerprint value and a=setup value, and the identity whose
// fingerprint it is (the one a call pins once the description goes out).
struct DtlsTerms {
  std::string fingerprint;
  std::string setup;
  std::shared_ptr<const dtls::DtlsIdentity> identity = {};
};

// The offer. The keying of the audio section follows the policy and what is
// given: SDES keys go out as a=crypto lines (tags from 1) on RTP/SAVP under
// Offered and Required, on RTP/AVP under BestEffort; DTLS terms as
// a=fingerprint and a=setup on UDP/TLS/RTP/SAVP under DtlsOffered and
// DtlsRequired; under DtlsOrSdes both, fingerprint first, on RTP/SAVP (on
// RTP/AVP without keys); NotOffered, or a policy without what it needs, is
// plain RTP/AVP. Feedback adds "F" to the protocol and a=rtcp-fb:* nack and
// a=rtcp-rsize before the direction. The text section (t140 98 with red 100,
// b=RS:0 and b=RR:0) goes out only under NotOffered without ICE.
sdp::SessionDescription write_call_offer(const engine::MediaOptions& options, const util::SocketAddress& media_address,
                                         uint64_t session_id, uint64_t version,
                                         std::span<const SdesKeyEntry> sdes_keys, const DtlsTerms* dtls,
                                         const std::optional<util::SocketAddress>& text_address);

// False for the ICE attributes of a media section: ice-ufrag, ice-pwd,
// ice-options, ice-mismatch, candidate, remote-candidates and
// end-of-candidates, compared byte for byte ("Candidate" is kept).
bool keeps_non_ice_attribute(std::string_view name);

// Removes ice-ufrag, ice-pwd, ice-lite, ice-pacing and ice-options at session
// level and every attribute keeps_non_ice_attribute refuses in every section;
// the other attributes keep their order.
void strip_ice_attributes(sdp::SessionDescription& description);

// KeysWouldTravelInClear when the call takes SDES over TLS only, the
// signalling is not encrypted and a section with a port carries an a=crypto
// (name compared ignoring case).
std::expected<void, EngineError> check_sdes_transport(bool sdes_over_tls_only,
                                                      std::span<const sdp::MediaDescription> sections,
                                                      bool signalling_encrypted);

}  // namespace tavrin::call_sdp
