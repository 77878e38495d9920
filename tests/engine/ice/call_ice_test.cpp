// A call's ICE preparation on an engine with a fixed media seed: the
// parameters of each policy (candidates written as RFC 8839 lines with RFC
// 8445 priorities worked out by hand), a TURN relay handed over by the
// stack (taken by the agent, or set aside for the stack), the credentials
// and tie-breaker drawn from the media generator, the transaction ids a
// slot's agent is given, the far end's re-offers that do and do not restart,
// the credentials announced to a running session, the source check of RTP
// once ICE chose a path, the TURN stream's frames read once, and a relay no
// agent took released as it is set aside.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../session/ice_agent_double.hpp"
#include "../session/receive_fixture.hpp"
#include "core/sdp/parser.hpp"
#include "engine/engine.hpp"
#include "engine/ice_agent_upkeep.hpp"
#include "engine/session/call_media_session.hpp"
#include "handed_relay.hpp"

namespace tavrin::engine {
namespace {

using ::tavrin::test::addr;
using session_test::at_ms;
using session_test::rtp_packet;

const util::SocketAddress kMedia = addr("192.0.2.10:40000");
const util::SocketAddress kMapped = addr("203.0.113.5:61000");
const util::SocketAddress kMedia6 = addr("[2001:db8::10]:40000");
using ice_test::kTurnServer;

EngineSettings settings() {
  EngineSettings out;
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5a);
  out.media_seed = util::SecretBuffer(seed);
  return out;
}

std::vector<std::string> lines(const std::vector<nat::SdpCandidate>& candidates) {
  std::vector<std::string> out;
  for (const nat::SdpCandidate& c : candidates) out.push_back(c.value());
  return out;
}

// A relay handed over by the stack for kMedia.
RelayHandOver handed_relay(std::optional<util::SocketAddress> relayed = std::nullopt) {
  return ice_test::handed_relay(kMedia, relayed);
}

enum class SlotKind { Empty, Agent, Lite, ReturnRelay };

SlotKind kind_of(const CallIceSlot& slot) {
  if (std::holds_alternative<PendingIceAgent>(slot)) return SlotKind::Agent;
  if (std::holds_alternative<LiteIceSlot>(slot)) return SlotKind::Lite;
  if (std::holds_alternative<ReturnRelaySlot>(slot)) return SlotKind::ReturnRelay;
  return SlotKind::Empty;
}

constexpr std::string_view kHost = "1 1 UDP 2130706431 192.0.2.10 40000 typ host";

// Each policy with and without a mapping and a handed-over relay: the
// candidates, role, lite flag, the media address the caller is left with,
// what the slot holds and that the hand-over is always emptied.
TEST(CallIce, PreparationOfEachPolicy) {
  struct Case {
    std::string name;
    IceMode policy;
    util::SocketAddress media;
    std::optional<util::SocketAddress> mapped;
    bool offering;
    enum class Relay { None, Ipv4, Ipv6 } relay;
    bool stored;  // the call already has parameters
    // Expected.
    bool none;
    std::vector<std::string> candidates;
    bool controlling;
    bool lite;
    util::SocketAddress media_after;
    SlotKind slot;
  };
  using R = Case::Relay;
  const std::vector<std::string> stored = {"7 1 UDP 2130706431 192.0.2.10 40000 typ host"};
  const std::vector<Case> cases = {
      {"offered, offering", IceMode::Offered, kMedia, std::nullopt, true, R::None, false, false, {std::string(kHost)},
       true, false, kMedia, SlotKind::Empty},
      {"required, answering", IceMode::Required, kMedia, std::nullopt, false, R::None, false, false,
       {std::string(kHost)}, false, false, kMedia, SlotKind::Empty},
      {"offered with the stack's mapping", IceMode::Offered, kMedia, kMapped, true, R::None, false, false,
       {std::string(kHost), "2 1 UDP 1694498559 203.0.113.5 61000 typ srflx raddr 192.0.2.10 rport 40000"}, true,
       false, kMedia, SlotKind::Empty},
      {"lite with a mapping: the mapped address is the one candidate and the media address", IceMode::Lite, kMedia,
       kMapped, true, R::None, false, false, {"1 1 UDP 2130706431 203.0.113.5 61000 typ host"}, false, true, kMapped,
       SlotKind::Empty},
      {"lite without a mapping", IceMode::Lite, kMedia, std::nullopt, false, R::None, false, false,
       {std::string(kHost)}, false, true, kMedia, SlotKind::Empty},
      {"off", IceMode::Off, kMedia, kMapped, true, R::None, false, true, {}, false, false, kMedia, SlotKind::Empty},
      {"a handed-over relay joins the agent", IceMode::Offered, kMedia, std::nullopt, true, R::Ipv4, false, false,
       {std::string(kHost), "2 1 UDP 16776959 198.51.100.7 50000 typ relay raddr 203.0.113.9 rport 6002",
        "3 1 UDP 1694498303 203.0.113.9 6002 typ srflx raddr 192.0.2.10 rport 40000"},
       true, false, kMedia, SlotKind::Agent},
      {"an IPv6 relay for an IPv4 media address goes back", IceMode::Offered, kMedia, std::nullopt, true, R::Ipv6,
       false, false, {std::string(kHost)}, true, false, kMedia, SlotKind::ReturnRelay},
      {"a lite call does not take a relay", IceMode::Lite, kMedia, std::nullopt, false, R::Ipv4, false, false,
       {std::string(kHost)}, false, true, kMedia, SlotKind::ReturnRelay},
      {"a call without ICE does not take a relay", IceMode::Off, kMedia, std::nullopt, true, R::Ipv4, false, true, {},
       false, false, kMedia, SlotKind::ReturnRelay},
      {"a call with parameters never takes a relay", IceMode::Offered, kMedia, std::nullopt, false, R::Ipv4, true,
       false, stored, true, false, kMedia, SlotKind::ReturnRelay},
      {"a call with parameters keeps them", IceMode::Offered, kMedia, kMapped, false, R::None, true, false, stored,
       true, false, kMedia, SlotKind::Empty},
  };
  size_t prepared = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine{settings()};
    const uint32_t call = 4;
    EngineCall record;
    if (c.stored) {
      call_sdp::CallIceParams params;
      params.ufrag = "StoredUf";
      params.password = "storedpasswordstoredpas";
      params.candidates = {nat::SdpCandidate{"7", kMedia, std::nullopt, 2130706431, 1, nat::CandidateType::Host}};
      params.controlling = true;
      record.ice = params;
    }
    engine.set_call(call, std::move(record));
    std::optional<RelayHandOver> relay;
    if (c.relay == R::Ipv4) relay = handed_relay();
    if (c.relay == R::Ipv6) relay = handed_relay(addr("[2001:db8::7]:50000"));
    CallIceSlot slot = EmptyIceSlot{};
    util::SocketAddress media = c.media;
    auto made = engine.prepare_ice(call, c.policy, media, c.mapped, slot, relay, c.offering, at_ms(0));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(relay.has_value()) << "the hand-over is emptied";
    EXPECT_EQ(kind_of(slot), c.slot);
    EXPECT_EQ(media, c.media_after);
    if (c.none) {
      EXPECT_FALSE(*made);
      continue;
    }
    ASSERT_TRUE(*made);
    ++prepared;
    const call_sdp::CallIceParams& params = **made;
    EXPECT_EQ(lines(params.candidates), c.candidates);
    EXPECT_EQ(params.controlling, c.controlling);
    EXPECT_EQ(params.lite, c.lite);
    if (!c.stored) {
      EXPECT_EQ(params.mapped_address, c.mapped);
    }
    if (auto* agent = std::get_if<PendingIceAgent>(&slot)) {
      ASSERT_TRUE(agent->agent);
      EXPECT_EQ(lines(agent->agent->local_candidates(agent->stream)), c.candidates);
      EXPECT_EQ(agent->agent->transaction_ids_wanted(), 0u) << "the agent's pool is filled";
      EXPECT_EQ(agent->media_address, kMedia);
      EXPECT_FALSE(agent->relay_stream_server) << "the relay talks UDP";
    }
  }
  EXPECT_EQ(prepared, 10u);
}

// Credentials and tie-breaker come from the media generator in order: one
// block mapped through the base64 alphabet by its low 6 bits (ufrag the
// first 8 characters, password the other 24), then the first 8 bytes of the
// next block, big-endian. A twin engine with the same seed draws the blocks.
TEST(CallIce, CredentialsAndTieBreakerComeFromTheMediaGenerator) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Engine engine{settings()};
  Engine twin{settings()};
  util::SocketAddress media = kMedia;
  auto made = engine.ice_parameters(std::nullopt, IceMode::Offered, media, std::nullopt, true, at_ms(0));
  ASSERT_TRUE(made && *made);
  const auto credentials = twin.media_rng().next_block();
  const auto tie = twin.media_rng().next_block();
  std::string characters;
  for (uint8_t byte : credentials) characters += kAlphabet[byte & 0x3f];
  EXPECT_EQ((*made)->ufrag, characters.substr(0, 8));
  EXPECT_EQ((*made)->password, characters.substr(8));
  uint64_t expected = 0;
  for (size_t i = 0; i < 8; ++i) expected = expected << 8 | tie[i];
  EXPECT_EQ((*made)->tie_breaker, expected);
  // A short-lived agent sends nothing and draws nothing more.
  EXPECT_EQ(engine.media_rng().next_block(), twin.media_rng().next_block());
}

// A refused agent is the engine's ICE error with the agent's text, and the
// hand-over stays with the caller.
TEST(CallIce, AnAgentRefusedIsTheIceError) {
  Engine engine{settings()};
  std::optional<RelayHandOver> relay;
  CallIceSlot slot = EmptyIceSlot{};
  for (util::SocketAddress media : {addr("127.0.0.1:40000"), addr("192.0.2.10:0")}) {
    SCOPED_TRACE(media.to_string());
    auto made = engine.prepare_ice(std::nullopt, IceMode::Offered, media, std::nullopt, slot, relay, true, at_ms(0));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, EngineErrorKind::Ice);
    EXPECT_EQ(made.error().text(), "ice: no host address the agent may use");
    EXPECT_EQ(kind_of(slot), SlotKind::Empty);
  }
}

// The pool of a slot's agent is filled two ids to a block of its generator:
// bytes 0-11 and 12-23; an odd count takes only bytes 0-11 of the last block.
TEST(CallIce, TransactionIdsTakeTwelveByteHalvesOfEachBlock) {
  for (size_t wanted : {size_t{1}, size_t{2}, size_t{3}, size_t{32}}) {
    SCOPED_TRACE(wanted);
    auto log = std::make_shared<session_test::IceAgentLog>();
    log->ids_wanted = wanted;
    session_test::IceAgentDouble agent(log);
    std::array<uint8_t, 32> seed{};
    seed.fill(0x33);
    endpoint::SeededRng generator(seed, false);
    endpoint::SeededRng twin(seed, false);
    top_up_transaction_ids(agent, generator);
    ASSERT_EQ(log->ids.size(), wanted);
    for (size_t block = 0; block * 2 < wanted; ++block) {
      const auto bytes = twin.next_block();
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 12, log->ids[block * 2].begin()));
      if (block * 2 + 1 < wanted) {
        EXPECT_TRUE(std::equal(bytes.begin() + 12, bytes.begin() + 24, log->ids[block * 2 + 1].begin()));
      }
    }
    EXPECT_EQ(generator.next_block(), twin.next_block()) << "no block drawn beyond the last one used";
  }
}

std::string far_description(std::string_view ufrag, std::string_view password) {
  std::string out =
      "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  if (!ufrag.empty()) {
    out += "a=ice-ufrag:" + std::string(ufrag) + "\r\na=ice-pwd:" + std::string(password) +
           "\r\na=candidate:1 1 UDP 2130706431 192.0.2.2 49170 typ host\r\n";
  }
  return out;
}

sdp::SessionDescription parsed(const std::string& text) {
  auto description = sdp::sdp_parse_default(text);
  EXPECT_TRUE(description) << text;
  return description ? *std::move(description) : sdp::SessionDescription{};
}

// A session running the agent double, on an engine, for the calls that read
// or tell the running agent.
struct RunningCall {
  Engine engine{settings()};
  std::shared_ptr<session_test::IceAgentLog> log = std::make_shared<session_test::IceAgentLog>();
  std::shared_ptr<CallMediaSession> session;
  static constexpr uint32_t kCall = 9;

  RunningCall() {
    EngineCall record;
    call_sdp::CallIceParams params;
    params.ufrag = "OwnUfrag";
    params.password = "ownpasswordownpassword12";
    params.candidates = {nat::SdpCandidate{"1", kMedia, std::nullopt, 2130706431, 1, nat::CandidateType::Host}};
    record.ice = params;
    record.media_address = kMedia;
    record.remote_description = parsed(far_description("BobU", "bobpasswordbobpassword"));
    engine.set_call(kCall, std::move(record));
    // The running agent has learnt a second candidate since.
    log->candidates = {params.candidates.front(),
                       nat::SdpCandidate{"2", kMapped, kMedia, 1694498559, 1, nat::CandidateType::Srflx}};
    session = session_test::make_session(
        CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
        FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log),
                       endpoint::SeededRng(std::array<uint8_t, 32>{9}, false), 0});
    engine.attach_media(kCall, session);
  }
};

// The stored parameters come back unchanged, even when the running agent
// learnt more candidates; a re-offer restarts only when both the far end's
// ufrag and password change, and the restart takes the running agent's
// candidates with new credentials.
TEST(CallIce, ReofferRestartsOnlyWhenUfragAndPasswordBothChange) {
  struct Case {
    std::string name;
    std::string reoffer;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"the same credentials", far_description("BobU", "bobpasswordbobpassword"), false},
      {"only the password changes", far_description("BobU", "newpasswordnewpassword"), false},
      {"only the ufrag changes", far_description("BobX", "bobpasswordbobpassword"), false},
      {"no ICE in the re-offer", far_description("", ""), false},
      {"both change", far_description("BobX", "newpasswordnewpassword"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningCall running;
    const call_sdp::CallIceParams stored = *running.engine.call(RunningCall::kCall)->ice;
    util::SocketAddress media = kMedia;
    auto kept = running.engine.ice_parameters(RunningCall::kCall, IceMode::Offered, media, std::nullopt, false,
                                              at_ms(0));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, stored);
    auto answered = running.engine.ice_parameters_for_reanswer(RunningCall::kCall, IceMode::Offered, kMedia,
                                                               std::nullopt, parsed(c.reoffer), at_ms(0));
    ASSERT_TRUE(answered && *answered) << (answered ? "" : answered.error().text());
    const call_sdp::CallIceParams& out = **answered;
    if (!c.restarts) {
      EXPECT_EQ(out, stored);
      continue;
    }
    EXPECT_NE(out.ufrag, stored.ufrag);
    EXPECT_NE(out.password, stored.password);
    EXPECT_EQ(lines(out.candidates), lines(running.log->candidates));
    EXPECT_EQ(out.tie_breaker, stored.tie_breaker);
    EXPECT_EQ(out.controlling, stored.controlling);
  }
}

// Storing new parameters announces changed credentials to the running agent
// once; unchanged ones, and a first value, announce nothing.
TEST(CallIce, NewCredentialsAreAnnouncedToTheRunningAgent) {
  RunningCall running;
  call_sdp::CallIceParams same = *running.engine.call(RunningCall::kCall)->ice;
  running.engine.set_call_ice(RunningCall::kCall, same);
  EXPECT_TRUE(running.log->announced.empty());
  call_sdp::CallIceParams changed = same;
  changed.ufrag = "NewUfrag";
  changed.password = "newpasswordnewpassword12";
  running.engine.set_call_ice(RunningCall::kCall, changed);
  ASSERT_EQ(running.log->announced.size(), 1u);
  ASSERT_TRUE(running.log->announced[0]);
  EXPECT_EQ(running.log->announced[0]->ufrag, "NewUfrag");
  EXPECT_EQ(running.log->announced[0]->password, "newpasswordnewpassword12");
  EXPECT_EQ(running.engine.call(RunningCall::kCall)->ice, changed);
  running.engine.set_call_ice(RunningCall::kCall, std::nullopt);
  running.engine.set_call_ice(RunningCall::kCall, same);
  EXPECT_EQ(running.log->announced.size(), 1u);
  // A call without a record is left alone.
  running.engine.set_call_ice(77, changed);
  EXPECT_EQ(running.engine.call(77), nullptr);
}

// While ICE has no path, RTP from any address plays (early media during the
// checks); once a path is chosen, RTP from a third address is dropped and
// counted, and the path's far end still plays.
TEST(CallIce, OnceAPathIsChosenRtpFromElsewhereIsDroppedAndCounted) {
  const std::vector<uint8_t> silence(160, 0xff);
  const util::SocketAddress early = addr("198.51.100.20:7000");
  const util::SocketAddress chosen = addr("192.0.2.20:5004");
  const util::SocketAddress third = addr("198.51.100.30:7002");
  auto log = std::make_shared<session_test::IceAgentLog>();
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log),
                     endpoint::SeededRng(std::array<uint8_t, 32>{9}, false), 0});
  // The agent hands media back whole.
  log->answer = {.kind = nat::IceReceive::Kind::Data, .start = 0, .end = 172};
  struct Step {
    std::string name;
    util::SocketAddress source;
    MediaInput expected;
    uint64_t off_path;
  };
  const std::vector<Step> before = {
      {"the first packet opens the stream's probation", early, MediaInput::Probation, 0},
      {"early media from anywhere", early, MediaInput::Accepted, 0},
      {"and from elsewhere again", third, MediaInput::Accepted, 0},
  };
  const std::vector<Step> after = {
      {"the chosen path's far end", chosen, MediaInput::Accepted, 0},
      {"a third address", third, MediaInput::WrongSource, 1},
      {"the early source", early, MediaInput::WrongSource, 2},
      {"the chosen path again", chosen, MediaInput::Accepted, 2},
  };
  uint16_t sequence = 1;
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const auto packet = rtp_packet(sequence, sequence * 160u, 0, silence);
      EXPECT_EQ(session->receive_datagram(packet, step.source, at_ms(20u * sequence)), step.expected);
      EXPECT_EQ(session->packets_off_path(), step.off_path);
      ++sequence;
    }
  };
  run(before);
  const uint64_t played = session->rtp().received();
  EXPECT_EQ(played, 2u);
  // The agent selects a pair.
  log->path = nat::IcePath{kMedia, chosen};
  log->events.push_back(nat::IceEvent{.kind = nat::IceEventKind::Selected, .local = kMedia, .remote = chosen});
  session->drain_ice_events();
  run(after);
  EXPECT_EQ(session->rtp().received(), played + 2) << "only the chosen path's packets were taken";
}

}  // namespace
}  // namespace tavrin::engine

namespace tavrin::engine {
namespace {

// Bytes of the TCP connection to the call's TURN server reach the agent once;
// each frame it completes is read by the agent as it comes out, and the
// media it unwrapped plays at once with the TURN server as its source. Two
// frames of framed RTP (a 4-byte ChannelData header) arrive in one read.
TEST(CallIce, RelayStreamFramesAreReadOnceAndTheirMediaPlays) {
  const std::vector<uint8_t> silence(160, 0xff);
  const util::SocketAddress server = addr("192.0.2.50:3478");
  auto log = std::make_shared<session_test::IceAgentLog>();
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log),
                     endpoint::SeededRng(std::array<uint8_t, 32>{9}, false), 0});
  session->set_relay_server(server);
  log->answer = {.kind = nat::IceReceive::Kind::Data, .start = 4, .end = 176};
  for (uint16_t sequence : {uint16_t{1}, uint16_t{2}}) {
    std::vector<uint8_t> frame = {0x40, 0, 0, 172};
    const auto packet = rtp_packet(sequence, sequence * 160u, 0, silence);
    frame.insert(frame.end(), packet.begin(), packet.end());
    log->relay_frames.push_back(frame);
  }
  const std::vector<uint8_t> read = {1, 2, 3};
  std::vector<uint8_t> out;
  EXPECT_EQ(session->receive_from_relay_stream(read, out, at_ms(20)), RelayStreamOutcome::Frame);
  EXPECT_EQ(out.size(), 176u);
  EXPECT_EQ(session->receive_from_relay_stream({}, out, at_ms(20)), RelayStreamOutcome::Frame);
  EXPECT_EQ(session->receive_from_relay_stream({}, out, at_ms(20)), RelayStreamOutcome::Nothing);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log->stream_bytes, read) << "the bytes were appended once";
  EXPECT_EQ(log->received, 2u) << "each frame was read once";
  EXPECT_EQ(session->rtp().received(), 1u) << "the second packet played (the first opened probation)";
  EXPECT_EQ(session->rtp().latched(), server);
}

}  // namespace
}  // namespace tavrin::engine

namespace tavrin::engine {
namespace {

// A relay set aside at set-up leaves at once: its allocation is refreshed
// with LIFETIME 0 (a TURN Refresh, method 0x004) as the call's farewell to
// the TURN server, and nothing of it stays in the engine's ICE map.
TEST(CallIce, ARelayNoAgentTookLeavesWithARefreshOfLifetimeZero) {
  Engine engine{settings()};
  engine.keep_call_transport(5, ReturnRelaySlot{handed_relay()}, at_ms(10));
  EXPECT_EQ(engine.call_ice(5), nullptr);
  auto farewell = engine.pop_farewell();
  ASSERT_TRUE(farewell);
  EXPECT_EQ(farewell->call, 5u);
  EXPECT_EQ(farewell->destination, kTurnServer);
  auto message = nat::StunMessage::parse(farewell->packet);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->method(), 0x004);
  const auto lifetime = message->attribute(nat::stun_attr::Lifetime);
  ASSERT_TRUE(lifetime);
  EXPECT_EQ(std::vector<uint8_t>(lifetime->begin(), lifetime->end()), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(engine.pop_farewell());
}

}  // namespace
}  // namespace tavrin::engine

namespace tavrin::engine {
namespace {

// As media starts, a far end whose description carries ICE runs it, unless
// its default destination (c= and m= port) is not among its candidates, or
// it carries no ICE at all: then the call runs without.
TEST(CallIce, MediaStartsWithoutIceWhenTheFarEndsDefaultDestinationIsNoCandidate) {
  struct Case {
    std::string name;
    std::string far;
    bool runs_ice;
  };
  const std::string head = "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n";
  const std::string credentials = "a=ice-ufrag:BobU\r\na=ice-pwd:bobpasswordbobpassword\r\n";
  const std::vector<Case> cases = {
      {"the default destination is a candidate",
       head + "m=audio 49170 RTP/AVP 0\r\n" + credentials +
           "a=candidate:1 1 UDP 2130706431 192.0.2.2 49170 typ host\r\n",
       true},
      {"the default destination is no candidate",
       head + "m=audio 49170 RTP/AVP 0\r\n" + credentials +
           "a=candidate:1 1 UDP 2130706431 192.0.2.3 49170 typ host\r\n",
       false},
      {"the far end says so with ice-mismatch",
       head + "m=audio 49170 RTP/AVP 0\r\n" + credentials +
           "a=ice-mismatch\r\na=candidate:1 1 UDP 2130706431 192.0.2.3 49170 typ host\r\n",
       true},
      {"no ICE", head + "m=audio 49170 RTP/AVP 0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine{settings()};
    util::SocketAddress media = kMedia;
    auto params = engine.ice_parameters(std::nullopt, IceMode::Offered, media, std::nullopt, true, at_ms(0));
    ASSERT_TRUE(params && *params);
    EngineCall record;
    record.ice = **params;
    record.media_address = kMedia;
    record.remote_description = parsed(c.far);
    engine.set_call(3, std::move(record));
    auto ice = engine.session_ice_for_start(3, at_ms(0));
    ASSERT_TRUE(ice) << ice.error().text();
    EXPECT_EQ(std::holds_alternative<FullSessionIce>(*ice), c.runs_ice);
    EXPECT_EQ(std::holds_alternative<NoSessionIce>(*ice), !c.runs_ice);
  }
}

}  // namespace
}  // namespace tavrin::engine
