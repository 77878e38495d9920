// What one agreed pair of descriptions settled for a call's audio, in the
// terms the engine applies it with: the agreed stream (codec, keying,
// addresses, RTCP, telephone events, direction), the RTCP feedback terms, the
// G.729 Annex B outcome, the real-time text terms and what became of each
// codec of the call's catalogue. Applying a description reads these out of
// the call's two descriptions; starting media turns them into a session, or
// changes the running session's codec.
#pragma once
#include <optional>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "engine/media_options.hpp"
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

// The stream's direction as seen from this end.
MediaDirection agreed_direction(const AgreedStream& stream);

}  // namespace tavrin::engine
