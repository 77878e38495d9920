// Parsing and writing a typical SBC offer (two audio codecs, telephone-event,
// SDES keys) and a WebRTC gateway offer (ICE, DTLS, rtcp-fb), by this library
// and by libosip2's SDP parser on the same text.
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

const std::string& offer_for(int64_t which) { return which == 0 ? kSbcOffer : kWebRtcOffer; }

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
  auto parsed = tavrin::sdp::sdp_parse_default(offer_for(state.range(0)));
  if (!parsed) {
    state.SkipWithError("parse failed");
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
  if (sdp_message_parse(sdp, offer_for(state.range(0)).c_str()) != 0) {
    state.SkipWithError("osip2 parse failed");
    sdp_message_free(sdp);
    return;
  }
  for (auto _ : state) {
    char* out = nullptr;
    sdp_message_to_str(sdp, &out);
    benchmark::DoNotOptimize(out);
    osip_free(out);
  }
  sdp_message_free(sdp);
}

}  // namespace

// Argument 0: the SBC offer; 1: the WebRTC gateway offer.
// Parse an offer and answer it: the first offered codec accepted with
// telephone-event, sendrecv, written out.
void parse_and_answer_tavrin(benchmark::State& state) {
  using namespace tavrin::sdp;
  const std::string& text = state.range(0) == 0 ? kSbcOffer : kWebRtcOffer;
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

BENCHMARK(parse_tavrin)->Name("BM_parse_sdp/tavrin")->Arg(0)->Arg(1);
BENCHMARK(parse_and_answer_tavrin)->Name("BM_parse_and_answer_sdp/tavrin")->Arg(0)->Arg(1);
BENCHMARK(parse_osip2)->Name("BM_parse_sdp/osip2")->Arg(0)->Arg(1);
BENCHMARK(write_tavrin)->Name("BM_write_sdp/tavrin")->Arg(0)->Arg(1);
BENCHMARK(write_osip2)->Name("BM_write_sdp/osip2")->Arg(0)->Arg(1);
