// ServerRecordingTable: the calls this stack records at a recording server
// (RFC 7866), each through a recording call of its own to the server, and
// the pieces a recording is made of: the parties and codec of the recorded
// call, the suites its copies may be keyed with, the two-stream offer with
// its labels and the RFC 7865 metadata that describes the call.
//
// The table keeps each recording in step with its call through the hooks
// of ServerRecordings (the engine's dispatch of agent events calls them):
// the server's answer installs the forks that copy the call's RTP into the
// recorded call's media session, hold and transfer send new metadata, a
// codec change offers the server new streams, and the end of either call,
// or the application stopping the recording, takes the forks out again.
//
// Runs with the stack held; the recorded call's media session is locked
// only while its codec is read or its forks are installed or taken.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/model.hpp"
#include "core/sip/uri.hpp"
#include "engine/call_media_side.hpp"
#include "engine/session/session_outputs.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "util/ip_address.hpp"

namespace tavrin::engine {

class CallMediaSession;
class ServerForks;

// What recording a call to a server is started with.
struct RecordToConfig {
  sip::SipUri server;
  // Where the INVITE goes, on `transport`; none: where the call's account sends.
  std::optional<util::SocketAddress> destination;
  uint32_t transport = 0;
  // The sockets this end's audio (label 1) and the far end's (label 2) leave from.
  util::SocketAddress this_end;
  util::SocketAddress far_end;
};

// The recorded call's codec as the server is offered it.
struct RecordedCodec {
  uint8_t payload_type = 0;
  std::string encoding;
  uint32_t clock_rate = 0;
  std::optional<std::string> channels;
  std::optional<std::string> fmtp;
};

// The codec the recorded call's session sends now, as the server is offered
// it; none while the session has no agreed stream.
std::optional<RecordedCodec> recorded_codec(const CallMediaSession& session);

// The parties of the recorded call as the metadata names them.
struct RecordedParties {
  std::string this_end;
  std::optional<std::string> this_end_name;
  std::string far_end;
  std::optional<std::string> far_end_name;
  bool incoming = false;
};

// The call's parties from its presentation: an incoming call's caller is
// the far end, an outgoing call's target is. None when the agent has no
// such call.
std::optional<RecordedParties> recorded_call_parties(const ua::Agent& agent, uint32_t call);

// A fresh metadata identifier: 16 bytes of the endpoint's generator in
// base64 (24 characters).
std::string new_recording_session_id(ua::Agent& agent);

// The suites a recording's copies may be keyed with: those of `order` no
// weaker than the recorded call's suite (none: every one). When that keeps
// nothing, the recorded suite alone.
std::vector<sdp::CryptoSuite> kept_recording_suites(std::span<const sdp::CryptoSuite> order,
                                                    std::optional<sdp::CryptoSuite> recorded);

// The offer to the recording server: label 1 (this end's audio, from
// this_end) then label 2 (the far end's, from far_end), each sendonly with
// the recorded codec, RTP/SAVP with one a=crypto per key when `keys` holds
// the stream's lines, RTP/AVP otherwise.
sdp::SessionDescription write_recording_offer(const RecordedCodec& codec, const util::SocketAddress& this_end,
                                              const util::SocketAddress& far_end, uint64_t session_id,
                                              std::span<const std::vector<sdp::CryptoKeys>, 2> keys);

// Where a stream's RTP copies start.
struct RecordingStreamStart {
  uint32_t ssrc = 0;
  uint32_t first_timestamp = 0;
  uint16_t first_sequence = 0;
};

// One call recorded at a server.
struct ServerRecording {
  uint32_t recorded_call = 0;
  // The metadata model: the session, this end (participant 0, stream label
  // 1) and the far end (participant 1, stream label 2).
  ua::RecordingDescription description;
  RecordedParties parties;
  util::SocketAddress this_end;
  util::SocketAddress far_end;
  // The a=crypto lines offered per stream; empty: plain RTP.
  std::array<std::vector<sdp::CryptoKeys>, 2> keys;
  std::array<RecordingStreamStart, 2> starts;
  uint64_t sdp_session_id = 0;
  RecordedCodec codec;
  std::optional<sdp::SessionDescription> answer;
  std::array<std::optional<util::SocketAddress>, 2> destinations;
  // The forks while they are in no media session (across a replacement).
  std::unique_ptr<RecordingForks> forks;
  bool dirty = false;
  // Bit 0: this end holds the call; bit 1: the far end does.
  uint8_t hold = 0;
  // The copies go as plain RTP although the recorded call is encrypted.
  bool in_clear = false;
};

// The metadata of a request to the server: each participant sends its own
// stream and receives the other's, less the streams the hold state stops
// (this end holding stops the far end's, the far end holding this end's).
ua::RecordingMetadata recording_request_body(const ServerRecording& recording, uint8_t hold);

class ServerRecordingTable final : public ServerRecordings {
 public:
  explicit ServerRecordingTable(Engine& engine) : engine_(engine) {}

  // ServerRecordings.
  std::optional<uint32_t> for_call(uint32_t call) const override;
  std::optional<uint32_t> recorded_call(uint32_t recording) const override;
  void apply_answer(uint32_t recording, const sdp::SessionDescription* answer) override;
  void send_update(uint32_t recording, ua::Agent& agent, util::Instant now) override;
  void send_description(uint32_t call, ua::Agent& agent, util::Instant now) override;
  uint8_t hold(uint32_t recording) const override;
  void set_hold(uint32_t recording, uint8_t hold) override;
  bool move_to(uint32_t recording, uint32_t new_call, ua::Agent& agent) override;
  void remove(uint32_t recording) override;

  // Keeps a recording under its recording call's id.
  void insert(uint32_t recording, ServerRecording entry);
  const ServerRecording* find(uint32_t recording) const;
  // Puts the recording's forks into the recorded call's media session, or
  // brings the ones there up to date with the answer's destinations and
  // keys; nothing while no stream has a destination.
  void attach_forks(uint32_t recording);
  size_t size() const { return recordings_.size(); }

 private:
  // The recorded call's forks taken out of its media session.
  std::unique_ptr<RecordingForks> take_session_forks(uint32_t call);

  Engine& engine_;
  std::map<uint32_t, ServerRecording> recordings_;
  // Recorded call -> its recording.
  std::map<uint32_t, uint32_t> by_recorded_;
};

// The engine's media side when it records calls at servers.
class ServerRecordingSide final : public CallMediaSide {
 public:
  explicit ServerRecordingSide(Engine& engine) : table(engine) {}
  ServerRecordings* recordings() override { return &table; }
  ServerRecordingTable table;
};

}  // namespace tavrin::engine
