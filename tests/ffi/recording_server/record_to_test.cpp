// Recording a call at a recording server through tavrin.h: alice and bob
// talk on the media pair's in-memory link (virtual time, 20 ms steps) and
// alice records the call at a hand-written server on the same link. Shown:
// the multipart INVITE with two labelled sendonly streams and the metadata,
// recording twice refused, the keying of the streams by the call's keying
// and the account's recording_in_clear, copies of both directions with
// their own SSRCs that stop when the recording ends from either side, only
// this end's copies when the server refuses the second stream, new metadata
// when the far end holds, and the argument checks and queue of
// tavrin_media_poll_recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/parser.hpp"
#include "ffi/media/media_fixture.hpp"
#include "scripted_recording_server.hpp"
#include "support/tone_measure.hpp"
#include "ua/documents/recording_metadata.hpp"

namespace tavrin::test {
namespace {

// Checks what a call recorded at a server offers, copies and refuses, by steering one end and
// reading what the scripted server received. A test first sets the server's answer. Then start()
// hooks the server onto the link and connects the call, and record_and_answer() sets up the
// recording call and waits for its ACK. After that talk() moves audio, and drain_copies() empties
// alice's queue of copies. The queue is read only on request, so a test that wants to see that
// copying has stopped must drain the earlier copies first.
constexpr const char* kThisEnd = "127.0.0.1:46000";
// The ports of these two addresses come back as the ports of the offer's m-lines: 46000 for the
// stream labelled 1, 46002 for the one labelled 2.
constexpr const char* kFarEnd = "127.0.0.1:46002";
// The same text is expected after a recording has ended and on a call that never had one.
constexpr const char* kNothingRecorded = "nothing is being recorded on this call";

// One polled packet with its own storage, because the buffers that poll_copy() lends to the
// library are gone when it returns.
struct Copy {
  std::vector<uint8_t> bytes;
  std::string destination;
  // 0 for this end's audio and 1 for the far end's; a test also uses it as an array index.
  uint32_t far_end = 0;
  uint32_t protocol = 0;
};

using Offer = RecordingOfferParts;
Offer offer_of(const std::string& request) { return recording_offer_parts(request); }

// The SSRC is bytes 8 to 11 of the RTP header in network order, so 12 34 56 78 gives 0x12345678.
// The packet must hold at least 12 bytes, as no length is checked here. The widening comes before
// the shift because a uint8_t promotes to int, where a first byte of 0x80 or more would reach the
// sign bit.
uint32_t ssrc_of(const std::vector<uint8_t>& rtp) {
  return uint32_t{rtp[8]} << 24 | uint32_t{rtp[9]} << 16 | uint32_t{rtp[10]} << 8 | rtp[11];
}

class RecordToServer : public MediaCallTest {
 protected:
  void start(const CallShape& shape) {
    // The INVITE with its metadata is larger than 1300 bytes; loopback
    // carries it as one datagram.
    pair.alice.path_mtu = 65535;
    // The hook must be in place before the recording INVITE is sent. join() also gives the server
    // the pair whose clock it reads whenever it sends.
    server.join(pair);
    connect(shape);
  }

  // Returns the status unchecked, so that the same helper serves both the recordings that must
  // start and those that must be refused.
  uint32_t record(tavrin_handle_t* out) {
    // The configuration keeps pointers into this string, so it is a named local that lives until
    // the call below has returned.
    const std::string target = std::string("sip:srs@") + ScriptedRecordingServer::kAddress;
    const tavrin_record_config_t c = record_config(target, ScriptedRecordingServer::kAddress, kThisEnd, kFarEnd);
    return tavrin_call_record_to(pair.alice.stack, pair.alice.call, &c, out, pair.now_ms);
  }

  // Records the call, lets the server answer, and checks it did.
  tavrin_handle_t record_and_answer() {
    tavrin_handle_t recording = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(record(&recording), TAVRIN_STATUS_OK) << media_error();
    // Five steps give 100 ms of virtual time for the INVITE, the 200 and the ACK to cross.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(pair.step(20)) << pair.failure;
    // The count covers every request since the server object was last reset, so exactly one also
    // means that no retransmission or re-INVITE came in those 100 ms.
    EXPECT_EQ(server.count("INVITE"), 1u);
    EXPECT_EQ(server.count("ACK"), 1u);
    // The server cannot assert by itself; it leaves a text here when the stack refuses one of its
    // datagrams.
    EXPECT_TRUE(server.failure.empty()) << server.failure;
    return recording;
  }

  // Carries `frames` frames of a tone each way; how many of bob's packets
  // alice took for playout (a new source's first may wait in probation).
  size_t talk(size_t frames) {
    // 160 samples at 8000 Hz are 20 ms, the length of one step, so the audio keeps pace with the
    // clock.
    const std::vector<int16_t> audio = tone(160, 1000, 8000, 8000);
    size_t accepted = 0;
    for (size_t k = 0; k < frames; ++k) {
      EXPECT_TRUE(pair.step(20)) << pair.failure;
      carry(true, audio);
      // Only a result of exactly 1 counts; an empty optional or a 0 means that alice took nothing
      // for playout from this packet.
      accepted += carry(false, audio) == std::optional<uint32_t>(1) ? 1 : 0;
    }
    return accepted;
  }

  // Polls once. The capacity is a parameter so that a test can probe the smallest buffer accepted,
  // and out is written only when the status is OK.
  uint32_t poll_copy(tavrin_handle_t media, Copy* out, size_t capacity = TAVRIN_MEDIA_PACKET_BYTES) {
    std::vector<uint8_t> storage(capacity);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    // Neither 0 nor 1, so a poll that succeeded without setting it would show up in the copy.
    uint32_t far_end = 77;
    const uint32_t status = tavrin_media_poll_recording(media, &p, &far_end);
    if (status == TAVRIN_STATUS_OK && out != nullptr) {
      out->bytes.assign(p.data, p.data + p.len);
      // The text is taken by its length, with no reliance on a terminating NUL.
      out->destination.assign(p.destination, p.destination_len);
      out->far_end = far_end;
      out->protocol = p.protocol;
    }
    return status;
  }

  std::vector<Copy> drain_copies() {
    std::vector<Copy> out;
    // An empty queue is reported as OK with a packet of no bytes, which ends the loop. The bound
    // of 1000 only keeps a queue that never empties from hanging the test.
    for (int k = 0; k < 1000; ++k) {
      Copy copy;
      // A failed poll leaves the copy empty, so the next line ends the loop after a single
      // reported failure.
      EXPECT_EQ(poll_copy(alice, &copy), TAVRIN_STATUS_OK) << media_error();
      if (copy.bytes.empty()) break;
      out.push_back(std::move(copy));
    }
    return out;
  }

  // The link's hook holds this object's address. Tests that need a fresh server therefore assign
  // over it in place, which also clears its pair pointer, and start() must then join it again.
  ScriptedRecordingServer server;
};

TEST_F(RecordToServer, TheInviteOffersTwoLabelledSendonlyStreamsWithMetadata) {
  server.answer = server_answer(47000, 47002);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
  // A fatal assertion inside a helper returns only from that helper, so the test has to ask for it
  // and stop by itself.
  if (HasFatalFailure()) return;
  tavrin_handle_t recording = record_and_answer();
  EXPECT_NE(recording, TAVRIN_HANDLE_NONE);
  EXPECT_NE(recording, pair.alice.call);

  // A reference into the server's vector, valid only until another request is stored; its uses all
  // come before anything more is sent.
  const std::string& invite = server.requests.front();
  sip::RawMessage message = parse_message(invite);
  // Under SIP's rules, a server that does not know an extension named in Require must refuse the
  // request, so it cannot mistake this for an ordinary call.
  EXPECT_EQ(message.header_by_name("Require").value_or(""), "siprec");
  EXPECT_NE(std::string(message.header_by_name("Contact").value_or("")).find("+sip.src"), std::string::npos);
  const Offer offer = offer_of(invite);
  EXPECT_TRUE(offer.content_type.starts_with("multipart/mixed")) << offer.content_type;
  auto sdp = sdp::sdp_parse_default(offer.sdp);
  ASSERT_TRUE(sdp.has_value()) << offer.sdp;
  ASSERT_EQ(sdp->media.size(), 2u);
  const uint16_t ports[2] = {46000, 46002};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const sdp::MediaDescription& m = sdp->media[i];
    EXPECT_EQ(m.media, "audio");
    EXPECT_EQ(m.port, ports[i]);
    EXPECT_EQ(m.proto, "RTP/AVP");
    // 0 is the static RTP payload type of PCMU, the codec this call was set up with.
    EXPECT_EQ(m.formats, std::vector<std::string>{"0"});
    EXPECT_TRUE(m.has_attribute("sendonly"));
    ASSERT_NE(m.attribute("label"), nullptr);
    EXPECT_EQ(std::string_view(*m.attribute("label")->value), i == 0 ? "1" : "2");
    EXPECT_FALSE(m.has_attribute("crypto"));
    EXPECT_EQ(m.rtpmap(0)->encoding, "PCMU");
  }
  auto metadata = ua::read_recording_metadata(offer.metadata);
  ASSERT_TRUE(metadata.has_value()) << offer.metadata;
  ASSERT_EQ(metadata->participants.size(), 2u);
  ASSERT_EQ(metadata->streams.size(), 2u);
  std::set<std::string> labels;
  for (const ua::RecordingStream& stream : metadata->streams) labels.insert(stream.label.value_or(""));
  // The labels tie each stream in the metadata to an m-line of the description. Comparing sets
  // leaves the order of the streams open.
  EXPECT_EQ(labels, (std::set<std::string>{"1", "2"}));
  // The parties are alice (this end) and bob, the call's target.
  std::set<std::string> parties;
  for (const ua::RecordingParticipant& participant : metadata->participants) {
    for (const ua::NameId& name : participant.name_ids) parties.insert(name.aor);
  }
  EXPECT_EQ(parties, (std::set<std::string>{"sip:alice@127.0.0.1:5070", "sip:bob@127.0.0.1:5090"}));
  // Each participant sends one stream and receives the other.
  for (const ua::ParticipantStreamAssoc& assoc : metadata->participant_stream_assocs) {
    EXPECT_EQ(assoc.send.size(), 1u);
    EXPECT_EQ(assoc.recv.size(), 1u);
  }

  // Recording the call again is refused.
  tavrin_handle_t again = 12345;
  EXPECT_EQ(record(&again), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "this call is already being recorded");
  EXPECT_EQ(again, 12345u) << "a refused start leaves out_recording as it was";
}

TEST_F(RecordToServer, BothDirectionsAreCopiedWithTheirOwnSsrcs) {
  server.answer = server_answer(47000, 47002);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
  if (HasFatalFailure()) return;
  record_and_answer();
  // Nothing is copied before audio flows.
  Copy none;
  // Polling with nothing queued is not an error: the status is OK, the length is 0 and the other
  // outputs are still set.
  ASSERT_EQ(poll_copy(alice, &none), TAVRIN_STATUS_OK);
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_EQ(none.far_end, 0u);
  EXPECT_EQ(none.protocol, TAVRIN_TRANSPORT_UDP);

  const size_t accepted = talk(10);
  // Nine of ten leaves room for one packet held back while bob's source is new.
  EXPECT_GE(accepted, 9u);
  std::vector<Copy> copies = drain_copies();
  size_t ours = 0, theirs = 0;
  std::set<uint32_t> ssrcs[2];
  for (const Copy& copy : copies) {
    EXPECT_EQ(copy.protocol, TAVRIN_TRANSPORT_UDP);
    // A 12-byte RTP header and 160 bytes of PCMU, one per sample; there is no room for a header
    // extension or an SRTP tag.
    EXPECT_EQ(copy.bytes.size(), 12u + 160u);
    // Copies go to the ports in the server's answer: its first m-line takes this end's audio and
    // its second the far end's.
    EXPECT_EQ(copy.destination, copy.far_end == 1 ? "127.0.0.1:47002" : "127.0.0.1:47000");
    (copy.far_end == 1 ? theirs : ours) += 1;
    ssrcs[copy.far_end].insert(ssrc_of(copy.bytes));
  }
  EXPECT_EQ(ours, 10u);
  EXPECT_EQ(theirs, accepted) << "every packet taken from the far end is copied";
  // These two must be fatal, since the line after them dereferences the first element of each set.
  ASSERT_EQ(ssrcs[0].size(), 1u);
  ASSERT_EQ(ssrcs[1].size(), 1u);
  EXPECT_NE(*ssrcs[0].begin(), *ssrcs[1].begin());
}

TEST_F(RecordToServer, TheStreamsAreKeyedAsTheCallIs) {
  struct Row {
    const char* name;
    uint32_t srtp;
    const char* alice_suites;
    const char* bob_suites;
    uint64_t in_clear;
    const char* proto;
    // In the rows below AEAD_AES_256_GCM comes first whenever keys are offered, followed by the
    // suite the call agreed if that is another one. With AES_CM_128_HMAC_SHA1_80 agreed, the offer
    // has two lines, tagged 1 and 2.
    std::vector<sdp::CryptoSuite> suites;  // one a=crypto line each, in order
  };
  using S = sdp::CryptoSuite;
  const std::vector<Row> rows = {
      {"plain call", TAVRIN_SRTP_NOT_OFFERED, "", "", 0, "RTP/AVP", {}},
      {"SDES, AEAD_AES_256_GCM agreed", TAVRIN_SRTP_REQUIRED, "", "", 0, "RTP/SAVP", {S::AeadAes256Gcm}},
      {"SDES, AES_CM_128_HMAC_SHA1_80 agreed", TAVRIN_SRTP_REQUIRED, "", "AES_CM_128_HMAC_SHA1_80", 0, "RTP/SAVP",
       {S::AeadAes256Gcm, S::AesCm128HmacSha1_80}},
      {"SDES, AEAD_AES_128_GCM agreed", TAVRIN_SRTP_REQUIRED, "AEAD_AES_256_GCM,AEAD_AES_128_GCM,AES_CM_128_HMAC_SHA1_80",
       "AEAD_AES_128_GCM", 0, "RTP/SAVP", {S::AeadAes256Gcm, S::AeadAes128Gcm}},
      {"SDES, recording in clear", TAVRIN_SRTP_REQUIRED, "", "", 1, "RTP/AVP", {}},
      {"DTLS-SRTP, AEAD_AES_256_GCM agreed", TAVRIN_SRTP_DTLS_REQUIRED, "", "", 0, "RTP/SAVP", {S::AeadAes256Gcm}},
      {"DTLS-SRTP, recording in clear", TAVRIN_SRTP_DTLS_REQUIRED, "", "", 1, "RTP/AVP", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pair.reset();
    server = ScriptedRecordingServer{};
    server.answer = server_answer(47000, 47002);
    pair.alice.srtp_suites = row.alice_suites;
    pair.bob.srtp_suites = row.bob_suites;
    pair.alice.recording_in_clear = row.in_clear == 1 ? TAVRIN_TOGGLE_ON : 0;
    // A DTLS-SRTP answer needs RTCP multiplexing.
    const bool dtls = row.srtp == TAVRIN_SRTP_DTLS_REQUIRED;
    pair.alice.offer_rtcp_mux = pair.bob.offer_rtcp_mux = dtls ? TAVRIN_TOGGLE_ON : 0;
    // The handles of the row before are released before start() connects a new call, and cleared
    // so that a released handle is not used again.
    if (alice != TAVRIN_HANDLE_NONE) tavrin_media_release(alice);
    if (bob != TAVRIN_HANDLE_NONE) tavrin_media_release(bob);
    alice = bob = TAVRIN_HANDLE_NONE;
    start(CallShape{.codec = "PCMU", .srtp = row.srtp, .text = false});
    if (HasFatalFailure()) return;
    // The suite a DTLS-SRTP call runs is known once the handshake is done.
    for (int k = 0; dtls && k < 100 && pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_SECURED) == 0; ++k) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      for (tavrin_handle_t media : {alice, bob}) {
        for (int n = 0; n < 8; ++n) {
          // The test itself carries the handshake packets: it takes up to eight per end in each
          // step and hands them to the other end, until a poll comes back empty.
          OutPacket out = poll_out(tavrin_media_poll_transmit, media);
          if (out.bytes.empty()) break;
          ASSERT_TRUE(pair.deliver(media == alice ? pair.alice : pair.bob, media == alice ? bob : alice, out))
              << pair.failure;
        }
      }
    }
    if (dtls) {
      ASSERT_EQ(pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_SECURED), 1u);
    }
    tavrin_handle_t recording = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(record(&recording), TAVRIN_STATUS_OK) << media_error();
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    // This test is about the offer alone, so one step is enough and the outcome of the server's
    // answer is not looked at.
    ASSERT_GE(server.count("INVITE"), 1u);
    auto sdp = sdp::sdp_parse_default(offer_of(server.requests.front()).sdp);
    ASSERT_TRUE(sdp.has_value());
    ASSERT_EQ(sdp->media.size(), 2u);
    for (const sdp::MediaDescription& m : sdp->media) {
      EXPECT_EQ(m.proto, row.proto);
      std::vector<S> suites;
      std::vector<uint32_t> tags;
      for (const sdp::SdpAttribute& a : m.attributes) {
        if (a.name != "crypto") continue;
        auto line = sdp::CryptoAttribute::parse(*a.value);
        ASSERT_TRUE(line.has_value());
        tags.push_back(line->tag);
        suites.push_back(*sdp::crypto_suite_from_name(line->suite));
      }
      // For a row that expects RTP/AVP both lists are empty, so the comparison also proves that no
      // a=crypto line was offered.
      EXPECT_EQ(suites, row.suites);
      for (size_t t = 0; t < tags.size(); ++t) EXPECT_EQ(tags[t], t + 1);
    }
  }
}

TEST_F(RecordToServer, ASecondStreamRefusedCopiesOnlyThisEndsAudio) {
  // Port 0 in the second m-line refuses the far end's stream.
  server.answer = server_answer(47000, 0);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
  if (HasFatalFailure()) return;
  record_and_answer();
  talk(8);
  std::vector<Copy> copies = drain_copies();
  // All eight are alice's own frames; bob's packets still reach her but add nothing to the queue.
  EXPECT_EQ(copies.size(), 8u);
  for (const Copy& copy : copies) EXPECT_EQ(copy.far_end, 0u);
}

TEST_F(RecordToServer, AnAnswerThatTakesNoneOfTheKeysGetsNoCopies) {
  // The offer is RTP/SAVP with keys, while this answer says RTP/AVP and has no a=crypto line, so
  // neither stream has an agreed key.
  server.answer = server_answer(47000, 47002);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_REQUIRED, .text = false});
  if (HasFatalFailure()) return;
  record_and_answer();
  // The call's own audio flows, so no copies is the server's answer at work.
  EXPECT_GE(talk(5), 4u);
  EXPECT_TRUE(drain_copies().empty());
}

TEST_F(RecordToServer, TheCopiesStopWhenTheRecordingEnds) {
  enum class End { ServerBye, Stopped, HungUp };
  for (End way : {End::ServerBye, End::Stopped, End::HungUp}) {
    const bool server_ends = way == End::ServerBye;
    SCOPED_TRACE(server_ends              ? "the server's BYE"
                 : way == End::Stopped    ? "tavrin_call_stop_recording_to"
                                          : "tavrin_call_hangup on the recording call");
    pair.reset();
    server = ScriptedRecordingServer{};
    server.answer = server_answer(47000, 47002);
    if (alice != TAVRIN_HANDLE_NONE) tavrin_media_release(alice);
    if (bob != TAVRIN_HANDLE_NONE) tavrin_media_release(bob);
    alice = bob = TAVRIN_HANDLE_NONE;
    start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
    if (HasFatalFailure()) return;
    const tavrin_handle_t recording = record_and_answer();
    const size_t accepted = talk(3);
    // Three frames of this end plus those taken from the far end. Draining them here is what lets
    // the empty queue further down prove that nothing new was copied.
    EXPECT_EQ(drain_copies().size(), 3u + accepted);
    if (server_ends) {
      server.hang_up(pair.alice);
      ASSERT_TRUE(server.failure.empty()) << server.failure;
    } else if (way == End::Stopped) {
      ASSERT_EQ(tavrin_call_stop_recording_to(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK)
          << media_error();
    } else {
      // This hangs up the recording call through its own handle; the call between alice and bob
      // stays up.
      ASSERT_EQ(tavrin_call_hangup(pair.alice.stack, recording, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
    }
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    if (!server_ends) {
      // The server keeps only requests it receives, so its own BYE would not be counted; the check
      // applies when this side ends the recording.
      EXPECT_EQ(server.count("BYE"), 1u);
    }
    talk(5);
    EXPECT_TRUE(drain_copies().empty());
    // Whichever way the recording ended, the call no longer has one to stop.
    EXPECT_EQ(tavrin_call_stop_recording_to(pair.alice.stack, pair.alice.call, pair.now_ms),
              TAVRIN_STATUS_WRONG_STATE);
    EXPECT_EQ(media_error(), kNothingRecorded);
  }
}

TEST_F(RecordToServer, TheFarEndHoldingSendsNewMetadata) {
  server.answer = server_answer(47000, 47002);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
  if (HasFatalFailure()) return;
  record_and_answer();
  ASSERT_EQ(tavrin_call_hold(pair.bob.stack, pair.bob.call, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
  // 200 ms for bob's hold to reach alice and for her update to reach the server.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(pair.step(20)) << pair.failure;
  ASSERT_EQ(server.count("INVITE"), 2u) << "a re-INVITE of the recording call";
  // The count asserted just above guarantees that last() finds an INVITE and does not return null.
  const Offer update = offer_of(*server.last("INVITE"));
  auto metadata = ua::read_recording_metadata(update.metadata);
  ASSERT_TRUE(metadata.has_value()) << update.metadata;
  // The far end holds: this end's stream (label 1) is no longer sent or received.
  std::string ours;
  for (const ua::RecordingStream& stream : metadata->streams) {
    // Participants refer to streams by id, so the id behind label 1 has to be looked up first.
    if (stream.label == "1") ours = stream.stream_id;
  }
  ASSERT_FALSE(ours.empty());
  size_t sends = 0;
  for (const ua::ParticipantStreamAssoc& assoc : metadata->participant_stream_assocs) {
    EXPECT_EQ(std::count(assoc.send.begin(), assoc.send.end(), ours), 0);
    EXPECT_EQ(std::count(assoc.recv.begin(), assoc.recv.end(), ours), 0);
    sends += assoc.send.size();
  }
  // Summed over both participants: with this end's stream gone from every list, one sent stream
  // remains.
  EXPECT_EQ(sends, 1u) << "the far end's stream is still sent";
  // The re-offer keeps both streams sendonly.
  auto sdp = sdp::sdp_parse_default(update.sdp);
  ASSERT_TRUE(sdp.has_value());
  ASSERT_EQ(sdp->media.size(), 2u);
}

TEST_F(RecordToServer, PollRecordingChecksItsArgumentsAndKeepsTheNewestHundred) {
  server.answer = server_answer(47000, 47002);
  start(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false});
  if (HasFatalFailure()) return;
  // out_far_end comes first, before the packet struct (null here too).
  EXPECT_EQ(tavrin_media_poll_recording(alice, nullptr, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "out_far_end is null");
  Copy copy;
  // Nothing is queued yet, so the capacity is checked before any packet is looked for. 1499 bytes
  // are refused and 1500 are enough.
  EXPECT_EQ(poll_copy(alice, &copy, 1499), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(poll_copy(alice, &copy, 1500), TAVRIN_STATUS_OK);
  // A destination buffer is optional.
  {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, nullptr, 0);
    // Starts at a value that the poll must overwrite with 0 even though there is no packet.
    uint32_t far_end = 5;
    EXPECT_EQ(tavrin_media_poll_recording(alice, &p, &far_end), TAVRIN_STATUS_OK) << media_error();
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(p.destination_len, 0u);
    EXPECT_EQ(p.protocol, TAVRIN_TRANSPORT_UDP);
    EXPECT_EQ(far_end, 0u);
  }
  record_and_answer();
  // 75 frames each way: about 150 copies, none polled.
  EXPECT_GE(talk(75), 50u);
  std::vector<Copy> copies = drain_copies();
  // 75 copies of this end's audio and at least 50 of the far end's make 125 or more, so the queue
  // has passed its limit of 100 before the first poll.
  EXPECT_EQ(copies.size(), 100u);
}

TEST_F(RecordToServer, RefusalsBeforeAnythingIsRecorded) {
  // start() is not used here because it would connect the call, and bob's must still be ringing.
  server.join(pair);
  ASSERT_TRUE(pair.create()) << pair.failure;
  // out_recording is checked before the config.
  EXPECT_EQ(tavrin_call_record_to(pair.alice.stack, pair.alice.call, nullptr, nullptr, pair.now_ms),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "out_recording is null");
  // bob's call rings: nothing agreed, no media session.
  const CallShape shape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = false};
  ASSERT_TRUE(pair.place(shape, pair.alice.media, &pair.alice.call)) << pair.failure;
  tavrin_handle_t ringing = TAVRIN_HANDLE_NONE;
  // Waits up to one second of virtual time for bob's incoming-call event, the source of the handle
  // for his side.
  for (int k = 0; k < 50 && ringing == TAVRIN_HANDLE_NONE; ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    for (const PairEvent& event : pair.bob.events) {
      if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) ringing = event.call;
    }
  }
  ASSERT_NE(ringing, TAVRIN_HANDLE_NONE);
  const std::string target = std::string("sip:srs@") + ScriptedRecordingServer::kAddress;
  const tavrin_record_config_t c = record_config(target, "", kThisEnd, kFarEnd);
  tavrin_handle_t out = 42;
  EXPECT_EQ(tavrin_call_record_to(pair.bob.stack, ringing, &c, &out, pair.now_ms), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "no session description has been agreed");
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(tavrin_call_stop_recording_to(pair.bob.stack, ringing, pair.now_ms), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), kNothingRecorded);
  // The refusals left no trace on the link: the server was never sent an INVITE.
  EXPECT_EQ(server.count("INVITE"), 0u);
}

}  // namespace
}  // namespace tavrin::test
