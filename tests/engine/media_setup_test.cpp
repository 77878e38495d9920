// Setting up a call whose media the stack runs, against a real user agent and
// a scripted far end (bob at 192.0.2.2): the descriptions the engine writes
// are read back from the INVITE, 183 and 200 the agent sends. Covers the o=
// identity and versions, the advertised address, the answer after ringing
// with media (with and without 100rel), the late offer, the SRTP refusals
// with their 488, the warning about SDES keys in clear signalling, and the
// ICE and DTLS-SRTP attributes of each path, by the engine and through
// tavrin.h. Every failure leaves the call's record as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../ua/calls_incoming/incoming_support.hpp"
#include "core/sdp/parser.hpp"
#include "diag/logger.hpp"
#include "engine/call_setup.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"
#include "ffi/error_status.hpp"
#include "session/session_fixture.hpp"
#include "support/c_stack_setup.hpp"
#include "tavrin.h"

namespace tavrin::ua::test {
namespace {

using engine::EngineErrorKind;
using engine::IceMode;
using engine::SrtpPolicy;

const util::SocketAddress kMedia = addr("192.0.2.10:40000");
const util::SocketAddress kOtherMedia = addr("192.0.2.10:40100");

// An offer of bob's on RTP/SAVP with one usable SDES key.
const std::string kSecureOffer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
// The same key on RTP/AVP, and on RTP/AVP with a flag this end refuses.
const std::string kBestEffortOffer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
const std::string kUnusableOffer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR UNENCRYPTED_SRTP\r\n";

sdp::SessionDescription parsed(std::string_view text) {
  auto description = sdp::sdp_parse_default(text);
  EXPECT_TRUE(description) << text;
  return description ? *std::move(description) : sdp::SessionDescription{};
}

engine::CallMediaOptions options_with(SrtpPolicy policy, IceMode ice = IceMode::Off) {
  engine::CallMediaOptions options;
  options.catalogue.srtp = policy;
  options.catalogue.ice = ice;
  return options;
}

// What a failure must leave alone: the fields every set-up path writes.
std::string record_text(const engine::EngineCall& record) {
  std::string out = record.local_description ? record.local_description->to_string() : "no local";
  out += "|" + std::to_string(record.sdp_version) + "|" + std::to_string(record.local_is_answer) +
         std::to_string(record.rung_with_media) + std::to_string(record.sdes_warned) + "|" +
         (record.media_address ? record.media_address->to_string() : "no address") + "|" +
         std::to_string(static_cast<int>(record.catalogue.srtp)) + std::to_string(record.catalogue.offer_rtcp_mux);
  return out;
}

// An agent with alice's account, an engine with a media seed and a logger
// whose records are kept.
struct Scene {
  explicit Scene(uint8_t seed = 1) : agent(make_agent(seed)) {
    logger->set_sink(std::make_shared<const diag::LogSinkFunction>(
                         [this](const diag::LogRecord& record) { records.push_back(record); }),
                     5);
    engine.set_logger(logger);
  }

  UserAgent agent;
  AccountId account = agent.add_account(account_to());
  engine::Engine engine{settings()};
  std::shared_ptr<diag::Logger> logger = diag::Logger::create(std::array<uint8_t, 32>{});
  std::vector<diag::LogRecord> records;

  static engine::EngineSettings settings() {
    engine::EngineSettings settings;
    std::array<uint8_t, 32> seed{};
    seed.fill(0x5a);
    settings.media_seed = util::SecretBuffer(seed);
    return settings;
  }

  PlaceRequest to_bob() const {
    PlaceRequest request = place_to("sip:bob@example.com");
    request.destination = kBob;
    return request;
  }

  std::expected<CallId, engine::EngineError> place(engine::CallMediaOptions options = {}) {
    return engine.place_call_media(agent, account, to_bob(), kMedia, std::move(options), at_ms(0));
  }

  // Bob's INVITE, with the record the engine keeps of a new incoming call:
  // his offer, the catalogue, version 1 and the call's RTP identity.
  CallId incoming(std::string_view call_id, const std::string& extra, const std::string& body,
                  engine::MediaOptions catalogue = {}) {
    auto invite = invited(agent, call_id, extra, body, at_ms(0));
    EXPECT_TRUE(invite);
    if (!invite) return 0;
    engine::EngineCall record;
    record.catalogue = std::move(catalogue);
    if (!body.empty()) record.remote_description = parsed(body);
    record.identity = *call_sdp::media_ids_from_token([&] { return agent.endpoint().new_tag(); });
    engine.set_call(invite->call, std::move(record));
    drain_sent(agent);
    return invite->call;
  }

  // What the agent sent since the last look, without 100 Trying.
  std::vector<Sent> sent() { return without_trying(drain_sent(agent)); }

  std::vector<diag::LogRecord> logged() {
    logger->flush();
    return std::exchange(records, {});
  }
};

// The body of the one message sent, as SDP.
sdp::SessionDescription body_of(const std::vector<Sent>& sent, uint16_t status) {
  EXPECT_EQ(sent.size(), 1u);
  if (sent.empty()) return {};
  sip::RawMessage message = sent.back().message();
  if (status == 0) {
    EXPECT_TRUE(message.is_request());
  } else {
    EXPECT_EQ(message.status()->value, status);
  }
  return parsed(message.body());
}

// The origin line's identity and version on each path: a placed call's
// INVITE carries version 1 and a session id whose upper half is the call's
// SSRC; the 200 of an answered call carries version 2, the 183 of a call
// rung with media version 1, both under the session id of the call's record.
TEST(MediaSetUp, OriginLineCarriesTheCallsIdentityAndVersion) {
  Scene scene;
  auto placed = scene.place();
  ASSERT_TRUE(placed) << placed.error().text();
  sdp::SessionDescription offer = body_of(scene.sent(), 0);
  const engine::EngineCall* record = scene.engine.call(*placed);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(offer.origin.session_version, 1u);
  EXPECT_EQ(record->sdp_version, 1u);
  EXPECT_EQ(offer.origin.session_id, record->identity.sdp_session_id);
  EXPECT_EQ(offer.origin.session_id >> 32, record->identity.ssrc);
  EXPECT_EQ(record->local_description, offer);
  EXPECT_FALSE(record->local_is_answer);
  EXPECT_EQ(record->media_address, kMedia);
  EXPECT_EQ(offer.media.at(0).port, kMedia.port);

  struct Case {
    const char* name;
    bool ring;
    uint16_t status;
    uint64_t version;
  };
  for (const Case& c : {Case{"answered", false, 200, 2}, Case{"rung with media", true, 183, 1}}) {
    SCOPED_TRACE(c.name);
    CallId id = scene.incoming(c.ring ? "ring-1" : "answer-1", "", kOffer);
    const uint64_t session_id = scene.engine.call(id)->identity.sdp_session_id;
    auto done = c.ring ? scene.engine.ring_with_media(scene.agent, id, kMedia, {}, at_ms(10))
                       : scene.engine.answer_with_media(scene.agent, id, kMedia, {}, at_ms(10));
    ASSERT_TRUE(done) << done.error().text();
    sdp::SessionDescription answer = body_of(scene.sent(), c.status);
    EXPECT_EQ(answer.origin.session_version, c.version);
    EXPECT_EQ(answer.origin.session_id, session_id);
    const engine::EngineCall* answered = scene.engine.call(id);
    EXPECT_EQ(answered->sdp_version, c.version);
    EXPECT_EQ(answered->local_description, answer);
    EXPECT_TRUE(answered->local_is_answer);
    EXPECT_EQ(answered->rung_with_media, c.ring);
    EXPECT_EQ(answered->media_address, kMedia);
  }
}

// 400 placed calls (four agents of 100, below the agent's limit on calls
// held): every first sequence number is below 32768, the SSRC is the upper
// half of the session id, and the draws reach high into the range (so the
// bound is the cleared top bit, not a narrower draw).
TEST(MediaSetUp, FirstSequenceNumberIsBelowHalfTheRange) {
  constexpr size_t kCalls = 400;
  constexpr size_t kCallsPerAgent = 100;
  std::unique_ptr<Scene> scene_of;
  size_t placed_calls = 0;
  uint16_t highest = 0;
  std::set<uint32_t> ssrcs;
  for (size_t i = 0; i < kCalls; ++i) {
    if (i % kCallsPerAgent == 0) scene_of = std::make_unique<Scene>(static_cast<uint8_t>(1 + i / kCallsPerAgent));
    Scene& scene = *scene_of;
    auto placed = scene.place();
    ASSERT_TRUE(placed) << placed.error().text();
    scene.sent();
    const call_sdp::RtpIdentity& identity = scene.engine.call(*placed)->identity;
    ASSERT_LT(identity.first_sequence, 32768u) << "call " << i;
    EXPECT_EQ(identity.sdp_session_id >> 32, identity.ssrc);
    highest = std::max(highest, identity.first_sequence);
    ssrcs.insert(identity.ssrc);
    ++placed_calls;
  }
  EXPECT_EQ(placed_calls, kCalls);
  EXPECT_EQ(ssrcs.size(), kCalls) << "each call draws its own identity";
  EXPECT_GT(highest, 30000u);
}

// An advertised address is written instead of the media address and asks for
// RTCP multiplexing even when the catalogue does not; without one the media
// address is written and no multiplexing is asked for.
TEST(MediaSetUp, AdvertisedAddressIsDescribedAndForcesRtcpMux) {
  const util::SocketAddress advertised = addr("198.51.100.7:61000");
  struct Case {
    const char* name;
    std::optional<util::SocketAddress> advertised;
    util::SocketAddress described;
    bool mux;
  };
  const Case cases[] = {
      {"media address", std::nullopt, kMedia, false},
      {"advertised address", advertised, advertised, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    engine::CallMediaOptions options;
    options.advertised_address = c.advertised;
    auto placed = scene.place(options);
    ASSERT_TRUE(placed) << placed.error().text();
    sdp::SessionDescription offer = body_of(scene.sent(), 0);
    ASSERT_TRUE(offer.connection);
    EXPECT_EQ(offer.connection->address, c.described.ip.to_string());
    EXPECT_EQ(offer.media.at(0).port, c.described.port);
    EXPECT_EQ(offer.media.at(0).attribute("rtcp-mux") != nullptr, c.mux);
    const engine::EngineCall* record = scene.engine.call(*placed);
    EXPECT_EQ(record->media_address, kMedia);
    EXPECT_EQ(record->advertised_address, c.advertised);
    EXPECT_EQ(record->catalogue.offer_rtcp_mux, c.mux);

    // Answering describes the same way.
    CallId id = scene.incoming("adv-" + std::string(c.name), "", kOffer);
    ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, id, kMedia, options, at_ms(10)));
    sdp::SessionDescription answer = body_of(scene.sent(), 200);
    EXPECT_EQ(answer.media.at(0).port, c.described.port);
    EXPECT_EQ(scene.engine.call(id)->advertised_address, c.advertised);
  }
}

// After ringing with media, answering sends the 183's description again in
// the 200 when the 183 went unreliably; with 100rel the description was
// agreed in the reliable 183 and the 200 (released by the PRACK) carries
// none. The record is not touched by the answer.
TEST(MediaSetUp, AnswerAfterRingingWithMediaResendsTheDescriptionOnlyWithout100rel) {
  struct Case {
    const char* name;
    std::string extra;
    bool reliable;
  };
  const Case cases[] = {{"unreliable 183", "", false}, {"reliable 183", "Supported: 100rel\r\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string call_id = c.reliable ? "rr-1" : "ru-1";
    CallId id = scene.incoming(call_id, c.extra, kOffer);
    ASSERT_TRUE(scene.engine.ring_with_media(scene.agent, id, kMedia, {}, at_ms(10)));
    auto early = scene.sent();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].message().status()->value, 183);
    EXPECT_EQ(early[0].message().header(sip::HeaderKind::RSeq).has_value(), c.reliable);
    const std::string described(early[0].message().body());
    const std::string before = record_text(*scene.engine.call(id));

    ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, id, kOtherMedia, {}, at_ms(20)));
    std::vector<Sent> sent = scene.sent();
    if (c.reliable) {
      EXPECT_TRUE(sent.empty()) << "the 200 waits for the PRACK";
      std::string rack = "RAck: " + std::string(*early[0].message().header(sip::HeaderKind::RSeq)) + " 1 INVITE\r\n";
      from_bob(scene.agent, bob_text("PRACK", 2, call_id, to_of(early[0]), "z9hG4bKprack", rack), at_ms(30));
      sent = responses_with(scene.sent(), 200);
      ASSERT_EQ(sent.size(), 2u);  // the PRACK's, then the INVITE's
      sent.erase(sent.begin());
    }
    ASSERT_EQ(sent.size(), 1u);
    sip::RawMessage ok = sent[0].message();
    EXPECT_EQ(ok.status()->value, 200);
    EXPECT_EQ(ok.cseq()->method.known(), sip::Method::Invite);
    EXPECT_EQ(std::string(ok.body()), c.reliable ? "" : described);
    EXPECT_EQ(record_text(*scene.engine.call(id)), before) << "answering after ringing changes nothing";
  }
}

// An INVITE without a description is answered with this end's offer in the
// 200, at version 2, and the record keeps it as this end's offer.
TEST(MediaSetUp, LateOfferGoesInThe200) {
  Scene scene;
  CallId id = scene.incoming("late-1", "", "");
  ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, id, kMedia, {}, at_ms(10)));
  sdp::SessionDescription offer = body_of(scene.sent(), 200);
  EXPECT_EQ(offer.origin.session_version, 2u);
  ASSERT_EQ(offer.media.size(), 1u);
  EXPECT_EQ(offer.media[0].media, "audio");
  // opus, G722, PCMU, PCMA, then telephone events at 48000 and 8000 Hz.
  EXPECT_EQ(offer.media[0].formats, (std::vector<std::string>{"96", "9", "0", "8", "97", "98"})) << offer.to_string();
  const engine::EngineCall* record = scene.engine.call(id);
  EXPECT_FALSE(record->local_is_answer);
  EXPECT_EQ(record->local_description, offer);
  EXPECT_FALSE(record->remote_description);
}

// Offers the call's SRTP policy cannot take: answering and ringing both send
// 488 and fail, and the record stays as it was; the control rows of each
// policy are answered.
TEST(MediaSetUp, OffersThePolicyCannotTakeAreRefusedWith488) {
  struct Case {
    const char* name;
    SrtpPolicy policy;
    const std::string* offer;
    std::optional<EngineErrorKind> refusal;
  };
  const Case cases[] = {
      {"Required, SDES offer", SrtpPolicy::Required, &kSecureOffer, std::nullopt},
      {"Required, plain offer", SrtpPolicy::Required, &kOffer, EngineErrorKind::SrtpRequired},
      {"Required, keys on RTP/AVP", SrtpPolicy::Required, &kBestEffortOffer, EngineErrorKind::SrtpRequired},
      {"BestEffort, usable keys", SrtpPolicy::BestEffort, &kBestEffortOffer, std::nullopt},
      {"BestEffort, plain offer", SrtpPolicy::BestEffort, &kOffer, std::nullopt},
      {"BestEffort, unusable keys", SrtpPolicy::BestEffort, &kUnusableOffer, EngineErrorKind::UnusableKeying},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    for (bool ring : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ring ? ", ringing" : ", answering"));
      Scene scene;
      engine::MediaOptions catalogue;
      catalogue.srtp = c.policy;
      CallId id = scene.incoming("srtp-1", "", *c.offer, catalogue);
      const std::string before = record_text(*scene.engine.call(id));
      auto options = options_with(c.policy);
      auto done = ring ? scene.engine.ring_with_media(scene.agent, id, kMedia, options, at_ms(10))
                       : scene.engine.answer_with_media(scene.agent, id, kMedia, options, at_ms(10));
      std::vector<Sent> sent = scene.sent();
      ASSERT_EQ(sent.size(), 1u);
      if (!c.refusal) {
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(sent[0].message().status()->value, ring ? 183 : 200);
        continue;
      }
      ++refused;
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.refusal);
      EXPECT_EQ(sent[0].message().status()->value, 488);
      EXPECT_EQ(record_text(*scene.engine.call(id)), before);
    }
  }
  EXPECT_EQ(refused, 6u);
}

// Keys over signalling that is not encrypted: the warning is logged once per
// call (target media, level 2) however many descriptions carry keys, and
// never carries key material. A call that takes SDES over TLS only sends
// nothing and keeps no record.
TEST(MediaSetUp, SdesInClearSignallingIsWarnedOncePerCall) {
  Scene scene;
  auto placed = scene.place(options_with(SrtpPolicy::Offered));
  ASSERT_TRUE(placed) << placed.error().text();
  sdp::SessionDescription offer = body_of(scene.sent(), 0);
  const sdp::SdpAttribute* crypto = offer.media.at(0).attribute("crypto");
  ASSERT_NE(crypto, nullptr);
  ASSERT_TRUE(crypto->value);
  const std::string line(crypto->value->data(), crypto->value->size());
  const std::string key = line.substr(line.find("inline:") + 7, 40);

  engine::MediaOptions offered;
  offered.srtp = SrtpPolicy::Offered;
  CallId incoming = scene.incoming("sdes-1", "", kSecureOffer, offered);
  ASSERT_TRUE(scene.engine.ring_with_media(scene.agent, incoming, kMedia, options_with(SrtpPolicy::Offered), at_ms(10)));
  ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, incoming, kMedia, {}, at_ms(20)));
  scene.engine.warn_sdes_in_clear(*placed, at_ms(30));
  std::vector<Sent> sent = scene.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].text().find("a=crypto:1 "), std::string::npos) << "the 200 carries the keys again";

  std::vector<diag::LogRecord> logged = scene.logged();
  std::vector<std::string> warnings;
  for (const diag::LogRecord& record : logged) {
    EXPECT_EQ(record.message.find(key), std::string::npos) << record.message;
    if (record.message.find("SDES") == std::string::npos) continue;
    EXPECT_EQ(record.target, diag::LogTarget::Media);
    EXPECT_EQ(record.level, 2);
    warnings.push_back(record.message);
  }
  const std::string tail =
      ": its SDES keys travel in signalling that is not encrypted, readable on every hop that carries it (RFC 4568 "
      "8.3)";
  EXPECT_EQ(warnings, (std::vector<std::string>{"call " + std::to_string(*placed) + tail,
                                                "call " + std::to_string(incoming) + tail}));
  EXPECT_TRUE(scene.engine.call(*placed)->sdes_warned);

  engine::CallMediaOptions tls_only = options_with(SrtpPolicy::Offered);
  tls_only.catalogue.sdes_over_tls_only = true;
  auto refused = scene.place(tls_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::KeysWouldTravelInClear);
  EXPECT_TRUE(scene.sent().empty());
  EXPECT_EQ(scene.agent.call_handles().size(), 2u) << "no call was placed";
}

// Every set-up path writes this end's ICE attributes when the catalogue asks
// for ICE: an 8-character ufrag, a 24-character password, ice2, the host
// candidate of the media address (priority 126 x 2^24 + 65535 x 2^8 + 255 by
// RFC 8445's formula) and a=ice-pacing:50, or a=ice-lite for the lite
// policy; the record keeps the parameters. An answer carries them only when
// the far end's offer runs ICE. A DTLS-SRTP policy's offer carries the
// stack's fingerprint and actpass.
TEST(MediaSetUp, IcePathsWriteThisEndsParametersAndDtlsSrtpOffersGoOut) {
  for (SrtpPolicy policy : {SrtpPolicy::DtlsOffered, SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsOrSdes}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Scene scene;
    auto placed = scene.place(options_with(policy, IceMode::Off));
    ASSERT_TRUE(placed) << placed.error().text();
    const sdp::SessionDescription offer = body_of(scene.sent(), 0);
    ASSERT_FALSE(offer.media.empty());
    const sdp::SdpAttribute* fingerprint = offer.media.front().attribute("fingerprint");
    const sdp::SdpAttribute* setup = offer.media.front().attribute("setup");
    ASSERT_TRUE(fingerprint != nullptr && setup != nullptr);
    EXPECT_EQ(std::string_view(*fingerprint->value).substr(0, 8), "sha-256 ");
    EXPECT_EQ(std::string_view(*setup->value), "actpass");
  }
  const std::string ice_offer =
      "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ice-ufrag:BobU\r\n"
      "a=ice-pwd:bobpasswordbobpassword\r\na=candidate:1 1 UDP 2130706431 192.0.2.2 49170 typ host\r\n";
  struct Case {
    const char* name;
    IceMode ice;
    const char* session_attribute;
    const std::string* far_offer;
    bool carries_ice;
  };
  const std::string plain_offer = kOffer;
  const Case cases[] = {
      {"offered", IceMode::Offered, "ice-pacing", &ice_offer, true},
      {"required", IceMode::Required, "ice-pacing", &ice_offer, true},
      {"lite", IceMode::Lite, "ice-lite", &ice_offer, true},
      {"offered, far end without ICE", IceMode::Offered, "ice-pacing", &plain_offer, false},
  };
  enum class Path { Place, Answer, Ring };
  size_t written = 0;
  for (const Case& c : cases) {
    for (Path path : {Path::Place, Path::Answer, Path::Ring}) {
      if (path == Path::Place && !c.carries_ice) continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(path)));
      Scene scene;
      CallId id = 0;
      uint16_t status = 0;
      if (path == Path::Place) {
        auto placed = scene.place(options_with(SrtpPolicy::NotOffered, c.ice));
        ASSERT_TRUE(placed) << placed.error().text();
        id = *placed;
      } else {
        id = scene.incoming("ice-1", "", *c.far_offer);
        auto done = path == Path::Answer ? scene.engine.answer_with_media(scene.agent, id, kMedia,
                                                                          options_with(SrtpPolicy::NotOffered, c.ice),
                                                                          at_ms(1))
                                         : scene.engine.ring_with_media(scene.agent, id, kMedia,
                                                                        options_with(SrtpPolicy::NotOffered, c.ice),
                                                                        at_ms(1));
        ASSERT_TRUE(done) << done.error().text();
        status = path == Path::Answer ? 200 : 183;
      }
      const sdp::SessionDescription sent = body_of(scene.sent(), status);
      ASSERT_FALSE(sent.media.empty());
      const sdp::MediaDescription& audio = sent.media.front();
      const engine::EngineCall* record = scene.engine.call(id);
      ASSERT_NE(record, nullptr);
      ASSERT_TRUE(record->ice);
      if (!c.carries_ice) {
        EXPECT_EQ(audio.attribute("ice-ufrag"), nullptr);
        EXPECT_EQ(sent.attribute(c.session_attribute), nullptr);
        continue;
      }
      ++written;
      const sdp::SdpAttribute* ufrag = audio.attribute("ice-ufrag");
      const sdp::SdpAttribute* password = audio.attribute("ice-pwd");
      const sdp::SdpAttribute* candidate = audio.attribute("candidate");
      ASSERT_TRUE(ufrag != nullptr && password != nullptr && candidate != nullptr);
      EXPECT_EQ(ufrag->value->size(), 8u);
      EXPECT_EQ(password->value->size(), 24u);
      EXPECT_EQ(std::string_view(*ufrag->value), record->ice->ufrag);
      EXPECT_EQ(std::string_view(*password->value), record->ice->password);
      EXPECT_EQ(std::string_view(*candidate->value), "1 1 UDP 2130706431 192.0.2.10 40000 typ host");
      EXPECT_NE(sent.attribute(c.session_attribute), nullptr);
      EXPECT_EQ(record->ice->lite, c.ice == IceMode::Lite);
      EXPECT_EQ(record->ice->controlling, path == Path::Place && c.ice != IceMode::Lite);
    }
  }
  EXPECT_EQ(written, 9u);
}

// Through tavrin.h: stack, account and call configurations asking for ICE or
// for a DTLS-SRTP policy are taken, and so are the controls with SDES and ICE
// off.
TEST(MediaSetUp, ConfigurationsAskingForDtlsSrtpOrIceAreTakenThroughTheInterface) {
  auto last_error = [] {
    char text[512] = {};
    EXPECT_EQ(tavrin_last_error_message(text, sizeof text, nullptr), TAVRIN_STATUS_OK);
    return std::string(text);
  };
  std::array<uint8_t, 32> entropy{};
  std::array<uint8_t, 32> media_seed{};
  entropy.fill(0x11);
  media_seed.fill(0x22);
  struct StackCase {
    uint32_t srtp;
    uint32_t ice;
  };
  const StackCase stacks[] = {
      {TAVRIN_SRTP_REQUIRED, TAVRIN_ICE_OFF},
      {TAVRIN_SRTP_DTLS_OFFERED, TAVRIN_ICE_LITE},
      {TAVRIN_SRTP_UNSPECIFIED, TAVRIN_ICE_REQUIRED},
  };
  for (const StackCase& c : stacks) {
    SCOPED_TRACE(std::to_string(c.srtp) + " " + std::to_string(c.ice));
    tavrin_stack_config_t config =
        tavrin::test::loopback_stack_config(+[](const tavrin_event_t*, void*) {}, nullptr, entropy.data(),
                                            media_seed.data());
    config.srtp = c.srtp;
    config.ice = c.ice;
    tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_stack_create(&config, &stack), TAVRIN_STATUS_OK) << last_error();

    tavrin_account_config_t account_config = tavrin::test::alice_account_config();
    account_config.srtp = TAVRIN_SRTP_DTLS_REQUIRED;
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_account_add(stack, &account_config, &account), TAVRIN_STATUS_OK) << last_error();

    tavrin_call_config_t call{};
    call.size = sizeof call;
    call.target = "sip:bob@sip.test";
    call.target_len = std::strlen(call.target);
    call.sdp = reinterpret_cast<const uint8_t*>(kAliceSdp.data());
    call.sdp_len = kAliceSdp.size();
    call.ice = TAVRIN_ICE_OFFERED;
    tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_place(stack, account, &call, &placed, 0), TAVRIN_STATUS_OK) << last_error();
    call.ice = TAVRIN_ICE_UNSPECIFIED;
    call.srtp = TAVRIN_SRTP_DTLS_OR_SDES;
    EXPECT_EQ(tavrin_call_place(stack, account, &call, &placed, 0), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(tavrin_stack_destroy(stack), TAVRIN_STATUS_OK);
  }
}

// Ringing is refused once the call is described (by an earlier ring with
// media or by the agent), and without the far end's offer; every path needs
// the call's record.
TEST(MediaSetUp, RingingAndAnsweringRefusals) {
  Scene scene;
  CallId rung = scene.incoming("ref-1", "", kOffer);
  ASSERT_TRUE(scene.engine.ring_with_media(scene.agent, rung, kMedia, {}, at_ms(1)));
  CallId described = scene.incoming("ref-2", "", kOffer);
  ASSERT_TRUE(scene.agent.ring(described, kAnswer, at_ms(1)));
  CallId no_offer = scene.incoming("ref-3", "", "");
  CallId answered = scene.incoming("ref-4", "", kOffer);
  ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, answered, kMedia, {}, at_ms(1)));
  const std::string answered_record = record_text(*scene.engine.call(answered));
  scene.sent();

  struct Case {
    const char* name;
    std::function<std::expected<void, engine::EngineError>()> run;
    std::string sentence;
  };
  engine::Engine& engine = scene.engine;
  UserAgent& agent = scene.agent;
  const Case cases[] = {
      {"ring again", [&] { return engine.ring_with_media(agent, rung, kMedia, {}, at_ms(2)); },
       "user agent: the call is early media"},
      {"ring a described call", [&] { return engine.ring_with_defaults(agent, described, kMedia, at_ms(2)); },
       "user agent: the call is early media"},
      {"ring without an offer", [&] { return engine.ring_with_media(agent, no_offer, kMedia, {}, at_ms(2)); },
       "no session description has been agreed"},
      {"ring an unknown call", [&] { return engine.ring_with_defaults(agent, 999, kMedia, at_ms(2)); },
       "no such call"},
      {"answer an unknown call", [&] { return engine.answer_media_defaults(agent, 999, kMedia, at_ms(2)); },
       "no such call"},
      {"answer with options, unknown call", [&] { return engine.answer_with_media(agent, 999, kMedia, {}, at_ms(2)); },
       "no such call"},
      // The agent refuses a second answer before the ACK.
      {"answer again", [&] { return engine.answer_with_media(agent, answered, kOtherMedia, {}, at_ms(2)); },
       "user agent: the call is ringing"},
      {"place on an unknown account",
       [&]() -> std::expected<void, engine::EngineError> {
         auto placed = engine.place_call_defaults(agent, 77, scene.to_bob(), kMedia, at_ms(2));
         if (!placed) return std::unexpected(placed.error());
         return {};
       },
       "user agent: no such account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.sentence);
    EXPECT_TRUE(scene.sent().empty());
  }
  EXPECT_FALSE(engine.call(no_offer)->local_description);
  EXPECT_EQ(record_text(*engine.call(answered)), answered_record) << "a refused answer changes nothing";
  EXPECT_EQ(agent.call_handles().size(), 4u) << "nothing was placed";
}

// The keying kind a pair agrees on for the call's audio (the first audio
// section with a port, wherever it stands) against the running session's:
// nothing to compare without a session or without an agreed audio stream.
TEST(MediaSetUp, KeyingKindChangeIsReadAgainstTheRunningSession) {
  Scene scene;
  CallId plain = scene.incoming("kind-1", "", kOffer);
  ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, plain, kMedia, {}, at_ms(1)));
  engine::MediaOptions offered;
  offered.srtp = SrtpPolicy::Offered;
  CallId keyed = scene.incoming("kind-2", "", kSecureOffer, offered);
  ASSERT_TRUE(scene.engine.answer_with_media(scene.agent, keyed, kMedia, options_with(SrtpPolicy::Offered), at_ms(1)));
  const sdp::SessionDescription plain_ours = *scene.engine.call(plain)->local_description;
  const sdp::SessionDescription plain_theirs = *scene.engine.call(plain)->remote_description;
  const sdp::SessionDescription sdes_ours = *scene.engine.call(keyed)->local_description;
  const sdp::SessionDescription sdes_theirs = *scene.engine.call(keyed)->remote_description;
  EXPECT_FALSE(scene.engine.keying_kind_changes(plain, sdes_ours, sdes_theirs)) << "no session runs";

  // The plain call's session runs the plain stream its pair agreed.
  std::shared_ptr<engine::CallMediaSession> session = engine::session_test::plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(session);
  auto agreed = sdp::read_answered_media(plain_ours, plain_theirs, 0);
  ASSERT_TRUE(agreed && *agreed);
  session->set_agreed(std::move(**agreed), {});
  scene.engine.attach_media(plain, session);

  sdp::SessionDescription refused = sdes_ours;
  refused.media.at(0).port = 0;
  // T.38 first, refused in the answer; the audio that follows is keyed.
  sdp::SessionDescription fax_ours = sdes_ours;
  sdp::SessionDescription fax_theirs = sdes_theirs;
  fax_ours.media.insert(fax_ours.media.begin(), sdp::MediaDescription("image", 0, "udptl", {"t38"}));
  fax_theirs.media.insert(fax_theirs.media.begin(), sdp::MediaDescription("image", 40000, "udptl", {"t38"}));
  struct Case {
    const char* name;
    const sdp::SessionDescription* ours;
    const sdp::SessionDescription* theirs;
    bool changes;
  };
  const Case cases[] = {
      {"plain again", &plain_ours, &plain_theirs, false},
      {"SDES", &sdes_ours, &sdes_theirs, true},
      {"SDES behind a T.38 section", &fax_ours, &fax_theirs, true},
      {"audio refused", &refused, &sdes_theirs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scene.engine.keying_kind_changes(plain, *c.ours, *c.theirs), c.changes);
  }
}

// Which attributes survive the strip of ICE attributes: the names are
// compared byte for byte, and the session-level ICE attributes are the
// strip's own concern.
TEST(MediaSetUp, KeepsNonIceAttribute) {
  const std::pair<const char*, bool> cases[] = {
      {"rtpmap", true},         {"ice-pacing", true},       {"ice-lite", true},
      {"Candidate", true},      {"ice-ufrag", false},       {"ice-pwd", false},
      {"candidate", false},     {"ice-options", false},     {"ice-mismatch", false},
      {"remote-candidates", false}, {"end-of-candidates", false},
  };
  for (const auto& [name, kept] : cases) EXPECT_EQ(engine::keeps_non_ice_attribute(name), kept) << name;
}

// A processor's buffers at the codec's decode rate: one frame each way, an
// echo reference of two frames and half a second, and the render delay in
// whole samples (rounded down; a delay past any clock saturates).
TEST(MediaSetUp, ProcessorBuffersFollowTheCodecRate) {
  using media::CodecKind;
  struct Case {
    CodecKind codec;
    size_t frame;
    util::Duration delay;
    size_t history;
    uint64_t delay_samples;
  };
  const Case cases[] = {
      {CodecKind::Pcmu, 160, util::Duration::from_millis(40), 320 + 4000, 320},
      {CodecKind::G729, 80, util::Duration::from_micros(999), 160 + 4000, 7},
      {CodecKind::G722, 320, util::Duration::from_micros(62), 640 + 8000, 0},
      {CodecKind::L16_16000, 320, util::Duration::from_micros(63), 640 + 8000, 1},
      {CodecKind::Opus, 960, util::Duration::from_millis(500), 1920 + 24000, 24000},
      {CodecKind::Opus, 960, util::Duration::never(), 1920 + 24000, UINT64_MAX / 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(media::codec_kind_text(c.codec));
    engine::ProcessorSlot slot = engine::processor_buffers(nullptr, c.codec, c.frame, c.delay);
    EXPECT_EQ(slot.near.size(), c.frame);
    EXPECT_EQ(slot.far.size(), c.frame);
    EXPECT_EQ(slot.history.length(), c.history);
    EXPECT_EQ(slot.history.written(), 0u);
    EXPECT_EQ(slot.render_delay, c.delay_samples);
  }
}

}  // namespace
}  // namespace tavrin::ua::test
