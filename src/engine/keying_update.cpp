// The keying comparison of a newly agreed stream and the SRTP material of
// an SDES-keyed stream.
#include "engine/keying_update.hpp"

#include <utility>
#include <variant>

#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"
#include "rtp/rtp_stream.hpp"

namespace tavrin::engine {
namespace {

// Compares one direction's old and new keys. An empty optional is a success that leaves nothing to
// install, as opposed to the error.
std::expected<std::optional<call_sdp::SdesNewKeys>, EngineError> direction_update(const sdp::CryptoKeys& before,
                                                                                  const sdp::CryptoKeys& now) {
  auto update = call_sdp::sdes_answer_keying(before, now);
  if (!update) return std::unexpected(update.error());
  return std::move(update->new_keys);
}

}  // namespace

std::expected<KeyingUpdate, EngineError> keying_update(const StreamKeying& running, const StreamKeying& agreed) {
  // Past this check both variants hold the same alternative, so the std::get calls on `running`
  // below cannot throw.
  if (running.index() != agreed.index()) return std::unexpected(engine_errors::keying_changed());
  if (const auto* dtls = std::get_if<sdp::DtlsKeyed>(&agreed)) {
    if (!call_sdp::same_fingerprints(std::get<sdp::DtlsKeyed>(running).fingerprints, dtls->fingerprints)) {
      return std::unexpected(engine_errors::dtls_fingerprint_changed());
    }
    return KeyingUpdate{};
  }
  // Neither DTLS nor SDES is left as the case without keying, which has nothing to compare.
  const auto* sdes = std::get_if<sdp::SdesKeyed>(&agreed);
  if (!sdes) return KeyingUpdate{};
  const auto& before = std::get<sdp::SdesKeyed>(running);
  // Nothing is installed here. An error in either direction returns before an update is built, so
  // a caller never gets one direction's change without the other's verdict.
  auto send = direction_update(before.local, sdes->local);
  if (!send) return std::unexpected(send.error());
  auto receive = direction_update(before.remote, sdes->remote);
  if (!receive) return std::unexpected(receive.error());
  return KeyingUpdate{std::move(*send), std::move(*receive)};
}

// Takes the update by value so that the master keys can be moved on to the stream. A direction
// without new keys is not touched.
void install_sdes_keys(rtp::RtpStream& stream, KeyingUpdate update) {
  if (update.send) {
    stream.set_send_keys(call_sdp::srtp_params(update.send->keys), std::move(update.send->keys.master),
                         update.send->same_keys);
  }
  if (update.receive) {
    stream.set_receive_keys(call_sdp::srtp_params(update.receive->keys), std::move(update.receive->keys.master),
                            update.receive->same_keys);
  }
}

// Both directions must yield keys before the session is built; the sending side is tried first, so
// its error is the one reported when both fail.
std::expected<srtp::SrtpSession, EngineError> sdes_srtp_session(const sdp::SdesKeyed& keying) {
  auto send = call_sdp::sdes_keys(keying.local);
  if (!send) return std::unexpected(send.error());
  auto receive = call_sdp::sdes_keys(keying.remote);
  if (!receive) return std::unexpected(receive.error());
  return srtp::SrtpSession(call_sdp::srtp_params(*send), std::move(send->master), call_sdp::srtp_params(*receive),
                           std::move(receive->master));
}

}  // namespace tavrin::engine
