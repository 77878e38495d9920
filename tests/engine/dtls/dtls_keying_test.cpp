// DTLS keying of a call's media session between two engines: the handshake
// on the media path installs the suite of the agreed profile and audio then
// crosses both ways; nothing is sent or played before; a handshake that
// never starts fails once at 123 s; a second association started by a fresh
// ClientHello replaces the keys only when it completes; a ClientHello from
// another IP is not taken; the same seeds give the same flights.
#include <gtest/gtest.h>

#include "engine/dtls/dtls_ends.hpp"
#include "engine/engine_errors.hpp"
#include "rtp/srtp/srtp_session.hpp"

namespace tavrin::engine {
namespace {

using namespace dtls_ends;

constexpr double kAmplitude = 8000;

// Each profile the suites ask for installs its suite at both ends, with one
// Secured each, and a 1 kHz tone then crosses each way (50 frames) at 30 dB
// or better. Before the keys, captured frames give no packet and count as
// not sent.
TEST(DtlsKeying, HandshakeInstallsTheAgreedSuiteAndAudioCrosses) {
  struct Row {
    const char* name;
    sdp::CryptoSuite suite;
    size_t packet_length;  // 12 + 160 and the suite's tag
  };
  const Row rows[] = {
      {"profile 7", sdp::CryptoSuite::AeadAes128Gcm, 12 + 160 + 16},
      {"profile 8", sdp::CryptoSuite::AeadAes256Gcm, 12 + 160 + 16},
      {"profile 1", sdp::CryptoSuite::AesCm128HmacSha1_80, 12 + 160 + 10},
      {"profile 2", sdp::CryptoSuite::AesCm128HmacSha1_32, 12 + 160 + 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DtlsEnds ends;
    ends.connect(dtls_catalogue(SrtpPolicy::DtlsRequired, std::vector{row.suite}), at_ms(0));
    if (HasFatalFailure()) return;
    const std::vector<int16_t> audio = tone(160 * 50, 1000, kAmplitude, 8000);
    // Before the handshake: no packet, nothing counted as sent, and the
    // entry waits for keys.
    auto early = ends.session_a->capture(std::span(audio).first(160), at_ms(0));
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    EXPECT_EQ(ends.session_a->packets_sent(), 0u);
    EXPECT_TRUE(ends.session_a->encryption_report().front().awaiting_keys);
    EXPECT_FALSE(ends.session_a->encryption_report().front().encrypted);

    const auto flights = ends.handshake(at_ms(10));
    EXPECT_GE(flights.size(), 4u);
    for (Engine* engine : {&ends.a, &ends.b}) {
      const auto secured = events_of<media_events::Secured>(drain_media_events(*engine, at_ms(10)));
      ASSERT_EQ(secured.size(), 1u);
      EXPECT_EQ(secured[0].suite, row.suite);
      EXPECT_TRUE(secured[0].peer);
    }
    for (const CallMediaSession* session : {ends.session_a.get(), ends.session_b.get()}) {
      const StreamEncryption entry = session->encryption_report().front();
      EXPECT_TRUE(entry.encrypted);
      EXPECT_TRUE(entry.authenticated);
      EXPECT_FALSE(entry.awaiting_keys);
      EXPECT_EQ(entry.suite, static_cast<uint8_t>(row.suite));
      EXPECT_EQ(entry.key_exchange, kKeyExchangeDtlsSrtp);
    }
    for (bool a_to_b : {true, false}) {
      CallMediaSession& from = a_to_b ? *ends.session_a : *ends.session_b;
      CallMediaSession& to = a_to_b ? *ends.session_b : *ends.session_a;
      const Carried carried = carry(from, to, a_to_b ? address_a() : address_b(), a_to_b ? address_b() : address_a(),
                                    audio, 20);
      ASSERT_EQ(carried.inputs.size(), 50u);
      size_t accepted = 0;
      for (MediaInput input : carried.inputs) accepted += input == MediaInput::Accepted ? 1 : 0;
      EXPECT_GE(accepted, 49u);
      EXPECT_GE(tone_snr_db(std::span(carried.played).last(160 * 30), 1000, 8000), 30.0);
    }
  }
}

// RTP that arrives before the keys is taken as waiting for keys and not
// played; DTLS from the far end's port but another IP is not taken and
// does not become the DTLS peer.
TEST(DtlsKeying, NothingPlayedBeforeKeysAndClientHelloFromAnotherIpIgnored) {
  DtlsEnds ends;
  ends.connect(dtls_catalogue(), at_ms(0));
  if (HasFatalFailure()) return;
  auto hello = ends.session_b->poll_transmit(at_ms(0));
  ASSERT_TRUE(hello);
  const std::vector<uint8_t> client_hello(hello->payload.begin(), hello->payload.end());
  ASSERT_TRUE(is_fresh_client_hello(client_hello));
  util::SocketAddress stranger = address_b();
  stranger.ip = ::tavrin::test::addr("192.0.2.99:50000").ip;
  EXPECT_EQ(ends.session_a->receive_datagram(client_hello, stranger, at_ms(0)), MediaInput::WrongSource);
  EXPECT_FALSE(ends.session_a->dtls_peer());
  EXPECT_FALSE(ends.session_a->poll_transmit(at_ms(0)));
  // A plain RTP packet (version 2, PCMU) before any keys.
  std::vector<uint8_t> rtp(12 + 160, 0xFF);
  rtp[0] = 0x80;
  rtp[1] = 0;
  EXPECT_EQ(ends.session_a->receive_datagram(rtp, address_b(), at_ms(0)), MediaInput::AwaitingKeys);
  std::vector<int16_t> played(160);
  (void)ends.session_a->playback(played);
  EXPECT_EQ(ends.session_a->stream_statistics(at_ms(0)).quality.received, 0u);
  // The same ClientHello from the far end's address is taken.
  EXPECT_EQ(ends.session_a->receive_datagram(client_hello, address_b(), at_ms(0)), MediaInput::DtlsTaken);
  EXPECT_EQ(ends.session_a->dtls_peer(), address_b());
}

// Nothing ever arrives: each end reports exactly one Failed with
// DtlsHandshake, the waiting server at 123 s and not before 122 s (timer
// steps every 500 ms up to 130 s).
TEST(DtlsKeying, NoHandshakeTrafficFailsOnceAt123Seconds) {
  DtlsEnds ends;
  ends.connect(dtls_catalogue(), at_ms(0));
  if (HasFatalFailure()) return;
  std::optional<uint64_t> failed_at;
  size_t failures_a = 0, failures_b = 0;
  for (uint64_t ms = 500; ms <= 130000; ms += 500) {
    ends.session_a->handle_timers(at_ms(ms));
    ends.session_b->handle_timers(at_ms(ms));
    while (ends.session_b->poll_transmit(at_ms(ms))) {
    }
    for (const auto& failed : events_of<media_events::Failed>(drain_media_events(ends.a, at_ms(ms)))) {
      EXPECT_EQ(failed.error.text(), "the DTLS handshake produced no keys");
      if (!failed_at) failed_at = ms;
      ++failures_a;
    }
    for (const auto& failed : events_of<media_events::Failed>(drain_media_events(ends.b, at_ms(ms)))) {
      EXPECT_EQ(failed.error.kind, EngineErrorKind::DtlsHandshake);
      ++failures_b;
    }
  }
  EXPECT_EQ(failures_a, 1u);
  EXPECT_EQ(failures_b, 1u);
  EXPECT_EQ(failed_at, 123000u);
  EXPECT_EQ(ends.session_a->poll_timeout(), std::nullopt) << "nothing is timed once the handshake failed";
}

// After the first handshake (A the server), B's side starts a new
// association: its ClientHello makes A start a second one, and until that
// completes A goes on sending with the first keys; once it completes A sends
// with the new keys, and B's packets under the old keys still decrypt at A.
TEST(DtlsKeying, SecondAssociationReplacesKeysOnlyWhenComplete) {
  DtlsEnds ends;
  ends.connect(dtls_catalogue(SrtpPolicy::DtlsRequired, std::vector{sdp::CryptoSuite::AeadAes128Gcm}), at_ms(0));
  if (HasFatalFailure()) return;
  ends.handshake(at_ms(0));
  (void)drain_media_events(ends.a, at_ms(0));
  const std::vector<int16_t> audio = tone(160 * 10, 1000, kAmplitude, 8000);
  // A new client association at B's address, as a restarting far end would.
  const DtlsSlot& first_a = *ends.session_a->dtls();
  auto restart = start_dtls(ends.session_b->dtls()->identity, ends.session_b->dtls()->fingerprints, false,
                            {dtls::kSrtpAeadAes128Gcm}, association_rng(ends.b.media_rng()), at_ms(100));
  ASSERT_TRUE(restart) << restart.error().text();
  DtlsSlot& far = **restart;
  const dtls::DtlsSession* running = &first_a.session;
  size_t rounds = 0, decrypted_old = 0;
  while (!far.outcome_set() && rounds < 10) {
    ++rounds;
    while (!far.transmits.empty()) {
      EXPECT_EQ(ends.session_a->receive_datagram(far.transmits.front(), address_b(), at_ms(100)),
                MediaInput::DtlsTaken);
      far.transmits.pop_front();
    }
    // Until the new association completes the first one's keys run: B decrypts A.
    if (ends.session_a->dtls_next() != nullptr) {
      auto sent = ends.session_a->capture(std::span(audio).first(160), at_ms(100 + rounds));
      ASSERT_TRUE(sent && *sent);
      const std::vector<uint8_t> packet((*sent)->payload.begin(), (*sent)->payload.end());
      decrypted_old += ends.session_b->receive_datagram(packet, address_a(), at_ms(100 + rounds)) ==
                               MediaInput::Accepted
                           ? 1
                           : 0;
    }
    while (auto datagram = ends.session_a->poll_transmit(at_ms(100))) {
      far.session.handle_datagram(datagram->payload, at_ms(100));
    }
    poll_dtls(far);
  }
  ASSERT_TRUE(far.outcome_set());
  ASSERT_TRUE(*far.outcome);
  EXPECT_GE(decrypted_old, 1u);
  EXPECT_EQ(ends.session_a->dtls_next(), nullptr);
  EXPECT_NE(&ends.session_a->dtls()->session, running) << "the second association became the running one";
  const auto secured = events_of<media_events::Secured>(drain_media_events(ends.a, at_ms(200)));
  ASSERT_EQ(secured.size(), 1u);
  EXPECT_EQ(secured[0].suite, sdp::CryptoSuite::AeadAes128Gcm);
  // A now protects with the new keys: the new association's far end opens it.
  srtp::SrtpSession opener = dtls::make_srtp_session(**far.outcome);
  auto sent = ends.session_a->capture(std::span(audio).subspan(160, 160), at_ms(300));
  ASSERT_TRUE(sent && *sent);
  std::vector<uint8_t> packet((*sent)->payload.begin(), (*sent)->payload.end());
  EXPECT_TRUE(opener.unprotect_rtp(packet));
  // B still sends under the first keys, which A keeps for receiving.
  size_t accepted = 0;
  for (size_t k = 0; k < 5; ++k) {
    auto from_b = ends.session_b->capture(std::span(audio).subspan(160 * k, 160), at_ms(300 + 20 * k));
    ASSERT_TRUE(from_b && *from_b);
    const std::vector<uint8_t> bytes((*from_b)->payload.begin(), (*from_b)->payload.end());
    accepted += ends.session_a->receive_datagram(bytes, address_b(), at_ms(300 + 20 * k)) == MediaInput::Accepted;
  }
  EXPECT_GE(accepted, 4u);
}

// At the end of media a keyed association sends its close_notify: one alert
// record (content type 21) of epoch 1, which the far end takes.
TEST(DtlsKeying, EndOfMediaSendsCloseNotify) {
  DtlsEnds ends;
  ends.connect(dtls_catalogue(), at_ms(0));
  if (HasFatalFailure()) return;
  ends.handshake(at_ms(0));
  ASSERT_TRUE(ends.session_a->encryption_report().front().encrypted);
  ends.session_a->close_dtls();
  auto alert = ends.session_a->poll_transmit(at_ms(40));
  ASSERT_TRUE(alert);
  const std::vector<uint8_t> bytes(alert->payload.begin(), alert->payload.end());
  ASSERT_GE(bytes.size(), 13u);
  EXPECT_EQ(bytes[0], 21);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_FALSE(ends.session_a->poll_transmit(at_ms(40)));
  EXPECT_EQ(ends.session_b->receive_datagram(bytes, address_a(), at_ms(40)), MediaInput::DtlsTaken);
}

// Two pairs from the same seeds give the same flights byte for byte; and
// the flights of a second association do not change when the engine's
// media generator drew more after media started.
TEST(DtlsKeying, SameSeedsReplayTheSameFlights) {
  DtlsEnds one, two;
  one.connect(dtls_catalogue(), at_ms(0));
  two.connect(dtls_catalogue(), at_ms(0));
  if (HasFatalFailure()) return;
  const auto first = one.handshake(at_ms(5));
  const auto second = two.handshake(at_ms(5));
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first, second);
  // The second pair's engine draws ten more blocks before a second
  // association: its server flights stay those of the first pair.
  for (int k = 0; k < 10; ++k) (void)two.a.media_rng().next_block();
  std::vector<std::vector<uint8_t>> next_one, next_two;
  for (auto* run : {&one, &two}) {
    auto restart = start_dtls(run->session_b->dtls()->identity, run->session_b->dtls()->fingerprints, false,
                              {dtls::kSrtpAeadAes256Gcm}, association_rng(run->b.media_rng()), at_ms(50));
    ASSERT_TRUE(restart);
    auto& out = run == &one ? next_one : next_two;
    for (const auto& hello : (*restart)->transmits) {
      EXPECT_EQ(run->session_a->receive_datagram(hello, address_b(), at_ms(50)), MediaInput::DtlsTaken);
    }
    while (auto datagram = run->session_a->poll_transmit(at_ms(50))) {
      out.emplace_back(datagram->payload.begin(), datagram->payload.end());
    }
  }
  ASSERT_FALSE(next_one.empty());
  EXPECT_EQ(next_one, next_two);
}

}  // namespace
}  // namespace tavrin::engine
