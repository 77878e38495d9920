// The offer/answer examples of RFC 3264 section 10 and RFC 4317, in their
// published text (host names, and RFC 4317's subject line of one space).
// Each offer is answered by build_sdp_answer with the answerer's choices, and
// the answer is compared with the RFC's: it differs only where this library
// always writes differently (s=-, a direction line in every accepted stream,
// a rejected stream as its m= line alone). What the RFC's own answers settle is
// read with the steps of read_answered_media that need no address; the whole
// read needs IP addresses, so on these texts it stops at the host names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/answer.hpp"
#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"

namespace tavrin::sdp {
namespace {

using D = MediaDirection;
using Lines = std::vector<std::string>;

std::string crlf(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

SessionDescription parse(const Lines& lines) {
  auto parsed = sdp_parse_default(crlf(lines));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().fmt();
  return parsed ? std::move(*parsed) : SessionDescription{};
}

AnswerStream accept(uint16_t port, Lines formats, D direction = D::Sendrecv) {
  AnswerStream s;
  s.port = port;
  s.formats = std::move(formats);
  s.direction = direction;
  return s;
}

using Entries = std::vector<std::optional<AnswerStream>>;

// The answer text for the answerer's own o= and c= values (host names allowed).
std::string answer(const SessionDescription& offer, const char* user, uint64_t id, uint64_t version, const char* host,
                   const char* connection_host, Entries entries) {
  SdpOrigin origin;
  origin.username = user;
  origin.session_id = id;
  origin.session_version = version;
  origin.net_type = "IN";
  origin.addr_type = "IP4";
  origin.address = host;
  auto built = build_sdp_answer(offer, origin, SdpConnection{"IN", "IP4", connection_host}, entries);
  EXPECT_TRUE(built.has_value()) << built.error().fmt();
  return built ? built->to_string() : std::string();
}

// What the RFC's answer settles for one stream, from the offerer's side.
ChosenCodec settled(const SessionDescription& offer, const SessionDescription& answer, size_t n) {
  auto pairs = map_answer_formats(offer.media[n], answer.media[n]);
  auto chosen = choose_codec(offer.media[n], answer.media[n], pairs);
  EXPECT_TRUE(chosen.has_value()) << "stream " << n;
  return chosen ? std::move(*chosen) : ChosenCodec{};
}

// RFC 3264 section 10.1, Basic Exchange.
const Lines k3264Offer = {"v=0",
                          "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com",
                          "s=",
                          "c=IN IP4 host.anywhere.com",
                          "t=0 0",
                          "m=audio 49170 RTP/AVP 0",
                          "a=rtpmap:0 PCMU/8000",
                          "m=video 51372 RTP/AVP 31",
                          "a=rtpmap:31 H261/90000",
                          "m=video 53000 RTP/AVP 32",
                          "a=rtpmap:32 MPV/90000"};
const Lines k3264Answer = {"v=0",
                           "o=bob 2890844730 2890844730 IN IP4 host.example.com",
                           "s=",
                           "c=IN IP4 host.example.com",
                           "t=0 0",
                           "m=audio 49920 RTP/AVP 0",
                           "a=rtpmap:0 PCMU/8000",
                           "m=video 0 RTP/AVP 31",
                           "m=video 53000 RTP/AVP 32",
                           "a=rtpmap:32 MPV/90000"};
const Lines k3264Reoffer = {"v=0",
                            "o=bob 2890844730 2890844731 IN IP4 host.example.com",
                            "s=",
                            "c=IN IP4 host.example.com",
                            "t=0 0",
                            "m=audio 65422 RTP/AVP 0",
                            "a=rtpmap:0 PCMU/8000",
                            "m=video 0 RTP/AVP 31",
                            "m=video 53000 RTP/AVP 32",
                            "a=rtpmap:32 MPV/90000",
                            "m=audio 51434 RTP/AVP 110",
                            "a=rtpmap:110 telephone-events/8000",
                            "a=recvonly"};
const Lines k3264Reanswer = {"v=0",
                             "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com",
                             "s=",
                             "c=IN IP4 host.anywhere.com",
                             "t=0 0",
                             "m=audio 49170 RTP/AVP 0",
                             "a=rtpmap:0 PCMU/8000",
                             "m=video 0 RTP/AVP 31",
                             "a=rtpmap:31 H261/90000",
                             "m=video 53000 RTP/AVP 32",
                             "a=rtpmap:32 MPV/90000",
                             "m=audio 53122 RTP/AVP 110",
                             "a=rtpmap:110 telephone-events/8000",
                             "a=sendonly"};

TEST(SdpRfc3264, BasicExchange) {
  SessionDescription offer = parse(k3264Offer);
  EXPECT_EQ(answer(offer, "bob", 2890844730, 2890844730, "host.example.com", "host.example.com",
                   {accept(49920, {"0"}), std::nullopt, accept(53000, {"32"})}),
            crlf({"v=0", "o=bob 2890844730 2890844730 IN IP4 host.example.com", "s=-", "c=IN IP4 host.example.com",
                  "t=0 0", "m=audio 49920 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv", "m=video 0 RTP/AVP 31",
                  "m=video 53000 RTP/AVP 32", "a=rtpmap:32 MPV/90000", "a=sendrecv"}));

  SessionDescription rfc_answer = parse(k3264Answer);
  EXPECT_EQ(settled(offer, rfc_answer, 0).codec.encoding, "PCMU");
  EXPECT_EQ(settled(offer, rfc_answer, 2).codec.encoding, "MPV");
  // The rejected stream carries nothing, before any address is looked at.
  auto rejected = read_answered_media(offer, rfc_answer, 1);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_FALSE(rejected->has_value());
  // A host name is no connection address: the library resolves no names.
  auto audio = read_answered_media(offer, rfc_answer, 0);
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error(), SdpError::no_connection_address(0));

  // Bob's re-offer moves the audio port and adds a receive-only event stream;
  // Alice answers it send-only. The RFC's answer keeps the rtpmap line of the
  // rejected video stream; this library writes a rejected stream bare.
  SessionDescription reoffer = parse(k3264Reoffer);
  EXPECT_EQ(answer(reoffer, "alice", 2890844526, 2890844527, "host.anywhere.com", "host.anywhere.com",
                   {accept(49170, {"0"}), std::nullopt, accept(53000, {"32"}), accept(53122, {"110"})}),
            crlf({"v=0", "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com", "s=-",
                  "c=IN IP4 host.anywhere.com", "t=0 0", "m=audio 49170 RTP/AVP 0", "a=rtpmap:0 PCMU/8000",
                  "a=sendrecv", "m=video 0 RTP/AVP 31", "m=video 53000 RTP/AVP 32", "a=rtpmap:32 MPV/90000",
                  "a=sendrecv", "m=audio 53122 RTP/AVP 110", "a=rtpmap:110 telephone-events/8000", "a=sendonly"}));
  SessionDescription reanswer = parse(k3264Reanswer);
  EXPECT_EQ(reoffer.media[3].direction(reoffer), D::Recvonly);
  EXPECT_EQ(reanswer.media[3].direction(reanswer), D::Sendonly);
  // The RFC spells the event format "telephone-events", which is not the
  // RFC 4733 name, so it counts as a codec of its own.
  ChosenCodec events = settled(reoffer, reanswer, 3);
  EXPECT_EQ(events.codec.encoding, "telephone-events");
  EXPECT_EQ(events.local_payload_type, 110);
  EXPECT_FALSE(agree_telephone_event(reoffer.media[3], reanswer.media[3],
                                     map_answer_formats(reoffer.media[3], reanswer.media[3]), 8000)
                   .has_value());
}

// RFC 3264 section 10.2, One of N Codec Selection.
TEST(SdpRfc3264, OneOfNCodecSelection) {
  SessionDescription offer = parse({"v=0", "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com", "s=",
                                    "c=IN IP4 host.anywhere.com", "t=0 0", "m=audio 62986 RTP/AVP 0 4 18",
                                    "a=rtpmap:0 PCMU/8000", "a=rtpmap:4 G723/8000", "a=rtpmap:18 G729/8000",
                                    "a=inactive"});
  EXPECT_EQ(answer(offer, "bob", 2890844730, 2890844731, "host.example.com", "host.example.com",
                   {accept(54344, {"0", "4"})}),
            crlf({"v=0", "o=bob 2890844730 2890844731 IN IP4 host.example.com", "s=-", "c=IN IP4 host.example.com",
                  "t=0 0", "m=audio 54344 RTP/AVP 0 4", "a=rtpmap:0 PCMU/8000", "a=rtpmap:4 G723/8000",
                  "a=inactive"}));
  SessionDescription rfc_answer =
      parse({"v=0", "o=bob 2890844730 2890844731 IN IP4 host.example.com", "s=", "c=IN IP4 host.example.com",
             "t=0 0", "m=audio 54344 RTP/AVP 0 4", "a=rtpmap:0 PCMU/8000", "a=rtpmap:4 G723/8000", "a=inactive"});
  EXPECT_EQ(map_answer_formats(offer.media[0], rfc_answer.media[0]), (std::vector<FormatPair>{{0, 0}, {4, 4}}));
  EXPECT_EQ(settled(offer, rfc_answer, 0).codec.encoding, "PCMU");

  SessionDescription reoffer = parse({"v=0", "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com", "s=",
                                      "c=IN IP4 host.anywhere.com", "t=0 0", "m=audio 62986 RTP/AVP 4",
                                      "a=rtpmap:4 G723/8000", "a=sendrecv"});
  EXPECT_EQ(answer(reoffer, "bob", 2890844730, 2890844732, "host.example.com", "host.example.com",
                   {accept(54344, {"4"})}),
            crlf({"v=0", "o=bob 2890844730 2890844732 IN IP4 host.example.com", "s=-", "c=IN IP4 host.example.com",
                  "t=0 0", "m=audio 54344 RTP/AVP 4", "a=rtpmap:4 G723/8000", "a=sendrecv"}));
}

// RFC 4317's offers and answers: the subject line holds a single space.
const Lines k4317AudioVideoOffer = {"v=0",
                                    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                                    "s= ",
                                    "c=IN IP4 host.atlanta.example.com",
                                    "t=0 0",
                                    "m=audio 49170 RTP/AVP 0 8 97",
                                    "a=rtpmap:0 PCMU/8000",
                                    "a=rtpmap:8 PCMA/8000",
                                    "a=rtpmap:97 iLBC/8000",
                                    "m=video 51372 RTP/AVP 31 32",
                                    "a=rtpmap:31 H261/90000",
                                    "a=rtpmap:32 MPV/90000"};

Lines bob_head(uint64_t version, const char* connection_host = "host.biloxi.example.com") {
  return {"v=0", "o=bob 2808844564 " + std::to_string(version) + " IN IP4 host.biloxi.example.com", "s=-",
          std::string("c=IN IP4 ") + connection_host, "t=0 0"};
}

Lines alice_head(uint64_t version) {
  return {"v=0", "o=alice 2890844526 " + std::to_string(version) + " IN IP4 host.atlanta.example.com", "s=-",
          "c=IN IP4 host.atlanta.example.com", "t=0 0"};
}

Lines joined(Lines head, const Lines& body) {
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

std::string bob_answers(const Lines& offer, uint64_t version, Entries entries,
                        const char* connection_host = "host.biloxi.example.com") {
  return answer(parse(offer), "bob", 2808844564, version, "host.biloxi.example.com", connection_host,
                std::move(entries));
}

std::string alice_answers(const Lines& offer, uint64_t version, Entries entries) {
  return answer(parse(offer), "alice", 2890844526, version, "host.atlanta.example.com", "host.atlanta.example.com",
                std::move(entries));
}

TEST(SdpRfc4317, CodecNegotiationAndSelection) {
  // 2.1: one codec of each stream accepted.
  EXPECT_EQ(bob_answers(k4317AudioVideoOffer, 2808844564, {accept(49174, {"0"}), accept(49170, {"32"})}),
            crlf(joined(bob_head(2808844564), {"m=audio 49174 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv",
                                               "m=video 49170 RTP/AVP 32", "a=rtpmap:32 MPV/90000", "a=sendrecv"})));

  // 2.2: video declined (the RFC keeps its rtpmap line), then narrowed to PCMU.
  EXPECT_EQ(bob_answers(k4317AudioVideoOffer, 2808844564, {accept(49172, {"0", "8"}), std::nullopt}),
            crlf(joined(bob_head(2808844564), {"m=audio 49172 RTP/AVP 0 8", "a=rtpmap:0 PCMU/8000",
                                               "a=rtpmap:8 PCMA/8000", "a=sendrecv", "m=video 0 RTP/AVP 31"})));
  const Lines second_offer = {"v=0",
                              "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com",
                              "s= ",
                              "c=IN IP4 host.atlanta.example.com",
                              "t=0 0",
                              "m=audio 51372 RTP/AVP 0",
                              "a=rtpmap:0 PCMU/8000",
                              "m=video 0 RTP/AVP 31",
                              "a=rtpmap:31 H261/90000"};
  EXPECT_EQ(bob_answers(second_offer, 2808844565, {accept(49172, {"0"}), std::nullopt}),
            crlf(joined(bob_head(2808844565),
                        {"m=audio 49172 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv", "m=video 0 RTP/AVP 31"})));

  // 2.3: Bob answers iLBC under his own number 99. An answer built here keeps
  // the offered numbers, so 99 is no offered format; reading the RFC's answer
  // pairs Alice's 97 with Bob's 99.
  auto renumbered = build_sdp_answer(parse(k4317AudioVideoOffer), SdpOrigin{}, SdpConnection{},
                                     Entries{accept(49172, {"99"}), accept(51374, {"31"})});
  ASSERT_FALSE(renumbered.has_value());
  EXPECT_EQ(renumbered.error(), SdpError::no_offered_format(0));
  SessionDescription offer = parse(k4317AudioVideoOffer);
  SessionDescription ilbc = parse({"v=0", "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com", "s= ",
                                   "c=IN IP4 host.biloxi.example.com", "t=0 0", "m=audio 49172 RTP/AVP 99",
                                   "a=rtpmap:99 iLBC/8000", "m=video 51374 RTP/AVP 31", "a=rtpmap:31 H261/90000"});
  EXPECT_EQ(map_answer_formats(offer.media[0], ilbc.media[0]), (std::vector<FormatPair>{{97, 99}}));
  ChosenCodec audio = settled(offer, ilbc, 0);
  EXPECT_EQ(audio.codec.encoding, "iLBC");
  EXPECT_EQ(audio.local_payload_type, 97);
  EXPECT_EQ(audio.remote_payload_type, 99);
  EXPECT_EQ(settled(offer, ilbc, 1).codec.encoding, "H261");

  // 2.4: a second, send-only stream of telephone events is answered receive-only.
  const Lines two_streams = {"v=0",
                             "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                             "s= ",
                             "c=IN IP4 host.atlanta.example.com",
                             "t=0 0",
                             "m=audio 49170 RTP/AVP 0 97",
                             "a=rtpmap:0 PCMU/8000",
                             "a=rtpmap:97 iLBC/8000",
                             "m=audio 49172 RTP/AVP 98",
                             "a=rtpmap:98 telephone-event/8000",
                             "a=sendonly"};
  EXPECT_EQ(bob_answers(two_streams, 2808844564, {accept(49172, {"97"}), accept(49174, {"98"})}),
            crlf(joined(bob_head(2808844564),
                        {"m=audio 49172 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendrecv", "m=audio 49174 RTP/AVP 98",
                         "a=rtpmap:98 telephone-event/8000", "a=recvonly"})));
  // A stream of telephone events alone settles on no codec.
  SessionDescription events_offer = parse(two_streams);
  EXPECT_FALSE(choose_codec(events_offer.media[1], events_offer.media[1],
                            map_answer_formats(events_offer.media[1], events_offer.media[1]))
                   .has_value());

  // 2.6: the first of two audio streams declined, the second taken with its events.
  const Lines audio_only = {"v=0",
                            "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                            "s= ",
                            "c=IN IP4 host.atlanta.example.com",
                            "t=0 0",
                            "m=audio 49170 RTP/AVP 0",
                            "a=rtpmap:0 PCMU/8000",
                            "m=audio 51372 RTP/AVP 97 101",
                            "a=rtpmap:97 iLBC/8000",
                            "a=rtpmap:101 telephone-event/8000"};
  EXPECT_EQ(bob_answers(audio_only, 2808844564, {std::nullopt, accept(49170, {"97", "101"})}),
            crlf(joined(bob_head(2808844564), {"m=audio 0 RTP/AVP 0", "m=audio 49170 RTP/AVP 97 101",
                                               "a=rtpmap:97 iLBC/8000", "a=rtpmap:101 telephone-event/8000",
                                               "a=sendrecv"})));
  SessionDescription declined = parse(audio_only);
  SessionDescription taken = parse({"v=0", "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com", "s= ",
                                    "c=IN IP4 host.biloxi.example.com", "t=0 0", "m=audio 0 RTP/AVP 0",
                                    "a=rtpmap:0 PCMU/8000", "m=audio 49170 RTP/AVP 97 101", "a=rtpmap:97 iLBC/8000",
                                    "a=rtpmap:101 telephone-event/8000"});
  auto pairs = map_answer_formats(declined.media[1], taken.media[1]);
  EXPECT_EQ(settled(declined, taken, 1).codec.encoding, "iLBC");
  EXPECT_EQ(agree_telephone_event(declined.media[1], taken.media[1], pairs, 8000), (FormatPair{101, 101}));
  auto first = read_answered_media(declined, taken, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  // 2.7: a second video codec added in a re-offer is accepted alongside.
  const Lines more_video = {"v=0",
                            "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com",
                            "s= ",
                            "c=IN IP4 host.atlanta.example.com",
                            "t=0 0",
                            "m=audio 49170 RTP/AVP 99",
                            "a=rtpmap:99 iLBC/8000",
                            "m=video 51372 RTP/AVP 31 32",
                            "a=rtpmap:31 H261/90000",
                            "a=rtpmap:32 MPV/90000"};
  EXPECT_EQ(bob_answers(more_video, 2808844565, {accept(49172, {"99"}), accept(51374, {"31", "32"})}),
            crlf(joined(bob_head(2808844565),
                        {"m=audio 49172 RTP/AVP 99", "a=rtpmap:99 iLBC/8000", "a=sendrecv",
                         "m=video 51374 RTP/AVP 31 32", "a=rtpmap:31 H261/90000", "a=rtpmap:32 MPV/90000",
                         "a=sendrecv"})));

  // 2.8: the video goes to another host, named by a media-level c= line.
  AnswerStream video = accept(49172, {"32"});
  video.connection = SdpConnection{"IN", "IP4", "otherhost.biloxi.example.com"};
  EXPECT_EQ(bob_answers(k4317AudioVideoOffer, 2808844564, {accept(49174, {"0"}), std::move(video)}),
            crlf(joined(bob_head(2808844564),
                        {"m=audio 49174 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv", "m=video 49172 RTP/AVP 32",
                         "c=IN IP4 otherhost.biloxi.example.com", "a=rtpmap:32 MPV/90000", "a=sendrecv"})));
}

TEST(SdpRfc4317, HoldAndResume) {
  // 3.1: Bob answers on hold (send-only, to a placeholder address), then takes
  // Alice off hold with an offer without a direction, which means sendrecv.
  const Lines offer = {"v=0",
                       "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                       "s= ",
                       "c=IN IP4 host.atlanta.example.com",
                       "t=0 0",
                       "m=audio 49170 RTP/AVP 0 97",
                       "a=rtpmap:0 PCMU/8000",
                       "a=rtpmap:97 iLBC/8000"};
  EXPECT_EQ(bob_answers(offer, 2808844564, {accept(49172, {"97"}, D::Sendonly)}, "placeholder.biloxi.example.com"),
            crlf(joined(bob_head(2808844564, "placeholder.biloxi.example.com"),
                        {"m=audio 49172 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendonly"})));
  const Lines resume = {"v=0",
                        "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com",
                        "s= ",
                        "c=IN IP4 host.biloxi.example.com",
                        "t=0 0",
                        "m=audio 49170 RTP/AVP 97",
                        "a=rtpmap:97 iLBC/8000"};
  EXPECT_EQ(alice_answers(resume, 2890844527, {accept(49178, {"97"})}),
            crlf(joined(alice_head(2890844527), {"m=audio 49178 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendrecv"})));

  // 3.2: Bob holds the audio stream but not the tone stream. The RFC's answer
  // repeats Alice's first offer, audio without a direction; RFC 3264 answers
  // a send-only stream receive-only (or inactive), and so does this library.
  const Lines hold = {"v=0",
                      "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com",
                      "s= ",
                      "c=IN IP4 host.biloxi.example.com",
                      "t=0 0",
                      "m=audio 49172 RTP/AVP 97",
                      "a=rtpmap:97 iLBC/8000",
                      "a=sendonly",
                      "m=audio 49174 RTP/AVP 98",
                      "a=rtpmap:98 telephone-event/8000",
                      "a=recvonly"};
  EXPECT_EQ(alice_answers(hold, 2890844527, {accept(49170, {"97"}), accept(49172, {"98"})}),
            crlf(joined(alice_head(2890844527),
                        {"m=audio 49170 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=recvonly", "m=audio 49172 RTP/AVP 98",
                         "a=rtpmap:98 telephone-event/8000", "a=sendonly"})));

  // 5.2: Alice offers the unspecified address, so Bob sends nothing and sends
  // no RTCP. Bob's own end has a real address here, so the whole read runs.
  const Lines black_hole = {"v=0",
                            "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                            "s= ",
                            "c=IN IP4 0.0.0.0",
                            "t=0 0",
                            "m=audio 23442 RTP/AVP 97",
                            "a=rtpmap:97 iLBC/8000"};
  SessionDescription held = parse(black_hole);
  const IpAddress bob_ip = *IpAddress::parse("192.0.2.201");
  auto bob = build_sdp_answer(held, SdpOrigin(2808844564, 2808844564, bob_ip), SdpConnection::from_ip(bob_ip),
                              Entries{accept(49170, {"97"})});
  ASSERT_TRUE(bob.has_value());
  auto read = read_answered_media(*bob, held, 0);
  ASSERT_TRUE(read.has_value()) << read.error().fmt();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->remote.to_string(), "0.0.0.0:23442");
  EXPECT_EQ((*read)->direction, D::Recvonly);
  EXPECT_EQ((*read)->rtcp, RtcpPlan::none());
  EXPECT_EQ((*read)->codec.encoding, "iLBC");
}

TEST(SdpRfc4317, StreamsAddedAndDeleted) {
  // 4.1: Bob's media server adds a receive-only event stream at its own
  // address; Alice answers send-only, naming her address at media level.
  const Lines added = {"v=0",
                       "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com",
                       "s= ",
                       "c=IN IP4 host.biloxi.example.com",
                       "t=0 0",
                       "m=audio 49170 RTP/AVP 97",
                       "a=rtpmap:97 iLBC/8000",
                       "m=audio 48282 RTP/AVP 98",
                       "c=IN IP4 mediaserver.biloxi.example.com",
                       "a=rtpmap:98 telephone-event/8000",
                       "a=recvonly"};
  AnswerStream events = accept(49172, {"98"});
  events.connection = SdpConnection{"IN", "IP4", "host.atlanta.example.com"};
  EXPECT_EQ(alice_answers(added, 2890844527, {accept(49170, {"97"}), std::move(events)}),
            crlf(joined(alice_head(2890844527),
                        {"m=audio 49170 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendrecv", "m=audio 49172 RTP/AVP 98",
                         "c=IN IP4 host.atlanta.example.com", "a=rtpmap:98 telephone-event/8000", "a=sendonly"})));

  // 4.3: Bob deletes the video stream with port 0; Alice's answer keeps it
  // rejected (the RFC also repeats its rtpmap line).
  const Lines deleted = {"v=0",
                         "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com",
                         "s= ",
                         "c=IN IP4 host.biloxi.example.com",
                         "t=0 0",
                         "m=audio 49174 RTP/AVP 97",
                         "a=rtpmap:97 iLBC/8000",
                         "m=video 0 RTP/AVP 31",
                         "a=rtpmap:31 H261/90000"};
  EXPECT_EQ(alice_answers(deleted, 2890844527, {accept(49170, {"97"}), std::nullopt}),
            crlf(joined(alice_head(2890844527),
                        {"m=audio 49170 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendrecv", "m=video 0 RTP/AVP 31"})));

  // 5.1: an offer without media is answered without media.
  const Lines no_media = {"v=0", "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com", "s= ",
                          "c=IN IP4 host.atlanta.example.com", "t=0 0"};
  EXPECT_EQ(bob_answers(no_media, 2808844564, {}), crlf(bob_head(2808844564)));
}

}  // namespace
}  // namespace tavrin::sdp
