// The receive path: the outcome of every kind of datagram (RTP, RTCP, SRTP
// before and after its keys, DTLS, ICE-lite and full ICE), refused datagrams
// that leave the statistics alone, the Opus loss hint from the far end's
// reports, RFC 4733 digits (only the sixteen keys), ICE events becoming one
// path, held early ICE-lite requests, RTP from any source while ICE has no
// path, and datagrams of the call's TURN relay unwrapped by the agent.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "ice_agent_double.hpp"
#include "media/opus_codec.hpp"
#include "nat/stun_credentials.hpp"
#include "receive_fixture.hpp"
#include "rtp/srtp/srtp_session.hpp"
#include "util/secret.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::far_end;
using session_test::receiver_report;
using session_test::rtp_packet;
using session_test::srtp_params;
using session_test::srtp_session;

// 160 bytes are 20 ms of PCMU at 8000 Hz, so successive packets step the timestamp by 160. With
// the 12-byte header a packet is 172 bytes, the length that the framed datagrams and the ICE
// ranges below (4 to 176, 0 to 172) are built on.
const std::vector<uint8_t> kSilence(160, 0xff);

// Encrypts one packet as the far end would. Each call starts a new SRTP session, so calls share no
// sender state: they can come in any order, and sequence 4 can be protected several times over.
std::vector<uint8_t> protect(std::vector<uint8_t> packet) {
  srtp::SrtpSession far = srtp_session();
  const size_t length = packet.size();
  // Room for the authentication tag, which is written behind the payload; the suite's tag takes 10
  // of these 16 bytes and the resize below trims the rest. A failed protect gives an empty packet.
  packet.resize(length + 16);
  auto protected_length = far.protect_rtp(packet, length);
  EXPECT_TRUE(protected_length);
  packet.resize(protected_length ? *protected_length : 0);
  return packet;
}

// How make() sets up the session: Plain has neither SRTP nor ICE, AwaitingKeys knows its SRTP
// parameters but has no keys, Keyed starts with a complete SRTP session, and Lite and FullIce
// carry plain RTP beside an ICE side.
enum class Arm { Plain, AwaitingKeys, Keyed, Lite, FullIce };

struct Made {
  std::shared_ptr<CallMediaSession> session;
  // Set for Arm::FullIce and null for the other arms. The log is shared with the agent double
  // inside the session, so a test can still change its events, path or frames after the session
  // has taken the double.
  std::shared_ptr<session_test::IceAgentLog> ice;
};

// `answer` matters to Arm::FullIce alone; the other arms ignore it.
Made make(Arm arm, nat::IceReceive answer = {}) {
  const CallMediaSetup setup{.codec = media::CodecKind::Pcmu};
  const auto config = session_test::stream_config(0, 8000);
  switch (arm) {
    case Arm::Plain: return {session_test::make_session(setup, rtp::RtpStream(config, 0.5)), nullptr};
    case Arm::AwaitingKeys:
      return {session_test::make_session(setup, rtp::RtpStream::with_srtp_keys(config, 0.5, srtp_params())), nullptr};
    // The session uses one key and salt in both directions, the same as protect() does, which is
    // why packets from protect() open here.
    case Arm::Keyed:
      return {session_test::make_session(setup, rtp::RtpStream::with_srtp_session(config, 0.5, srtp_session())),
              nullptr};
    // Checks must be built with this ufrag and password to be answered; see the binding_request
    // calls.
    case Arm::Lite:
      return {session_test::make_session(setup, rtp::RtpStream(config, 0.5),
                                         LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 77)}),
              nullptr};
    case Arm::FullIce: {
      auto log = std::make_shared<session_test::IceAgentLog>();
      log->answer = answer;
      auto session = session_test::make_session(
          setup, rtp::RtpStream(config, 0.5),
          FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log), endpoint::SeededRng(std::array<uint8_t, 32>{9}, false), 0});
      return Made{session, log};
    }
  }
  // Not reached for the listed arms. A new arm without a case would come out here with a null
  // session, which the table test's ASSERT_TRUE stops on.
  return {};
}

// A connectivity check addressed to the side whose ufrag is `local_ufrag`. The same arguments give
// the same bytes, which lets a test rebuild a request and compare it with the one that was held.
std::vector<uint8_t> binding_request(std::string_view local_ufrag, std::string_view password, uint8_t id_byte) {
  nat::StunCredentials credentials{std::vector<uint8_t>(local_ufrag.begin(), local_ufrag.end()),
                                   util::SecretBuffer(password)};
  nat::StunTransactionId id{};
  // Only the first byte of the transaction id varies, enough to tell the requests of one test
  // apart.
  id[0] = id_byte;
  const std::vector<uint8_t> far_ufrag{'f', 'a', 'r'};
  auto request = nat::stun_check_request(id, credentials, far_ufrag, 1000, true, true, 7);
  EXPECT_TRUE(request);
  return request ? *request : std::vector<uint8_t>{};
}

TEST(ReceivePath, EveryKindOfDatagramGivesItsOutcome) {
  const auto other = ::tavrin::test::addr("198.51.100.9:7000");
  // The far end's host on another port, so the two DTLS rows cover a foreign host and a foreign
  // port; both end in WrongSource.
  const auto far_other_port = ::tavrin::test::addr("192.0.2.20:6000");
  const std::vector<uint8_t> dtls_hello = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 1};
  std::vector<uint8_t> many_csrcs = rtp_packet(2, 160, 0, kSilence);
  many_csrcs[0] = 0x8f;  // 15 CSRCs announced, 60 bytes the packet does not hold
  // With 15 CSRCs the header would need 12 + 60 = 72 bytes. The cut to 40 keeps the fixed header
  // whole but ends inside the list; the uncut 172 bytes would have held it, with payload read as
  // CSRCs.
  many_csrcs.resize(40);
  std::vector<uint8_t> bad_tag = protect(rtp_packet(2, 160, 0, kSilence));
  // One flipped bit in the last byte of the tag; header and payload stay genuine, so
  // authentication is the one thing that can fail.
  bad_tag.back() ^= 1;
  // TURN ChannelData framing: a channel number, then the length 172. The RTP packet therefore
  // spans bytes 4 to 176, which the "unwrapped" row names as its range, while the "out of range"
  // row ends at 400, past the datagram.
  std::vector<uint8_t> framed = {0x40, 0, 0, 172};
  const auto second = rtp_packet(2, 160, 0, kSilence);
  framed.insert(framed.end(), second.begin(), second.end());
  struct Row {
    std::string name;
    Arm arm;
    nat::IceReceive answer;
    std::vector<std::vector<uint8_t>> before;  // from the far end
    std::vector<uint8_t> datagram;
    util::SocketAddress source;
    MediaInput expected;
  };
  // The first packet of a stream is on probation and the next in sequence is accepted, so a row
  // that expects Accepted needs this one sent ahead.
  const std::vector<std::vector<uint8_t>> first = {rtp_packet(1, 0, 0, kSilence)};
  using K = nat::IceReceive::Kind;
  // Some rows depend on small details. The duplicate row sends two packets first, so that sequence
  // 2 has been accepted before it is repeated. The short RTCP announces (7 + 1) * 4 = 32 bytes and
  // holds 8. The unwrapped ICE packet has sequence 2, yet it is the first its stream sees, hence
  // Probation, and its foreign source is no obstacle while ICE has no path.
  const std::vector<Row> rows = {
      {"RTP in sequence", Arm::Plain, {}, first, rtp_packet(2, 160, 0, kSilence), far_end(), MediaInput::Accepted},
      {"first RTP packet", Arm::Plain, {}, {}, rtp_packet(1, 0, 0, kSilence), far_end(), MediaInput::Probation},
      {"payload type not agreed", Arm::Plain, {}, first, rtp_packet(2, 160, 9, kSilence), far_end(),
       MediaInput::UnexpectedPayloadType},
      {"truncated RTP header", Arm::Plain, {}, first, {0x80, 0, 0, 2, 0, 0}, far_end(), MediaInput::Malformed},
      {"CSRCs beyond the datagram", Arm::Plain, {}, first, many_csrcs, far_end(), MediaInput::Malformed},
      {"datagram beyond UDP", Arm::Plain, {}, first, std::vector<uint8_t>(65536, 0x80), far_end(),
       MediaInput::Malformed},
      {"RTP from elsewhere", Arm::Plain, {}, first, rtp_packet(2, 160, 0, kSilence), other, MediaInput::WrongSource},
      {"duplicate", Arm::Plain, {}, {rtp_packet(1, 0, 0, kSilence), rtp_packet(2, 160, 0, kSilence)},
       rtp_packet(2, 160, 0, kSilence), far_end(), MediaInput::Duplicate},
      {"RTCP report", Arm::Plain, {}, {}, receiver_report(0), far_end(), MediaInput::RtcpRead},
      {"RTCP with BYE", Arm::Plain, {}, {}, receiver_report(0, session_test::kSsrc, true), far_end(),
       MediaInput::RtcpBye},
      {"RTCP cut short", Arm::Plain, {}, {}, {0x81, 201, 0, 7, 1, 2, 3, 4}, far_end(), MediaInput::RtcpRefused},
      {"RTP while keys are awaited", Arm::AwaitingKeys, {}, {}, rtp_packet(1, 0, 0, kSilence), far_end(),
       MediaInput::AwaitingKeys},
      {"RTCP while keys are awaited", Arm::AwaitingKeys, {}, {}, receiver_report(0), far_end(),
       MediaInput::AwaitingKeys},
      {"SRTP in sequence", Arm::Keyed, {}, {protect(rtp_packet(1, 0, 0, kSilence))},
       protect(rtp_packet(2, 160, 0, kSilence)), far_end(), MediaInput::Accepted},
      {"SRTP with a changed tag", Arm::Keyed, {}, {protect(rtp_packet(1, 0, 0, kSilence))}, bad_tag, far_end(),
       MediaInput::SrtpFailed},
      {"DTLS from another address", Arm::Plain, {}, {}, dtls_hello, other, MediaInput::WrongSource},
      {"DTLS without an association", Arm::Plain, {}, {}, dtls_hello, far_other_port, MediaInput::WrongSource},
      {"ICE-lite check", Arm::Lite, {}, {}, binding_request("lite", "lite-password", 1), other,
       MediaInput::StunTaken},
      {"ICE-lite media", Arm::Lite, {}, first, rtp_packet(2, 160, 0, kSilence), far_end(), MediaInput::Accepted},
      {"not for the ICE agent", Arm::FullIce, {.kind = K::NotOurs}, {}, rtp_packet(1, 0, 0, kSilence), far_end(),
       MediaInput::WrongSource},
      {"consumed by the ICE agent", Arm::FullIce, {.kind = K::Consumed}, {}, binding_request("x", "y", 1), other,
       MediaInput::StunTaken},
      {"ICE media out of range", Arm::FullIce, {.kind = K::Data, .start = 4, .end = 400}, {}, framed, other,
       MediaInput::StunTaken},
      {"ICE media unwrapped", Arm::FullIce, {.kind = K::Data, .start = 4, .end = 176}, {}, framed, other,
       MediaInput::Probation},
  };
  size_t taken = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new session for each row, so no row depends on the ones above it.
    Made made = make(row.arm, row.answer);
    ASSERT_TRUE(made.session);
    uint64_t ms = 0;
    for (const auto& datagram : row.before) {
      (void)made.session->receive_datagram(datagram, far_end(), at_ms(ms += 20));
    }
    const MediaInput input = made.session->receive_datagram(row.datagram, row.source, at_ms(ms += 20));
    EXPECT_EQ(static_cast<int>(input), static_cast<int>(row.expected));
    if (media_input_taken(input)) ++taken;
  }
  // Three rows end in Accepted, two in Probation, three in StunTaken, one in RtcpRead and one in
  // RtcpBye. A new row with such an outcome raises this number.
  EXPECT_EQ(taken, 10u);
}

// What a refused datagram must leave as it was.
struct Snapshot {
  uint64_t received;
  uint64_t playout_received;
  uint64_t duplicates;
  uint32_t jitter;
  std::optional<uint32_t> remote_ssrc;
  std::optional<util::SocketAddress> latched;
  uint64_t reports;
  // A refused datagram must not queue an event for the application either.
  bool has_events;
  // A new field joins the comparison by itself, but snapshot() fills the struct by position, so
  // its list must keep the order of the fields.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(CallMediaSession& session) {
  const auto& stream = session.rtp();
  const auto quality = stream.playout_stats();
  return {stream.received(), quality.received, quality.duplicates, stream.jitter(), stream.remote_ssrc(),
          stream.latched(), stream.reports_received(), session.has_events()};
}

TEST(ReceivePath, RefusedDatagramsLeaveTheStatisticsAsTheyWere) {
  auto made = make(Arm::Keyed);
  auto& session = *made.session;
  uint64_t ms = 0;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    // The first packet gives Probation and the next two Accepted. The check relies on the numeric
    // order of MediaInput, where both stand at 4 or above.
    ASSERT_GE(static_cast<int>(session.receive_datagram(protect(rtp_packet(seq, seq * 160u, 0, kSilence)), far_end(),
                                                        at_ms(ms += 20))),
              4);
  }
  const Snapshot before = snapshot(session);
  // Two of three: the packet on probation is not counted.
  ASSERT_EQ(before.received, 2u);
  // The forged and the cut packet both claim sequence 4, the next one due. The genuine 4 sent at
  // the end would come out as a duplicate if either had moved the replay window or the playout.
  std::vector<uint8_t> forged = protect(rtp_packet(4, 640, 0, kSilence));
  forged[20] ^= 0x55;  // payload changed under the tag
  std::vector<uint8_t> cut = protect(rtp_packet(4, 640, 0, kSilence));
  // 20 bytes are less than the 12-byte header and the 10-byte tag together.
  cut.resize(20);
  std::vector<uint8_t> rtcp_forged = receiver_report(26);
  // 14 bytes are the 4-byte SRTCP index word and a 10-byte tag. The report carries a fraction lost
  // of 26, so reading it by mistake would show in fraction_lost() below.
  rtcp_forged.resize(rtcp_forged.size() + 14, 0);  // an SRTCP trailer that authenticates nothing
  const std::vector<std::pair<std::vector<uint8_t>, MediaInput>> refused = {
      {forged, MediaInput::SrtpFailed},
      {cut, MediaInput::SrtpFailed},
      {std::vector<uint8_t>(70000, 0x80), MediaInput::Malformed},
      {rtcp_forged, MediaInput::RtcpRefused},
  };
  for (const auto& [datagram, outcome] : refused) {
    EXPECT_EQ(static_cast<int>(session.receive_datagram(datagram, far_end(), at_ms(ms += 20))),
              static_cast<int>(outcome));
    // Compared with the same snapshot after each datagram, so a change is reported at the datagram
    // that caused it.
    EXPECT_EQ(snapshot(session), before);
  }
  EXPECT_EQ(session.loss_hint(), 0u);
  EXPECT_EQ(session.rtp().fraction_lost(), 0u);
  // The control: the genuine packet is taken.
  EXPECT_EQ(session.receive_datagram(protect(rtp_packet(4, 640, 0, kSilence)), far_end(), at_ms(ms += 20)),
            MediaInput::Accepted);
}

TEST(ReceivePath, TheFarEndsReportsSteerTheOpusLossHint) {
  auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Opus},
                                            session_test::plain_stream(media::CodecKind::Opus));
  ASSERT_TRUE(session);
  auto& encoder = *session->codec_state().opus_encoder;
  // The hint starts at 5 before any report. 99 stands for a failed query and equals none of the
  // expected hints.
  ASSERT_EQ(encoder.packet_loss_perc().value_or(99), 5u);
  // Fraction lost 26 (10.2 %) rounds up to 11; then the hint falls by halves.
  const std::vector<std::pair<uint8_t, uint32_t>> steps = {{26, 11}, {0, 5}, {0, 2}, {0, 1}, {0, 0}, {200, 30}};
  uint64_t ms = 0;
  for (const auto& [fraction, hint] : steps) {
    SCOPED_TRACE(static_cast<int>(fraction));
    ASSERT_EQ(session->receive_datagram(receiver_report(fraction), far_end(), at_ms(ms += 1000)), MediaInput::RtcpRead);
    EXPECT_EQ(session->loss_hint(), hint);
    // The encoder is asked as well, since a hint that only the session remembers would change
    // nothing in the audio sent.
    EXPECT_EQ(encoder.packet_loss_perc().value_or(99), hint);
  }
  // A report about another stream is no new report about ours.
  ASSERT_EQ(session->receive_datagram(receiver_report(0, 0x0badf00d), far_end(), at_ms(ms += 1000)),
            MediaInput::RtcpRead);
  // Had this zero fraction been taken for our stream, the hint would have halved to 15.
  EXPECT_EQ(session->loss_hint(), 30u);
}

TEST(ReceivePath, NtpNowCountsFromTheWallClock) {
  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  // NTP time is 32 bits of seconds above 32 bits of fraction. The clock pairs one such value with
  // the local time at which it held.
  session->set_wall_clock(WallClock{uint64_t{3900000000} << 32, at_ms(1000)});
  EXPECT_EQ(session->ntp_now(at_ms(1000)), uint64_t{3900000000} << 32);
  // 3500 - 1000 = 2500 ms: two seconds, and a half that is 2^31 of the 2^32 parts of a second.
  EXPECT_EQ(session->ntp_now(at_ms(3500)), (uint64_t{3900000002} << 32) + (uint64_t{1} << 31));
  EXPECT_EQ(session->ntp_now(at_ms(500)), uint64_t{3900000000} << 32);  // before the base: the base
  // One millisecond is about 4.29 million fraction units, far more than the 5 left below the
  // maximum. The sum stops at the maximum instead of wrapping to a time near zero.
  session->set_wall_clock(WallClock{~uint64_t{0} - 5, at_ms(0)});
  EXPECT_EQ(session->ntp_now(at_ms(1)), ~uint64_t{0});
}

TEST(ReceivePath, TelephoneEventsRaiseDigitsForTheSixteenKeysOnly) {
  auto session = session_test::events_session(media::CodecKind::Pcmu);
  uint16_t seq = 1;
  uint64_t ms = 0;
  uint32_t ts = 0;
  // Sends one key press as three packets with one timestamp and a growing duration; the marker is
  // on the first and the end bit (0x80) on the last. The final duration, 480 ticks at 8000 Hz, is
  // the 60 ms expected in `held`.
  auto send_event = [&](uint8_t event) {
    for (uint16_t duration : {160, 320, 480}) {
      const bool end = duration == 480;
      const std::vector<uint8_t> payload = {event, static_cast<uint8_t>(end ? 0x8a : 0x0a),
                                            static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
      (void)session->receive_datagram(rtp_packet(seq++, ts, session_test::kEventPayloadType, payload, duration == 160),
                                      far_end(), at_ms(ms += 20));
    }
    // Moves past the 480 ticks of the event, so the next press has a timestamp of its own and is
    // not taken for more of this one.
    ts += 800;
  };
  (void)session->receive_datagram(rtp_packet(seq++, ts, 0, kSilence), far_end(), at_ms(ms += 20));
  send_event(5);
  // Events 0 to 15 are the keys, 11 being '#'; 16 is the first beyond them. It sits between two
  // real keys to show that ignoring it does not disturb the next.
  send_event(16);
  send_event(11);
  const auto digits = session_test::events_of<media_events::DigitReceived>(*session);
  ASSERT_EQ(digits.size(), 2u);
  EXPECT_EQ(digits[0].digit, '5');
  EXPECT_EQ(digits[0].event, 5);
  EXPECT_EQ(digits[0].held, util::Duration::from_millis(60));
  EXPECT_EQ(digits[0].source, DigitSource::Rtp);
  EXPECT_EQ(digits[1].digit, '#');
}

TEST(ReceivePath, TwoSelectedPathsInOneDrainGiveOnePathChosen) {
  Made made = make(Arm::FullIce, {.kind = nat::IceReceive::Kind::Consumed});
  const auto local = ::tavrin::test::addr("10.0.0.1:4000");
  const auto first = ::tavrin::test::addr("198.51.100.1:5000");
  const auto later = ::tavrin::test::addr("203.0.113.7:5002");
  // Must be in place before the datagram arrives: receive_datagram drains the agent's events on
  // its way, with no separate call.
  made.ice->events = {{.kind = nat::IceEventKind::GatheringComplete},
                      {.kind = nat::IceEventKind::Selected, .local = local, .remote = first},
                      {.kind = nat::IceEventKind::RoleChanged},
                      {.kind = nat::IceEventKind::Selected, .local = local, .remote = later}};
  EXPECT_EQ(made.session->receive_datagram(binding_request("x", "y", 1), first, at_ms(20)), MediaInput::StunTaken);
  const auto chosen = session_test::events_of<media_events::PathChosen>(*made.session);
  // The later selection replaces the earlier one within a drain, and the stream is readdressed to
  // it as well.
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].local, local);
  EXPECT_EQ(chosen[0].remote, later);
  EXPECT_EQ(made.session->rtp().remote(), later);

  // Failures give one Failed per drain, however many there were.
  made.ice->events = {{.kind = nat::IceEventKind::StreamFailed}, {.kind = nat::IceEventKind::ConsentLost}};
  made.session->drain_ice_events();
  const auto failed = session_test::events_of<media_events::Failed>(*made.session);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error.kind, EngineErrorKind::IcePathLost);
  // events_of has emptied the session's queue, so an event found now could only come from this
  // second drain.
  made.session->drain_ice_events();
  EXPECT_FALSE(made.session->has_events());
}

TEST(ReceivePath, IceLiteHoldsRequestsForPendingCredentials) {
  Made made = make(Arm::Lite);
  // The responder belongs to the session; this reference lasts no longer than that.
  auto& responder = *std::get<LiteSessionIce>(made.session->ice()).responder;
  responder.set_pending(std::make_pair(std::string("next"), std::string("next-password")));
  const auto far = ::tavrin::test::addr("198.51.100.1:5000");
  // One more than the 32 requests that are held. `i` is both the transaction id byte and the
  // arrival time, which identifies the oldest and the newest entry afterwards.
  for (uint8_t i = 1; i <= 33; ++i) {
    ASSERT_EQ(made.session->receive_datagram(binding_request("next", "next-password", i), far, at_ms(i)),
              MediaInput::StunTaken);
  }
  // StunTaken is the outcome for held and for answered requests alike, so the missing response and
  // path are what show that these were held.
  EXPECT_FALSE(responder.pop_response());
  EXPECT_FALSE(made.session->lite_path());
  const auto held = responder.take_early_requests();
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(held.front().bytes, binding_request("next", "next-password", 2));  // the first was dropped
  EXPECT_EQ(held.back().arrived, at_ms(33));

  // A check under the current credentials is answered and its path chosen once.
  for (uint8_t i = 0; i < 2; ++i) {
    // The same request twice, as a retransmission would be; the second must not announce the path
    // again.
    ASSERT_EQ(made.session->receive_datagram(binding_request("lite", "lite-password", 40), far, at_ms(50)),
              MediaInput::StunTaken);
  }
  EXPECT_TRUE(responder.pop_response());
  ASSERT_TRUE(made.session->lite_path());
  EXPECT_EQ(made.session->lite_path()->remote, far);
  EXPECT_EQ(session_test::events_of<media_events::PathChosen>(*made.session).size(), 1u);
}

TEST(ReceivePath, RtpFromAnySourceWhileIceHasNoPath) {
  // The range covers the whole 172-byte packet: no framing to strip here.
  const nat::IceReceive whole{.kind = nat::IceReceive::Kind::Data, .start = 0, .end = 172};
  const auto first = ::tavrin::test::addr("198.51.100.1:5000");
  const auto moved = ::tavrin::test::addr("203.0.113.7:5002");
  for (const bool with_path : {false, true}) {
    SCOPED_TRACE(with_path ? "with a path" : "without a path");
    Made made = make(Arm::FullIce, whole);
    auto& session = *made.session;
    // A selected path readdresses the stream to its remote (PathChosen), so
    // with a path the far end sends from the stream's remote address.
    const util::SocketAddress source = with_path ? session.rtp().remote() : first;
    if (with_path) made.ice->path = nat::IcePath{::tavrin::test::addr("10.0.0.1:4000"), source};
    ASSERT_EQ(session.receive_datagram(rtp_packet(1, 0, 0, kSilence), source, at_ms(20)), MediaInput::Probation);
    ASSERT_EQ(session.receive_datagram(rtp_packet(2, 160, 0, kSilence), source, at_ms(40)), MediaInput::Accepted);
    // Same SSRC and the next sequence number, so the address is the only thing that can decide the
    // outcome.
    const MediaInput from_elsewhere = session.receive_datagram(rtp_packet(3, 320, 0, kSilence), moved, at_ms(60));
    EXPECT_EQ(from_elsewhere, with_path ? MediaInput::WrongSource : MediaInput::Accepted);
  }
}


TEST(ReceivePath, RelayedDatagramsAreUnwrappedByTheAgentAndComeFromTheRelay) {
  const auto relay = ::tavrin::test::addr("203.0.113.1:3478");
  auto framed = [](uint16_t sequence) {
    std::vector<uint8_t> bytes = {0x40, 0, 0, 172};
    const auto packet = rtp_packet(sequence, sequence * 160u, 0, kSilence);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
  };
  Made made = make(Arm::FullIce, {.kind = nat::IceReceive::Kind::Data, .start = 4, .end = 176});
  auto& session = *made.session;
  // Without the call's TURN server nothing is read.
  session.receive_from_relay(framed(1), at_ms(20));
  // The agent was not even asked. Sequence 1 is therefore still unseen and can be sent again below
  // without being a duplicate.
  EXPECT_EQ(made.ice->received, 0u);
  session.set_relay_server(relay);
  session.receive_from_relay(framed(1), at_ms(40));
  session.receive_from_relay(framed(2), at_ms(60));
  EXPECT_EQ(made.ice->received, 2u);
  // Both frames reached the agent, but the first packet was on probation and is not counted.
  EXPECT_EQ(session.rtp().received(), 1u);
  EXPECT_EQ(session.rtp().latched(), relay);

  // Stream bytes: a frame the framing completed comes out, then nothing.
  made.ice->relay_frames.push_back({1, 2, 3, 4});
  // The old content shows that `out` is replaced by the frame, not appended to, and that it is
  // emptied when there is none.
  std::vector<uint8_t> out = {9};
  EXPECT_EQ(session.receive_from_relay_stream(std::vector<uint8_t>{5, 6}, out, at_ms(80)), RelayStreamOutcome::Frame);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));
  // Empty input adds no bytes and asks for a further frame; Nothing ends such a loop.
  EXPECT_EQ(session.receive_from_relay_stream({}, out, at_ms(80)), RelayStreamOutcome::Nothing);
  EXPECT_TRUE(out.empty());

  // Without ICE the relay takes nothing.
  Made plain = make(Arm::Plain);
  plain.session->set_relay_server(relay);
  out = {9};
  EXPECT_EQ(plain.session->receive_from_relay_stream(std::vector<uint8_t>{5, 6}, out, at_ms(20)),
            RelayStreamOutcome::NotTaken);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tavrin::engine
