// Starting a call's media and changing its codec in place, on two engines
// whose calls were described by the call SDP writers: the session keeps its
// RTP stream across a codec change, a keying change or a refused start
// leaves nothing half-done, and the reports of the started session.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "engine/engine_errors.hpp"
#include "engine/two_ends_fixture.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_session.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

// The agreed stream of `call` moved to opus (payload 96 on both sides unless
// each side numbers it its own way).
MediaStart opus_start(const Engine& engine, uint32_t call, uint8_t local_payload = 96, uint8_t remote_payload = 96) {
  auto start = media_start_from_pair(*engine.call(call));
  EXPECT_TRUE(start);
  if (!start) return {};
  start->stream.codec =
      sdp::Rtpmap{.payload_type = remote_payload, .encoding = "opus", .clock_rate = 48000, .channels = "2"};
  start->stream.local_payload_type = local_payload;
  start->stream.remote_payload_type = remote_payload;
  start->codec = media::CodecKind::Opus;
  return std::move(*start);
}

class RateTap : public CaptureRecording {
 public:
  explicit RateTap(bool follows, std::vector<uint32_t>& rates) : follows_(follows), rates_(rates) {}
  std::expected<void, EngineError> tap_capture(std::span<const int16_t>) override { return {}; }
  std::expected<void, EngineError> tap_playback(std::span<const int16_t>) override { return {}; }
  util::Duration written() const override { return util::Duration::from_millis(120); }
  std::expected<void, EngineError> change_rate(uint32_t rate) override {
    rates_.push_back(rate);
    if (follows_) return {};
    return std::unexpected(engine_errors::recording_rate(rate));
  }

 private:
  bool follows_;
  std::vector<uint32_t>& rates_;
};

class CountingProcessor : public FrameProcessor {
 public:
  void process(std::span<int16_t> near, std::span<const int16_t>) override { sizes.push_back(near.size()); }
  void reset() override { ++resets; }
  std::vector<size_t> sizes;
  int resets = 0;
};

std::optional<rtp::RtpHeader> header_of(const std::optional<MediaTransmit>& sent) {
  if (!sent) return std::nullopt;
  auto header = rtp::RtpHeader::parse(sent->payload);
  return header ? std::optional<rtp::RtpHeader>(*header) : std::nullopt;
}

TEST(StartMedia, PcmuToOpusInPlaceKeepsTheStreamAndQueuesChanged) {
  struct Row {
    const char* name;
    bool recording_follows;
  };
  for (const Row row : {Row{"recording follows", true}, Row{"recording cannot follow", false}}) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const auto [a, b] = ends.connect_alike(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered), at_ms(0));
    ASSERT_TRUE(a && b);
    const auto started = drain_media_events(ends.b, at_ms(0));
    ASSERT_EQ(started.size(), 1u);
    const auto* first = std::get_if<media_events::Started>(&started[0].event);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->codec, media::CodecKind::Pcmu);
    EXPECT_EQ(first->direction, MediaDirection::SendRecv);

    // B hears A, and sends one frame of its own.
    const std::vector<int16_t> audio = tone(1600, 1000, 6000, 8000);
    carry(*a, *b, address_a(), address_b(), audio, 20);
    ASSERT_TRUE(b->rtp().remote_ssrc());
    const auto before = header_of(*b->capture(std::span(audio).first(160), at_ms(300)));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->ssrc, call_sdp::media_ids_from_tag(kTagB)->ssrc);

    std::vector<uint32_t> rates;
    b->set_recording(std::make_unique<RateTap>(row.recording_follows, rates));
    auto processor = std::make_unique<CountingProcessor>();
    CountingProcessor& seen = *processor;
    b->attach_processor(std::move(processor), 0);

    ends.b.start_media(kCallB, opus_start(ends.b, kCallB), at_ms(400));
    EXPECT_EQ(call_session(ends.b, kCallB), b) << "the same session runs on";
    EXPECT_EQ(b->codec(), media::CodecKind::Opus);
    EXPECT_EQ(b->frame_samples(), 960u);
    EXPECT_FALSE(b->rtp().remote_ssrc()) << "the receive side starts afresh";
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(rates, std::vector<uint32_t>{48000});

    const auto events = drain_media_events(ends.b, at_ms(400));
    ASSERT_EQ(events.size(), row.recording_follows ? 1u : 2u);
    const auto* changed = std::get_if<media_events::Changed>(&events[0].event);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->codec, media::CodecKind::Opus);
    EXPECT_EQ(changed->direction, MediaDirection::SendRecv);
    if (!row.recording_follows) {
      const auto* stopped = std::get_if<media_events::RecordingStopped>(&events[1].event);
      ASSERT_NE(stopped, nullptr);
      EXPECT_EQ(stopped->reason.kind, EngineErrorKind::RecordingRate);
    }

    // The next packet goes on the same stream: same SSRC, the next
    // sequence number, opus's payload number; the processor sees 48 kHz frames.
    const std::vector<int16_t> wide = tone(960, 1000, 6000, 48000);
    const auto after = header_of(*b->capture(wide, at_ms(420)));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ssrc, before->ssrc);
    EXPECT_EQ(after->sequence, static_cast<uint16_t>(before->sequence + 1));
    EXPECT_EQ(after->payload_type, 96);
    ASSERT_FALSE(seen.sizes.empty());
    EXPECT_EQ(seen.sizes.back(), 960u);
  }
}

TEST(StartMedia, KeyingChangeFailsAndKeepsTheOldCodec) {
  TwoEnds sdes_call;
  sdes_call.describe(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered),
                     catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered));
  const auto sdes_start = media_start_from_pair(*sdes_call.a.call(kCallA));
  ASSERT_TRUE(sdes_start);
  ASSERT_TRUE(std::holds_alternative<sdp::SdesKeyed>(sdes_start->stream.keying));

  struct Row {
    const char* name;
    SrtpPolicy call;
    std::function<StreamKeying()> new_keying;
    bool fails;
  };
  const Row rows[] = {
      {"SDES stays SDES", SrtpPolicy::Offered,
       [&] { return StreamKeying(std::get<sdp::SdesKeyed>(sdes_start->stream.clone().keying)); }, false},
      {"SDES to DTLS-SRTP", SrtpPolicy::Offered,
       [] { return StreamKeying(sdp::DtlsKeyed{{"sha-256 AB:CD"}, "active"}); }, true},
      {"SDES to none", SrtpPolicy::Offered, [] { return StreamKeying(sdp::PlainKeyed{}); }, true},
      {"none to SDES", SrtpPolicy::NotOffered,
       [&] { return StreamKeying(std::get<sdp::SdesKeyed>(sdes_start->stream.clone().keying)); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, row.call);
    ends.connect(options, options, at_ms(0));
    auto a = call_session(ends.a, kCallA);
    ASSERT_TRUE(a);
    const rtp::SrtpMode mode = a->rtp().srtp_mode();
    (void)drain_media_events(ends.a, at_ms(0));

    MediaStart start = opus_start(ends.a, kCallA);
    start.stream.keying = row.new_keying();
    ends.a.start_media(kCallA, start, at_ms(100));

    const auto events = drain_media_events(ends.a, at_ms(100));
    ASSERT_EQ(events.size(), 1u);
    if (row.fails) {
      const auto* failed = std::get_if<media_events::Failed>(&events[0].event);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->error.kind, EngineErrorKind::KeyingChanged);
      EXPECT_EQ(failed->error.sentence, "the far end asked to change how the call is encrypted part-way through");
    } else {
      EXPECT_TRUE(std::holds_alternative<media_events::Changed>(events[0].event));
    }
    EXPECT_EQ(a->codec(), row.fails ? media::CodecKind::Pcmu : media::CodecKind::Opus);
    EXPECT_EQ(a->rtp().srtp_mode(), mode);
    EXPECT_EQ(call_session(ends.a, kCallA), a);
  }
}

// B re-keys its sending direction with the move to opus: each end installs
// the changed key of its own side (B for sending, A for receiving), and
// opus from B is opened and played at A.
TEST(StartMedia, ChangedSdesKeyComesInWithTheNewCodec) {
  TwoEnds ends;
  const auto [a, b] = ends.connect_alike(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered), at_ms(0));
  ASSERT_TRUE(a && b);
  MediaStart at_a = opus_start(ends.a, kCallA);
  MediaStart at_b = opus_start(ends.b, kCallB);
  auto& a_keys = std::get<sdp::SdesKeyed>(at_a.stream.keying);
  auto& b_keys = std::get<sdp::SdesKeyed>(at_b.stream.keying);
  const sdp::KeySalt fresh = call_sdp::new_sdes_key(b_keys.local.suite, ends.b.media_rng());
  ASSERT_FALSE(fresh.ct_eq(b_keys.local.keys.at(0).key));
  b_keys.local.keys.at(0).key = fresh.clone();
  a_keys.remote.keys.at(0).key = fresh.clone();
  ends.a.start_media(kCallA, at_a, at_ms(100));
  ends.b.start_media(kCallB, at_b, at_ms(100));

  const auto carried = carry(*b, *a, address_b(), address_a(), tone(48000 / 2, 1000, 6000, 48000), 200);
  ASSERT_EQ(carried.inputs.size(), 25u);
  EXPECT_EQ(carried.inputs[0], MediaInput::Probation);
  for (size_t k = 1; k < carried.inputs.size(); ++k) {
    EXPECT_EQ(carried.inputs[k], MediaInput::Accepted) << "datagram " << k;
  }
  EXPECT_EQ(carried.kinds.back(), PlaybackKind::Decoded);
  // What B sends now opens under the new key alone.
  srtp::SrtpParams params;
  params.suite = b_keys.local.suite;
  srtp::SrtpSession reader(params, srtp::SrtpMasterKey(fresh.key(), fresh.salt()), params,
                           srtp::SrtpMasterKey(fresh.key(), fresh.salt()));
  auto sent = b->capture(tone(960, 1000, 6000, 48000), at_ms(800));
  ASSERT_TRUE(sent && *sent);
  std::vector<uint8_t> packet((*sent)->payload.begin(), (*sent)->payload.end());
  EXPECT_TRUE(reader.unprotect_rtp(packet));
}

// The answer may number a format its own way: each end sends under the far
// end's number and decodes what arrives under its own.
TEST(StartMedia, EachEndDecodesUnderItsOwnPayloadNumber) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "codec change in place" : "new session");
    TwoEnds ends;
    const MediaOptions pcmu = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered);
    if (in_place) {
      ends.connect(pcmu, pcmu, at_ms(0));
    } else {
      ends.describe(pcmu, pcmu);
    }
    // Telephone events too: A numbers them 101, B 100.
    MediaStart at_a = opus_start(ends.a, kCallA, 96, 111);
    at_a.stream.telephone_event = std::pair<uint8_t, uint8_t>{101, 100};
    MediaStart at_b = opus_start(ends.b, kCallB, 111, 96);
    at_b.stream.telephone_event = std::pair<uint8_t, uint8_t>{100, 101};
    ends.a.start_media(kCallA, at_a, at_ms(100));
    ends.b.start_media(kCallB, at_b, at_ms(100));
    auto a = call_session(ends.a, kCallA);
    auto b = call_session(ends.b, kCallB);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->codec(), media::CodecKind::Opus);
    const auto carried = carry(*a, *b, address_a(), address_b(), tone(48000 / 2, 1000, 6000, 48000), 200);
    ASSERT_EQ(carried.inputs.size(), 25u);
    for (size_t k = 1; k < carried.inputs.size(); ++k) {
      EXPECT_EQ(carried.inputs[k], MediaInput::Accepted) << "datagram " << k;
    }
    for (size_t k = 10; k < carried.kinds.size(); ++k) {
      EXPECT_EQ(carried.kinds[k], PlaybackKind::Decoded) << "frame " << k;
    }
    (void)drain_media_events(ends.b, at_ms(800));
    ASSERT_TRUE(a->send_dtmf("5", util::Duration::from_millis(100)));
    (void)carry(*a, *b, address_a(), address_b(), tone(48000 / 5, 1000, 6000, 48000), 900);
    const auto events = drain_media_events(ends.b, at_ms(1200));
    ASSERT_EQ(events.size(), 1u);
    const auto* digit = std::get_if<media_events::DigitReceived>(&events[0].event);
    ASSERT_NE(digit, nullptr);
    EXPECT_EQ(digit->digit, '5');
    EXPECT_EQ(digit->source, DigitSource::Rtp);
  }
}

TEST(StartMedia, RefusedStartsLeaveNoSessionAndRefusedChangesKeepTheOldCodec) {
  struct Row {
    const char* name;
    bool in_place;
    std::function<void(EngineCall&, MediaStart&)> change;
    std::optional<EngineErrorKind> failure;
    const char* sentence;
  };
  const auto delay = [](uint64_t ms) {
    return [ms](EngineCall& call, MediaStart&) { call.media_settings.render_delay = util::Duration::from_millis(ms); };
  };
  const Row rows[] = {
      {"render delay 500 ms", false, delay(500), std::nullopt, ""},
      {"render delay 501 ms", false, delay(501), EngineErrorKind::RenderDelayTooLong,
       "a render-to-capture delay of 501 ms; this build keeps 500 ms of history"},
      {"render delay 500 ms, codec change", true, delay(500), std::nullopt, ""},
      {"render delay 501 ms, codec change", true, delay(501), EngineErrorKind::RenderDelayTooLong,
       "a render-to-capture delay of 501 ms; this build keeps 500 ms of history"},
      {"codec this build lacks", false,
       [](EngineCall&, MediaStart& start) {
         start.stream.codec = sdp::Rtpmap{.payload_type = 3, .encoding = "GSM", .clock_rate = 8000, .channels = std::nullopt};
         start.stream.remote_payload_type = 3;
       },
       EngineErrorKind::UnknownPayload, "the answer settled on GSM, payload type 3, which this build cannot decode"},
      {"DTLS-SRTP keys without this end's a=setup", false,
       [](EngineCall&, MediaStart& start) { start.stream.keying = sdp::DtlsKeyed{{"sha-256 AB:CD"}, "active"}; },
       EngineErrorKind::DtlsRole, "the two a=setup values do not say which end starts the handshake"},
      {"DTLS-SRTP keys with an unreadable fingerprint", false,
       [](EngineCall& call, MediaStart& start) {
         call.local_setup = "actpass";
         start.stream.keying = sdp::DtlsKeyed{{"sha-256 AB:CD"}, "active"};
       },
       EngineErrorKind::DtlsFingerprint, "the peer's a=fingerprint could not be read"},
      {"ICE required", false, [](EngineCall& call, MediaStart&) { call.catalogue.ice = IceMode::Required; },
       EngineErrorKind::IceRequired, "this call requires ICE and the far end described none it could use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const MediaOptions pcmu = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered);
    ends.describe(pcmu, pcmu);
    if (row.in_place) {
      TwoEnds::start(ends.a, kCallA, at_ms(0));
      (void)drain_media_events(ends.a, at_ms(0));
    }
    MediaStart start = row.in_place ? opus_start(ends.a, kCallA) : *media_start_from_pair(*ends.a.call(kCallA));
    row.change(*ends.a.call(kCallA), start);
    ends.a.start_media(kCallA, start, at_ms(100));

    const auto events = drain_media_events(ends.a, at_ms(100));
    ASSERT_EQ(events.size(), 1u);
    auto session = call_session(ends.a, kCallA);
    if (row.failure) {
      const auto* failed = std::get_if<media_events::Failed>(&events[0].event);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->error.kind, *row.failure);
      EXPECT_EQ(failed->error.sentence, row.sentence);
      if (row.in_place) {
        ASSERT_TRUE(session);
        EXPECT_EQ(session->codec(), media::CodecKind::Pcmu);
      } else {
        EXPECT_FALSE(session) << "no session is made";
        EXPECT_TRUE(ends.a.stream_encryption(kCallA).empty());
      }
    } else {
      ASSERT_TRUE(session);
      if (row.in_place) {
        EXPECT_TRUE(std::holds_alternative<media_events::Changed>(events[0].event));
        EXPECT_EQ(session->codec(), media::CodecKind::Opus);
      } else {
        EXPECT_TRUE(std::holds_alternative<media_events::Started>(events[0].event));
      }
    }
  }
}

TEST(StartMedia, EncryptionEntriesOfPlainAndSdesCalls) {
  struct Row {
    const char* name;
    SrtpPolicy srtp;
    StreamEncryption expected;
  };
  const Row rows[] = {
      {"plain RTP", SrtpPolicy::NotOffered,
       StreamEncryption{.media = "audio", .suite = kNoSrtpSuite, .key_exchange = kKeyExchangeNone}},
      // The offer lists the build's order, AEAD_AES_256_GCM first; the answer takes it.
      {"SDES", SrtpPolicy::Offered,
       StreamEncryption{.media = "audio",
                        .suite = static_cast<uint8_t>(sdp::CryptoSuite::AeadAes256Gcm),
                        .key_exchange = kKeyExchangeSdes,
                        .encrypted = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, row.srtp);
    ends.connect(options, options, at_ms(0));
    for (auto [engine, call] : {std::pair{&ends.a, kCallA}, std::pair{&ends.b, kCallB}}) {
      const auto entries = engine->stream_encryption(call);
      ASSERT_EQ(entries.size(), 1u);
      const StreamEncryption& entry = entries[0];
      EXPECT_EQ(entry.media, row.expected.media);
      EXPECT_EQ(entry.suite, row.expected.suite);
      EXPECT_EQ(entry.key_exchange, row.expected.key_exchange);
      EXPECT_EQ(entry.encrypted, row.expected.encrypted);
      EXPECT_FALSE(entry.authenticated);
      EXPECT_FALSE(entry.awaiting_keys);
    }
  }
}

TEST(StartMedia, StatisticsOfCodecsWithoutImpairmentFiguresCarryNoRFactor) {
  struct Row {
    const char* name;
    media::CodecKind codec;
    uint32_t rate;
    bool r_factor;
  };
  const Row rows[] = {
      {"PCMU", media::CodecKind::Pcmu, 8000, true},
      {"G722", media::CodecKind::G722, 16000, false},
      {"opus", media::CodecKind::Opus, 48000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const auto [a, b] = ends.connect_alike(catalogue_of({row.codec}, SrtpPolicy::NotOffered), at_ms(0));
    ASSERT_TRUE(a && b);
    // Half a second of tone from A to B.
    const auto carried = carry(*a, *b, address_a(), address_b(), tone(row.rate / 2, 1000, 6000, row.rate), 20);
    ASSERT_EQ(carried.inputs.size(), 25u);
    const auto statistics = ends.b.stream_statistics(kCallB, at_ms(600));
    ASSERT_TRUE(statistics && statistics->voip_metrics);
    EXPECT_EQ(statistics->codec, row.codec);
    if (row.r_factor) {
      EXPECT_NE(statistics->voip_metrics->r_factor, 127);
      EXPECT_GT(statistics->voip_metrics->r_factor, 80);
    } else {
      EXPECT_EQ(statistics->voip_metrics->r_factor, 127);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
