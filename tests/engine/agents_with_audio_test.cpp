// Two user agents, each with its stack engine, on an in-memory link on
// virtual time: alice places a call whose description her engine writes, bob
// answers it with his engine's answer, and every agent event reaches the
// application through Engine::next_event, as the stack's poll hands it out,
// so the engines follow the call: its media starts when the answer arrives,
// a re-INVITE that moves alice's media port is answered (by bob's agent
// from his description when nothing but the address moved, by his engine
// when the offer carries keys) and both sessions follow it, and the hang-up ends both sessions with an Ended
// event and a farewell RTCP BYE. A 1 kHz tone crosses each way (G.711, one
// second, 50 frames of 20 ms) before and after the move; its quality is read
// over the last 40 frames played. A codec change from PCMU to opus mid-call
// keeps both sessions and their SSRCs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "engine/two_ends_fixture.hpp"
#include "support/event_filters.hpp"
#include "ua/agent/agent_link.hpp"

namespace tavrin::engine {
namespace {

using two_ends::call_session;
using two_ends::Carried;
using two_ends::carry;
using ua::test::AgentLink;
using ua::test::kLinkAlice;
using ua::test::kLinkBob;

const util::SocketAddress kMediaAlice = ::tavrin::test::addr("192.0.2.1:40000");
const util::SocketAddress kMediaAliceMoved = ::tavrin::test::addr("192.0.2.1:40100");
const util::SocketAddress kMediaBob = ::tavrin::test::addr("192.0.2.2:50000");

uint64_t ms_of(util::Instant at) { return at.saturating_since(util::Instant::from_offset({})).as_millis(); }

// One side of the call: its agent, its engine and what its application saw.
struct End {
  End(const util::SocketAddress& signalling, const util::SocketAddress& media, uint8_t seed,
      const MediaOptions& catalogue)
      : agent(ua::test::agent_at(signalling, entropy_of(seed))), engine(settings(seed, catalogue)), media(media) {}

  ua::UserAgent agent;
  Engine engine;
  util::SocketAddress media;
  std::vector<CallMediaEvent> media_events;
  std::vector<ua::SharedAgentEvent> agent_events;
  std::vector<uint32_t> answered;

  template <typename T>
  std::vector<T> agent_events_of() const {
    return ::tavrin::test::agent_events_of<T>(agent_events);
  }
  template <typename T>
  std::vector<T> media_events_of(uint32_t call) const {
    return ::tavrin::test::media_events_of<T>(media_events, call);
  }

  // What the stack's poll does at `now`: media timers, then every event the
  // engine hands out; an incoming call is answered with the engine's answer.
  void poll(util::Instant now) {
    engine.handle_media_timers(now);
    for (;;) {
      EngineEvent next = engine.next_event(agent, now);
      if (std::holds_alternative<std::monostate>(next)) return;
      if (auto* media_event = std::get_if<CallMediaEvent>(&next)) {
        media_events.push_back(std::move(*media_event));
        continue;
      }
      const ua::SharedAgentEvent& event = std::get<ua::SharedAgentEvent>(next);
      agent_events.push_back(event);
      if (const auto* incoming = std::get_if<ua::agent_events::IncomingCall>(event.get())) {
        auto answer = engine.answer_media_defaults(agent, incoming->call, media, now);
        EXPECT_TRUE(answer) << answer.error().text();
        if (answer) answered.push_back(incoming->call);
      }
    }
  }

 private:
  static std::array<uint8_t, 32> entropy_of(uint8_t seed) {
    std::array<uint8_t, 32> entropy{};
    entropy.fill(seed);
    return entropy;
  }
  static EngineSettings settings(uint8_t seed, const MediaOptions& catalogue) {
    EngineSettings settings = two_ends::settings_with_seed(seed);
    settings.call_defaults = catalogue;
    return settings;
  }
};

// Runs the link until `limit`, polling both ends after every step.
void run(AgentLink& link, End& alice, End& bob, util::Instant limit) {
  for (;;) {
    alice.poll(link.now());
    bob.poll(link.now());
    if (!link.step(limit)) break;
  }
  link.run_until(limit);
  alice.poll(link.now());
  bob.poll(link.now());
}

// Carries the tone one way and checks what was played out: every datagram
// but a new source's first taken, the frames after the first ten decoded,
// the tone at 30 dB or better over them.
void expect_tone_carried(const std::string& name, CallMediaSession& from, CallMediaSession& to,
                         const util::SocketAddress& from_address, const util::SocketAddress& to_address,
                         uint64_t start_ms) {
  SCOPED_TRACE(name);
  // One second at the sessions' rate (8 kHz for G.711, 48 kHz for Opus).
  const uint32_t rate = from.app_sample_rate();
  const std::vector<int16_t> audio = two_ends::tone(rate, 1000, 8000, rate);
  const Carried carried = carry(from, to, from_address, to_address, audio, start_ms);
  ASSERT_EQ(carried.inputs.size(), 50u);
  // A new source's first packet is on probation (RFC 3550 A.1); a source
  // already known is taken from the first.
  EXPECT_TRUE(carried.inputs[0] == MediaInput::Probation || carried.inputs[0] == MediaInput::Accepted);
  for (size_t k = 1; k < carried.inputs.size(); ++k) {
    EXPECT_EQ(carried.inputs[k], MediaInput::Accepted) << "datagram " << k;
  }
  for (size_t k = 10; k < carried.kinds.size(); ++k) {
    EXPECT_EQ(carried.kinds[k], PlaybackKind::Decoded) << "frame " << k;
  }
  const std::span<const int16_t> window = std::span(carried.played).subspan(static_cast<size_t>(to.frame_samples()) * 10);
  if (rate == 8000) {
    const double snr = two_ends::tone_snr_db(window, 1000, rate);
    EXPECT_GE(snr, 30.0);
    std::printf("%s: SNR %.1f dB\n", name.c_str(), snr);
  } else {
    // A perceptual codec keeps the tone but not the waveform: the share of
    // the energy on the tone's bin, 20 ms at a time.
    const double share = ::tavrin::test::tone_share(window, 1000, rate);
    EXPECT_GE(share, 0.95);
    std::printf("%s: tone share %.3f\n", name.c_str(), share);
  }
}

// The SSRCs a plain RTCP compound packet says goodbye for: the source list
// of each BYE in it (RFC 3550 6.6), read packet by packet from the headers.
std::vector<uint32_t> bye_sources(std::span<const uint8_t> compound) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (at + 4 <= compound.size()) {
    const uint8_t count = compound[at] & 0x1f;
    const uint8_t type = compound[at + 1];
    const size_t length = 4 * (size_t{1} + ((size_t{compound[at + 2]} << 8) | compound[at + 3]));
    if ((compound[at] >> 6) != 2 || at + length > compound.size()) return {};
    if (type == 203) {
      for (size_t k = 0; k < count && 8 + 4 * k <= length; ++k) {
        const size_t s = at + 4 + 4 * k;
        out.push_back((uint32_t{compound[s]} << 24) | (uint32_t{compound[s + 1]} << 16) |
                      (uint32_t{compound[s + 2]} << 8) | compound[s + 3]);
      }
    }
    at += length;
  }
  return at == compound.size() ? out : std::vector<uint32_t>{};
}

uint32_t sender_ssrc(std::span<const uint8_t> packet) {
  return packet.size() < 8 ? 0
                           : (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) | (uint32_t{packet[6]} << 8) |
                                 packet[7];
}

// A farewell for `ssrc` to `destination`: plain, a compound whose BYE names
// the SSRC; SRTCP (RFC 3711 3.4), the first packet's header and sender SSRC
// in clear and the E flag set in the index word, which closes an AEAD
// packet (RFC 7714 9.1) and comes before the 80-bit tag of the HMAC-SHA1
// suites.
void expect_farewell(const Farewell& farewell, uint32_t call, uint32_t ssrc, const util::SocketAddress& destination,
                     std::optional<sdp::CryptoSuite> suite) {
  EXPECT_EQ(farewell.call, call);
  EXPECT_EQ(farewell.destination, destination);
  const std::span<const uint8_t> packet(farewell.packet);
  ASSERT_GE(packet.size(), 8u);
  EXPECT_EQ(packet[0] >> 6, 2);
  EXPECT_TRUE(packet[1] == 200 || packet[1] == 201) << "a compound starts with a report";
  EXPECT_EQ(sender_ssrc(packet), ssrc);
  if (!suite) {
    EXPECT_EQ(bye_sources(packet), std::vector<uint32_t>{ssrc});
    return;
  }
  const bool aead = *suite == sdp::CryptoSuite::AeadAes128Gcm || *suite == sdp::CryptoSuite::AeadAes256Gcm;
  const size_t index_at = packet.size() - (aead ? 4 : 14);
  ASSERT_GE(packet.size(), 8u + 14u);
  EXPECT_EQ(packet[index_at] & 0x80, 0x80) << "the E flag: the compound is encrypted";
  EXPECT_TRUE(bye_sources(packet).empty()) << "no BYE readable in clear";
}

struct CallRow {
  const char* name;
  SrtpPolicy srtp;
};

TEST(AgentsWithAudio, PlacedAndAnsweredCallCarriesToneMovesItsPortAndSaysGoodbye) {
  const CallRow rows[] = {{"plain", SrtpPolicy::NotOffered}, {"SDES", SrtpPolicy::Offered}};
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.name);
    const bool keyed = row.srtp != SrtpPolicy::NotOffered;
    // alice lists G.722 after PCMU, bob before PCMA: the first common codec is PCMU.
    End alice(kLinkAlice, kMediaAlice, 0xa1,
              two_ends::catalogue_of({media::CodecKind::Pcmu, media::CodecKind::G722}, row.srtp));
    End bob(kLinkBob, kMediaBob, 0xb2,
            two_ends::catalogue_of({media::CodecKind::Pcma, media::CodecKind::Pcmu}, row.srtp));
    const ua::AccountId from = alice.agent.add_account(ua::Account::create(
        ua::test::uri("sip:alice@example.com"), ua::test::uri("sip:alice@192.0.2.1:5060"), std::nullopt, kLinkBob,
        0, std::nullopt, util::Duration::zero()));
    bob.agent.add_account(ua::Account::create(ua::test::uri("sip:bob@example.com"),
                                              ua::test::uri("sip:bob@192.0.2.2:5060"), std::nullopt, kLinkAlice, 0,
                                              std::nullopt, util::Duration::zero()));
    AgentLink link(alice.agent, bob.agent);

    ua::PlaceRequest request{.headers = {}, .target = ua::test::uri("sip:bob@192.0.2.2:5060"), .sdp = nullptr,
                             .recording_metadata = nullptr, .transport = 0, .destination = kLinkBob};
    auto placed = alice.engine.place_call_defaults(alice.agent, from, request, kMediaAlice, link.now());
    ASSERT_TRUE(placed) << placed.error().text();
    const uint32_t a_call = *placed;
    run(link, alice, bob, ::tavrin::test::at_ms(500));

    ASSERT_EQ(bob.answered.size(), 1u) << "bob's application answered the incoming call";
    const uint32_t b_call = bob.answered[0];
    ASSERT_EQ(alice.agent_events_of<ua::agent_events::CallConfirmed>().size(), 1u);
    ASSERT_EQ(bob.agent_events_of<ua::agent_events::CallConfirmed>().size(), 1u);
    for (End* end : {&alice, &bob}) {
      const uint32_t call = end == &alice ? a_call : b_call;
      const auto started = end->media_events_of<media_events::Started>(call);
      ASSERT_EQ(started.size(), 1u) << (end == &alice ? "alice" : "bob");
      EXPECT_EQ(started[0].codec, media::CodecKind::Pcmu);
      EXPECT_EQ(started[0].direction, MediaDirection::SendRecv);
      EXPECT_TRUE(end->media_events_of<media_events::Failed>(call).empty());
    }
    auto a = call_session(alice.engine, a_call);
    auto b = call_session(bob.engine, b_call);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rtp().srtp_mode(), keyed ? rtp::SrtpMode::Keyed : rtp::SrtpMode::Plain);
    EXPECT_EQ(b->rtp().srtp_mode(), keyed ? rtp::SrtpMode::Keyed : rtp::SrtpMode::Plain);

    uint64_t start = ms_of(link.now()) + 20;
    expect_tone_carried(std::string(row.name) + ", alice to bob", *a, *b, kMediaAlice, kMediaBob, start);
    expect_tone_carried(std::string(row.name) + ", bob to alice", *b, *a, kMediaBob, kMediaAlice, start + 1000);
    run(link, alice, bob, ::tavrin::test::at_ms(start + 2000));

    // alice moves her media to another port: a re-INVITE written from her
    // last description with the new port (what a readdress of the call's
    // media offers), which bob's end answers by itself.
    const EngineCall* record = alice.engine.call(a_call);
    ASSERT_TRUE(record && record->local_description);
    sdp::SessionDescription moved = *record->local_description;
    call_sdp::readdress_description(moved, kMediaAliceMoved, false);
    call_sdp::finish_reoffer(moved, record->sdp_version);
    ASSERT_TRUE(alice.agent.reoffer(a_call, moved.to_string(), link.now()));
    run(link, alice, bob, link.now().saturating_add(util::Duration::from_millis(500)));
    ASSERT_EQ(alice.agent_events_of<ua::agent_events::SessionChanged>().size(), 1u);
    ASSERT_EQ(bob.agent_events_of<ua::agent_events::SessionChanged>().size(), 1u);
    for (End* end : {&alice, &bob}) {
      EXPECT_TRUE(end->media_events_of<media_events::Failed>(end == &alice ? a_call : b_call).empty());
    }
    // The same sessions carry on, bob's now sending to alice's new port.
    ASSERT_EQ(call_session(alice.engine, a_call), a);
    ASSERT_EQ(call_session(bob.engine, b_call), b);
    start = ms_of(link.now()) + 20;
    expect_tone_carried(std::string(row.name) + ", alice to bob, moved", *a, *b, kMediaAliceMoved, kMediaBob,
                        start);
    expect_tone_carried(std::string(row.name) + ", bob to alice, moved", *b, *a, kMediaBob, kMediaAliceMoved,
                        start + 1000);
    run(link, alice, bob, ::tavrin::test::at_ms(start + 2000));

    // alice hangs up: each side's media ends with Ended and a farewell BYE
    // to the other's RTCP port (the RTP port plus one).
    const uint32_t a_ssrc = a->rtp().ssrc();
    const uint32_t b_ssrc = b->rtp().ssrc();
    // The suite the two ends agreed on, as alice's encryption report tells it.
    const std::vector<StreamEncryption> encryption = alice.engine.stream_encryption(a_call);
    ASSERT_EQ(encryption.size(), 1u);
    EXPECT_EQ(encryption[0].encrypted, keyed);
    std::optional<sdp::CryptoSuite> suite;
    if (keyed) {
      EXPECT_EQ(encryption[0].key_exchange, kKeyExchangeSdes);
      suite = static_cast<sdp::CryptoSuite>(encryption[0].suite);
    }
    a.reset();
    b.reset();
    alice.agent.hangup(a_call, link.now());
    run(link, alice, bob, link.now().saturating_add(util::Duration::from_millis(500)));
    struct Farewells {
      End& end;
      uint32_t call;
      uint32_t ssrc;
      util::SocketAddress far_rtcp;
    };
    const Farewells sides[] = {{alice, a_call, a_ssrc, ::tavrin::test::addr("192.0.2.2:50001")},
                               {bob, b_call, b_ssrc, ::tavrin::test::addr("192.0.2.1:40101")}};
    for (const Farewells& side : sides) {
      SCOPED_TRACE(&side.end == &alice ? "alice" : "bob");
      ASSERT_EQ(side.end.agent_events_of<ua::agent_events::CallEnded>().size(), 1u);
      const auto ended = side.end.media_events_of<media_events::Ended>(side.call);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_GE(ended[0].statistics.packets_sent, 100u);
      EXPECT_GE(ended[0].statistics.quality.received, 98u);
      EXPECT_EQ(ended[0].statistics.quality.lost, 0u);
      EXPECT_FALSE(call_session(side.end.engine, side.call));
      auto farewell = side.end.engine.pop_farewell();
      ASSERT_TRUE(farewell) << "the farewell RTCP BYE";
      expect_farewell(*farewell, side.call, side.ssrc, side.far_rtcp, suite);
      EXPECT_FALSE(side.end.engine.pop_farewell()) << "one farewell";
    }
  }
}

// alice's call starts on PCMU; she changes its codecs to opus, PCMU, and
// bob's engine answers the re-INVITE itself: both sessions carry on with
// opus, alice's SSRC unchanged, and the tone crosses each way after the
// change (one second each way, 50 frames of 20 ms).
TEST(CodecChange, PcmuToOpusMidCallKeepsTheSsrcAndCarriesTheTone) {
  End alice(kLinkAlice, kMediaAlice, 0xa1, two_ends::catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered));
  End bob(kLinkBob, kMediaBob, 0xb2,
          two_ends::catalogue_of({media::CodecKind::Opus, media::CodecKind::Pcmu}, SrtpPolicy::Offered));
  const ua::AccountId from = alice.agent.add_account(ua::Account::create(
      ua::test::uri("sip:alice@example.com"), ua::test::uri("sip:alice@192.0.2.1:5060"), std::nullopt, kLinkBob, 0,
      std::nullopt, util::Duration::zero()));
  bob.agent.add_account(ua::Account::create(ua::test::uri("sip:bob@example.com"),
                                            ua::test::uri("sip:bob@192.0.2.2:5060"), std::nullopt, kLinkAlice, 0,
                                            std::nullopt, util::Duration::zero()));
  AgentLink link(alice.agent, bob.agent);
  ua::PlaceRequest request{.headers = {}, .target = ua::test::uri("sip:bob@192.0.2.2:5060"), .sdp = nullptr,
                           .recording_metadata = nullptr, .transport = 0, .destination = kLinkBob};
  auto placed = alice.engine.place_call_defaults(alice.agent, from, request, kMediaAlice, link.now());
  ASSERT_TRUE(placed) << placed.error().text();
  const uint32_t a_call = *placed;
  run(link, alice, bob, ::tavrin::test::at_ms(500));
  ASSERT_EQ(bob.answered.size(), 1u);
  const uint32_t b_call = bob.answered[0];
  auto a = call_session(alice.engine, a_call);
  auto b = call_session(bob.engine, b_call);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->codec(), media::CodecKind::Pcmu);
  const uint32_t a_ssrc = a->rtp().ssrc();
  const uint32_t b_ssrc = b->rtp().ssrc();

  const std::vector<std::string_view> names = {"opus", "PCMU"};
  auto changed = alice.engine.change_codecs(alice.agent, a_call, names, link.now());
  ASSERT_TRUE(changed) << changed.error().text();
  run(link, alice, bob, link.now().saturating_add(util::Duration::from_millis(500)));
  ASSERT_EQ(alice.agent_events_of<ua::agent_events::SessionChanged>().size(), 1u);
  for (End* end : {&alice, &bob}) {
    const uint32_t call = end == &alice ? a_call : b_call;
    SCOPED_TRACE(end == &alice ? "alice" : "bob");
    EXPECT_TRUE(end->media_events_of<media_events::Failed>(call).empty());
    const auto changes = end->media_events_of<media_events::Changed>(call);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().codec, media::CodecKind::Opus);
  }
  // The change is agreed: the call's catalogue is the new one.
  EXPECT_FALSE(alice.engine.call(a_call)->pending_codecs);
  EXPECT_EQ(alice.engine.call(a_call)->catalogue.codecs.order,
            (std::vector<media::CodecKind>{media::CodecKind::Opus, media::CodecKind::Pcmu}));
  ASSERT_EQ(call_session(alice.engine, a_call), a);
  ASSERT_EQ(call_session(bob.engine, b_call), b);
  EXPECT_EQ(a->codec(), media::CodecKind::Opus);
  EXPECT_EQ(b->codec(), media::CodecKind::Opus);
  EXPECT_EQ(a->rtp().ssrc(), a_ssrc);
  EXPECT_EQ(b->rtp().ssrc(), b_ssrc);
  const uint64_t start = ms_of(link.now()) + 20;
  expect_tone_carried("opus, alice to bob", *a, *b, kMediaAlice, kMediaBob, start);
  expect_tone_carried("opus, bob to alice", *b, *a, kMediaBob, kMediaAlice, start + 1000);
}

}  // namespace
}  // namespace tavrin::engine
