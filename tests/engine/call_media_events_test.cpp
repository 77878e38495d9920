// The engine following each call: incoming calls get a record, the far end's
// re-offers are answered or refused with 488 (with the Failed event the
// refusal's reason gives), a forked INVITE's answering branch is re-keyed
// once, a call whose answer's keys failed ends at confirmation with a Reason,
// pending codec changes are adopted or withdrawn, and a call's end sends the
// media's farewell, reports the final figures and leaves no media deadline
// behind. Engines described by the call SDP writers (two_ends_fixture.hpp)
// are driven with agent events, most through the pump (Engine::next_event)
// with a QueueAgent that yields them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/engine_errors.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "engine/session/session_fixture.hpp"
#include "engine/two_ends_fixture.hpp"
#include "support/sip_text.hpp"
#include "ua/agent_errors.hpp"
#include "ua/reason.hpp"
#include "util/base64.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;
namespace ae = ua::agent_events;
using test::QueueAgent;

// --- Messages and descriptions ---

std::string with_body(std::string head, std::string_view content_type, std::optional<std::string_view> body) {
  // Callers pass a head that ends in CRLF, so each header can simply be appended. Content-Type
  // needs both a body and a type, which lets a row send a body with no type named.
  if (body && !content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  // A missing body counts as empty text: Content-Length is still written, as 0, and the blank line
  // still closes the headers. Without that line the message would not parse as complete.
  const std::string_view text = body.value_or("");
  head += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  return head;
}

// Builds an INVITE that serves both as the first message of an incoming call and as a re-offer.
// Call-ID, CSeq and tags are fixed, since the tests name the call by the number in the agent event
// and not by these headers. A nullopt body gives an INVITE without an offer.
sip::RawMessage request(std::optional<std::string_view> body, std::string_view content_type = "application/sdp") {
  return test::parse_message(with_body(
      "INVITE sip:b@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK2\r\nMax-Forwards: 70\r\n"
      "Call-ID: c1\r\nCSeq: 2 INVITE\r\nFrom: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>;tag=2\r\n"
      "Contact: <sip:a@192.0.2.1>\r\n",
      content_type, body));
}

// Picks the reason phrase by comparing the status with 200, so 183 is the other status for which
// the phrase fits. The optional body lets a test confirm a call with a 200 that carries no
// description.
sip::RawMessage response(uint16_t status, std::optional<std::string_view> body) {
  return test::parse_message(with_body(
      "SIP/2.0 " + std::to_string(status) + (status == 200 ? " OK" : " Session Progress") +
          "\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n"
          "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>;tag=2\r\nContact: <sip:b@192.0.2.2>\r\n",
      "application/sdp", body));
}

// A parse failure is recorded with EXPECT, because a fatal ASSERT cannot be used in a function
// that returns a value. The caller then goes on with an empty description, so look at the first
// failure in the log, not at the ones that follow it.
sdp::SessionDescription parsed(std::string_view text) {
  auto description = sdp::sdp_parse_default(text);
  EXPECT_TRUE(description) << text;
  return description ? std::move(*description) : sdp::SessionDescription{};
}

// Returns a reference into the caller's description, so writing through it edits the offer in
// place. Without an audio section the failure is recorded and the first section is returned, which
// requires that the description has at least one section.
sdp::MediaDescription& audio_of(sdp::SessionDescription& description) {
  for (auto& section : description.media) {
    if (section.media == "audio") return section;
  }
  ADD_FAILURE() << "no audio section";
  return description.media.front();
}

// Replaces the audio section's a=crypto lines by one.
void set_crypto(sdp::SessionDescription& description, const sdp::SdpAttribute& line) {
  // All old crypto lines go before the new one is added. If one stayed, the answerer could pick it
  // and the row would no longer test the line it names.
  auto& attributes = audio_of(description).attributes;
  std::erase_if(attributes, [](const sdp::SdpAttribute& a) { return a.name == "crypto"; });
  attributes.push_back(line);
}

// Key and salt come as one run of bytes and key_len marks where the key ends. With 44 bytes and
// key_len 32 the salt is 12 bytes long; with 30 bytes and key_len 16 it is 14.
sdp::SdpAttribute crypto_line(sdp::CryptoSuite suite, std::span<const uint8_t> key_and_salt, size_t key_len) {
  sdp::KeySalt key{util::SecretBuffer(key_and_salt), key_len};
  return sdp::CryptoAttribute::write(sdp::CryptoKeys(1, suite, std::move(key))).to_attribute();
}

// The a=crypto values of the first audio section, in order.
std::vector<std::string> crypto_values(const sdp::SessionDescription& description) {
  std::vector<std::string> out;
  for (const auto& section : description.media) {
    if (section.media != "audio") continue;
    for (const auto& a : section.attributes) {
      if (a.name == "crypto" && a.value) out.emplace_back(*a.value);
    }
    // Stops after the first audio section even when it holds no crypto line, so an empty result
    // means that this section offers no SDES key.
    break;
  }
  return out;
}

// Keeps the kinds in order and with repeats, so comparing the result with a one-element vector
// also checks that the failure was reported exactly once. Other media events are passed over.
std::vector<EngineErrorKind> failures(const std::vector<CallMediaEvent>& events) {
  std::vector<EngineErrorKind> out;
  for (const auto& entry : events) {
    if (const auto* failed = std::get_if<media_events::Failed>(&entry.event)) out.push_back(failed->error.kind);
  }
  return out;
}

// Runs the agent's queued events through the pump; the media events it gave.
std::vector<CallMediaEvent> pump(Engine& engine, QueueAgent& agent, util::Instant now) {
  std::vector<CallMediaEvent> out;
  // An empty event (monostate) is the pump's sign that nothing is left. The bound of 1000 turns an
  // engine that keeps yielding events into a test failure instead of a hang. Events that are not
  // media events are dropped here, so tests of those must look at the agent or the engine.
  for (int guard = 0; guard < 1000; ++guard) {
    EngineEvent next = engine.next_event(agent, now);
    if (std::holds_alternative<std::monostate>(next)) return out;
    if (auto* media = std::get_if<CallMediaEvent>(&next)) out.push_back(std::move(*media));
  }
  ADD_FAILURE() << "the pump never ran dry";
  return out;
}

ae::CallEnded ended(uint32_t call) {
  return ae::CallEnded{call, ua::CallEndReason::RemoteHangup, std::nullopt, std::nullopt, std::nullopt, {}};
}

// All three suites take a 32-byte AES key. That lets the re-offer rows carry the running key over
// from one suite to another, which is the case the engine has to judge.
MediaOptions aes256_catalogue(SrtpPolicy policy) {
  MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, policy);
  options.suite_order = std::vector{sdp::CryptoSuite::Aes256CmHmacSha1_80, sdp::CryptoSuite::Aes256CmHmacSha1_32,
                                    sdp::CryptoSuite::AeadAes256Gcm};
  return options;
}

// --- Incoming calls ---

TEST(CallMediaEvents, AnIncomingCallGetsARecordWithAFreshIdentityAndItsOffer) {
  constexpr std::string_view kOffer =
      "v=0\r\no=- 5 5 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  struct Row {
    const char* name;
    std::optional<uint32_t> account;
    std::optional<std::string_view> body;
    std::string_view content_type;
    bool offer;
    SrtpPolicy policy;
  };
  // The second row shows that the body decides and not the Content-Type: SDP labelled text/plain
  // is still taken as an offer. The last two rows must still produce a record, just without a
  // remote description.
  const Row rows[] = {
      {"an SDP offer, no account", std::nullopt, kOffer, "application/sdp", true, SrtpPolicy::NotOffered},
      {"an SDP offer under another Content-Type", std::nullopt, kOffer, "text/plain", true, SrtpPolicy::NotOffered},
      {"the account's SRTP policy", 7, kOffer, "application/sdp", true, SrtpPolicy::Required},
      {"a body that is not SDP", std::nullopt, "hello", "text/plain", false, SrtpPolicy::NotOffered},
      {"no body (late offer)", std::nullopt, std::nullopt, "", false, SrtpPolicy::NotOffered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    // The account has to be configured before the call arrives, because the record takes its
    // catalogue from it. Only the row with account 7 ends with Required; calls without an account
    // keep NotOffered.
    ASSERT_TRUE(engine.set_account_media(7, AccountMedia{.srtp_suites = std::nullopt, .srtp = SrtpPolicy::Required}));
    QueueAgent agent;
    agent.events.push_back(ae::IncomingCall{3, row.account, request(row.body, row.content_type), nullptr});
    // A second call in the same run shows that identities are drawn per call: call 4 must get the
    // agent's second token and not share the SSRC of call 3.
    agent.events.push_back(ae::IncomingCall{4, std::nullopt, request(row.body, row.content_type), nullptr});
    // An incoming call gives no media event by itself, since no answer has been written yet.
    EXPECT_TRUE(pump(engine, agent, at_ms(0)).empty());
    const EngineCall* record = engine.call(3);
    ASSERT_NE(record, nullptr);
    // The agent's first token is 1111111111111111 1111111111111111, its second 2222...
    EXPECT_EQ(record->identity.ssrc, 0x11111111u);
    EXPECT_EQ(record->identity.sdp_session_id, 0x1111111111111111u);
    EXPECT_EQ(engine.call(4)->identity.ssrc, 0x22222222u);
    EXPECT_EQ(record->remote_description.has_value(), row.offer);
    if (row.offer) {
      EXPECT_EQ(record->remote_description->origin.session_id, 5u);
    }
    EXPECT_EQ(record->catalogue.srtp, row.policy);
    // Version 1 belongs to the first description this end will write, so the first accepted
    // re-offer of such a call brings it to 2.
    EXPECT_EQ(record->sdp_version, 1u);
    EXPECT_FALSE(record->local_description || record->media_address || record->forked || record->keying_failed);
  }
}

// --- Re-offers ---

// A calls B, both engines keep their records and B's media runs; the
// re-offers come from A's offer changed.
struct Reoffered {
  TwoEnds ends;
  QueueAgent agent;
  std::shared_ptr<CallMediaSession> session;

  // Connects both engines and then drains B's events, so that whatever the start of the media
  // reported is not counted among the events of the re-offer. The session is held as a shared
  // pointer to let tests compare it with the one the engine has later.
  Reoffered(const MediaOptions& a, const MediaOptions& b) {
    ends.connect(a, b, at_ms(0));
    session = call_session(ends.b, kCallB);
    (void)drain_media_events(ends.b, at_ms(0));
  }
  // A's offer again at version 2.
  sdp::SessionDescription again() const {
    // A copy of what A really offered, keys and port included, so a row changes exactly what it
    // sets out to test. It relies on A's record still holding its local description.
    sdp::SessionDescription offer = *ends.a.call(kCallA)->local_description;
    offer.origin.session_version = 2;
    return offer;
  }
  // The far end's key B's session runs on (A's first offered line).
  std::vector<uint8_t> far_key() const {
    // Works for SDES calls alone: std::get throws when the stream is keyed in another way or not
    // at all. The rows that need this key have SRTP offered on both sides.
    const auto& keyed = std::get<sdp::SdesKeyed>(session->agreed_stream()->keying);
    auto view = keyed.remote.keys.at(0).key.bytes.view();
    // The bytes are copied out, because the view points into a buffer owned by the session.
    return {view.begin(), view.end()};
  }
  // Hands B the re-offer at 100 ms and returns the media events. The verdict itself is found in
  // the agent's accepted and rejected lists. A's engine is not told of it, so its record stays at
  // the first offer.
  std::vector<CallMediaEvent> offer(std::optional<std::string> body, std::string_view type = "application/sdp") {
    agent.events.push_back(ae::Reoffer{kCallB, request(body, type)});
    return pump(ends.b, agent, at_ms(100));
  }
};

// Each row builds a re-offer from a freshly connected call, sends it to B and checks three things
// together: what the agent was told, whether the record's SDP version moved from 1 to 2, and which
// Failed events came out.
TEST(CallMediaEvents, ReoffersAreAnsweredOrRefusedWith488AndTheReason) {
  using Body = std::function<std::optional<std::string>(const Reoffered&)>;
  const Body same = [](const Reoffered& r) { return r.again().to_string(); };
  const auto kept_under = [](sdp::CryptoSuite suite, size_t length, size_t key_len) {
    // Captures by value, since the returned function is stored in the table and called after these
    // parameters are gone.
    return Body([=](const Reoffered& r) {
      std::vector<uint8_t> key = r.far_key();  // 32 key bytes, 14 salt bytes
      // The running key and salt are 46 bytes. Cut to 44 they fit the GCM suite, with the same
      // 32-byte key and a salt shortened to 12; at 46 they are used unchanged. The filler byte
      // would matter only for a length above 46.
      key.resize(length, 0x5a);
      sdp::SessionDescription offer = r.again();
      set_crypto(offer, crypto_line(suite, key, key_len));
      return std::optional<std::string>(offer.to_string());
    });
  };
  const Body fresh_gcm = [](const Reoffered& r) {
    // 32 key bytes and 12 salt bytes under the same suite as the refused GCM row. The key is the
    // one difference that counts, so the two rows together show that the refusal is about reusing
    // a key and not about the suite.
    const std::vector<uint8_t> key(44, 0x42);
    sdp::SessionDescription offer = r.again();
    set_crypto(offer, crypto_line(sdp::CryptoSuite::AeadAes256Gcm, key, 32));
    return std::optional<std::string>(offer.to_string());
  };
  const Body plain = [](const Reoffered& r) {
    sdp::SessionDescription offer = r.again();
    // Both the profile and the crypto lines have to go; leaving either would still hint at SRTP
    // and would test a mixed offer instead of a plain one.
    audio_of(offer).proto = "RTP/AVP";
    std::erase_if(audio_of(offer).attributes, [](const sdp::SdpAttribute& a) { return a.name == "crypto"; });
    return std::optional<std::string>(offer.to_string());
  };
  const Body unknown_suite = [](const Reoffered& r) {
    sdp::SessionDescription offer = r.again();
    set_crypto(offer, sdp::SdpAttribute("crypto", "1 NO_SUCH_SUITE inline:WVNfX19abGxfX19yZWFsbHlfX19hX19rZXk="));
    return std::optional<std::string>(offer.to_string());
  };
  const Body secured = [](const Reoffered& r) {
    sdp::SessionDescription offer = r.again();
    // This row starts from a call without SRTP, so the profile must be raised along with the added
    // key. The 30 bytes are a 16-byte key and a 14-byte salt.
    audio_of(offer).proto = "RTP/SAVP";
    set_crypto(offer, crypto_line(sdp::CryptoSuite::AesCm128HmacSha1_80, std::vector<uint8_t>(30, 0x33), 16));
    return std::optional<std::string>(offer.to_string());
  };
  // Returning nullopt sends an INVITE without a body, a different case from the next one, where a
  // body is there but does not parse.
  const Body none = [](const Reoffered&) { return std::optional<std::string>(); };
  const Body not_sdp = [](const Reoffered&) { return std::optional<std::string>("hello"); };

  struct Row {
    const char* name;
    SrtpPolicy a, b;
    Body body;
    std::string_view content_type;
    bool accepted;
    std::optional<EngineErrorKind> failed;
  };
  const auto O = SrtpPolicy::Offered;
  // Keeping the key is allowed when the cipher stays AES-256 in counter mode and just the
  // authentication tag gets shorter, but refused when the same key would move to GCM. Three
  // refusals expect no Failed event: no body, a body that is not SDP, and an answer that would
  // take up nothing. The 488 alone reports those.
  const Row rows[] = {
      {"the same offer again", O, O, same, "application/sdp", true, std::nullopt},
      {"no body", O, O, none, "", false, std::nullopt},
      {"a body that is not SDP", O, O, not_sdp, "text/plain", false, std::nullopt},
      {"SRTP required, RTP/AVP only", O, SrtpPolicy::Required, plain, "application/sdp", false,
       EngineErrorKind::SrtpRequired},
      {"the SDES key kept under AEAD_AES_256_GCM", O, O, kept_under(sdp::CryptoSuite::AeadAes256Gcm, 44, 32),
       "application/sdp", false, EngineErrorKind::UnusableKeying},
      {"the SDES key kept under AES_256_CM_HMAC_SHA1_32", O, O,
       kept_under(sdp::CryptoSuite::Aes256CmHmacSha1_32, 46, 32), "application/sdp", true, std::nullopt},
      {"a new key under AEAD_AES_256_GCM", O, O, fresh_gcm, "application/sdp", true, std::nullopt},
      {"best effort, no usable crypto line", SrtpPolicy::BestEffort, SrtpPolicy::BestEffort, unknown_suite,
       "application/sdp", false, EngineErrorKind::UnusableKeying},
      {"an SDES call offered plain RTP", O, O, plain, "application/sdp", false, EngineErrorKind::KeyingChanged},
      {"a plain call offered only SRTP: the answer takes up nothing", SrtpPolicy::NotOffered, SrtpPolicy::NotOffered,
       secured, "application/sdp", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new pair of engines for each row, so the version starts at 1 and no key or event of an
    // earlier row can show through.
    Reoffered call(aes256_catalogue(row.a), aes256_catalogue(row.b));
    ASSERT_TRUE(call.session);
    const std::vector<CallMediaEvent> events = call.offer(row.body(call), row.content_type);
    if (row.accepted) {
      ASSERT_EQ(call.agent.accepted.size(), 1u);
      EXPECT_EQ(call.agent.accepted[0].call, kCallB);
      EXPECT_TRUE(call.agent.rejected.empty());
      EXPECT_EQ(call.ends.b.call(kCallB)->sdp_version, 2u);
    } else {
      EXPECT_TRUE(call.agent.accepted.empty());
      ASSERT_EQ(call.agent.rejected.size(), 1u);
      EXPECT_EQ(call.agent.rejected[0].call, kCallB);
      EXPECT_EQ(call.agent.rejected[0].status, 488);
      // A refused re-offer must leave the version alone, because no new description was sent to
      // the far end.
      EXPECT_EQ(call.ends.b.call(kCallB)->sdp_version, 1u);
    }
    // An expected vector with no element or one makes the check strict both ways: an unexpected
    // failure breaks a row just as a missing one does.
    const std::vector<EngineErrorKind> expected =
        row.failed ? std::vector<EngineErrorKind>{*row.failed} : std::vector<EngineErrorKind>{};
    EXPECT_EQ(failures(events), expected);
  }
}

// Takes one re-offer through three stages: the agent refuses the answer and nothing changes, the
// agent accepts it and only the version rises, and the completed change finally moves the media to
// the new port.
TEST(CallMediaEvents, AnAcceptedReofferRaisesTheVersionAndTheCompletedChangeMovesTheMedia) {
  Reoffered call(aes256_catalogue(SrtpPolicy::Offered), aes256_catalogue(SrtpPolicy::Offered));
  ASSERT_TRUE(call.session);
  sdp::SessionDescription moved = call.again();
  // The running stream sends to port 40000, so 40002 makes it visible at which stage the new
  // address is taken up.
  audio_of(moved).port = 40002;
  const std::string offer = moved.to_string();

  // The agent refusing the answer leaves the record as it was.
  call.agent.refuse_accept = ua::agent_errors::no_such_call();
  (void)call.offer(offer);
  EXPECT_EQ(call.ends.b.call(kCallB)->sdp_version, 1u);
  // The refusal is lifted and the list emptied, so the count of one below belongs to the second
  // attempt alone. The same offer is sent again, which also shows that the failed attempt does not
  // stand in its way.
  call.agent.refuse_accept.reset();
  call.agent.accepted.clear();

  EXPECT_TRUE(failures(call.offer(offer)).empty());
  ASSERT_EQ(call.agent.accepted.size(), 1u);
  EXPECT_EQ(call.ends.b.call(kCallB)->sdp_version, 2u);
  const sdp::SessionDescription answer = parsed(call.agent.accepted[0].description);
  EXPECT_EQ(answer.origin.session_version, 2u);
  // The answer keeps this end's key: the suite stayed.
  const auto& keyed = std::get<sdp::SdesKeyed>(call.session->agreed_stream()->keying);
  // Base64 of key and salt together is the form in which a crypto line carries them after inline:,
  // so the text can be searched for directly in the answer.
  const std::string running_key = util::base64_encode(keyed.local.keys.at(0).key.bytes.view());
  ASSERT_EQ(crypto_values(answer).size(), 1u);
  EXPECT_NE(crypto_values(answer)[0].find(running_key), std::string::npos);
  EXPECT_EQ(call.session->agreed_stream()->remote.port, 40000) << "nothing moves before the change completes";

  // The event carries this end's description first and the far end's second: B's accepted answer,
  // then A's offer. The far end's port is read from the latter.
  call.agent.events.push_back(ae::SessionChanged{kCallB, ae::Hold{}, call.agent.accepted[0].description, offer});
  (void)pump(call.ends.b, call.agent, at_ms(200));
  EXPECT_EQ(call_session(call.ends.b, kCallB), call.session) << "the same session runs on";
  EXPECT_EQ(call.session->agreed_stream()->remote.port, 40002);
  // The completed description is itself at version 2, so completing the change does not count the
  // version up a second time.
  EXPECT_EQ(call.ends.b.call(kCallB)->sdp_version, 2u);
}

TEST(CallMediaEvents, FingerprintsOfAnOfferCompareAsSets) {
  // No session is keyed by DTLS-SRTP in this build, so a re-offer never meets
  // a running certificate: the comparison it would run is checked here.
  const std::vector<std::string> running{"sha-256 AA:BB", "sha-256 CC:DD"};
  // An attribute before the m= line applies to the whole session and one after it to that section.
  // The two parameters are placed on either side of it, which is all that decides the level.
  const auto offer_with = [](std::string_view session_level, std::string_view section) {
    return parsed("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" +
                  std::string(session_level) + "m=audio 40000 UDP/TLS/RTP/SAVP 0\r\n" + std::string(section));
  };
  struct Row {
    const char* name;
    std::string session_level, section;
    bool same;
  };
  // Order and repeats must not matter, but the sets must be equal in both directions: an added
  // EE:FF differs, and so does one that replaces CC:DD. When the section names its own
  // fingerprints, those at session level are left out, so the EE:FF there does no harm.
  const Row rows[] = {
      {"the same two", "", "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\n", true},
      {"reordered", "", "a=fingerprint:sha-256 CC:DD\r\na=fingerprint:sha-256 AA:BB\r\n", true},
      {"with a duplicate", "",
       "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\na=fingerprint:sha-256 AA:BB\r\n", true},
      {"at session level", "a=fingerprint:sha-256 CC:DD\r\na=fingerprint:sha-256 AA:BB\r\n", "", true},
      {"the section's before the session's", "a=fingerprint:sha-256 EE:FF\r\n",
       "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\n", true},
      {"one more", "", "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\na=fingerprint:sha-256 EE:FF\r\n",
       false},
      {"another one", "", "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 EE:FF\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto named = call_sdp::offered_fingerprints(offer_with(row.session_level, row.section));
    // Checked apart from the comparison, so that a row expecting a difference cannot pass merely
    // because no fingerprint was read.
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(call_sdp::same_fingerprints(named, running), row.same);
  }
  EXPECT_TRUE(call_sdp::offered_fingerprints(offer_with("", "")).empty()) << "none named: nothing to compare";
}

// --- Forks ---

// B's answer to A's offer from an engine of its own seed, at `address`.
std::string answer_from(const sdp::SessionDescription& offer, const MediaOptions& options,
                        const util::SocketAddress& address, uint8_t seed) {
  // The engine exists just to provide a random generator. A seed of its own gives each branch a
  // different key, and the same seed is reused as the session id of the answer.
  Engine far{settings_with_seed(seed)};
  auto key = call_sdp::answer_sdes_key(options, offer.media, std::nullopt, far.media_rng());
  // Stays empty when no key could be chosen from the offer, as in the row without SRTP, and the
  // answer is then written without one.
  std::optional<sdp::KeySalt> sdes;
  if (key) sdes = std::move(key->key);
  auto answer = call_sdp::write_call_answer(options, offer, address, seed, 1, sdes, nullptr, std::nullopt);
  EXPECT_TRUE(answer);
  return answer ? answer->to_string() : std::string();
}

// One offer is answered by two branches, so both far ends hold the same SDES key of A. Once the
// sibling is confirmed, the engine must send it a re-offer with a fresh key. Without SRTP there is
// no shared key and so no re-offer.
TEST(CallMediaEvents, TheAnsweringBranchOfAForkedInviteIsOfferedAKeyOfItsOwn) {
  constexpr uint32_t kSibling = 12;
  struct Row {
    const char* name;
    SrtpPolicy policy;
    bool reoffered;
  };
  for (const Row row : {Row{"SDES", SrtpPolicy::Offered, true}, Row{"no SRTP", SrtpPolicy::NotOffered, false}}) {
    SCOPED_TRACE(row.name);
    const MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, row.policy);
    // The seed differs from 0xb1 and 0xb3, which the two answers use, so none of the three engines
    // draws the same keys.
    Engine a{settings_with_seed(0xa1)};
    const auto identity = call_sdp::media_ids_from_tag(kTagA);
    std::vector<call_sdp::SdesKeyEntry> keys;
    if (row.policy != SrtpPolicy::NotOffered) keys = call_sdp::offer_sdes_keys(options, a.media_rng());
    const sdp::SessionDescription offer =
        call_sdp::write_call_offer(options, address_a(), identity->sdp_session_id, 1, keys, nullptr, std::nullopt);
    // The record is built by hand in the state a sent offer leaves behind. It must be set before
    // the first event, since the answers are matched against its local description and the media
    // runs from its address.
    EngineCall record;
    record.catalogue = options;
    record.identity = *identity;
    record.local_description = offer;
    record.media_address = address_a();
    a.set_call(kCallA, std::move(record));

    QueueAgent agent;
    const std::string first = answer_from(offer, options, test::addr("192.0.2.2:50000"), 0xb1);
    const std::string second = answer_from(offer, options, test::addr("192.0.2.3:50000"), 0xb3);
    // The order matters. The test sets no record for the sibling, so CallForked has to tie it to
    // the first call before the sibling's own progress and confirmation arrive. The 200 repeats
    // the description of the 183.
    agent.events.push_back(ae::CallProgress{kCallA, ua::CallState::EarlyMedia, {183}, response(183, first), false});
    agent.events.push_back(ae::CallForked{kCallA, kSibling});
    agent.events.push_back(ae::CallProgress{kSibling, ua::CallState::EarlyMedia, {183}, response(183, second), false});
    agent.events.push_back(ae::CallConfirmed{kSibling, response(200, second), false});
    const auto events = pump(a, agent, at_ms(0));
    EXPECT_TRUE(failures(events).empty());
    ASSERT_TRUE(call_session(a, kCallA) && call_session(a, kSibling)) << "early media on both branches";
    EXPECT_EQ(a.fork_root(kSibling), kCallA);
    // Both branches receive on the one address that was offered, so it is counted twice and must
    // stay in use until the second of them ends.
    EXPECT_EQ(a.media_address_users(address_a()), 2u);
    EXPECT_NE(a.call(kSibling)->identity, a.call(kCallA)->identity) << "the sibling draws its own identity";

    if (!row.reoffered) {
      EXPECT_TRUE(agent.reoffers.empty());
    } else {
      ASSERT_EQ(agent.reoffers.size(), 1u);
      EXPECT_EQ(agent.reoffers[0].call, kSibling);
      const sdp::SessionDescription rekeyed = parsed(agent.reoffers[0].description);
      // The first offer went out as version 1 and the sibling carries that count on, so its own
      // re-offer is version 2.
      EXPECT_EQ(rekeyed.origin.session_version, 2u);
      ASSERT_EQ(crypto_values(rekeyed).size(), 1u);
      const std::string line = crypto_values(rekeyed)[0];
      // The same tag and suite as the line the branch's session runs, with a
      // key that is in no line of the first offer.
      const auto& keyed = std::get<sdp::SdesKeyed>(call_session(a, kSibling)->agreed_stream()->keying);
      // The text before inline: is the tag and the suite name, separated by a space. Both are
      // compared with the running session, so only the key may change.
      EXPECT_EQ(line.substr(0, line.find(" inline:")),
                std::to_string(keyed.local.tag) + " " + std::string(sdp::crypto_suite_name(keyed.local.suite)));
      // Skips the 7 characters of inline: and takes 40 characters of base64, which stand for 30
      // bytes of key and salt. Every line of the first offer is searched, since the new key must
      // not be one the other branch already knows.
      const std::string key = line.substr(line.find("inline:") + 7, 40);
      for (const std::string& offered : crypto_values(offer)) EXPECT_EQ(offered.find(key), std::string::npos);
    }

    // A second confirmation of the branch re-keys nothing: the fork is settled.
    agent.events.push_back(ae::CallConfirmed{kSibling, std::nullopt, false});
    (void)pump(a, agent, at_ms(10));
    // The list is not cleared in between, so it counts all re-offers since the start: still 1 with
    // SDES and 0 without.
    EXPECT_EQ(agent.reoffers.size(), row.reoffered ? 1u : 0u);

    // The other branch's record stays until its own end.
    agent.events.push_back(ended(kSibling));
    (void)pump(a, agent, at_ms(20));
    EXPECT_EQ(a.call(kSibling), nullptr);
    EXPECT_FALSE(a.fork_root(kSibling));
    ASSERT_NE(a.call(kCallA), nullptr);
    // The count drops from 2 to 1 here and to 0 after the next end. If the first end released the
    // address, the surviving call would lose its socket.
    EXPECT_EQ(a.media_address_users(address_a()), 1u);
    agent.events.push_back(ended(kCallA));
    (void)pump(a, agent, at_ms(30));
    EXPECT_EQ(a.call(kCallA), nullptr);
    EXPECT_EQ(a.media_address_users(address_a()), 0u);
    EXPECT_FALSE(a.call_uses_socket(address_a()));
  }
}

// --- Keys that could not be used ---

TEST(CallMediaEvents, AnAnswerWithUnusableKeysEndsTheCallWhenItIsConfirmed) {
  const std::string plain_answer =
      "v=0\r\no=- 9 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\nm=audio 50000 RTP/AVP 0\r\n"
      "a=rtpmap:0 PCMU/8000\r\n";
  // The plain answer with one line added. That separates an answer without any key from one whose
  // key is under a suite nobody knows; the two give different failures.
  const std::string unknown_crypto =
      plain_answer + "a=crypto:1 NO_SUCH_SUITE inline:WVNfX19abGxfX19yZWFsbHlfX19hX19rZXk=\r\n";
  struct Row {
    const char* name;
    SrtpPolicy policy;
    std::string answer;
    std::optional<EngineErrorKind> failed;
    std::optional<std::string> reason;
  };
  // The same failure shows up twice: as the kind in the Failed event when the answer arrives, and
  // as the text of the Reason header when the call is ended.
  const Row rows[] = {
      {"no SRTP, a plain answer", SrtpPolicy::NotOffered, plain_answer, std::nullopt, std::nullopt},
      {"SRTP required, a plain answer", SrtpPolicy::Required, plain_answer, EngineErrorKind::SrtpRequired,
       "SIP;cause=488;text=\"SRTP required\""},
      {"best effort, no usable crypto line", SrtpPolicy::BestEffort, unknown_crypto, EngineErrorKind::UnusableKeying,
       "SIP;cause=488;text=\"No usable SRTP key\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, row.policy);
    Engine a{settings_with_seed(0xa1)};
    const auto identity = call_sdp::media_ids_from_tag(kTagA);
    EngineCall record;
    record.catalogue = options;
    record.identity = *identity;
    record.local_description = call_sdp::write_call_offer(options, address_a(), identity->sdp_session_id, 1,
                                                          call_sdp::offer_sdes_keys(options, a.media_rng()), nullptr,
                                                          std::nullopt);
    record.media_address = address_a();
    a.set_call(kCallA, std::move(record));
    QueueAgent agent;
    agent.events.push_back(
        ae::CallProgress{kCallA, ua::CallState::EarlyMedia, {183}, response(183, row.answer), false});
    // The failure is reported as soon as the 183 brings the answer, while the hang-up has to wait
    // for the call to be confirmed.
    const auto early = pump(a, agent, at_ms(0));
    const std::vector<EngineErrorKind> expected =
        row.failed ? std::vector<EngineErrorKind>{*row.failed} : std::vector<EngineErrorKind>{};
    EXPECT_EQ(failures(early), expected);
    EXPECT_TRUE(agent.hung_up_with_reason.empty()) << "nothing ends before the call is up";

    // This 200 has no body, so nothing in it tells that the keys failed. The engine must have kept
    // that from the 183 in the call's record.
    agent.events.push_back(ae::CallConfirmed{kCallA, response(200, std::nullopt), false});
    (void)pump(a, agent, at_ms(100));
    if (!row.reason) {
      EXPECT_TRUE(agent.hung_up_with_reason.empty());
      // The row without a failure is done here, as the remaining checks describe the hang-up.
      continue;
    }
    ASSERT_EQ(agent.hung_up_with_reason.size(), 1u);
    EXPECT_EQ(agent.hung_up_with_reason[0].call, kCallA);
    EXPECT_EQ(ua::reason_header_value(agent.hung_up_with_reason[0].reasons), row.reason);
    EXPECT_FALSE(a.call(kCallA)->keying_failed) << "taken by the confirmation";
  }
}

// --- Session changes completed or given up ---

TEST(CallMediaEvents, APendingCodecChangeIsAdoptedWhenTheAudioFormatsMatchAndWithdrawnByAFinalFailure) {
  // The formats go into the m= line as they are, so a row can set payload types and their order
  // freely. The version goes into the o= line.
  const auto local_with = [](std::string_view formats, uint64_t version) {
    return "v=0\r\no=- 1 " + std::to_string(version) +
           " IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\nm=audio 50000 RTP/AVP " + std::string(formats) +
           "\r\n";
  };
  // Both events report a failed change. The one without a delay is final and withdraws the pending
  // codecs; the one with 2100 ms will be tried again and must leave them pending.
  const ae::SessionChangeFailed final_failure{kCallB, sip::StatusCode{488}, std::nullopt, std::nullopt};
  const ae::SessionChangeFailed retried{kCallB, sip::StatusCode{491}, util::Duration::from_millis(2100), std::nullopt};
  struct Row {
    const char* name;
    std::vector<ua::AgentEvent> before;
    std::string formats;
    bool adopted;
    bool pending_after;
  };
  // The pending list is exactly 8, so a description with 0 or with 8 0 does not match it and the
  // change stays pending. After the final failure even a matching 8 changes nothing, since there
  // is no pending change left to adopt.
  const Row rows[] = {
      {"the formats offered", {}, "8", true, false},
      {"other formats", {}, "0", false, true},
      {"the same formats in another order", {}, "8 0", false, true},
      {"withdrawn by a final failure", {final_failure}, "8", false, false},
      {"a failure that is retried", {retried}, "8", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    EngineCall record;
    record.catalogue = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered);
    record.media_address = address_b();
    // The record starts at version 3 and the completed description says 5, so the record must move
    // up to 5, whether or not the codecs are adopted.
    record.sdp_version = 3;
    // Holds the catalogue to switch to together with the formats that must come back for it to be
    // adopted. PCMA in the pending one against PCMU in the record makes the switch visible.
    record.pending_codecs = PendingCodecs{catalogue_of({media::CodecKind::Pcma}, SrtpPolicy::NotOffered), {"8"}};
    engine.set_call(kCallB, std::move(record));
    QueueAgent agent;
    for (const auto& event : row.before) agent.events.push_back(event);
    agent.events.push_back(ae::SessionChanged{kCallB, ae::Hold{}, local_with(row.formats, 5), std::nullopt});
    (void)pump(engine, agent, at_ms(0));
    const EngineCall& after = *engine.call(kCallB);
    EXPECT_EQ(after.catalogue.codecs.order,
              std::vector{row.adopted ? media::CodecKind::Pcma : media::CodecKind::Pcmu});
    EXPECT_EQ(after.pending_codecs.has_value(), row.pending_after);
    EXPECT_EQ(after.sdp_version, 5u) << "the larger of the record's and the description's";
    ASSERT_TRUE(after.local_description);
    EXPECT_EQ(after.local_description->origin.session_version, 5u);
  }
}

// --- The end of a call ---

// The compound RTCP packet's packet types and the SSRC of its BYE, read by
// the RFC 3550 framing (each packet's length in 32-bit words minus one).
struct Compound {
  std::vector<uint8_t> types;
  std::optional<uint32_t> bye_ssrc;
  bool framed = true;
};
// Walks the compound packet from header to header. It stops at the first one that is malformed,
// with framed set to false and the types read so far kept for the failure message.
Compound read_compound(const std::vector<uint8_t>& packet) {
  Compound out;
  size_t at = 0;
  while (at + 4 <= packet.size()) {
    // The field counts 32-bit words minus one, so a value of 7 gives 7 * 4 + 4 = 32 bytes. The
    // result is at least 4, which keeps the loop moving forward even when the field is 0.
    const size_t length = (size_t{packet[at + 2]} << 8 | packet[at + 3]) * 4 + 4;
    // The version in the top two bits must be 2, and the packet must end within the buffer. The
    // second test also guards the reads of the SSRC below.
    if ((packet[at] >> 6) != 2 || at + length > packet.size()) {
      out.framed = false;
      return out;
    }
    out.types.push_back(packet[at + 1]);
    // Packet type 203 is BYE and its low five bits count the sources. A BYE may name none, so the
    // SSRC is read only with a count of at least 1 and room for the 4 bytes after the header.
    if (packet[at + 1] == 203 && (packet[at] & 31) >= 1 && length >= 8) {
      out.bye_ssrc = uint32_t{packet[at + 4]} << 24 | uint32_t{packet[at + 5]} << 16 | uint32_t{packet[at + 6]} << 8 |
                     packet[at + 7];
    }
    at += length;
  }
  // One to three bytes left over end the loop without an error, so they are caught here: a
  // well-framed packet is used up exactly.
  out.framed = at == packet.size();
  return out;
}

TEST(CallMediaEvents, TheEndOfACallSendsTheFarewellByeAndReportsTheFinalFigures) {
  TwoEnds ends;
  const auto [a, b] = ends.connect_alike(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered), at_ms(0));
  ASSERT_TRUE(a && b);
  (void)drain_media_events(ends.b, at_ms(0));
  // 800 samples at 160 per packet make the 5 packets that the final figures are checked against.
  const std::vector<int16_t> audio = tone(160 * 5, 1000, 6000, 8000);
  // B is the sender here, because B's call is the one that ends and its statistics are the ones
  // reported.
  carry(*b, *a, address_b(), address_a(), audio, 0);
  ASSERT_EQ(b->packets_sent(), 5u);

  // Shows that a deadline exists beforehand; otherwise finding none after the end would prove
  // nothing.
  ASSERT_TRUE(ends.b.walk_media_timers().has_value()) << "the session's RTCP timer";
  QueueAgent agent;
  agent.events.push_back(ended(kCallB));
  const auto events = pump(ends.b, agent, at_ms(200));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ends.b.walk_media_timers(), std::nullopt) << "the ended session's deadline left the timer index";
  const auto* last = std::get_if<media_events::Ended>(&events[0].event);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->statistics.packets_sent, 5u);
  EXPECT_EQ(last->statistics.codec, media::CodecKind::Pcmu);

  const auto farewell = ends.b.pop_farewell();
  ASSERT_TRUE(farewell);
  EXPECT_EQ(farewell->call, kCallB);
  EXPECT_EQ(farewell->destination, test::addr("192.0.2.1:40001")) << "RTCP on the port above A's RTP";
  const Compound compound = read_compound(farewell->packet);
  EXPECT_TRUE(compound.framed);
  EXPECT_EQ(compound.types, (std::vector<uint8_t>{201, 202, 203})) << "RR, SDES, BYE";
  EXPECT_EQ(compound.bye_ssrc, 0xb0b0b0b0u) << "the SSRC of B's identity token";
  // One end of a call sends one farewell, so the queue must be empty after it.
  EXPECT_FALSE(ends.b.pop_farewell());

  // The test's own pointer keeps the session object alive after the engine has let it go, so it
  // can still be asked whether it has ended.
  EXPECT_TRUE(b->ended()) << "media exports refuse the session from now on";
  EXPECT_EQ(ends.b.call(kCallB), nullptr);
  EXPECT_TRUE(ends.b.media_weak(kCallB).expired() || !call_session(ends.b, kCallB));
  EXPECT_FALSE(ends.b.call_uses_socket(address_b()));

  // A second end of the same call finds nothing to do.
  agent.events.push_back(ended(kCallB));
  EXPECT_TRUE(pump(ends.b, agent, at_ms(300)).empty());
  EXPECT_FALSE(ends.b.pop_farewell());
}

// The report reaches the agent in every row, and the rows differ in what the agent makes of it. An
// event about its fate comes out only if it was sent or refused, and comes before Ended.
TEST(CallMediaEvents, TheQualityReportIsHandedToTheAgentAndItsFateReported) {
  struct Row {
    const char* name;
    ua::QualityReportOutcome outcome;
    bool refused;
    std::optional<bool> reported;
  };
  const Row rows[] = {
      {"nowhere to send it", ua::QualityReportOutcome::NowhereToSend, false, std::nullopt},
      {"sent", ua::QualityReportOutcome::Sent, false, true},
      {"refused", ua::QualityReportOutcome::Sent, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    const auto [a, b] = ends.connect_alike(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered), at_ms(0));
    ASSERT_TRUE(a && b);
    (void)drain_media_events(ends.b, at_ms(0));
    // Audio goes from A to B this time, so B has received a stream whose source it can name in the
    // report.
    carry(*a, *b, address_a(), address_b(), tone(160 * 5, 1000, 6000, 8000), 0);
    QueueAgent agent;
    agent.report_outcome = row.outcome;
    // The refusal is set next to an outcome of Sent, so the row also shows that the error decides
    // what is reported and not the outcome.
    if (row.refused) agent.refuse_report = ua::agent_errors::no_such_call();
    agent.events.push_back(ended(kCallB));
    const auto events = pump(ends.b, agent, at_ms(200));

    ASSERT_EQ(agent.reports.size(), 1u);
    const ua::QualityReport& report = agent.reports[0].report;
    EXPECT_EQ(agent.reports[0].call, kCallB);
    EXPECT_EQ(report.payload_type, 0);
    EXPECT_EQ(report.payload_name, "PCMU");
    EXPECT_EQ(report.sample_rate, 8000u);
    EXPECT_EQ(report.local_ssrc, 0xb0b0b0b0u);
    EXPECT_EQ(report.remote_ssrc, 0x5e55a11du) << "the SSRC of A's identity token";
    EXPECT_EQ(report.local_address, address_b());
    EXPECT_EQ(report.remote_address, address_a());

    // Events of other kinds are left out, and the order of these is kept, so the comparison fails
    // if Ended overtakes the report.
    std::vector<std::string> kinds;
    for (const auto& entry : events) {
      if (const auto* sent = std::get_if<media_events::QualityReportSent>(&entry.event)) {
        kinds.push_back(sent->ok ? "report sent" : "report refused");
      } else if (std::holds_alternative<media_events::Ended>(entry.event)) {
        kinds.push_back("ended");
      }
    }
    std::vector<std::string> expected;
    // With nowhere to send the report there is no event about it, neither as sent nor as refused.
    if (row.reported) expected.push_back(*row.reported ? "report sent" : "report refused");
    expected.push_back("ended");
    EXPECT_EQ(kinds, expected);
  }
}

TEST(CallMediaEvents, WhatTheSessionStillHeldComesOutBeforeItsEnd) {
  Engine engine;
  auto session = test::attach_session(engine, 1);
  // The figure is written straight into the session, as no packets flow here. Finding 7 in the
  // Ended event shows that the final figures come from this session.
  session->statistics.packets_sent = 7;
  test::queue_under_lock(*session, media_events::Stalled{util::Duration::from_secs(2)});
  QueueAgent agent;
  // Straight to the handler: the pump would have drained the woken session first.
  engine.handle_call_session_event(ended(1), agent, at_ms(0));
  // Both events come from the queue after the handler has run, the stall first. If the end
  // discarded what was still queued, Stalled would be missing.
  const auto events = drain_media_events(engine, at_ms(0));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<media_events::Stalled>(events[0].event));
  const auto* last = std::get_if<media_events::Ended>(&events[1].event);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->statistics.packets_sent, 7u);
  EXPECT_TRUE(session->ended());
  EXPECT_TRUE(engine.media_weak(1).expired());
}

// A call whose agent reaches its TURN server over a TCP or TLS connection:
// at the call's end the agent's zero-lifetime Refresh leaves on the outgoing
// media queue from the media socket, whose connection carries it, and the
// datagram it still had for a UDP destination leaves as a farewell.
TEST(CallMediaEvents, TheEndOfACallReleasesARelayOverAStreamFromItsMediaSocket) {
  const util::SocketAddress server = test::addr("198.51.100.9:3478");
  const util::SocketAddress far = test::addr("203.0.113.5:6000");
  // The log is shared between the test and the agent double, so the relay and the waiting datagram
  // can be laid out before the session takes ownership of the agent.
  auto log = std::make_shared<session_test::IceAgentLog>();
  log->over_stream = true;
  log->relays = {{.status = nat::RelayStatus::Held, .server = server}};
  log->datagrams.push_back(nat::IceTransmit{far, {7}, false});
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log),
                     endpoint::SeededRng(std::array<uint8_t, 32>{3}, false), 0});
  ASSERT_TRUE(session);
  // The refresh must leave from the socket whose connection leads to the server, so the session
  // has to know its address before the call ends.
  session->set_media_socket(address_b());
  Engine engine;
  EngineCall record;
  record.media_address = address_b();
  // The record goes in before the session is attached to it, under the same call number that the
  // ended event names.
  engine.set_call(4, std::move(record));
  engine.attach_media(4, session);
  QueueAgent agent;
  engine.handle_call_session_event(ended(4), agent, at_ms(0));

  // Packets for the stream have a queue of their own, apart from the farewells sent as datagrams,
  // and they carry the source address that picks the connection.
  const auto refresh = engine.pop_stream_farewell();
  ASSERT_TRUE(refresh) << "the relay's release was dropped";
  EXPECT_EQ(refresh->call, 4u);
  EXPECT_EQ(refresh->destination, server);
  EXPECT_EQ(refresh->source, address_b());
  EXPECT_EQ(refresh->packet, (std::vector<uint8_t>{0x00, 0x04}));
  EXPECT_FALSE(engine.pop_stream_farewell());
  std::vector<util::SocketAddress> farewells;
  // Other farewells may be in the queue as well, so it is emptied and then searched for the one to
  // the far address. Entries here have no source, unlike the one on the stream queue.
  while (const auto farewell = engine.pop_farewell()) {
    EXPECT_EQ(farewell->source, std::nullopt);
    farewells.push_back(farewell->destination);
  }
  EXPECT_NE(std::find(farewells.begin(), farewells.end(), far), farewells.end());
}

TEST(CallMediaEvents, ACallThatNeverHadMediaEndsWithoutEndedAndLeavesNothingBehind) {
  Engine engine;
  EngineCall record;
  record.media_address = address_b();
  // The same record is stored under two calls, so both count as users of the address and ending
  // one must leave the other's use in place.
  engine.set_call(5, record);
  engine.set_call(6, record);
  EXPECT_EQ(engine.media_address_users(address_b()), 2u);
  QueueAgent agent;
  agent.events.push_back(ended(5));
  // Ended reports the figures of a session. Without one there is nothing to report, so no event,
  // farewell or quality report may come out.
  EXPECT_TRUE(pump(engine, agent, at_ms(0)).empty());
  EXPECT_EQ(engine.call(5), nullptr);
  EXPECT_EQ(engine.media_address_users(address_b()), 1u) << "call 6 still uses the address";
  EXPECT_TRUE(engine.call_uses_socket(address_b()));
  EXPECT_FALSE(engine.pop_farewell());
  EXPECT_TRUE(agent.reports.empty());
}

}  // namespace
}  // namespace tavrin::engine
