// What one agreed pair of descriptions settled for a call's audio, in the
// terms the engine applies it with: the agreed stream (codec, keying,
// addresses, RTCP, telephone events, direction), the RTCP feedback terms, the
// G.729 Annex B outcome, the real-time text terms and what became of each
// codec of the call's catalogue. Applying a description reads these out of
// the call's two descriptions; starting media turns them into a session, or
// changes the running session's codec.
//
// Beside them, the rules applying a description goes by: when two agreed
// streams are the same, what the call's SRTP policy refuses, which DTLS role
// the two a=setup values give this end, how directions combine, and what a
// newly agreed keying changes in a running session.
#pragma once
#include <expected>
#include <optional>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "dtls/fingerprint.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_event.hpp"
#include "engine/media_options.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/session/session_text.hpp"
#include "media/codec_kind.hpp"
#include "rtp/rtcp_feedback_options.hpp"

namespace tavrin::engine {

// One stream of an offer/answer pair as this end sees it.
using AgreedStream = sdp::AnsweredMedia;
// SDES (this end's and the far end's keys), DTLS-SRTP (the far end's
// fingerprints and a=setup) or none.
using StreamKeying = sdp::AnsweredKeying;
// Multiplexed, separate (both RTCP addresses) or none.
using RtcpArrangement = sdp::RtcpPlan;
// What a real-time text stream is started with.
using TextTerms = AgreedText;

// Everything a media start (or an in-place codec change) takes.
struct MediaStart {
  AgreedStream stream;
  media::CodecKind codec = media::CodecKind::Pcmu;
  // None unless both ends are on a feedback profile.
  std::optional<rtp::Negotiated> feedback;
  bool annex_b = false;
  std::optional<TextTerms> text;
  std::vector<CodecCandidate> candidates;
};

// Equal field by field: payload numbers, the XR wish, both RTP addresses,
// the codec's rate, encoding name (exact bytes) and channels, the fmtp, the
// direction, the telephone-event numbers, the RTCP arrangement and the keying
// (DTLS: the fingerprint values in order and the a=setup value; SDES: both
// lines' tag, suite, every key's material, lifetime and MKI, and the session
// parameters). A newly agreed stream that equals the running one is no change.
bool agreed_streams_equal(const AgreedStream& a, const AgreedStream& b);

// The same direction in the media events' terms.
MediaDirection media_direction(sdp::MediaDirection direction);
// This end's direction restricted by the far end's, as seen from here: what
// the far end does not receive this end does not send, and the reverse.
sdp::MediaDirection restrict_direction(sdp::MediaDirection far, sdp::MediaDirection ours);

// A failure of an agreed pair and whether the call's SRTP terms could not
// be met (the call is then to end).
struct AgreedFailure {
  EngineError error;
  bool keying_refused = false;
};
// What the call's policy makes of the error reading the pair gave: refused
// keys (UnofferedKeys, KeyReused) under BestEffort and a secure profile
// without keys (SecuredWithoutKeys) under BestEffort or a policy requiring
// SRTP fail the keying; everything else is the description's error.
AgreedFailure description_failure(SrtpPolicy policy, const sdp::SdpError& error);
// The agreed keying against the policy: DTLS under Required, no keying under
// a policy requiring SRTP, SDES under DtlsRequired (each the keying refused,
// SrtpRequired); no keying under BestEffort where both sections carried
// a=crypto (the keying refused, UnusableKeying); DTLS with separate RTCP
// (DtlsNeedsRtcpMux); SDES whose far-end line carries terms this end will not
// run (UnusableKeying). None when the keying passes. `their_section`: the far
// end's section of the stream, none when it has none.
std::optional<AgreedFailure> keying_failure(SrtpPolicy policy, const AgreedStream& stream,
                                            const sdp::MediaDescription& our_section,
                                            const sdp::MediaDescription* their_section);

// Which end starts the DTLS handshake, from this end's a=setup value and the
// far end's (none: it wrote none, and this end keeps the role its own value
// names, actpass taking the client's). Conflict: both active, both passive or
// both actpass; Skip: either end holds the connection.
enum class DtlsRoleChoice : uint8_t { Client, Server, Skip, Conflict };
DtlsRoleChoice dtls_role_for(dtls::DtlsSetup ours, std::optional<dtls::DtlsSetup> far);

}  // namespace tavrin::engine
