// EngineCall: the engine's record of one call whose media the stack runs,
// held beside (and before) the call's running media session: the call's media
// settings and codec catalogue, the description this end sent and the one
// the far end sent, the ICE parameters, the DTLS-SRTP role and pinned
// identity, the addresses, and the RTP identity drawn for the call. The
// set-up paths (placing, answering and ringing with media) create or complete
// it; the negotiation code reads it to apply each agreed description.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sdp/model.hpp"
#include "engine/media_options.hpp"
#include "engine/nat/stack_relays.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/sdp/session_change.hpp"
#include "engine/session/inband_state.hpp"
#include "engine/session/session_outputs.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::dtls {
struct DtlsIdentity;
}

namespace tavrin::engine {

// The media settings of a call beside its catalogue: the stack's defaults,
// copied into each call's record, three of which the application changes per
// call (progress analysis, the consent tone, in-band DTMF detection).
struct CallMediaSettings {
  std::optional<ProgressSettings> progress = {};
  std::optional<ConsentToneSettings> consent_tone = {};
  DtmfDetectionMode dtmf_detection = DtmfDetectionMode::Auto;
  // How long inbound audio may stop before the call is reported stalled;
  // none: no watchdog.
  std::optional<util::Duration> stall_after = {};
  bool silence_suppression = false;
  // Held calls send the application's frames instead of silence.
  bool held_audio_frames = false;
  // How long the far end's audio takes from playback to the microphone, for
  // the echo reference of an attached processor.
  util::Duration render_delay{};
  // The RTCP canonical name; none: "tavrin@" and this end's RTP address.
  std::optional<std::string> rtcp_cname = {};
};

// A TURN relay the stack handed over for a call's media socket. A relay has
// one owner, so a copy of the options that carry it carries none.
struct HandedRelay {
  std::optional<RelayHandOver> relay = {};

  HandedRelay() = default;
  explicit HandedRelay(RelayHandOver handed) : relay(std::move(handed)) {}
  HandedRelay(HandedRelay&&) = default;
  HandedRelay& operator=(HandedRelay&&) = default;
  HandedRelay(const HandedRelay&) {}
  HandedRelay& operator=(const HandedRelay& other) {
    if (this != &other) relay.reset();
    return *this;
  }
};

// What the placing, answering and ringing paths are handed: the call's
// settings and catalogue and the addresses it describes.
struct CallMediaOptions {
  CallMediaSettings media_settings = {};
  MediaOptions catalogue;
  // A TURN relay the stack handed over for the media socket, not used yet.
  HandedRelay relay_handover = {};
  // The address written into the description instead of the media address
  // (a mapped address the application learned); forces RTCP multiplexing.
  std::optional<util::SocketAddress> advertised_address;
  // Where the call's real-time text arrives.
  std::optional<util::SocketAddress> text_address;
};

// A codec change offered and not yet answered: the new catalogue and the
// format tokens of the re-offer's audio section.
struct PendingCodecs {
  MediaOptions catalogue;
  std::vector<std::string> formats;
};

struct EngineCall {
  CallMediaSettings media_settings = {};
  // The call's catalogue, as used for its last description.
  MediaOptions catalogue = {};
  // The description this end last sent (offer or answer).
  std::optional<sdp::SessionDescription> local_description = {};
  // The far end's: the offer of an incoming INVITE, or the answer.
  std::optional<sdp::SessionDescription> remote_description = {};
  // This end's ICE parameters in force, and those of a restart offered and
  // not yet answered.
  std::optional<call_sdp::OwnIceParameters> ice = {};
  std::optional<call_sdp::OwnIceParameters> pending_ice = {};
  std::optional<PendingCodecs> pending_codecs = {};
  // The local description answers the far end's offer (false: it is this
  // end's offer).
  bool local_is_answer = false;
  // The a=setup value this end wrote; none without DTLS-SRTP.
  std::optional<std::string> local_setup = {};
  // Where this end receives media; none until the call has an address
  // (an incoming call not answered with media yet).
  std::optional<util::SocketAddress> media_address = {};
  // The address written into the description instead of media_address.
  std::optional<util::SocketAddress> advertised_address = {};
  std::optional<util::SocketAddress> text_address = {};
  // SSRC, first timestamp, first sequence number (below 32768), the state of
  // the call's SplitMix64 generator and the o= session id (the SSRC is its
  // upper half).
  call_sdp::RtpIdentity identity = {};
  // The o= version of the last description: 1 for a placed call's offer and
  // for a new incoming call; answering writes one more, ringing keeps it.
  uint64_t sdp_version = 1;
  // The DTLS-SRTP identity pinned for the call.
  std::shared_ptr<const dtls::DtlsIdentity> dtls_identity = {};
  // Dynamic payload numbers this call has bound; each keeps its first binding.
  call_sdp::PayloadTypeMap payload_types = {};
  // The warning about SDES keys in clear signalling was logged for this call.
  bool sdes_warned = false;
  // This end sent its description in a provisional response.
  bool rung_with_media = false;
  // The call is an early dialog forked from another call.
  bool forked = false;
  // The SRTP terms of the call could not be met: the call is to end.
  bool keying_failed = false;
};

}  // namespace tavrin::engine
