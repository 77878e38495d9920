// The engine's changes of a running call, each sent to an agent double that
// keeps the re-offer: codec changes as a table of the payload numbers the
// re-offer writes (opus keeps its number, the far end's other number is not
// taken, static formats need none, new codecs take the lowest free numbers,
// a call with all 32 dynamic numbers bound refuses), the crypto, fingerprint
// and setup lines kept; readdresses of two engines' running SDES call (the
// key kept for the same address, a new one for another, a refused section
// kept at port 0, a public address described, ICE refusing); ICE restarts of
// a call that runs none.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/engine.hpp"
#include "engine/two_ends_fixture.hpp"
#include "support/engine_doubles.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::engine {
namespace {

using two_ends::at_ms;

sdp::SessionDescription parse(const std::string& text) {
  auto parsed = sdp::sdp_parse_default(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *std::move(parsed) : sdp::SessionDescription{};
}

std::string description(std::string_view origin, std::string_view audio) {
  return "v=0\r\no=- 7 " + std::string(origin) + " IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" +
         std::string(audio);
}

// The lines of a description that start with `prefix`, the prefix cut off.
std::vector<std::string> lines_of(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    at = end + 2;
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// --- Codec changes ---

struct CodecRow {
  const char* what;
  std::vector<media::CodecKind> catalogue;
  bool dtmf;
  std::string local_audio;
  std::string remote_audio;
  // Numbers bound before the change, besides those the descriptions name.
  call_sdp::PayloadTypeMap bound;
  std::vector<std::string_view> names;
  // Expected: the m=audio line after "m=audio ", and rtpmap values that
  // must be there and must not; or the refusal.
  std::string media_line;
  std::vector<std::string> rtpmaps;
  std::vector<std::string> absent_rtpmaps;
  std::optional<EngineErrorKind> refusal;
};

call_sdp::PayloadTypeMap every_number_bound() {
  call_sdp::PayloadTypeMap out;
  for (unsigned n = 96; n <= 127; ++n) {
    out[static_cast<uint8_t>(n)] = call_sdp::PayloadBinding{"x-other" + std::to_string(n), 8000, std::nullopt};
  }
  return out;
}

TEST(CodecChange, ReofferKeepsPayloadNumbersStable) {
  using K = media::CodecKind;
  const std::string opus_pcmu = "m=audio 40000 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\na=sendrecv\r\n";
  const std::vector<CodecRow> rows = {
      {"opus, PCMU to PCMU, opus keeps opus's number", {K::Opus, K::Pcmu}, false, opus_pcmu, opus_pcmu, {},
       {"PCMU", "opus"}, "40000 RTP/AVP 0 96", {"96 opus/48000/2"}, {}, {}},
      {"the far end's 111 for opus: this end's 96 is written", {K::Opus}, false,
       "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
       "m=audio 50000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", {}, {"opus", "PCMU"}, "40000 RTP/AVP 96 0",
       {"96 opus/48000/2"}, {"111 opus/48000/2"}, {}},
      {"G722 needs no new number", {K::Opus}, false, "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
       "m=audio 50000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", {}, {"G722", "opus"}, "40000 RTP/AVP 9 96",
       {"96 opus/48000/2"}, {}, {}},
      {"L16/16000 takes 97, the telephone events of other rates 98 and 99", {K::Opus}, true,
       "m=audio 40000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n",
       "m=audio 50000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n", {},
       {"opus", "L16/16000"}, "40000 RTP/AVP 96 97 98 99",
       {"96 opus/48000/2", "97 L16/16000", "98 telephone-event/48000", "99 telephone-event/16000"}, {}, {}},
      {"PCMU alone on a call with every dynamic number bound", {K::Opus}, false,
       "m=audio 40000 RTP/AVP 0\r\n", "m=audio 50000 RTP/AVP 0\r\n", every_number_bound(), {"PCMU"},
       "40000 RTP/AVP 0", {}, {}, {}},
      {"a codec that needs a number on such a call", {K::Opus}, false, "m=audio 40000 RTP/AVP 0\r\n",
       "m=audio 50000 RTP/AVP 0\r\n", every_number_bound(), {"PCMU", "opus"}, "", {}, {},
       EngineErrorKind::NoPayloadType},
      {"a name this build lacks", {K::Opus}, false, opus_pcmu, opus_pcmu, {}, {"G7222"}, "", {}, {},
       EngineErrorKind::UnsupportedCodec},
      {"no audio section with a port", {K::Opus}, false, "m=audio 0 RTP/AVP 0\r\n", "m=audio 0 RTP/AVP 0\r\n", {},
       {"PCMU"}, "", {}, {}, EngineErrorKind::StreamRefused},
  };
  size_t offered = 0;
  size_t refused = 0;
  for (const CodecRow& row : rows) {
    SCOPED_TRACE(row.what);
    Engine engine(two_ends::settings_with_seed(0xa1));
    test::QueueAgent agent;
    EngineCall record{.catalogue = two_ends::catalogue_of(row.catalogue, SrtpPolicy::NotOffered)};
    record.catalogue.offer_dtmf = row.dtmf;
    record.catalogue.offer_rtcp_xr = false;
    record.local_description = parse(description("3", row.local_audio));
    record.remote_description = parse(description("9", row.remote_audio));
    record.media_address = two_ends::address_a();
    record.payload_types = row.bound;
    record.sdp_version = 3;
    engine.set_call(two_ends::kCallA, std::move(record));

    auto changed = engine.change_codecs(agent, two_ends::kCallA, row.names, at_ms(1000));
    const EngineCall* after = engine.call(two_ends::kCallA);
    ASSERT_NE(after, nullptr);
    if (row.refusal) {
      ++refused;
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().kind, *row.refusal) << changed.error().text();
      EXPECT_TRUE(agent.reoffers.empty());
      EXPECT_FALSE(after->pending_codecs);
      EXPECT_EQ(after->payload_types, row.bound);
      continue;
    }
    ++offered;
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_EQ(agent.reoffers.size(), 1u);
    const std::string& sent = agent.reoffers[0].description;
    EXPECT_EQ(lines_of(sent, "m=audio "), std::vector<std::string>{row.media_line}) << sent;
    EXPECT_EQ(lines_of(sent, "o=- 7 "), std::vector<std::string>{"4 IN IP4 192.0.2.1"});
    const std::vector<std::string> rtpmaps = lines_of(sent, "a=rtpmap:");
    for (const std::string& line : row.rtpmaps) EXPECT_TRUE(contains(rtpmaps, line)) << line << " in " << sent;
    for (const std::string& line : row.absent_rtpmaps) EXPECT_FALSE(contains(rtpmaps, line)) << line;
    // The change waits for the answer; the call remembers the numbers it sent.
    ASSERT_TRUE(after->pending_codecs);
    EXPECT_EQ(after->catalogue.codecs.order, row.catalogue);
    for (const std::string& line : row.rtpmaps) {
      const auto number = static_cast<uint8_t>(std::stoul(line));
      EXPECT_TRUE(after->payload_types.contains(number)) << line;
    }
  }
  EXPECT_EQ(offered, 5u);
  EXPECT_EQ(refused, 3u);
}

// The audio section's other lines stay: crypto, fingerprint, and the setup
// role turned into actpass for the re-offer.
TEST(CodecChange, ReofferKeepsCryptoAndFingerprintLines) {
  const std::string crypto = "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  const std::string fingerprint =
      "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF";
  Engine engine(two_ends::settings_with_seed(0xa1));
  test::QueueAgent agent;
  EngineCall record{.catalogue = two_ends::catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered)};
  record.catalogue.offer_dtmf = false;
  record.local_description = parse(description(
      "1", "m=audio 40000 RTP/SAVP 0\r\na=crypto:" + crypto + "\r\na=fingerprint:" + fingerprint +
               "\r\na=setup:active\r\na=sendrecv\r\n"));
  record.media_address = two_ends::address_a();
  engine.set_call(two_ends::kCallA, std::move(record));
  const std::vector<std::string_view> names = {"PCMA", "PCMU"};
  ASSERT_TRUE(engine.change_codecs(agent, two_ends::kCallA, names, at_ms(1000)));
  ASSERT_EQ(agent.reoffers.size(), 1u);
  const std::string& sent = agent.reoffers[0].description;
  EXPECT_EQ(lines_of(sent, "m=audio "), std::vector<std::string>{"40000 RTP/SAVP 8 0"});
  EXPECT_EQ(lines_of(sent, "a=crypto:"), std::vector<std::string>{crypto});
  EXPECT_EQ(lines_of(sent, "a=fingerprint:"), std::vector<std::string>{fingerprint});
  EXPECT_EQ(lines_of(sent, "a=setup:"), std::vector<std::string>{"actpass"});
}

// A refusal of the agent (a change already running) leaves the call as it was.
TEST(CodecChange, AnAgentsRefusalChangesNothing) {
  Engine engine(two_ends::settings_with_seed(0xa1));
  test::QueueAgent agent;
  agent.refuse_reoffer = ua::agent_errors::change_in_progress();
  EngineCall record{.catalogue = two_ends::catalogue_of({media::CodecKind::Opus}, SrtpPolicy::NotOffered)};
  record.local_description = parse(description("1", "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n"));
  record.media_address = two_ends::address_a();
  engine.set_call(two_ends::kCallA, std::move(record));
  const std::vector<std::string_view> names = {"L16/8000"};
  auto changed = engine.change_codecs(agent, two_ends::kCallA, names, at_ms(1000));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, EngineErrorKind::Signalling);
  EXPECT_EQ(changed.error().text(), "user agent: a session change is already running");
  const EngineCall* after = engine.call(two_ends::kCallA);
  EXPECT_FALSE(after->pending_codecs);
  EXPECT_TRUE(after->payload_types.empty());
  // No record: the call is not the stack's to describe.
  EXPECT_EQ(engine.change_codecs(agent, 99, names, at_ms(1000)).error().kind, EngineErrorKind::NoSuchCall);
}

// --- Readdressing a running SDES call ---

struct ReaddressRow {
  const char* what;
  const char* media;
  std::optional<const char*> public_address;
  // The described port and address, and whether the key is new.
  std::string media_line;
  std::string connection;
  bool new_key;
};

TEST(MediaReaddress, ANewDescribedAddressDrawsANewKey) {
  const std::vector<ReaddressRow> rows = {
      {"the same address keeps the key", "192.0.2.1:40000", std::nullopt, "40000", "IN IP4 192.0.2.1", false},
      {"another port draws a new key", "192.0.2.1:40100", std::nullopt, "40100", "IN IP4 192.0.2.1", true},
      {"a public address is described instead", "192.0.2.1:40100", "203.0.113.5:4000", "4000", "IN IP4 203.0.113.5",
       true},
      {"a public address equal to the old one keeps the key", "192.0.2.1:40100", "192.0.2.1:40000", "40000",
       "IN IP4 192.0.2.1", false},
  };
  size_t rekeyed = 0;
  for (const ReaddressRow& row : rows) {
    SCOPED_TRACE(row.what);
    two_ends::TwoEnds ends;
    const MediaOptions options = two_ends::catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered);
    ends.connect_alike(options, at_ms(0));
    // A refused second section rides along.
    EngineCall* record = ends.a.call(two_ends::kCallA);
    ASSERT_NE(record, nullptr);
    sdp::SessionDescription& local = *record->local_description;
    local.media.push_back(parse(description("1", "m=video 0 RTP/AVP 31\r\n")).media[0]);
    const std::string before = local.to_string();

    test::QueueAgent agent;
    const auto media = test::addr(row.media);
    std::optional<util::SocketAddress> advertised;
    if (row.public_address) advertised = test::addr(*row.public_address);
    ASSERT_TRUE(ends.a.readdress_media(agent, two_ends::kCallA, media, advertised, at_ms(100)));
    ASSERT_EQ(agent.reoffers.size(), 1u);
    const std::string& sent = agent.reoffers[0].description;
    const auto audio = lines_of(sent, "m=audio ");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].substr(0, audio[0].find(' ')), row.media_line);
    EXPECT_EQ(lines_of(sent, "m=video "), std::vector<std::string>{"0 RTP/AVP 31"});
    EXPECT_EQ(lines_of(sent, "c="), std::vector<std::string>{row.connection});
    // The offer listed a line per suite; a new key is one line, of the
    // suite and tag the session runs on, with a key none of them had.
    const auto key_before = lines_of(before, "a=crypto:");
    const auto key_after = lines_of(sent, "a=crypto:");
    ASSERT_EQ(key_before.size(), 2u);
    if (row.new_key) {
      ASSERT_EQ(key_after.size(), 1u);
      const std::string head = key_after[0].substr(0, key_after[0].find("inline:"));
      const auto same_suite = std::find_if(key_before.begin(), key_before.end(), [&](const std::string& line) {
        return line.rfind(head, 0) == 0;
      });
      ASSERT_NE(same_suite, key_before.end()) << key_after[0];
      EXPECT_FALSE(contains(key_before, key_after[0]));
    } else {
      EXPECT_EQ(key_after, key_before);
    }
    rekeyed += row.new_key ? 1 : 0;
    const EngineCall* after = ends.a.call(two_ends::kCallA);
    EXPECT_EQ(after->media_address, media);
    EXPECT_EQ(after->advertised_address, advertised);
  }
  EXPECT_EQ(rekeyed, 2u);
}

TEST(MediaReaddress, RefusalsLeaveTheCallAsItWas) {
  two_ends::TwoEnds ends;
  ends.connect_alike(two_ends::catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered), at_ms(0));
  const util::SocketAddress moved = test::addr("192.0.2.1:40100");
  test::QueueAgent agent;
  agent.refuse_reoffer = ua::agent_errors::change_in_progress();
  auto refused = ends.a.readdress_media(agent, two_ends::kCallA, moved, std::nullopt, at_ms(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Signalling);
  EXPECT_EQ(ends.a.call(two_ends::kCallA)->media_address, two_ends::address_a());
  EXPECT_EQ(ends.a.readdress_media(agent, 99, moved, std::nullopt, at_ms(100)).error().kind,
            EngineErrorKind::NoSuchCall);

  // A session that runs ICE moves by a restart only.
  auto session = two_ends::call_session(ends.a, two_ends::kCallA);
  ASSERT_TRUE(session);
  {
    MediaSessionGuard guard(*session);
    session->ice() = LiteSessionIce{};
  }
  test::QueueAgent polite;
  EXPECT_EQ(ends.a.readdress_media(polite, two_ends::kCallA, moved, std::nullopt, at_ms(100)).error().kind,
            EngineErrorKind::MovesWithIce);
  EXPECT_TRUE(polite.reoffers.empty());
  {
    MediaSessionGuard guard(*session);
    session->ice() = NoSessionIce{};
  }
  // A call with no ICE parameters has nothing to restart.
  EXPECT_EQ(ends.a.restart_ice(polite, two_ends::kCallA, at_ms(100)).error().kind, EngineErrorKind::NoIce);
  EXPECT_EQ(ends.a.restart_ice(polite, 99, at_ms(100)).error().kind, EngineErrorKind::NoSuchCall);
  EXPECT_TRUE(polite.reoffers.empty());
}

}  // namespace
}  // namespace tavrin::engine
