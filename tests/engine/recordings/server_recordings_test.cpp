// The recordings at servers inside the engine: which suites a recording's
// streams may be keyed with, the metadata a hold state leaves, the offer's
// sections, a recording moved to the call that replaced its call (the far
// party renamed, metadata sent again after a change already running), and
// every stored SDP input of the fuzz_sdp corpus given as the server's
// answer, none of which may disturb the recorded call's media.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/engine.hpp"
#include "engine/server_recordings.hpp"
#include "engine/session/recording_forks.hpp"
#include "engine/session/session_fixture.hpp"
#include "support/engine_doubles.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::engine {
namespace {

using S = sdp::CryptoSuite;

// A suite is kept only if neither its key nor its authentication is weaker than the recorded
// call's. A 256-bit counter mode call therefore drops AEAD_AES_128_GCM for its shorter key, and a
// GCM call drops every HMAC suite, even those with 256-bit keys.
TEST(RecordToServer, KeptSuitesAreNoWeakerThanTheRecordedCallsSuite) {
  // Results are compared as vectors, so the kept suites must also stay in the order of this list.
  const std::vector<S> all = {S::AesCm128HmacSha1_80, S::AesCm128HmacSha1_32, S::F8_128HmacSha1_80,
                              S::Aes256CmHmacSha1_80, S::Aes256CmHmacSha1_32, S::AeadAes128Gcm,
                              S::AeadAes256Gcm};
  const std::vector<S> defaults = {S::AeadAes256Gcm, S::AesCm128HmacSha1_80};
  struct Row {
    const char* name;
    std::vector<S> order;
    S recorded;
    std::vector<S> kept;
  };
  // The last row is the fallback: when the filter leaves nothing, the result is the recorded
  // call's own suite, although it was not in the given order.
  const std::vector<Row> rows = {
      {"AES_CM_128_HMAC_SHA1_80", all, S::AesCm128HmacSha1_80,
       {S::AesCm128HmacSha1_80, S::F8_128HmacSha1_80, S::Aes256CmHmacSha1_80, S::AeadAes128Gcm, S::AeadAes256Gcm}},
      {"F8_128_HMAC_SHA1_80", all, S::F8_128HmacSha1_80,
       {S::AesCm128HmacSha1_80, S::F8_128HmacSha1_80, S::Aes256CmHmacSha1_80, S::AeadAes128Gcm, S::AeadAes256Gcm}},
      {"AES_CM_128_HMAC_SHA1_32", all, S::AesCm128HmacSha1_32, all},
      {"AEAD_AES_128_GCM", all, S::AeadAes128Gcm, {S::AeadAes128Gcm, S::AeadAes256Gcm}},
      {"AES_256_CM_HMAC_SHA1_80", all, S::Aes256CmHmacSha1_80, {S::Aes256CmHmacSha1_80, S::AeadAes256Gcm}},
      {"AES_256_CM_HMAC_SHA1_32", all, S::Aes256CmHmacSha1_32,
       {S::Aes256CmHmacSha1_80, S::Aes256CmHmacSha1_32, S::AeadAes256Gcm}},
      {"AEAD_AES_256_GCM", all, S::AeadAes256Gcm, {S::AeadAes256Gcm}},
      {"AEAD_AES_128_GCM, default suites", defaults, S::AeadAes128Gcm, {S::AeadAes256Gcm}},
      {"AES_CM_128_HMAC_SHA1_80, default suites", defaults, S::AesCm128HmacSha1_80, defaults},
      {"nothing kept: the recorded suite alone", {S::AesCm128HmacSha1_32}, S::AeadAes256Gcm, {S::AeadAes256Gcm}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kept_recording_suites(row.order, row.recorded), row.kept);
  }
}

// Several tests rely on this layout: participant 0 is this end and sends s1 with label 1,
// participant 1 is the far end and sends s2 with label 2.
ServerRecording two_party_recording(uint32_t call) {
  ServerRecording r;
  r.recorded_call = call;
  r.description.session_id = "session";
  r.description.participants = {
      ua::RecordedParticipant{"here", "sip:alice@example.com", std::nullopt, {ua::RecordedStream{"s1", "1"}}},
      ua::RecordedParticipant{"there", "sip:bob@example.com", "Bob", {ua::RecordedStream{"s2", "2"}}}};
  r.codec = RecordedCodec{0, "PCMU", 8000, std::nullopt, std::nullopt};
  return r;
}

TEST(RecordToServer, TheHoldStateStopsStreamsInTheMetadata) {
  struct Row {
    uint8_t hold;
    std::set<std::string> sent;  // over every participant
  };
  // The hold state works as two bits: 1 stops the far end's s2, 2 stops this end's s1, and 3 stops
  // both.
  const std::vector<Row> rows = {{0, {"s1", "s2"}}, {1, {"s1"}}, {2, {"s2"}}, {3, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.hold});
    ua::RecordingMetadata metadata = recording_request_body(two_party_recording(1), row.hold);
    // Both participants keep their association even when no stream is left in it.
    ASSERT_EQ(metadata.participant_stream_assocs.size(), 2u);
    // A stream is listed as sent by one participant and received by the other, so the sets gather
    // both sides. A stopped stream has to disappear from both lists, which is why the two sets
    // must match.
    std::set<std::string> sent, received;
    for (const ua::ParticipantStreamAssoc& assoc : metadata.participant_stream_assocs) {
      sent.insert(assoc.send.begin(), assoc.send.end());
      received.insert(assoc.recv.begin(), assoc.recv.end());
    }
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(received, row.sent);
    // Hold state 3 leaves no streams at all, and the metadata must still be writable.
    EXPECT_TRUE(ua::write_recording_metadata(metadata).has_value());
  }
}

TEST(RecordToServer, TheOfferCarriesTheCodecAndAnAddressOnlyWhereItDiffers) {
  const RecordedCodec opus{111, "opus", 48000, "2", "useinbandfec=1"};
  // With no keys for either stream, the sections are offered as plain RTP/AVP.
  const std::array<std::vector<sdp::CryptoKeys>, 2> none;
  // The two streams leave from different addresses. The first one supplies the o= line and the
  // session's c= line, so only the second section needs a c= line of its own.
  const sdp::SessionDescription offer =
      write_recording_offer(opus, *util::SocketAddress::parse("192.0.2.1:4000"),
                            *util::SocketAddress::parse("198.51.100.7:4002"), 99, none);
  const std::string text = offer.to_string();
  EXPECT_NE(text.find("o=- 99 1 IN IP4 192.0.2.1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"), std::string::npos) << text;
  // The rtpmap line directly after the m= line shows that the first section has no c= line. Label
  // 1 is the value by which the metadata refers to this stream.
  EXPECT_NE(text.find("m=audio 4000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n"
                      "a=sendonly\r\na=label:1\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("m=audio 4002 RTP/AVP 111\r\nc=IN IP4 198.51.100.7\r\na=rtpmap:111 opus/48000/2\r\n"),
            std::string::npos)
      << text;
}

// An agent that knows the parties of calls 10 and 11 and refuses the first
// metadata update as a change already running.
class PartyAgent : public test::QueueAgent {
 public:
  // Calls 10 and 11 differ only in to_uri, so a move between them changes the far party and leaves
  // Alice alone. Other calls have no identity.
  std::optional<ua::CallerIdentity> caller_identity(ua::CallId call) const override {
    if (call != 10 && call != 11) return std::nullopt;
    ua::CallerIdentity identity;
    identity.from_uri = "sip:alice@example.com";
    identity.to_uri = call == 10 ? "sip:bob@example.com" : "sip:carol@example.com";
    identity.from_display = "Alice";
    return identity;
  }
  // The known calls count as outgoing, which makes the To address the far party. That is why the
  // move to call 11 is expected to give carol. Calls it does not know answer 2.
  uint8_t call_is_incoming(ua::CallId call) const override { return call == 10 || call == 11 ? 0 : 2; }
  std::expected<void, ua::AgentError> update_recording_metadata(ua::CallId call, const ua::RecordingMetadata& metadata,
                                                                util::Instant) override {
    // The attempt is stored before the refusal, so `updates` counts tries and not successes, and
    // its first entry is the refused one.
    updates.emplace_back(call, metadata);
    if (updates.size() == 1) return std::unexpected(ua::agent_errors::change_in_progress());
    return {};
  }
  std::vector<std::pair<uint32_t, ua::RecordingMetadata>> updates;
};

TEST(RecordToServer, AReplacedCallMovesTheRecordingAndRenamesTheFarParty) {
  Engine engine;
  ServerRecordingTable table(engine);
  table.insert(20, two_party_recording(10));
  PartyAgent agent;
  // Call 12 has no identity, so the move must fail before it touches the table: recording 20 stays
  // with call 10.
  EXPECT_FALSE(table.move_to(20, 12, agent)) << "a call without parties changes nothing";
  EXPECT_EQ(table.for_call(10), 20u);

  // After the move the lookup has to agree in both directions, from call 11 to recording 20 and
  // back, and call 10 must no longer lead to it.
  ASSERT_TRUE(table.move_to(20, 11, agent));
  EXPECT_EQ(table.for_call(11), 20u);
  EXPECT_FALSE(table.for_call(10));
  EXPECT_EQ(table.recorded_call(20), 11u);
  const util::Instant now = session_test::at_ms(1000);
  // A change already running keeps the metadata waiting; the next try sends
  // it; then nothing is left to send.
  table.send_update(20, agent, now);
  table.send_update(20, agent, now);
  table.send_update(20, agent, now);
  // Three sends make two tries: the first is refused, the second goes through, and the third finds
  // nothing waiting.
  ASSERT_EQ(agent.updates.size(), 2u);
  // The update is addressed to call 20, the one to the recording server, not to the recorded call
  // 11.
  EXPECT_EQ(agent.updates[1].first, 20u);
  const ua::RecordingMetadata& sent = agent.updates[1].second;
  ASSERT_EQ(sent.participants.size(), 2u);
  const ua::RecordingParticipant& far = sent.participants[1];
  EXPECT_NE(far.participant_id, "there") << "the new far party has a fresh id";
  // 24 characters is what 16 bytes take in padded base64.
  EXPECT_EQ(far.participant_id.size(), 24u);
  ASSERT_EQ(far.name_ids.size(), 1u);
  EXPECT_EQ(far.name_ids[0].aor, "sip:carol@example.com");
  // This end is the same party in both calls, so its id survives the move.
  EXPECT_EQ(sent.participants[0].participant_id, "here");
}

TEST(RecordToServer, TheForksFollowTheCallIntoItsNewSession) {
  Engine engine;
  ServerRecordingTable table(engine);
  auto first = session_test::plain_session(media::CodecKind::Pcmu);
  auto second = session_test::plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(first && second);
  // Both sessions agree on PCMU with payload type 0, the same codec that two_party_recording
  // describes, so the move involves no change of codec.
  for (auto* session : {first.get(), second.get()}) {
    sdp::AnsweredMedia agreed;
    agreed.codec = sdp::Rtpmap{0, "PCMU", 8000, std::nullopt};
    session->set_agreed(std::move(agreed), {});
  }
  engine.attach_media(10, first);
  engine.attach_media(11, second);
  table.insert(20, two_party_recording(10));
  // The answer's sections follow the offer's order: port 47000 takes this end's stream and port
  // 47002 the far end's.
  auto answer = sdp::sdp_parse_default(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
      "m=audio 47000 RTP/AVP 0\r\na=recvonly\r\nm=audio 47002 RTP/AVP 0\r\na=recvonly\r\n");
  ASSERT_TRUE(answer.has_value());
  // Applying the answer is what puts the forks on the session of call 10. Inserting the recording
  // alone does not show them there.
  table.apply_answer(20, &*answer);
  ASSERT_NE(first->forks(), nullptr);
  PartyAgent agent;
  ASSERT_TRUE(table.move_to(20, 11, agent));
  EXPECT_EQ(first->forks(), nullptr) << "the replaced call copies nothing more";
  ASSERT_NE(second->forks(), nullptr);
  const std::vector<int16_t> frame = session_test::sine(160, 1000, 8000, 8000);
  uint64_t clock = 0;
  // Only captured audio is fed in, so each of the three frames gives one copy for this end's port
  // 47000, and nothing goes to 47002.
  session_test::capture_frames(*second, frame, 3, clock);
  size_t copies = 0;
  while (auto copy = second->poll_recording()) {
    EXPECT_EQ(copy->destination.port, 47000);
    ++copies;
  }
  EXPECT_EQ(copies, 3u);
  // Removing the recording has to take the forks off the session it was moved to and forget the
  // recorded call.
  table.remove(20);
  EXPECT_EQ(second->forks(), nullptr);
  EXPECT_FALSE(table.for_call(11));
}

TEST(RecordToServer, StoredSdpInputsAsTheServersAnswerNeverDisturbTheCall) {
  // The corpus is read from the source tree at run time, and directory_iterator throws if the
  // directory is missing.
  const std::filesystem::path corpus = std::filesystem::path(TAVRIN_SOURCE_DIR) / "fuzz/corpus/fuzz_sdp";
  size_t inputs = 0, parsed = 0, forked = 0;
  const std::vector<int16_t> frame = session_test::sine(160, 1000, 8000, 8000);
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    // Binary mode keeps the line endings as they are stored, which matters for SDP input.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each input gets its own engine, table and session, so nothing an earlier answer left behind
    // can affect the next.
    Engine engine;
    ServerRecordingTable table(engine);
    auto session = session_test::plain_session(media::CodecKind::Pcmu);
    ASSERT_TRUE(session);
    sdp::AnsweredMedia agreed;
    agreed.codec = sdp::Rtpmap{0, "PCMU", 8000, std::nullopt};
    session->set_agreed(std::move(agreed), {});
    engine.attach_media(10, session);
    ServerRecording recording = two_party_recording(10);
    // The streams were offered with keys: only an answer that takes one gets a fork.
    for (auto& lines : recording.keys) {
      // AES_CM_128 takes 30 bytes of key material: a 16-byte master key, which the 16 below marks
      // off, and a 14-byte salt.
      const std::vector<uint8_t> material(30, 7);
      lines.emplace_back(1, S::AesCm128HmacSha1_80, sdp::KeySalt{util::SecretBuffer(std::span<const uint8_t>(material)), 16});
    }
    table.insert(20, std::move(recording));
    auto answer = sdp::sdp_parse_default(bytes);
    // What the dispatch hands over: a description that parsed, else none.
    table.apply_answer(20, answer ? &*answer : nullptr);
    if (answer) ++parsed;
    // The cast gives null both when the session has no forks and when they are of another kind, so
    // the checks below need one test for both.
    auto* forks = dynamic_cast<ServerForks*>(session->forks());
    if (!answer) {
      EXPECT_EQ(forks, nullptr) << entry.path();
    }
    // An answer may take only one of the two streams, so a fork on either side counts the input
    // once.
    if (forks && (forks->fork(ForkSide::Local) || forks->fork(ForkSide::Remote))) ++forked;
    // The call's own media goes on as before.
    uint64_t clock = 0;
    // The frames are captured while any forks are still attached, so a fork that upset the call's
    // own sending would show up here.
    const auto sent = session_test::capture_frames(*session, frame, 2, clock);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].has_value() && sent[1].has_value()) << entry.path();
    table.remove(20);
    EXPECT_EQ(session->forks(), nullptr);
  }
  std::printf("fuzz_sdp answers: %zu inputs, %zu parsed, %zu attached a fork\n", inputs, parsed, forked);
  // These minimums guard against an empty or shrunken corpus, with which the loop would pass
  // without testing anything.
  EXPECT_GT(inputs, 100u);
  EXPECT_GT(parsed, 10u);
  // At least one answer that parsed must have been left without a fork, which shows that parsing
  // alone is not enough to get one.
  EXPECT_LT(forked, parsed);
}

}  // namespace
}  // namespace tavrin::engine
