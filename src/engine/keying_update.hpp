// How a newly agreed stream's keying compares with the keying a running
// session holds, and the SRTP material an SDES stream starts or goes on
// with. A session never changes how it is keyed part-way through (none,
// SDES, DTLS-SRTP); within SDES each direction's key may change, and the
// changed ones come back ready to install.
#pragma once

#include <expected>
#include <optional>

#include "engine/agreed_stream.hpp"
#include "engine/engine_error.hpp"
#include "engine/sdp/call_keys.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "rtp/srtp/srtp_session.hpp"

namespace tavrin::rtp {
class RtpStream;
}

namespace tavrin::engine {

// The SDES keys that changed: this end's for sending, the far end's for
// receiving; none for a direction whose key and terms stayed.
struct KeyingUpdate {
  std::optional<call_sdp::SdesNewKeys> send;
  std::optional<call_sdp::SdesNewKeys> receive;
};

// KeyingChanged when the kind of keying differs (none, SDES, DTLS-SRTP);
// DtlsFingerprintChanged when both are DTLS-SRTP and the fingerprints,
// taken as sets, differ; for SDES on both, each direction compared on its
// own (call_sdp::sdes_answer_keying), whose error is the failure.
std::expected<KeyingUpdate, EngineError> keying_update(const StreamKeying& running, const StreamKeying& agreed);

// Installs the changed keys on a keyed stream; a key whose material stayed
// (only its terms changed) keeps the SRTP index running.
void install_sdes_keys(rtp::RtpStream& stream, KeyingUpdate update);

// The SRTP session of an SDES-keyed stream: this end's key sends, the far
// end's receives. UnusableKeying when a line cannot be run.
std::expected<srtp::SrtpSession, EngineError> sdes_srtp_session(const sdp::SdesKeyed& keying);

}  // namespace tavrin::engine
