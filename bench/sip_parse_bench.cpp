// Parsing a SIP INVITE with an SDP body, and a SIP URI, with this library and
// with the GNU oSIP parser on the same bytes. The tavrin case includes copying
// the datagram into the message's shared buffer and walking every header for
// its kind, as the endpoint does with a received message; oSIP's parse builds
// its full structure.
#include <benchmark/benchmark.h>

#include <osipparser2/osip_parser.h>

#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"

namespace {

using namespace tavrin::sip;

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK74bf9;rport\r\n"
    "Via: SIP/2.0/UDP proxy.atlanta.example.com;branch=z9hG4bK8fa7;received=192.0.2.9\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE, REFER\r\n"
    "Supported: replaces, timer, 100rel\r\n"
    "User-Agent: bench/1.0\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;

const char kUri[] = "sip:alice:secret@atlanta.example.com:5061;transport=tcp;lr?Subject=hello";

void parse_invite_tavrin(benchmark::State& state) {
  std::vector<HeaderField> fields;
  fields.reserve(32);
  for (auto _ : state) {
    auto message = RawMessage::parse_default(kInvite, fields);
    if (!message) state.SkipWithError("refused");
    size_t known = 0;
    for (const HeaderField& field : message->headers()) {
      auto kind = header_kind_from_name(message->name_of(field));
      known += kind && !kind->is_other();
    }
    benchmark::DoNotOptimize(known);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInvite.size()));
}

void parse_invite_osip2(benchmark::State& state) {
  parser_init();
  for (auto _ : state) {
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    if (osip_message_parse(message, kInvite.data(), kInvite.size()) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(message);
    osip_message_free(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInvite.size()));
}

void parse_uri_tavrin(benchmark::State& state) {
  for (auto _ : state) {
    auto uri = SipUri::parse(kUri);
    if (!uri) state.SkipWithError("refused");
    benchmark::DoNotOptimize(uri->parts());
  }
}

void parse_uri_osip2(benchmark::State& state) {
  parser_init();
  for (auto _ : state) {
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    if (osip_uri_parse(uri, kUri) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(uri);
    osip_uri_free(uri);
  }
}

}  // namespace

BENCHMARK(parse_invite_tavrin)->Name("BM_parse_invite/tavrin");
BENCHMARK(parse_invite_osip2)->Name("BM_parse_invite/osip2");
BENCHMARK(parse_uri_tavrin)->Name("BM_parse_uri/tavrin");
BENCHMARK(parse_uri_osip2)->Name("BM_parse_uri/osip2");
