// Redacting a 2 KB INVITE with an SDES offer, both ways (pseudonymising and
// secrets only), with a fresh redactor and with one whose caches are warm;
// and the cost of a log push at a level the logger does not make, which
// should come to one atomic load.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "diag/logger.hpp"
#include "diag/message_redaction.hpp"
#include "diag/redactor.hpp"

namespace {

using namespace tavrin;

constexpr std::array<uint8_t, 32> kKey{'b', 'e', 'n', 'c', 'h'};

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/SAVP 0 8 9 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n"
    "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:GTuZoqOsesiK4wfyL7Rsq6uLHvWwHv5Z6VVZ8u0TVnHv7YdCwoWEQFG25iN+Hg==\r\n"
    "a=ice-ufrag:8hhY\r\n"
    "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "a=candidate:1 1 UDP 2130706431 192.0.2.101 49172 typ host\r\n"
    "a=candidate:2 1 UDP 1694498815 203.0.113.77 49172 typ srflx raddr 192.0.2.101 rport 49172\r\n"
    "a=candidate:3 1 UDP 2130706175 2001:db8::101 49174 typ host\r\n"
    "a=rtcp-mux\r\n"
    "a=sendrecv\r\n";

const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS 192.0.2.101:5061;branch=z9hG4bK74bf9;rport\r\n"
    "Via: SIP/2.0/TLS proxy.atlanta.example.com;branch=z9hG4bK8fa7;received=198.51.100.9\r\n"
    "Route: <sip:proxy.atlanta.example.com;lr>, <sip:198.51.100.20;lr;transport=tls>\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.101:5061;transport=tls>;+sip.instance=\"<urn:uuid:f81d4fae>\"\r\n"
    "P-Asserted-Identity: \"Alice Liddell\" <sip:alice@atlanta.example.com>, <tel:+14155550100>\r\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", "
    "nonce=\"wf84f1ceczx41ae6cbe5aea9c8e88d359\", uri=\"sip:bob@biloxi.example.com\", "
    "response=\"42ce3cef44b22f50c6a6071bc8\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE, REFER, NOTIFY, MESSAGE\r\n"
    "Supported: replaces, timer, 100rel, outbound, gruu\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "User-Agent: bench/1.0\r\n"
    "Accept: application/sdp, multipart/mixed, application/isup\r\n"
    "Call-Info: <https://atlanta.example.com/alice/photo.jpg>;purpose=icon\r\n"
    "Subject: lunch at 12:30 at the usual place\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " +
    std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;

void BM_redact_invite_fresh_redactor(benchmark::State& state) {
  for (auto _ : state) {
    diag::Redactor redactor(kKey);
    auto out = diag::redact_sip_message(kInvite, redactor);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInvite.size()));
  state.counters["message_bytes"] = static_cast<double>(kInvite.size());
}
BENCHMARK(BM_redact_invite_fresh_redactor);

void BM_redact_invite_warm_redactor(benchmark::State& state) {
  diag::Redactor redactor(kKey);
  for (auto _ : state) {
    auto out = diag::redact_sip_message(kInvite, redactor);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInvite.size()));
}
BENCHMARK(BM_redact_invite_warm_redactor);

void BM_redact_invite_secrets_only(benchmark::State& state) {
  for (auto _ : state) {
    auto out = diag::redact_message_secrets(kInvite);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInvite.size()));
}
BENCHMARK(BM_redact_invite_secrets_only);

void BM_log_push_disabled_level(benchmark::State& state) {
  diag::Logger logger(kKey);
  logger.set_sink(std::make_shared<const diag::LogSinkFunction>([](const diag::LogRecord&) {}), 3);
  util::Instant now;
  for (auto _ : state) {
    logger.push(5, diag::LogTarget::Sip, now, [](std::string& message) { message = "never written"; });
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_log_push_disabled_level);

// For scale: one relaxed atomic load of a byte.
void BM_atomic_load(benchmark::State& state) {
  std::atomic<uint8_t> level{3};
  for (auto _ : state) {
    uint8_t value = level.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_atomic_load);

}  // namespace
