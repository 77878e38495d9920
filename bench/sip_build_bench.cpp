// Building an INVITE with SDP from the request builder, writing it in the
// fixed header order and reading it back strictly, as the endpoint does for
// every request it sends; and the same INVITE built, written and parsed
// again with the GNU oSIP library. Also a 200 answer written from a
// received INVITE, and the compaction of the INVITE.
#include <benchmark/benchmark.h>

#include <osipparser2/osip_parser.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sip/builders.hpp"
#include "core/sip/serialiser.hpp"

namespace {

using namespace tavrin;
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

constexpr std::string_view kVia = "SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK74bf9;rport";
constexpr std::string_view kFrom = "\"Alice\" <sip:alice@atlanta.example.com>";
constexpr std::string_view kTo = "Bob <sip:bob@biloxi.example.com>";
constexpr std::string_view kCallId = "3848276298220188511@atlanta.example.com";
constexpr std::string_view kContact = "<sip:alice@pc33.atlanta.example.com;transport=udp>";
constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE, REFER";
constexpr std::string_view kSupported = "replaces, timer, 100rel";

void build_invite_tavrin(benchmark::State& state) {
  auto target = *SipUri::parse("sip:bob@biloxi.example.com");
  auto destination = *util::SocketAddress::parse("192.0.2.2:5060");
  auto body = std::make_shared<const std::string>(kSdp);
  auto call_id = std::make_shared<const std::string>(kCallId);
  for (auto _ : state) {
    auto record = OutgoingRequest(Method::Invite, target, 0, destination)
                      .with_to(kTo)
                      .with_from(kFrom)
                      .with_call_id(call_id)
                      .with_contact(kContact)
                      .header(HeaderKind::Allow, kAllow)
                      .header(HeaderKind::Supported, kSupported)
                      .header(HeaderKind::UserAgent, "bench/1.0")
                      .with_body("application/sdp", body);
    RequestDraft draft;
    draft.method = Method::Invite;
    draft.request_uri = record.request_uri.text();
    draft.message.headers.reserve(16);
    draft.message.push_text(HeaderKind::Via, kVia);
    draft.message.push(HeaderKind::From, HeaderValue::of_tagged(*record.from, "9fxced76sl"));
    draft.message.push_text(HeaderKind::To, *record.to);
    draft.message.push_text(HeaderKind::CallId, *record.call_id);
    draft.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(1, Method::Invite));
    if (!append_request_fields(record, draft.message)) state.SkipWithError("refused");
    auto written = write_request(std::move(draft));
    if (!written) state.SkipWithError("refused");
    benchmark::DoNotOptimize(written->headers().size());
  }
}

void build_invite_osip2(benchmark::State& state) {
  parser_init();
  std::string user_agent = "bench/1.0";
  for (auto _ : state) {
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    osip_message_set_method(message, osip_strdup("INVITE"));
    osip_message_set_version(message, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    osip_uri_parse(uri, "sip:bob@biloxi.example.com");
    osip_message_set_uri(message, uri);
    osip_message_set_via(message, std::string(kVia).c_str());
    osip_message_set_max_forwards(message, "70");
    osip_message_set_from(message, (std::string(kFrom) + ";tag=9fxced76sl").c_str());
    osip_message_set_to(message, std::string(kTo).c_str());
    osip_message_set_call_id(message, std::string(kCallId).c_str());
    osip_message_set_cseq(message, "1 INVITE");
    osip_message_set_contact(message, std::string(kContact).c_str());
    osip_message_set_allow(message, std::string(kAllow).c_str());
    osip_message_set_header(message, "Supported", std::string(kSupported).c_str());
    osip_message_set_user_agent(message, user_agent.c_str());
    osip_message_set_content_type(message, "application/sdp");
    osip_message_set_body(message, kSdp.data(), kSdp.size());
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != 0) state.SkipWithError("refused");
    osip_message_t* again = nullptr;
    osip_message_init(&again);
    if (osip_message_parse(again, text, length) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(again);
    osip_message_free(again);
    osip_free(text);
    osip_message_free(message);
  }
}

RawMessage received_invite() {
  std::string text =
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
      "Via: " + std::string(kVia) + "\r\n"
      "Max-Forwards: 70\r\n"
      "From: " + std::string(kFrom) + ";tag=9fxced76sl\r\n"
      "To: " + std::string(kTo) + "\r\n"
      "Call-ID: " + std::string(kCallId) + "\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: " + std::string(kContact) + "\r\n"
      "Allow: " + std::string(kAllow) + "\r\n"
      "Supported: " + std::string(kSupported) + "\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
  return *RawMessage::parse_owned(std::move(text));
}

void answer_invite_tavrin(benchmark::State& state) {
  RawMessage invite = received_invite();
  auto body = std::make_shared<const std::string>(kSdp);
  ResponseBuilder builder;
  builder.status = 200;
  builder = std::move(builder).with_contact("<sip:bob@192.0.2.4>").with_body("application/sdp", body);
  for (auto _ : state) {
    auto written = write_builder_response(builder, invite, "a6c85cf");
    if (!written) state.SkipWithError("refused");
    benchmark::DoNotOptimize(written->headers().size());
  }
}

void compact_invite_tavrin(benchmark::State& state) {
  RawMessage invite = received_invite();
  for (auto _ : state) {
    auto compact = invite.replace_headers({});
    if (!compact) state.SkipWithError("refused");
    benchmark::DoNotOptimize(compact->bytes().size());
  }
}

}  // namespace

BENCHMARK(build_invite_tavrin)->Name("BM_build_invite/tavrin");
BENCHMARK(build_invite_osip2)->Name("BM_build_invite/osip2");
BENCHMARK(answer_invite_tavrin)->Name("BM_answer_invite/tavrin");
BENCHMARK(compact_invite_tavrin)->Name("BM_compact_invite/tavrin");
