// The calls recorded at recording servers, kept in step with their calls.
#include "engine/server_recordings.hpp"

#include <algorithm>
#include <utility>

#include "core/sdp/answered_media.hpp"
#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/recording_forks.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "ua/agent.hpp"
#include "ua/agent_error.hpp"
#include "ua/place_request.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

namespace {

using sdp::CryptoSuite;

// A payload type no RTP packet carries (they are 7 bits): nothing is copied.
constexpr uint8_t kNoPayloadType = 255;

constexpr std::array<std::string_view, 2> kLabels{"1", "2"};

// The suites at least as strong as the recorded one.
bool no_weaker(CryptoSuite candidate, CryptoSuite recorded) {
  switch (recorded) {
    case CryptoSuite::AesCm128HmacSha1_32: return true;
    case CryptoSuite::AesCm128HmacSha1_80:
    case CryptoSuite::F8_128HmacSha1_80: return candidate != CryptoSuite::AesCm128HmacSha1_32 &&
                                                candidate != CryptoSuite::Aes256CmHmacSha1_32;
    case CryptoSuite::AeadAes128Gcm: return candidate == CryptoSuite::AeadAes128Gcm ||
                                            candidate == CryptoSuite::AeadAes256Gcm;
    case CryptoSuite::Aes256CmHmacSha1_80:
    case CryptoSuite::Aes256CmHmacSha1_32:
    case CryptoSuite::AeadAes256Gcm: {
      const bool wide = candidate == CryptoSuite::Aes256CmHmacSha1_80 || candidate == CryptoSuite::Aes256CmHmacSha1_32 ||
                        candidate == CryptoSuite::AeadAes256Gcm;
      return wide && srtp::suite_info(candidate).srtp_tag >= srtp::suite_info(recorded).srtp_tag;
    }
  }
  return false;
}

// The recorded call's media session, when it has a call media session.
struct HeldSession {
  std::shared_ptr<MediaSession> shared;
  CallMediaSession* session = nullptr;
};
HeldSession find_session(const Engine& engine, uint32_t call) {
  HeldSession out{engine.media_weak(call).lock(), nullptr};
  out.session = dynamic_cast<CallMediaSession*>(out.shared.get());
  return out;
}

// The payload types the session's audio comes in now, when its codec is the
// one the server was offered; otherwise none is copied until the server
// takes the new codec.
std::pair<uint8_t, uint8_t> copied_types(CallMediaSession& session, const RecordedCodec& offered) {
  const uint8_t sent = session.rtp().payload_type();
  if (!session.agreed_stream() || sent != offered.payload_type) return {kNoPayloadType, kNoPayloadType};
  return {sent, session.agreed_stream()->local_payload_type};
}

// The stream's fork from the server's answer: a destination, and for a
// keyed stream the offered key the answer took; none otherwise.
std::optional<RecordingFork> answered_fork(const ServerRecording& recording, size_t stream) {
  if (!recording.destinations[stream]) return std::nullopt;
  RecordingFork fork{.id = static_cast<uint32_t>(stream + 1) << 8,
                     .destination = *recording.destinations[stream],
                     .ssrc = recording.starts[stream].ssrc,
                     .first_sequence = recording.starts[stream].first_sequence,
                     .first_timestamp = recording.starts[stream].first_timestamp,
                     .srtp = std::nullopt};
  if (recording.keys[stream].empty()) return fork;
  if (!recording.answer) return std::nullopt;
  auto keyed = call_sdp::recording_stream_keying(*recording.answer, recording.keys, stream);
  if (!keyed) return std::nullopt;
  fork.id |= keyed->tag;
  fork.srtp = std::move(keyed->context);
  return fork;
}

}  // namespace

std::optional<RecordedCodec> recorded_codec(const CallMediaSession& session) {
  if (!session.agreed_stream()) return std::nullopt;
  const AgreedStream& agreed = *session.agreed_stream();
  return RecordedCodec{session.rtp().payload_type(), agreed.codec.encoding, agreed.codec.clock_rate,
                       agreed.codec.channels, agreed.fmtp};
}

std::optional<RecordedParties> recorded_call_parties(const ua::Agent& agent, uint32_t call) {
  const uint8_t incoming = agent.call_is_incoming(call);
  if (incoming == 2) return std::nullopt;
  std::optional<ua::CallerIdentity> identity = agent.caller_identity(call);
  if (!identity) return std::nullopt;
  RecordedParties out;
  out.incoming = incoming == 1;
  std::optional<std::string> caller_name;
  if (!identity->from_display.empty()) caller_name = identity->from_display;
  if (out.incoming) {
    out.far_end = identity->from_uri;
    out.far_end_name = std::move(caller_name);
    out.this_end = identity->to_uri;
  } else {
    out.this_end = identity->from_uri;
    out.this_end_name = std::move(caller_name);
    out.far_end = identity->to_uri;
  }
  return out;
}

std::string new_recording_session_id(ua::Agent& agent) {
  const std::string token = agent.new_tag();
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size() && 2 * i + 1 < token.size(); ++i) {
    const int high = util::hex_digit_value(token[2 * i]);
    const int low = util::hex_digit_value(token[2 * i + 1]);
    bytes[i] = static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
  }
  return ua::base64_uuid(bytes);
}

std::vector<CryptoSuite> kept_recording_suites(std::span<const CryptoSuite> order, std::optional<CryptoSuite> recorded) {
  std::vector<CryptoSuite> kept;
  for (CryptoSuite suite : order) {
    if (!recorded || no_weaker(suite, *recorded)) kept.push_back(suite);
  }
  if (kept.empty() && recorded) kept.push_back(*recorded);
  return kept;
}

sdp::SessionDescription write_recording_offer(const RecordedCodec& codec, const util::SocketAddress& this_end,
                                              const util::SocketAddress& far_end, uint64_t session_id,
                                              std::span<const std::vector<sdp::CryptoKeys>, 2> keys) {
  sdp::SessionDescription offer = sdp::SessionDescription::new_local(
      sdp::SdpOrigin(session_id, 1, this_end.ip), sdp::SdpConnection::from_ip(this_end.ip));
  const std::array<const util::SocketAddress*, 2> sockets{&this_end, &far_end};
  const std::string format = std::to_string(codec.payload_type);
  for (size_t i = 0; i < 2; ++i) {
    const util::SocketAddress& socket = *sockets[i];
    sdp::MediaDescription section("audio", socket.port, keys[i].empty() ? "RTP/AVP" : "RTP/SAVP", {format});
    if (socket.ip != this_end.ip) section.connection = sdp::SdpConnection::from_ip(socket.ip);
    section.attributes.emplace_back(
        "rtpmap", sdp::write_rtpmap_value(sdp::Rtpmap{codec.payload_type, codec.encoding, codec.clock_rate, codec.channels}));
    if (codec.fmtp) section.attributes.emplace_back("fmtp", format + " " + *codec.fmtp);
    section.attributes.push_back(sdp::SdpAttribute::property("sendonly"));
    section.attributes.emplace_back("label", kLabels[i]);
    for (const sdp::CryptoKeys& line : keys[i]) section.attributes.push_back(sdp::CryptoAttribute::write(line).to_attribute());
    offer.media.push_back(std::move(section));
  }
  return offer;
}

ua::RecordingMetadata recording_request_body(const ServerRecording& recording, uint8_t hold) {
  ua::RecordingMetadata metadata = ua::build_recording_metadata(recording.description);
  std::vector<std::string> stopped;
  for (const ua::RecordedParticipant& participant : recording.description.participants) {
    for (const ua::RecordedStream& stream : participant.streams) {
      if (((hold & 1) != 0 && stream.label == kLabels[1]) || ((hold & 2) != 0 && stream.label == kLabels[0])) {
        stopped.push_back(stream.stream_id);
      }
    }
  }
  auto is_stopped = [&](const std::string& id) { return std::find(stopped.begin(), stopped.end(), id) != stopped.end(); };
  for (ua::ParticipantStreamAssoc& assoc : metadata.participant_stream_assocs) {
    std::erase_if(assoc.send, is_stopped);
    std::erase_if(assoc.recv, is_stopped);
  }
  return metadata;
}

// --- The table ---

std::optional<uint32_t> ServerRecordingTable::for_call(uint32_t call) const {
  auto found = by_recorded_.find(call);
  if (found == by_recorded_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> ServerRecordingTable::recorded_call(uint32_t recording) const {
  auto found = recordings_.find(recording);
  if (found == recordings_.end()) return std::nullopt;
  return found->second.recorded_call;
}

void ServerRecordingTable::insert(uint32_t recording, ServerRecording entry) {
  by_recorded_[entry.recorded_call] = recording;
  recordings_.insert_or_assign(recording, std::move(entry));
}

const ServerRecording* ServerRecordingTable::find(uint32_t recording) const {
  auto found = recordings_.find(recording);
  return found == recordings_.end() ? nullptr : &found->second;
}

uint8_t ServerRecordingTable::hold(uint32_t recording) const {
  const ServerRecording* found = find(recording);
  return found ? found->hold : 0;
}

void ServerRecordingTable::set_hold(uint32_t recording, uint8_t hold) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end()) return;
  found->second.hold = hold;
  found->second.dirty = true;
}

void ServerRecordingTable::apply_answer(uint32_t recording, const sdp::SessionDescription* answer) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end() || answer == nullptr) return;
  ServerRecording& entry = found->second;
  for (size_t i = 0; i < entry.destinations.size(); ++i) {
    entry.destinations[i].reset();
    if (i < answer->media.size() && answer->media[i].port != 0) {
      entry.destinations[i] = sdp::media_address(*answer, answer->media[i]);
    }
  }
  entry.answer = *answer;
  attach_forks(recording);
}

void ServerRecordingTable::attach_forks(uint32_t recording) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end()) return;
  ServerRecording& entry = found->second;
  if (!entry.answer && !entry.forks) return;
  HeldSession held = find_session(engine_, entry.recorded_call);
  if (held.session == nullptr) return;
  EngineHold hold(*held.session);
  if (!hold.usable()) return;
  CallMediaSession& session = *held.session;
  if (!session.forks()) {
    std::unique_ptr<RecordingForks> forks = std::move(entry.forks);
    if (!forks) forks = std::make_unique<ServerForks>(kNoPayloadType, kNoPayloadType, entry.codec.payload_type);
    session.set_forks(std::move(forks));
  }
  auto* forks = dynamic_cast<ServerForks*>(session.forks());
  if (forks == nullptr) return;
  const auto [sent, received] = copied_types(session, entry.codec);
  forks->use_payload_types(sent, received);
  forks->set_offered_payload_type(entry.codec.payload_type);
  forks->attach(answered_fork(entry, 0), answered_fork(entry, 1));
}

std::unique_ptr<RecordingForks> ServerRecordingTable::take_session_forks(uint32_t call) {
  HeldSession held = find_session(engine_, call);
  if (held.session == nullptr) return nullptr;
  EngineHold hold(*held.session);
  if (!hold.usable()) return nullptr;
  return held.session->take_forks();
}

void ServerRecordingTable::send_update(uint32_t recording, ua::Agent& agent, util::Instant now) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end() || !found->second.dirty) return;
  auto sent = agent.update_recording_metadata(recording, recording_request_body(found->second, found->second.hold), now);
  // Only a change already under way is waited for: the next end of a
  // change of the recording call tries again.
  found->second.dirty = !sent && sent.error().kind == ua::AgentErrorKind::ChangeInProgress;
}

void ServerRecordingTable::send_description(uint32_t call, ua::Agent& agent, util::Instant now) {
  std::optional<uint32_t> recording = for_call(call);
  if (!recording) return;
  ServerRecording& entry = recordings_.at(*recording);
  // Forks that wait for the call's media (after a replacement) go in now.
  if (entry.forks) attach_forks(*recording);
  HeldSession held = find_session(engine_, call);
  if (held.session == nullptr) return;
  std::optional<RecordedCodec> codec;
  {
    EngineHold hold(*held.session);
    if (!hold.usable()) return;
    codec = recorded_codec(*held.session);
  }
  if (!codec || codec->payload_type == entry.codec.payload_type) return;
  const sdp::SessionDescription offer =
      write_recording_offer(*codec, entry.this_end, entry.far_end, entry.sdp_session_id, entry.keys);
  if (!agent.update_offer(*recording, offer.to_string(), now)) return;
  entry.codec = std::move(*codec);
  attach_forks(*recording);
}

bool ServerRecordingTable::move_to(uint32_t recording, uint32_t new_call, ua::Agent& agent) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end()) return false;
  std::optional<RecordedParties> parties = recorded_call_parties(agent, new_call);
  if (!parties) return false;
  ServerRecording& entry = found->second;
  const std::string fresh = new_recording_session_id(agent);
  std::unique_ptr<RecordingForks> forks = take_session_forks(entry.recorded_call);
  by_recorded_.erase(entry.recorded_call);
  entry.recorded_call = new_call;
  by_recorded_[new_call] = recording;
  if (entry.description.participants.size() > 1) {
    ua::RecordedParticipant& far = entry.description.participants[1];
    far.participant_id = fresh;
    far.aor = parties->far_end;
    far.name = parties->far_end_name;
  }
  entry.parties = std::move(*parties);
  entry.dirty = true;
  if (forks) entry.forks = std::move(forks);
  attach_forks(recording);
  return true;
}

void ServerRecordingTable::remove(uint32_t recording) {
  auto found = recordings_.find(recording);
  if (found == recordings_.end()) return;
  // The copies stop with the recording, whichever end stopped it.
  (void)take_session_forks(found->second.recorded_call);
  by_recorded_.erase(found->second.recorded_call);
  recordings_.erase(found);
}

}  // namespace tavrin::engine
