// Parsing and writing three offers, by this library and by libosip2's SDP
// parser and writer on the same text: a typical SBC offer (two audio codecs,
// telephone-event, SDES keys; 427 bytes), a WebRTC gateway offer (ICE, DTLS,
// rtcp-fb; 903 bytes) and a browser's audio and video offer (3.7 KB: BUNDLE,
// extmap, rtcp-fb, fmtp, five ICE candidates, DTLS fingerprint and setup, mid,
// msid and ssrc lines). Both parsers copy every value they keep into owned
// text and free the whole tree each round; both writers make one new text,
// which for each offer is the offer byte for byte (checked before timing).
#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <cstdlib>
#include <string>

#include "core/sdp/answer.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"

namespace {

const std::string kSbcOffer =
    "v=0\r\n"
    "o=SBC 1402 1402 IN IP4 198.51.100.10\r\n"
    "s=Session SDP\r\n"
    "c=IN IP4 198.51.100.10\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/SAVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:4\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

const std::string kWebRtcOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.7 50123 typ srflx raddr 10.0.0.5 rport 50123 generation 0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 10.0.0.5 50123 typ host generation 0\r\n"
    "a=ice-ufrag:Jx8w\r\n"
    "a=ice-pwd:b4sEk8hBEpT0GkhKeXq7Mf0n\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:3735928559 cname:f7WmWbOd4Vj4GS0Q\r\n";

// Written by hand in the shape a browser offers audio and video in one bundle.
const std::string kBrowserOffer =
    "v=0\r\n"
    "o=- 7281930465120974318 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63\r\n"
    "m=audio 54612 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 203.0.113.41\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:2745031186 1 udp 2122260223 192.168.20.14 54612 typ host generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:3890177352 1 udp 2122197247 2001:db8:40:7::1c 60318 typ host generation 0 network-id 2 network-cost 10\r\n"
    "a=candidate:1096423715 1 tcp 1518280447 192.168.20.14 9 typ host tcptype active generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:4217550931 1 udp 1685987071 203.0.113.41 54612 typ srflx raddr 192.168.20.14 rport 54612 generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:612873004 1 udp 41885439 198.51.100.77 61042 typ relay raddr 203.0.113.41 rport 54612 generation 0 network-id 1 network-cost 10\r\n"
    "a=ice-ufrag:q7Vt\r\n"
    "a=ice-pwd:Hc3nR0w9LxPq2ZsY8kTe1mFa\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 4E:A1:09:7C:D2:35:B8:6F:10:E4:93:2A:C7:58:0B:F6:61:3D:AE:29:84:5C:F0:17:B2:6E:D9:43:0A:8C:75:E1\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 a8e07c42-15d9-4f3b-b6a0-2c91d7e4f518\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:2290418857 cname:Ws4kP0dQ7nZ2xVbA\r\n"
    "a=ssrc:2290418857 msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 a8e07c42-15d9-4f3b-b6a0-2c91d7e4f518\r\n"
    "m=video 54612 UDP/TLS/RTP/SAVPF 96 97 102 103 45 46 98 99\r\n"
    "c=IN IP4 203.0.113.41\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:q7Vt\r\n"
    "a=ice-pwd:Hc3nR0w9LxPq2ZsY8kTe1mFa\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 4E:A1:09:7C:D2:35:B8:6F:10:E4:93:2A:C7:58:0B:F6:61:3D:AE:29:84:5C:F0:17:B2:6E:D9:43:0A:8C:75:E1\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:13 urn:3gpp:video-orientation\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 5b1d93e0-7a24-4c68-8f3e-d0a6b2915c47\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:45 AV1/90000\r\n"
    "a=rtcp-fb:45 goog-remb\r\n"
    "a=rtcp-fb:45 transport-cc\r\n"
    "a=rtcp-fb:45 nack\r\n"
    "a=fmtp:45 level-idx=5;profile=0;tier=0\r\n"
    "a=rtpmap:46 rtx/90000\r\n"
    "a=fmtp:46 apt=45\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "a=rtcp-fb:98 transport-cc\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=fmtp:98 profile-id=0\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=ssrc-group:FID 1508273364 3326490178\r\n"
    "a=ssrc:1508273364 cname:Ws4kP0dQ7nZ2xVbA\r\n"
    "a=ssrc:1508273364 msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 5b1d93e0-7a24-4c68-8f3e-d0a6b2915c47\r\n"
    "a=ssrc:3326490178 cname:Ws4kP0dQ7nZ2xVbA\r\n"
    "a=ssrc:3326490178 msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 5b1d93e0-7a24-4c68-8f3e-d0a6b2915c47\r\n";

// Argument 0: the SBC offer; 1: the WebRTC gateway offer; 2: the browser offer.
const std::string& offer_for(int64_t which) {
  if (which == 0) return kSbcOffer;
  return which == 1 ? kWebRtcOffer : kBrowserOffer;
}

void parse_tavrin(benchmark::State& state) {
  const std::string& text = offer_for(state.range(0));
  for (auto _ : state) {
    auto parsed = tavrin::sdp::sdp_parse_default(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_osip2(benchmark::State& state) {
  const std::string& text = offer_for(state.range(0));
  parser_init();
  for (auto _ : state) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) state.SkipWithError("osip2 parse failed");
    benchmark::DoNotOptimize(sdp);
    sdp_message_free(sdp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void write_tavrin(benchmark::State& state) {
  const std::string& text = offer_for(state.range(0));
  auto parsed = tavrin::sdp::sdp_parse_default(text);
  if (!parsed || parsed->to_string() != text) {
    state.SkipWithError("the offer is not written back unchanged");
    return;
  }
  for (auto _ : state) {
    std::string out;
    tavrin::sdp::sdp_write(*parsed, out);
    benchmark::DoNotOptimize(out);
  }
}

void write_osip2(benchmark::State& state) {
  parser_init();
  sdp_message_t* sdp = nullptr;
  sdp_message_init(&sdp);
  const std::string& text = offer_for(state.range(0));
  char* check = nullptr;
  if (sdp_message_parse(sdp, text.c_str()) != 0 || sdp_message_to_str(sdp, &check) != 0 || check == nullptr ||
      text != check) {
    state.SkipWithError("osip2 does not write the offer back unchanged");
    osip_free(check);
    sdp_message_free(sdp);
    return;
  }
  osip_free(check);
  for (auto _ : state) {
    char* out = nullptr;
    if (sdp_message_to_str(sdp, &out) != 0) state.SkipWithError("osip2 write failed");
    benchmark::DoNotOptimize(out);
    osip_free(out);
  }
  sdp_message_free(sdp);
}

}  // namespace

// Parse an offer and answer it (no peer: a figure of our own): the first
// stream accepted with those of its formats among 0, 111, 101 and 126, any
// further stream (the browser's video) rejected, sendrecv, written out.
void parse_and_answer_tavrin(benchmark::State& state) {
  using namespace tavrin::sdp;
  const std::string& text = offer_for(state.range(0));
  const auto local = *tavrin::util::IpAddress::parse("192.0.2.201");
  const std::vector<std::string> accepted = {"0", "111", "101", "126"};
  std::string out;
  for (auto _ : state) {
    auto offer = sdp_parse_default(text);
    if (!offer) {
      state.SkipWithError("the offer does not parse");
      return;
    }
    std::vector<std::optional<AnswerStream>> streams;
    streams.emplace_back(AnswerStream(40002, offer->media[0], accepted));
    streams.resize(offer->media.size());  // further streams (the browser's video) rejected
    auto answer = build_sdp_answer(*offer, SdpOrigin(1, 1, local), SdpConnection::from_ip(local), streams);
    if (!answer) {
      state.SkipWithError("the offer could not be answered");
      return;
    }
    out.clear();
    sdp_write(*answer, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(parse_tavrin)->Name("BM_parse_sdp/tavrin")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(parse_and_answer_tavrin)->Name("BM_parse_and_answer_sdp/tavrin")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(parse_osip2)->Name("BM_parse_sdp/osip2")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(write_tavrin)->Name("BM_write_sdp/tavrin")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(write_osip2)->Name("BM_write_sdp/osip2")->Arg(0)->Arg(1)->Arg(2);
