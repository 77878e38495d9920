// Starting and stopping the recording of a call at a recording server.
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_log.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/call_offer.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/server_recordings.hpp"
#include "engine/session/call_media_session.hpp"
#include "ua/agent_errors.hpp"
#include "ua/place_request.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::engine {

namespace {

// What the recorded call's media session says of it.
struct RecordedMedia {
  RecordedCodec codec;
  // True for every keying other than plain, so SDES and DTLS both count.
  bool encrypted = false;
  // Stays empty when neither the session's report nor SDES keying names a suite.
  std::optional<sdp::CryptoSuite> suite;
};

// Gives nothing when the session is gone, is of another kind, cannot be entered now or has no
// codec to record. An expired pointer locks to null, which the cast passes on as null. `shared` is
// declared before the hold, so the session outlives the hold on it.
std::optional<RecordedMedia> read_recorded_media(const std::weak_ptr<MediaSession>& weak) {
  std::shared_ptr<MediaSession> shared = weak.lock();
  auto* session = dynamic_cast<CallMediaSession*>(shared.get());
  if (session == nullptr) return std::nullopt;
  EngineHold hold(*session);
  if (!hold.usable()) return std::nullopt;
  std::optional<RecordedCodec> codec = recorded_codec(*session);
  if (!codec) return std::nullopt;
  const AgreedStream& agreed = *session->agreed_stream();
  RecordedMedia out;
  out.codec = std::move(*codec);
  out.encrypted = !std::holds_alternative<sdp::PlainKeyed>(agreed.keying);
  // Only the first reported stream is looked at. If it has no SRTP suite yet, the suite stays
  // empty for the SDES fallback below.
  for (const StreamEncryption& stream : session->encryption_report()) {
    if (stream.suite != kNoSrtpSuite) out.suite = static_cast<sdp::CryptoSuite>(stream.suite);
    break;
  }
  if (const auto* sdes = std::get_if<sdp::SdesKeyed>(&agreed.keying); sdes && !out.suite) out.suite = sdes->local.suite;
  return out;
}

RecordingStreamStart stream_start(const call_sdp::RtpIdentity& identity) {
  return RecordingStreamStart{identity.ssrc, identity.first_timestamp, identity.first_sequence};
}

}  // namespace

// Checks the call, builds the whole recording and its request locally, and stores it only after
// the agent placed the call, so a failure on the way leaves no entry in the table. The value
// returned is the id of the new call to the recording server, not of the recorded call.
std::expected<uint32_t, EngineError> Engine::record_to(ua::UserAgent& agent, uint32_t call, const RecordToConfig& config,
                                                       util::Instant now) {
  // The table pointer is null until the first recording is placed, hence the test before the
  // look-up.
  if (server_recordings_ && server_recordings_->for_call(call)) return std::unexpected(engine_errors::already_recording());
  std::optional<RecordedMedia> media = read_recorded_media(media_weak(call));
  if (!media) return std::unexpected(engine_errors::no_description());
  std::optional<ua::AccountId> account = agent.call_account(call);
  if (!account) return std::unexpected(engine_errors::signalling(ua::agent_errors::no_such_account()));

  ServerRecording recording;
  recording.recorded_call = call;
  recording.this_end = config.this_end;
  recording.far_end = config.far_end;
  recording.codec = media->codec;
  const AccountMedia* choices = account_media(*account);
  // Set only where there is encryption to drop: a plain call leaves it false and, by the condition
  // below, gets no keys either.
  recording.in_clear = media->encrypted && choices != nullptr && choices->recording_in_clear;
  const MediaOptions options = account_media_settings(*account);
  if (media->encrypted && !recording.in_clear) {
    const std::vector<sdp::CryptoSuite> order = srtp_suite_order_or_default(options);
    const std::vector<sdp::CryptoSuite> suites = kept_recording_suites(order, media->suite);
    // Tags restart at 1 in each list and every line draws its own key: with two suites kept, each
    // list holds tags 1 and 2, and no key is copied between lists.
    for (std::vector<sdp::CryptoKeys>& lines : recording.keys) {
      uint32_t tag = 1;
      for (sdp::CryptoSuite suite : suites) lines.emplace_back(tag++, suite, call_sdp::new_sdes_key(suite, media_rng_));
    }
  }

  std::optional<RecordedParties> parties = recorded_call_parties(agent, call);
  if (!parties) return std::unexpected(engine_errors::no_such_call());
  std::array<std::string, 5> ids;
  for (std::string& id : ids) id = new_recording_session_id(agent);
  recording.description.session_id = ids[0];
  // Copies the names out of `parties`, so it has to come before the move below.
  recording.description.participants = {
      ua::RecordedParticipant{ids[1], parties->this_end, parties->this_end_name, {ua::RecordedStream{ids[3], "1"}}},
      ua::RecordedParticipant{ids[2], parties->far_end, parties->far_end_name, {ua::RecordedStream{ids[4], "2"}}}};
  recording.parties = std::move(*parties);
  const auto [held_here, held_there] = agent.call_hold_state(call);
  // Bit 1 is this end's hold, bit 2 the far end's, counted only while this end's state is at most
  // 1. States 1 and 1 give 3, 0 and 1 give 2, 2 and 1 give 0.
  recording.hold = static_cast<uint8_t>((held_here == 1 ? 1 : 0) | (held_here <= 1 && held_there == 1 ? 2 : 0));

  // The endpoint's tags are 32 hexadecimal digits, which always read.
  auto draw = [&] { return call_sdp::media_ids_from_token([&] { return agent.new_tag(); }).value(); };
  const call_sdp::RtpIdentity first = draw();
  const call_sdp::RtpIdentity second = draw();
  // One SDP session covers both streams, so the second draw's session id goes unused.
  recording.sdp_session_id = first.sdp_session_id;
  recording.starts = {stream_start(first), stream_start(second)};

  const sdp::SessionDescription offer = write_recording_offer(recording.codec, recording.this_end, recording.far_end,
                                                              recording.sdp_session_id, recording.keys);
  ua::PlaceRequest request{.headers = {},
                           .target = config.server,
                           .sdp = nullptr,
                           .recording_metadata = nullptr,
                           .transport = config.destination ? config.transport : 0,
                           .destination = config.destination};
  // Reads the recording for the metadata, so it must run before the recording is moved into the
  // table.
  auto described = std::move(request)
                       .with_sdp(std::make_shared<const std::string>(offer.to_string()))
                       .with_recording_metadata(recording_request_body(recording, recording.hold));
  if (!described) return std::unexpected(engine_errors::signalling(std::move(described.error())));

  // Every list was filled from the same suites, so the first one answers for all.
  const bool keyed = !recording.keys[0].empty();
  const bool secure = keyed && agent.account_signalling_secure(*account, *described) == 1;
  if (keyed) {
    // Runs before the call is placed, so an offer refused here never sends its keys.
    auto allowed = call_sdp::check_sdes_transport(options.sdes_over_tls_only, offer.media, secure);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
  }
  auto placed = agent.place_call(*account, *described, now);
  if (!placed) return std::unexpected(engine_errors::signalling(std::move(placed.error())));
  if (keyed && !secure && logger_) log_recording_sdes_in_clear(*logger_, *placed, call, now);

  if (!server_recordings_) {
    auto side = std::make_unique<ServerRecordingSide>(*this);
    // Taken before the side is moved away; moving the owning pointer does not move the table, so
    // the address stays good.
    ServerRecordingTable* table = &side->table;
    set_media_side(std::move(side));
    server_recordings_ = table;
  }
  server_recordings_->insert(*placed, std::move(recording));
  return *placed;
}

// Takes the recorded call's id and looks up the recording call. The entry goes before the hangup,
// so nothing the hangup sets off finds it still listed.
std::expected<void, EngineError> Engine::stop_recording_to(ua::Agent& agent, uint32_t call, util::Instant now) {
  std::optional<uint32_t> recording = server_recordings_ ? server_recordings_->for_call(call) : std::nullopt;
  if (!recording) return std::unexpected(engine_errors::not_recording());
  server_recordings_->remove(*recording);
  agent.hangup(*recording, now);
  return {};
}

}  // namespace tavrin::engine
