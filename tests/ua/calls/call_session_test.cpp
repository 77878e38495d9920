// The session descriptions of a call on real SDP: the far end's hold (by
// direction and by the old unspecified address), this end's saved
// directions and rising version, hold and resume re-offers, the same-session
// test, this end's automatic answer, and SessionChanged.
#include <gtest/gtest.h>

#include <limits>

#include "call_fixture.hpp"
#include "core/sdp/parser.hpp"
#include "ua/call_session.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using sdp::MediaDirection;

// A description: the header lines (o= version, optional session c=) and the media text.
sdp::SessionDescription sdp_text(const std::string& media, uint64_t version = 1,
                                 const std::string& session_connection = "c=IN IP4 192.0.2.10\r\n",
                                 const std::string& session_attributes = "") {
  std::string text = "v=0\r\no=- 42 " + std::to_string(version) + " IN IP4 192.0.2.10\r\ns=-\r\n" +
                     session_connection + "t=0 0\r\n" + session_attributes + media;
  auto parsed = sdp::sdp_parse_default(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(sdp::SessionDescription{});
}

const std::string kAudio = "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

std::vector<MediaDirection> directions(const sdp::SessionDescription& description) {
  std::vector<MediaDirection> out;
  for (const auto& section : description.media) out.push_back(section.direction(description));
  return out;
}

TEST(CallSession, FarEndHold) {
  struct Case {
    const char* name;
    std::string session_connection;
    std::string media;
    uint8_t held_there;
  };
  const Case cases[] = {
      {"sendonly and a rejected line", "c=IN IP4 192.0.2.2\r\n",
       "m=audio 5000 RTP/AVP 0\r\na=sendonly\r\nm=audio 0 RTP/AVP 0\r\n", 1},
      {"sendonly and sendrecv", "c=IN IP4 192.0.2.2\r\n",
       "m=audio 5000 RTP/AVP 0\r\na=sendonly\r\nm=audio 5002 RTP/AVP 0\r\n", 0},
      {"inactive", "c=IN IP4 192.0.2.2\r\n", "m=audio 5000 RTP/AVP 0\r\na=inactive\r\n", 1},
      {"recvonly is no hold", "c=IN IP4 192.0.2.2\r\n", "m=audio 5000 RTP/AVP 0\r\na=recvonly\r\n", 0},
      {"unspecified session address", "c=IN IP4 0.0.0.0\r\n", "m=audio 5000 RTP/AVP 0\r\n", 1},
      {"a real media address overrides it", "c=IN IP4 0.0.0.0\r\n",
       "m=audio 5000 RTP/AVP 0\r\nc=IN IP4 192.0.2.2\r\n", 0},
      {"unspecified IPv6 media address", "", "m=audio 5000 RTP/AVP 0\r\nc=IN IP6 ::\r\n", 1},
      {"every line rejected", "c=IN IP4 192.0.2.2\r\n", "m=audio 0 RTP/AVP 0\r\na=sendonly\r\n", 0},
      {"no media", "c=IN IP4 0.0.0.0\r\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.held_there = 7;
    set_remote_description(call, sdp_text(c.media, 1, c.session_connection));
    EXPECT_EQ(call.held_there, c.held_there);
    EXPECT_TRUE(call.remote);
  }
}

TEST(CallSession, HoldAndResumeReoffersFromTheFirstDirections) {
  Call call;
  EXPECT_FALSE(reoffer_description(call, true)) << "nothing described yet";

  // The first description: a recvonly line and a plain one; a later
  // description with other directions does not change what was saved.
  set_local_description(call, sdp_text("m=audio 4000 RTP/AVP 0\r\na=recvonly\r\n" + kAudio, 9));
  set_local_description(call, sdp_text("m=audio 4000 RTP/AVP 0\r\na=sendonly\r\n" + kAudio, 7));
  EXPECT_EQ(call.saved_directions, (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(call.sdp_version, 9u) << "never lowered by a description with an older version";

  auto hold = reoffer_description(call, true);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->origin.session_version, 10u);
  EXPECT_EQ(hold->origin.session_id, 42u);
  EXPECT_EQ(directions(*hold), (std::vector<MediaDirection>{MediaDirection::Inactive, MediaDirection::Sendonly}));
  auto resume = reoffer_description(call, false);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->origin.session_version, 11u);
  EXPECT_EQ(directions(*resume), (std::vector<MediaDirection>{MediaDirection::Recvonly, MediaDirection::Sendrecv}));
  // Exactly one direction attribute per line, at the end.
  for (const auto& section : resume->media) {
    size_t count = std::count_if(section.attributes.begin(), section.attributes.end(),
                                 [](const auto& a) { return a.direction().has_value(); });
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(section.attributes.back().direction());
  }

  call.sdp_version = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(reoffer_description(call, false)->origin.session_version, std::numeric_limits<uint64_t>::max());
}

TEST(CallSession, ReofferOfADtlsStreamOffersActpass) {
  Call call;
  set_local_description(call, sdp_text("m=audio 4000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 AB:CD\r\n"
                                       "a=setup:active\r\na=sendrecv\r\na=inactive\r\n"));
  auto offer = reoffer_description(call, false);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offer->media[0].attribute("setup"));
  EXPECT_EQ(std::string(offer->media[0].attribute("setup")->value->c_str()), "actpass");
  EXPECT_EQ(directions(*offer), (std::vector<MediaDirection>{MediaDirection::Sendrecv}))
      << "the first direction attribute was the saved one";
}

TEST(CallSession, SameSession) {
  const std::string ice = "a=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n";
  Call call;
  EXPECT_FALSE(same_session(call, sdp_text(kAudio))) << "no far-end description";
  set_remote_description(call, sdp_text(kAudio + ice));

  struct Case {
    const char* name;
    std::string media;
    bool same;
  };
  const Case cases[] = {
      {"identical", kAudio + ice, true},
      {"hold and a new address and port",
       "m=audio 6000 RTP/AVP 0 8 101\r\nc=IN IP4 198.51.100.7\r\na=sendonly\r\n" + ice, true},
      {"protocol in another case", "m=audio 4000 rtp/avp 0 8 101\r\n" + ice, true},
      {"ice-pwd changed", kAudio + "a=ice-ufrag:F7gI\r\na=ice-pwd:another-password-here1\r\n", false},
      {"ice attributes gone", kAudio, false},
      {"formats reordered", "m=audio 4000 RTP/AVP 8 0 101\r\n" + ice, false},
      {"another media type", "m=video 4000 RTP/AVP 0 8 101\r\n" + ice, false},
      {"secure profile", "m=audio 4000 RTP/SAVP 0 8 101\r\n" + ice, false},
      {"crypto added", kAudio + ice + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
       false},
      {"a third line", kAudio + ice + "m=audio 4002 RTP/AVP 0\r\n" + ice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_session(call, sdp_text(c.media)), c.same);
  }
  // The same on a secure profile is never the same session.
  Call secure;
  set_remote_description(secure, sdp_text("m=audio 4000 RTP/SAVP 0\r\n"));
  EXPECT_FALSE(same_session(secure, sdp_text("m=audio 4000 RTP/SAVP 0\r\n")));
  Call empty;
  set_remote_description(empty, sdp_text(""));
  EXPECT_TRUE(same_session(empty, sdp_text(""))) << "no m= lines on either side";
}

TEST(CallSession, AnswersANewOfferFromItsOwnDescription) {
  Call call;
  EXPECT_FALSE(answer_description(call, sdp_text(kAudio), false));
  set_local_description(call, sdp_text("m=audio 4000 RTP/AVP 8 0\r\na=rtcp-mux\r\na=ptime:20\r\n"
                                       "a=candidate:1 1 UDP 2130706431 192.0.2.10 4000 typ host\r\n"
                                       "m=audio 4002 RTP/AVP 0\r\n",
                                       5));
  // The offer: PCMU, PCMA and events without rtcp-mux on line one; video on
  // line two, where this end has audio.
  auto offer = sdp_text("m=audio 5000 RTP/AVP 0 8 101\r\na=sendonly\r\nm=video 5002 RTP/AVP 96\r\n"
                        "a=rtpmap:96 H264/90000\r\n",
                        1, "c=IN IP4 192.0.2.2\r\n");
  auto answer = answer_description(call, offer, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->origin.session_version, 6u);
  EXPECT_EQ(call.sdp_version, 6u);
  ASSERT_EQ(answer->media.size(), 2u);
  const auto& audio = answer->media[0];
  EXPECT_EQ(audio.port, 4000);
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"0", "8"})) << "in the offer's order";
  EXPECT_FALSE(audio.has_attribute("rtcp-mux")) << "the offer did not ask for it";
  EXPECT_TRUE(audio.has_attribute("ptime"));
  EXPECT_TRUE(audio.has_attribute("candidate"));
  EXPECT_EQ(audio.direction(*answer), MediaDirection::Recvonly) << "answering sendonly";
  const auto& video = answer->media[1];
  EXPECT_EQ(video.port, 0);
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.formats, (std::vector<std::string>{"96"}));
  ASSERT_TRUE(answer->connection);
  EXPECT_EQ(answer->connection->address, "192.0.2.10");

  // On hold, a sendrecv offer is answered sendonly; rtcp-mux is copied when offered.
  auto held = answer_description(call, sdp_text("m=audio 5000 RTP/AVP 0\r\na=rtcp-mux\r\n"), true);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->media[0].direction(*held), MediaDirection::Sendonly);
  EXPECT_TRUE(held->media[0].has_attribute("rtcp-mux"));

  // Without any connection of its own there is nothing to answer with.
  Call unconnected;
  set_local_description(unconnected, sdp_text(kAudio, 1, ""));
  EXPECT_FALSE(answer_description(unconnected, sdp_text(kAudio), false));
}

TEST(CallSession, SessionChangedCarriesBothDescriptions) {
  UserAgent agent = make_agent();
  agent.queue_session_changed(5);
  EXPECT_TRUE(drain_events(agent).empty()) << "no such call";
  Call call;
  set_local_description(call, sdp_text(kAudio));
  set_remote_description(call, sdp_text("m=audio 5000 RTP/AVP 0\r\na=inactive\r\n"));
  call.held_here = 1;
  CallId id = agent.insert_call(std::move(call));
  agent.queue_session_changed(id);
  auto changed = events_of<agent_events::SessionChanged>(drain_events(agent));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].hold.local);
  EXPECT_TRUE(changed[0].hold.remote);
  ASSERT_TRUE(changed[0].local);
  EXPECT_NE(changed[0].local->find("m=audio 4000 RTP/AVP 0 8 101\r\n"), std::string::npos);
  ASSERT_TRUE(changed[0].remote);
  EXPECT_NE(changed[0].remote->find("a=inactive"), std::string::npos);
}

// A description's text read into a call's slot, empty or holding one: a
// text that parses fills the slot (in place when empty, replacing what it
// held otherwise); one that does not leaves the slot as it was.
TEST(CallSession, DescriptionTextReadIntoItsSlot) {
  const std::string kGood = "v=0\r\no=- 42 7 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n" + kAudio;
  const std::string kBad = "v=0\r\no=- 42 x IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n" + kAudio;
  struct Case {
    const char* name;
    bool held;
    const std::string* text;
    bool read;
    // The o= version and first port the slot holds afterwards; none for an empty slot.
    std::optional<std::pair<uint64_t, uint16_t>> after;
  };
  const Case cases[] = {
      {"empty slot, good text", false, &kGood, true, std::pair<uint64_t, uint16_t>{7, 4000}},
      {"empty slot, bad text", false, &kBad, false, std::nullopt},
      {"held slot, good text", true, &kGood, true, std::pair<uint64_t, uint16_t>{7, 4000}},
      {"held slot, bad text", true, &kBad, false, std::pair<uint64_t, uint16_t>{3, 5000}},
  };
  for (const Case& c : cases) {
    std::optional<sdp::SessionDescription> slot;
    if (c.held) slot = sdp_text("m=audio 5000 RTP/AVP 0\r\n", 3);
    EXPECT_EQ(read_description_into(slot, *c.text, sdp::SdpLimits{}), c.read) << c.name;
    ASSERT_EQ(slot.has_value(), c.after.has_value()) << c.name;
    if (!slot) continue;
    EXPECT_EQ(slot->origin.session_version, c.after->first) << c.name;
    ASSERT_EQ(slot->media.size(), 1u) << c.name;
    EXPECT_EQ(slot->media[0].port, c.after->second) << c.name;
    if (c.read) {
      EXPECT_EQ(*slot, *sdp::sdp_parse_default(*c.text)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::ua
