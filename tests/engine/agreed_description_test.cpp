// Applying a call's pair of descriptions: the SRTP policy against what the
// answer keyed (the failure, its text and whether the call is marked to end),
// bad answers that must leave no session behind, a T.38 stream ahead of the
// audio, the payload numbers a call keeps, a running session's update in
// place (nothing for an unchanged pair, a move, a hold, dropped telephone
// events, a keying switch), the text and feedback terms, a message's body
// taken as the far end's description, the DTLS role table and the ICE-lite
// credentials of a newly agreed description.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"
#include "engine/sdp/call_answer.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/session_fixture.hpp"
#include "engine/session/session_test_access.hpp"
#include "nat/stun_credentials.hpp"
#include "support/engine_doubles.hpp"
#include "support/sip_text.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;

// A hundred seconds leaves room to go back in time: the ICE-lite test dates its held checks 39 s
// and 40 s before this, at 61000 and 60000 ms, and a session from run_session, started at 0, is
// already in mid-call when a pair is applied. Lowering it below 40000 would make that subtraction
// wrap.
const util::Instant kNow = at_ms(100000);
// The engine's record, its attached session and its events are tied together by this number. The
// adoption test uses the next one up as a call that was never set.
constexpr uint32_t kCall = 7;
// 30 bytes each: an AES_CM_128 master key and salt.
constexpr std::string_view kKeyA = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
// It has to differ from kKeyA, because an answer that repeats the offerer's own key is itself one
// of the refused cases. Like the other it is 40 base64 characters, which hold exactly 30 bytes
// with no padding.
constexpr std::string_view kKeyB = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
// Both ends quote the same value. The tests that use it stop at the Started event and feed no
// handshake datagrams in, so no certificate is compared with it.
constexpr std::string_view kFingerprint =
    "sha-256 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0";

// A description at `ip` with the given sections; lines end in "\n" here and
// CRLF on the wire.
std::string description_text(std::string_view ip, std::string_view sections) {
  // A colon is enough to tell IPv6 from IPv4, and the result goes into both the o= and the c=
  // line. The sections passed in carry no c= of their own, so this session-level line gives each
  // stream its address; the wrong-family row in the bad answers test relies on that.
  const std::string family = std::string_view(ip).find(':') == std::string_view::npos ? "IP4" : "IP6";
  std::string text = "v=0\no=- 1 1 IN " + family + " " + std::string(ip) + "\ns=-\nc=IN " + family + " " +
                     std::string(ip) + "\nt=0 0\n" + std::string(sections);
  // Each newline gains a carriage return, so the input must not contain CRLF already or the
  // returns would double. The conversion comes last, which lets callers join fragments freely and
  // lets ok_response count the finished bytes.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A text that does not parse is recorded as a failure without stopping the test, and an empty
// description takes its place. An empty section list is different: it parses into a description
// with no media, which the row without an m= line needs.
sdp::SessionDescription parse(std::string_view ip, std::string_view sections) {
  auto parsed = sdp::sdp_parse_default(description_text(ip, sections));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().fmt());
  return parsed ? std::move(*parsed) : sdp::SessionDescription{};
}

// Payload numbers 0 and 101 are repeated by hand in run_session. If they change here they must
// change there too, or the running session would no longer match the pair it is said to come from.
const std::string kPlainOffer =
    "m=audio 4000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
// Port 5004 is what later checks expect as the stream's destination when an update was refused or
// left the far address alone.
const std::string kPlainAnswer =
    "m=audio 5004 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";

// The extra text follows the key with nothing between, so a session parameter must bring its own
// leading space, as " UNENCRYPTED_SRTP" does. The closing newline lets the line be joined to other
// attributes.
std::string crypto(uint32_t tag, std::string_view key, std::string_view extra = "") {
  return "a=crypto:" + std::to_string(tag) + " AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) +
         std::string(extra) + "\n";
}

// Without a direction attribute the section counts as sendrecv, the SDP default, which is why the
// started rows expect "Started PCMU sendrecv". Port 0 makes it a refused stream. Payload 0 is the
// one format listed, so these pairs agree on no telephone events.
std::string audio(std::string_view proto, uint16_t port, std::string_view attributes) {
  return "m=audio " + std::to_string(port) + " " + std::string(proto) + " 0\na=rtpmap:0 PCMU/8000\n" +
         std::string(attributes);
}

// The order is ours then theirs, whichever side made the offer. Nothing here marks the local
// description as an answer, so a test in which this end answered must set local_is_answer itself,
// as the T.38 test does.
EngineCall call_of(SrtpPolicy policy, sdp::SessionDescription ours, sdp::SessionDescription theirs) {
  EngineCall call;
  call.catalogue.srtp = policy;
  // The a=setup this end wrote, as the set-up paths keep it.
  if (!ours.media.empty()) {
    // The pointer looks into ours, so the value has to be copied before the description is moved
    // into the call below. A missing a=setup, or one without a value, leaves local_setup unset;
    // the DTLS offers here give "actpass".
    if (const sdp::SdpAttribute* setup = ours.media.front().attribute("setup"); setup && setup->value) {
      call.local_setup = std::string(*setup->value);
    }
  }
  call.local_description = std::move(ours);
  call.remote_description = std::move(theirs);
  return call;
}

// The enum's numeric value indexes the array, so the names must stay in the order in which
// MediaDirection declares its values. A reordering there would swap the words in the expected
// event texts.
std::string direction_name(MediaDirection direction) {
  constexpr std::array<std::string_view, 4> kNames{"sendrecv", "sendonly", "recvonly", "inactive"};
  return std::string(kNames[static_cast<size_t>(direction)]);
}

// Every event the engine hands out for the call, as text: "Failed <sentence>",
// "Changed <codec> <direction>", "Started <codec> <direction>", or "other".
std::vector<std::string> drain_events(Engine& engine) {
  // The engine asks an agent for events as well as its own media queue, so a test double stands in
  // for the user agent.
  test::QueueAgent agent;
  std::vector<std::string> out;
  for (;;) {
    // Events are taken out as they are read, so a second call returns just what has happened since
    // the first. Tests drain after each step for that reason: a leftover event would show up in
    // the next comparison.
    EngineEvent next = engine.next_event(agent, kNow);
    const auto* media = std::get_if<CallMediaEvent>(&next);
    // The first result that is not a media event ends the loop, and that includes the empty one
    // the engine gives when it has nothing left.
    if (media == nullptr) break;
    if (const auto* failed = std::get_if<media_events::Failed>(&media->event)) {
      out.push_back("Failed " + failed->error.text());
    } else if (const auto* changed = std::get_if<media_events::Changed>(&media->event)) {
      out.push_back("Changed " + std::string(codec_name(changed->codec)) + " " + direction_name(changed->direction));
    } else if (const auto* started = std::get_if<media_events::Started>(&media->event)) {
      out.push_back("Started " + std::string(codec_name(started->codec)) + " " + direction_name(started->direction));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// A running PCMU session of the call, as a media start would have left it
// for the call's current pair: the agreed stream stored, RTCP multiplexed
// onto the RTP address.
std::shared_ptr<CallMediaSession> run_session(Engine& engine, const EngineCall& call,
                                              std::optional<util::Duration> stall_after = std::nullopt) {
  // Section 0 is read, so the audio must come first in both descriptions. The result has two
  // layers, an error outside and a possibly absent stream inside, and both are checked before the
  // double dereference further down.
  auto read = sdp::read_answered_media(*call.local_description, *call.remote_description, 0);
  EXPECT_TRUE(read && *read);
  if (!read || !*read) return nullptr;
  // The stream is configured by hand to agree with the plain pair: payload 0 at 8000 Hz, the far
  // address from the description just read, and 101 accepted for telephone events. The address is
  // copied here because the stream that was read is moved away later.
  rtp::RtpStreamConfig config = session_test::stream_config(0, 8000);
  config.remote = (*read)->remote;
  config.accepted_payload_types.set(101);
  // Starting at 0 fixes the point from which the stall watchdog counts: with a limit of 5 s and no
  // audio it has fired by 6000 ms. Leaving stall_after empty asks for no limit.
  const CallMediaSetup setup{.codec = media::CodecKind::Pcmu, .telephone_event_payload_type = 101,
                             .started_at = at_ms(0),
                             .stall_after = stall_after};
  auto session = session_test::make_session(setup, rtp::RtpStream(config, 0.5), NoSessionIce{}, engine.wake_list());
  if (!session) return nullptr;
  // The stored stream is what a later application is compared with. With it, applying the same
  // pair again gives no event; the second session of the T.38 test has none stored, and the same
  // pair gives Changed there.
  session->set_agreed(std::move(**read), {});
  engine.attach_media(kCall, session);
  return session;
}

// One PCMU packet of the far end's source 0x0a0b0c0d.
std::vector<uint8_t> far_packet(uint16_t sequence) {
  // The twelve header bytes are version 2, payload type 0, the sequence number in network order, a
  // timestamp of 160 and the SSRC. The timestamp is the same in each packet, since the tests look
  // at whether the source is known and not at playback. The payload is 160 bytes of 0xff, mu-law
  // silence, or 20 ms at 8 kHz.
  std::vector<uint8_t> packet{0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                              0, 0, 0, 160, 0x0a, 0x0b, 0x0c, 0x0d};
  packet.resize(12 + 160, 0xff);
  return packet;
}

// The same defect can end differently depending on the policy. An answer naming tag 2 when tag 1
// was offered fails with the mark set under BestEffort on RTP/AVP, but under Offered on RTP/SAVP
// it fails with another sentence and no mark. Text and mark are therefore checked separately, and
// each row gets a fresh engine so that no mark carries over.
TEST(AgreedDescription, SrtpPolicyAgainstTheAnswerGivesItsFailureAndMark) {
  // Neither fragment contains a=rtcp-mux, so each row decides how RTCP travels. DTLS is refused
  // when RTCP would need a port of its own, and passes either with the attribute on both sides or
  // with both RTCP bandwidths at zero, where there is no RTCP to carry.
  const std::string dtls_offer = "a=fingerprint:" + std::string(kFingerprint) + "\na=setup:actpass\n";
  const std::string dtls_answer = "a=fingerprint:" + std::string(kFingerprint) + "\na=setup:active\n";
  struct Row {
    std::string name;
    SrtpPolicy policy;
    std::string ours;
    std::string theirs;
    // The Failed event's sentence; empty when the pair passes.
    std::string failure;
    // The expected keying_failed value. It is false for passing rows and also for several failing
    // ones, so it cannot be worked out from the failure text being present.
    bool mark;
  };
  // Keys that are valid in themselves do not satisfy a policy asking for the other kind. Required
  // with a DTLS answer and DtlsRequired with a proper SDES answer both fail with the sentence used
  // for an answer without keys.
  const std::vector<Row> rows = {
      {"plain answer to a plain offer (control)", SrtpPolicy::NotOffered, kPlainOffer, kPlainAnswer, "", false},
      {"audio answered at port 0", SrtpPolicy::NotOffered, kPlainOffer, audio("RTP/AVP", 0, ""),
       "the stream was refused, so the call carries no audio", false},
      {"best effort, answer without a=crypto", SrtpPolicy::BestEffort, audio("RTP/AVP", 4000, crypto(1, kKeyA)),
       audio("RTP/AVP", 5004, ""), "", false},
      {"best effort, answer keyed by the offered tag", SrtpPolicy::BestEffort,
       audio("RTP/AVP", 4000, crypto(1, kKeyA)), audio("RTP/AVP", 5004, crypto(1, kKeyB)), "", false},
      {"best effort, answer's a=crypto unreadable", SrtpPolicy::BestEffort, audio("RTP/AVP", 4000, crypto(1, kKeyA)),
       audio("RTP/AVP", 5004, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!\n"),
       "the crypto line asks for terms this build will not be held to", true},
      {"best effort, answer names a tag never offered", SrtpPolicy::BestEffort,
       audio("RTP/AVP", 4000, crypto(1, kKeyA)), audio("RTP/AVP", 5004, crypto(2, kKeyB)),
       "the crypto line asks for terms this build will not be held to", true},
      {"best effort, answer sends our key back", SrtpPolicy::BestEffort, audio("RTP/AVP", 4000, crypto(1, kKeyA)),
       audio("RTP/AVP", 5004, crypto(1, kKeyA)), "the crypto line asks for terms this build will not be held to",
       true},
      {"offered, answer names a tag never offered", SrtpPolicy::Offered, audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, crypto(2, kKeyB)),
       "session description: stream 0 names keys that were never offered", false},
      {"offered, secure answer without keys", SrtpPolicy::Offered, audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, ""), "session description: stream 0 is secured and has no keys", false},
      {"offered, answer's line carries UNENCRYPTED_SRTP", SrtpPolicy::Offered,
       audio("RTP/SAVP", 4000, crypto(1, kKeyA)), audio("RTP/SAVP", 5004, crypto(1, kKeyB, " UNENCRYPTED_SRTP")),
       "the crypto line asks for terms this build will not be held to", false},
      {"required, secure answer without keys", SrtpPolicy::Required, audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, ""), "this call requires SRTP and the far end described none", true},
      {"required, answer keyed by DTLS", SrtpPolicy::Required, audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, "a=rtcp-mux\n" + dtls_answer), "this call requires SRTP and the far end described none",
       true},
      {"DTLS or SDES, answer with neither", SrtpPolicy::DtlsOrSdes,
       audio("RTP/SAVP", 4000, dtls_offer + crypto(1, kKeyA)), audio("RTP/AVP", 5004, ""),
       "this call requires SRTP and the far end described none", true},
      {"DTLS required, answer keyed by SDES", SrtpPolicy::DtlsRequired, audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, crypto(1, kKeyB)), "this call requires SRTP and the far end described none", true},
      {"DTLS answer with separate RTCP", SrtpPolicy::DtlsOffered, audio("UDP/TLS/RTP/SAVP", 4000, dtls_offer),
       audio("UDP/TLS/RTP/SAVP", 5004, dtls_answer),
       "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not", false},
      {"DTLS answer with RTCP off by b=RS:0 and b=RR:0", SrtpPolicy::DtlsOffered,
       audio("UDP/TLS/RTP/SAVP", 4000, dtls_offer),
       "m=audio 5004 UDP/TLS/RTP/SAVP 0\nb=RS:0\nb=RR:0\na=rtpmap:0 PCMU/8000\n" + dtls_answer, "", false},
      {"DTLS answer with rtcp-mux on both sides", SrtpPolicy::DtlsOffered,
       audio("UDP/TLS/RTP/SAVP", 4000, "a=rtcp-mux\n" + dtls_offer),
       audio("UDP/TLS/RTP/SAVP", 5004, "a=rtcp-mux\n" + dtls_answer), "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.set_call(kCall, call_of(row.policy, parse("192.0.2.10", row.ours), parse("192.0.2.20", row.theirs)));
    engine.apply_agreed_description(kCall, kNow);
    // A pair that passes starts the media, a DTLS-keyed one with its handshake.
    const std::vector<std::string> expected{!row.failure.empty() ? "Failed " + row.failure : "Started PCMU sendrecv"};
    // Comparing the whole list also proves that nothing else was sent: a failing pair must not
    // report a start as well, and a passing one starts once.
    EXPECT_EQ(drain_events(engine), expected);
    // The mark is read from the engine's own record, because the call built for this row was
    // handed over in set_call.
    EXPECT_EQ(engine.call(kCall)->keying_failed, row.mark);
    // The test keeps no shared pointer to a started session, so the weak one stays alive only if
    // the engine owns the session.
    EXPECT_EQ(engine.media_weak(kCall).expired(), !row.failure.empty()) << "only a started pair has a session";
  }
}

TEST(AgreedDescription, BadAnswersFailWithoutLeavingASession) {
  struct Row {
    std::string name;
    std::string answer_ip;
    std::string answer;
    std::string failure;  // empty: the pair passes
  };
  // The offer lists 0 and 101, so an answer of 8 and 3 has no number in common with it and settles
  // no codec. Port 65535 still passes: RTCP would go to 65536, which does not fit in 16 bits, so
  // the stream runs without it.
  const std::vector<Row> rows = {
      {"a plain answer (control)", "192.0.2.20", kPlainAnswer, ""},
      {"payload types never offered", "192.0.2.20", "m=audio 5004 RTP/AVP 8 3\na=rtpmap:8 PCMA/8000\n",
       "session description: stream 0 settled on no codec"},
      {"a c= line of the other family", "2001:db8::20", kPlainAnswer,
       "session description: stream 0 has no connection address"},
      {"port 0", "192.0.2.20", audio("RTP/AVP", 0, ""), "the stream was refused, so the call carries no audio"},
      {"port 65535 (RTCP has no port above it and is off)", "192.0.2.20", audio("RTP/AVP", 65535, ""), ""},
      {"no m= line", "192.0.2.20", "", "session description: there is no stream 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                   parse(row.answer_ip, row.answer)));
    engine.apply_agreed_description(kCall, kNow);
    const std::vector<std::string> expected{row.failure.empty() ? "Started PCMU sendrecv" : "Failed " + row.failure};
    EXPECT_EQ(drain_events(engine), expected);
    EXPECT_FALSE(engine.call(kCall)->keying_failed);
    EXPECT_EQ(engine.media_weak(kCall).expired(), !row.failure.empty()) << "only a passing pair starts a session";
  }

  // The same answers against a running session: a refused one leaves it as
  // it was; port 65535 is taken with RTCP off.
  for (const Row& row : rows) {
    // The second pass starts from the good pair with a session attached and then swaps in the
    // row's answer as the far description, the way a re-INVITE would bring it. Our own description
    // stays as it was.
    SCOPED_TRACE(row.name + ", session running");
    Engine engine;
    engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                   parse("192.0.2.20", kPlainAnswer)));
    auto session = run_session(engine, *engine.call(kCall));
    ASSERT_NE(session, nullptr);
    engine.call(kCall)->remote_description = parse(row.answer_ip, row.answer);
    engine.apply_agreed_description(kCall, kNow);
    const std::vector<std::string> events = drain_events(engine);
    // The two passing rows part ways here. The control repeats the running pair and is silent,
    // while port 65535 is a real change, so that one is checked by itself after the loop.
    if (row.failure.empty()) continue;
    EXPECT_EQ(events, (std::vector<std::string>{"Failed " + row.failure}));
    // Two places hold the destination: the live stream and the stored agreement. Had a refused
    // answer altered just the second, the next comparison would be made against terms the stream
    // never used.
    EXPECT_EQ(session->rtp().remote(), test::addr("192.0.2.20:5004"));
    EXPECT_EQ(session->agreed_stream()->remote, test::addr("192.0.2.20:5004"));
  }
  Engine engine;
  engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                 parse("192.0.2.20", kPlainAnswer)));
  auto session = run_session(engine, *engine.call(kCall));
  ASSERT_NE(session, nullptr);
  engine.call(kCall)->remote_description = parse("192.0.2.20", audio("RTP/AVP", 65535, ""));
  engine.apply_agreed_description(kCall, kNow);
  EXPECT_EQ(drain_events(engine), (std::vector<std::string>{"Changed PCMU sendrecv"}));
  EXPECT_EQ(session->rtp().remote(), test::addr("192.0.2.20:65535"));
  EXPECT_EQ(session->agreed_stream()->rtcp.kind, sdp::RtcpPlan::Kind::None);
}

// An offer whose first section is T.38 on udptl (no T.38 attributes) and
// whose second is audio: the answer refuses the T.38 section and takes the
// audio, which the pair then runs on.
TEST(AgreedDescription, T38StreamAheadOfTheAudioLeavesTheAudioRunning) {
  // Here the far end is the offerer, so this description later goes in as the remote one and the
  // answer written from it as the local one.
  const sdp::SessionDescription offer =
      parse("192.0.2.20", "m=image 40000 udptl t38\n"
                          "m=audio 49170 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n");
  auto answer = call_sdp::write_call_answer(MediaOptions{}, offer, test::addr("192.0.2.10:40000"), 11, 2,
                                            std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  // An answer has one section for each section offered, in the same order, because the two are
  // paired by position. The image section therefore stays in the answer with port 0 instead of
  // being dropped, and the audio keeps index 1.
  ASSERT_EQ(answer->media.size(), 2u);
  EXPECT_EQ(answer->media[0].media, "image");
  EXPECT_EQ(answer->media[0].port, 0);
  EXPECT_EQ(answer->media[1].port, 40000);
  EXPECT_EQ(sdp::first_audio_stream(*answer, offer), std::optional<size_t>(1));

  EngineCall call = call_of(SrtpPolicy::NotOffered, std::move(*answer), offer);
  // This tells the engine that the far description is the offer of the pair; call_of leaves it
  // unsaid.
  call.local_is_answer = true;
  Engine engine;
  engine.set_call(kCall, std::move(call));
  engine.apply_agreed_description(kCall, kNow);
  EXPECT_EQ(drain_events(engine), std::vector<std::string>{"Started PCMU sendrecv"}) << "the audio starts";
  const auto started = std::dynamic_pointer_cast<CallMediaSession>(engine.media_weak(kCall).lock());
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->rtp().remote(), test::addr("192.0.2.20:49170"));
  // The session that apply started is taken off the call first, so that the one built below is the
  // session the next application finds.
  engine.detach_media(kCall);

  // With a session running, the pair updates it with the audio section's terms.
  const std::shared_ptr<CallMediaSession> session =
      session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                 session_test::plain_stream(media::CodecKind::Pcmu), NoSessionIce{}, engine.wake_list());
  ASSERT_NE(session, nullptr);
  engine.attach_media(kCall, session);
  engine.apply_agreed_description(kCall, kNow);
  EXPECT_EQ(drain_events(engine), (std::vector<std::string>{"Changed PCMU sendrecv"}));
  // This session was created with no agreement, so its presence shows that the update stored one.
  // The assertion also guards the dereferences that follow.
  ASSERT_TRUE(session->agreed_stream());
  EXPECT_EQ(session->agreed_stream()->remote, test::addr("192.0.2.20:49170"));
  EXPECT_EQ(session->agreed_stream()->local, test::addr("192.0.2.10:40000"));
  EXPECT_EQ(session->rtp().remote(), test::addr("192.0.2.20:49170"));
}

// Number 96 is first bound to opus and stays so although a later answer calls it L16, while 97,
// new in that answer, is added. Payload 0 also stands in our description but is a static number
// and takes no entry, hence the size of two. The channel count is kept as text and is absent where
// the rtpmap has none.
TEST(AgreedDescription, ADynamicPayloadNumberKeepsItsFirstBinding) {
  const std::string opus_offer = "m=audio 4000 RTP/AVP 96 0\na=rtpmap:96 opus/48000/2\na=rtpmap:0 PCMU/8000\n";
  Engine engine;
  engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", opus_offer),
                                 parse("192.0.2.20", "m=audio 5004 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n")));
  engine.apply_agreed_description(kCall, kNow);
  // A later description binds 96 to L16/16000 and brings 97 in.
  engine.call(kCall)->remote_description = parse(
      "192.0.2.20", "m=audio 5004 RTP/AVP 96 97\na=rtpmap:96 L16/16000\na=rtpmap:97 telephone-event/8000\n");
  engine.apply_agreed_description(kCall, kNow);

  const call_sdp::PayloadTypeMap& map = engine.call(kCall)->payload_types;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(96), (call_sdp::PayloadBinding{"opus", 48000, "2"}));
  EXPECT_EQ(map.at(97), (call_sdp::PayloadBinding{"telephone-event", 8000, std::nullopt}));
}

// Each row replaces both descriptions of a running call and states everything that may differ
// afterwards: the events, the destination, whether the far source was forgotten, whether telephone
// events are still received and the number sent under. The first row is the control, where nothing
// may move.
TEST(AgreedDescription, ARunningSessionIsUpdatedInPlaceOnlyWhenThePairChanged) {
  struct Row {
    std::string name;
    std::string ours;
    std::string theirs;
    std::vector<std::string> events;
    util::SocketAddress remote;  // where the stream sends afterwards
    // True when the far source must be learnt again. A new port or a new codec number does that; a
    // hold or the loss of telephone events keeps the source.
    bool receive_reset;
    bool named_events = true;  // telephone events are received afterwards
    uint8_t sends_as = 0;      // the payload number the stream sends under afterwards
  };
  const util::SocketAddress first = test::addr("192.0.2.20:5004");
  // Directions are seen from this end, so a far end that says sendonly leaves us with recvonly.
  // The keying row has valid keys on both sides and fails all the same, because a session that
  // started plain does not turn to SRTP in mid-call.
  const std::vector<Row> rows = {
      {"the same pair again", kPlainOffer, kPlainAnswer, {}, first, false},
      {"the far end moves its port", kPlainOffer,
       "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n",
       {"Changed PCMU sendrecv"}, test::addr("192.0.2.20:6000"), true},
      {"the far end holds", kPlainOffer,
       "m=audio 5004 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendonly\n",
       {"Changed PCMU recvonly"}, first, false},
      {"the far end drops telephone-event", kPlainOffer, "m=audio 5004 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n",
       {"Changed PCMU sendrecv"}, first, false, false},
      {"both ends switch to SDES", audio("RTP/SAVP", 4000, crypto(1, kKeyA)),
       audio("RTP/SAVP", 5004, crypto(1, kKeyB)),
       {"Failed the far end asked to change how the call is encrypted part-way through"}, first, false},
      {"a new exchange numbers the codec anew",
       "m=audio 4000 RTP/AVP 97 101\na=rtpmap:97 PCMU/8000\na=rtpmap:101 telephone-event/8000\n",
       "m=audio 5004 RTP/AVP 97 101\na=rtpmap:97 PCMU/8000\na=rtpmap:101 telephone-event/8000\n",
       {"Changed PCMU sendrecv"}, first, true, true, 97},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                   parse("192.0.2.20", kPlainAnswer)));
    auto session = run_session(engine, *engine.call(kCall));
    ASSERT_NE(session, nullptr);
    // A new source has to send packets in sequence before it is accepted, and three are enough.
    // The assertion after the loop matters: without a known source the later check for a reset
    // would pass without proving anything.
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
      session->receive_datagram(far_packet(sequence), first, at_ms(20 * sequence));
    }
    ASSERT_EQ(session->rtp().remote_ssrc(), std::optional<uint32_t>(0x0a0b0c0d));

    engine.call(kCall)->local_description = parse("192.0.2.10", row.ours);
    engine.call(kCall)->remote_description = parse("192.0.2.20", row.theirs);
    engine.apply_agreed_description(kCall, kNow);
    EXPECT_EQ(drain_events(engine), row.events);
    EXPECT_EQ(session->rtp().remote(), row.remote);
    EXPECT_EQ(session->rtp().remote_ssrc().has_value(), !row.receive_reset);
    EXPECT_EQ(session->telephone_event_receiver().has_value(), row.named_events);
    EXPECT_EQ(session->rtp().payload_type(), row.sends_as);
    EXPECT_FALSE(engine.call(kCall)->keying_failed);
    // This picks out the keying row. Its stored stream and its live stream must both still be
    // plain.
    if (row.events.size() == 1 && row.events[0].starts_with("Failed")) {
      EXPECT_TRUE(std::holds_alternative<sdp::PlainKeyed>(session->agreed_stream()->keying))
          << "a refused update leaves the stored stream";
      EXPECT_EQ(session->rtp().srtp_mode(), rtp::SrtpMode::Plain);
    }
  }
}

// A session whose watchdog reports 5 s without audio: a hold that stops
// receiving clears the stall quietly, and receiving again starts the 5 s
// afresh.
TEST(AgreedDescription, TheStallWatchdogFollowsTheAgreedDirection) {
  Engine engine;
  engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                 parse("192.0.2.20", kPlainAnswer)));
  auto session = run_session(engine, *engine.call(kCall), util::Duration::from_secs(5));
  ASSERT_NE(session, nullptr);
  // The timer is run before the flag is read, since the watchdog notices silence only when its
  // timeout is handled. Times passed in have to go forward.
  const auto stalled_at = [&](uint64_t ms) {
    session->handle_timeout(at_ms(ms));
    return CallMediaSessionTestAccess::stalled(*session);
  };
  // Just the direction changes between calls, and the pair is applied at the given time and not at
  // kNow, because the watchdog's new start is counted from the moment of application.
  const auto apply_far = [&](std::string_view direction, uint64_t ms) {
    engine.call(kCall)->remote_description =
        parse("192.0.2.20", "m=audio 5004 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=" +
                                std::string(direction) + "\n");
    engine.apply_agreed_description(kCall, at_ms(ms));
    return drain_events(engine);
  };
  ASSERT_TRUE(stalled_at(6000));
  EXPECT_EQ(drain_events(engine), std::vector<std::string>{"other"}) << "the Stalled event";

  EXPECT_EQ(apply_far("inactive", 6500), std::vector<std::string>{"Changed PCMU inactive"});
  EXPECT_FALSE(CallMediaSessionTestAccess::stalled(*session));
  // At 20000 ms, 13.5 s have gone by since the hold, far beyond the limit, yet no stall is due
  // while nothing is meant to arrive.
  EXPECT_FALSE(stalled_at(20000));

  // Receiving resumes at 20000 ms, so 24000 is 4 s in and still quiet, while 25000 is exactly 5 s
  // and already counts as stalled. The limit itself is included.
  EXPECT_EQ(apply_far("sendrecv", 20000), std::vector<std::string>{"Changed PCMU sendrecv"});
  EXPECT_FALSE(stalled_at(24000));
  EXPECT_TRUE(stalled_at(25000));
}

TEST(AgreedDescription, TextTermsComeFromTheTextSectionsAtTheSamePlace) {
  // The two sides number the same formats differently on purpose, 98 and 100 here against 99 and
  // 102 there, so that a mix-up of sending and receiving numbers would show.
  const std::string our_text =
      "m=text 4002 RTP/AVP 98 100\na=rtpmap:98 t140/1000\na=rtpmap:100 red/1000\na=fmtp:100 98/98/98\n";
  const std::string their_text = "m=text 5006 RTP/AVP 99 102\na=rtpmap:99 t140/1000\na=fmtp:99 cps=20\n"
                                 "a=rtpmap:102 red/1000\na=fmtp:102 99/99/99\na=recvonly\n";
  struct Row {
    std::string name;
    std::string theirs;
    std::optional<AgreedText> text;
  };
  // Each side states the numbers it wants to receive, so we send T.140 as 99 and redundancy as
  // 102, and receive them as 98 and 100. The rate of 20 is the far end's, and its recvonly becomes
  // our SendOnly. A text port of 0 leaves the session with no text terms.
  const std::vector<Row> rows = {
      {"both sides take text", their_text,
       AgreedText{.cps = 20, .remote_address = test::addr("192.0.2.20:5006"), .send_red_pt = 102, .recv_red_pt = 100,
                  .direction = MediaDirection::SendOnly, .send_t140_pt = 99, .recv_t140_pt = 98}},
      {"the far end refuses text", "m=text 0 RTP/AVP 99\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer + our_text),
                                   parse("192.0.2.20", kPlainAnswer + row.theirs)));
    auto session = run_session(engine, *engine.call(kCall));
    ASSERT_NE(session, nullptr);
    engine.apply_agreed_description(kCall, kNow);
    EXPECT_EQ(drain_events(engine), std::vector<std::string>{}) << "text is no part of the audio stream's terms";
    // Presence is asserted first, so that the comparison below never reads text that is missing.
    ASSERT_EQ(session->text().has_value(), row.text.has_value());
    if (row.text) {
      EXPECT_EQ(session->text()->agreed, *row.text);
    }
  }
}

TEST(AgreedDescription, FeedbackTermsNeedBothSectionsOnAFeedbackProfile) {
  // Our side asks for everything under the wildcard format, so what comes out of each row depends
  // on the far section alone.
  const std::string ours = "m=audio 4000 RTP/AVPF 0\na=rtpmap:0 PCMU/8000\na=rtcp-fb:* nack\n"
                           "a=rtcp-fb:* trr-int 100\na=rtcp-rsize\n";
  struct Row {
    std::string name;
    std::string theirs;
    std::optional<util::Duration> trr_interval;  // none: no feedback terms
    bool nack;
    bool reduced_size;
  };
  // A NACK needs both sides, and our wildcard matches the far end's line for payload 0.
  // Reduced-size RTCP needs both too, so the first row lacks it. The interval is 500 ms where the
  // far end names that against our 100, and our 100 where it names none. The last row shows that
  // on plain AVP the far end's feedback attributes count for nothing.
  const std::vector<Row> rows = {
      {"both on AVPF", "m=audio 5004 RTP/AVPF 0\na=rtpmap:0 PCMU/8000\na=rtcp-fb:0 nack\na=rtcp-fb:* trr-int 500\n",
       util::Duration::from_millis(500), true, false},
      {"both on AVPF, the far end names no trr-int", "m=audio 5004 RTP/AVPF 0\na=rtpmap:0 PCMU/8000\na=rtcp-rsize\n",
       util::Duration::from_millis(100), false, true},
      {"the far end on AVP", "m=audio 5004 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=rtcp-fb:* nack\na=rtcp-rsize\n",
       std::nullopt, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", ours), parse("192.0.2.20", row.theirs)));
    auto session = run_session(engine, *engine.call(kCall));
    ASSERT_NE(session, nullptr);
    engine.apply_agreed_description(kCall, kNow);
    const std::optional<rtp::Negotiated> feedback = session->stream_statistics(kNow).feedback;
    ASSERT_EQ(feedback.has_value(), row.trr_interval.has_value());
    if (!feedback) continue;
    EXPECT_EQ(feedback->trr_interval, *row.trr_interval);
    EXPECT_EQ(feedback->generic_nack, row.nack);
    EXPECT_EQ(feedback->reduced_size, row.reduced_size);
  }
}

// Content-Length is taken from the body as passed, so the body must already have its CRLF line
// ends. A length that is too short would cut the description off before the engine reads it.
std::string ok_response(const std::string& body) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\nFrom: <sip:a@example.com>;tag=1\r\n"
         "To: <sip:b@example.com>;tag=2\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(AgreedDescription, AdoptingAMessagesDescriptionReplacesTheFarEndsOnlyWhenItParses) {
  Engine engine;
  engine.set_call(kCall, call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer),
                                 parse("192.0.2.20", kPlainAnswer)));
  auto session = run_session(engine, *engine.call(kCall));
  ASSERT_NE(session, nullptr);
  // The port is looked up through the engine at each call, because adopting a message replaces the
  // description and a reference kept from before would dangle.
  const auto far_port = [&] { return engine.call(kCall)->remote_description->media.at(0).port; };

  const sip::RawMessage moved = test::parse_message(ok_response(description_text(
      "192.0.2.20", "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n")));
  engine.adopt_remote_description(kCall, &moved, kNow);
  EXPECT_EQ(far_port(), 6000);
  EXPECT_EQ(drain_events(engine), (std::vector<std::string>{"Changed PCMU sendrecv"}));
  EXPECT_EQ(session->rtp().remote(), test::addr("192.0.2.20:6000"));

  // A body that does not parse leaves the description, and the pair is applied unchanged.
  const sip::RawMessage broken = test::parse_message(ok_response("this is no session description\r\n"));
  engine.adopt_remote_description(kCall, &broken, kNow);
  EXPECT_EQ(far_port(), 6000);
  // With no message at all the engine also falls back on the description it has. The drain that
  // follows covers this call and the unreadable body before it: in both the pair equals the
  // running one, so neither gives an event.
  engine.adopt_remote_description(kCall, nullptr, kNow);
  EXPECT_EQ(drain_events(engine), std::vector<std::string>{});

  // A call the engine has no record of is left alone.
  engine.adopt_remote_description(kCall + 1, &moved, kNow);
  // Adopting for an unknown call must not create a record on the way, even though the message
  // itself is good.
  EXPECT_EQ(engine.call(kCall + 1), nullptr);
  EXPECT_EQ(drain_events(engine), std::vector<std::string>{});
}

// The active side opens the handshake as DTLS client. If we said actpass, the far end's choice
// decides: active makes us server, passive makes us client. Two equal values from active, passive
// or actpass settle nothing and conflict, while holdconn on either side means no handshake. When
// the far end gives no value we are client, unless we said passive.
TEST(AgreedDescription, DtlsRoleFollowsTheTwoSetupValues) {
  using S = dtls::DtlsSetup;
  using R = DtlsRoleChoice;
  // The order here is the order of the table's columns, and that of the array below is the order
  // of its rows; they have to be changed together.
  const std::array<std::optional<S>, 5> far{S::Active, S::Passive, S::Actpass, S::Holdconn, std::nullopt};
  const std::array<S, 4> ours{S::Active, S::Passive, S::Actpass, S::Holdconn};
  // This end's value down, the far end's across (none last).
  const std::array<std::array<R, 5>, 4> expected{{
      {R::Conflict, R::Client, R::Client, R::Skip, R::Client},
      {R::Server, R::Conflict, R::Server, R::Skip, R::Server},
      {R::Server, R::Client, R::Conflict, R::Skip, R::Client},
      {R::Skip, R::Skip, R::Skip, R::Skip, R::Skip},
  }};
  for (size_t i = 0; i < ours.size(); ++i) {
    for (size_t j = 0; j < far.size(); ++j) {
      EXPECT_EQ(dtls_role_for(ours[i], far[j]), expected[i][j]) << "row " << i << ", column " << j;
    }
  }
}

// The responder holds two checks for credentials not yet in force, one from
// 39 s and one from 40 s before the description that brings them is applied.
TEST(AgreedDescription, IceLiteTakesTheCallsCredentialsAndAnswersFreshHeldChecks) {
  struct Row {
    std::string name;
    std::pair<std::string, std::string> pending;
    size_t answered;
  };
  // In both rows the call agrees on the first password. The second row's checks were made with
  // another one, so they cannot be verified once the agreed credentials are in force, and neither
  // is answered.
  const std::vector<Row> rows = {
      {"held for these credentials", {"new1", "new-password-of-22-chars"}, 1},
      {"held for other credentials", {"new1", "another-password-22-chars"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    EngineCall call =
        call_of(SrtpPolicy::NotOffered, parse("192.0.2.10", kPlainOffer), parse("192.0.2.20", kPlainAnswer));
    // The responder built below still has its old name and password. These are the values it must
    // take over when the description is applied.
    call.ice = call_sdp::OwnIceParameters{};
    call.ice->ufrag = "new1";
    call.ice->password = "new-password-of-22-chars";
    call.ice->lite = true;
    engine.set_call(kCall, std::move(call));
    auto owned = std::make_unique<nat::IceLite>("old1", "old-password-of-22-char", 7);
    // The reference is taken before the responder is moved into the session, and stays good while
    // the session lives, which is until the end of the loop body.
    nat::IceLite& responder = *owned;
    responder.set_pending(row.pending);
    // The held checks are built with the pending credentials, not with the old ones or the call's,
    // as a far end would do that had seen the new description before it was applied here.
    const nat::StunCredentials held_for{std::vector<uint8_t>(row.pending.first.begin(), row.pending.first.end()),
                                        util::SecretBuffer(std::string_view(row.pending.second))};
    const std::vector<uint8_t> far_ufrag{'f', 'a', 'r'};
    for (uint64_t age_ms : {39000, 40000}) {
      nat::StunTransactionId id{};
      // The first byte becomes 39 or 40, which keeps the two transactions apart.
      id[0] = static_cast<uint8_t>(age_ms / 1000);
      auto request = nat::stun_check_request(id, held_for, far_ufrag, 1000, true, true, 9);
      ASSERT_TRUE(request);
      responder.hold_early_request(
          nat::EarlyRequest{*request, test::addr("192.0.2.20:5004"), at_ms(100000 - age_ms)});
    }
    const std::shared_ptr<CallMediaSession> session = session_test::make_session(
        CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
        LiteSessionIce{std::move(owned)}, engine.wake_list());
    engine.attach_media(kCall, session);

    engine.apply_agreed_description(kCall, kNow);
    EXPECT_EQ(responder.local_ufrag(), "new1");
    EXPECT_FALSE(responder.pending());
    // Of the two checks in the first row, the one held for 39 s is answered and the one held for
    // 40 s is too old, which gives the expected count of 1.
    size_t answered = 0;
    // Binding success responses (type 0x0101).
    while (auto response = responder.pop_response()) {
      // Other responses, such as a STUN error, are popped as well but not counted, so a rejection
      // cannot pass for an answer.
      answered += response->bytes.size() >= 2 && response->bytes[0] == 0x01 && response->bytes[1] == 0x01 ? 1 : 0;
    }
    EXPECT_EQ(answered, row.answered);
    // Nothing may stay held in either row: checks that were too old or did not match are dropped
    // along with the answered one.
    EXPECT_TRUE(responder.take_early_requests().empty());
  }
}

}  // namespace
}  // namespace tavrin::engine
