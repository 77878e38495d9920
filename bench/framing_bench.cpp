// Cutting pipelined SIP messages out of a TCP byte stream: the same stream of
// messages fed in reads of 1 byte and of 64 KiB, at 1 MB and 10 MB. The time
// per byte stays the same across stream sizes and read sizes: framing is
// linear in the bytes received.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "core/endpoint/endpoint.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::endpoint;

std::string pipelined_stream(size_t total) {
  std::string stream;
  stream.reserve(total + 1024);
  const std::string body(200, 'b');
  for (uint64_t n = 0; stream.size() < total; ++n) {
    std::string id = std::to_string(n);
    stream += "MESSAGE sip:bob@example.com SIP/2.0\r\n"
              "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bK" + id + "\r\n"
              "From: <sip:alice@example.com>;tag=a" + id + "\r\nTo: <sip:bob@example.com>\r\n"
              "Call-ID: " + id + "@example.com\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n"
              "Content-Type: text/plain\r\nContent-Length: 200\r\n\r\n" + body;
    if (n % 16 == 0) stream += "\r\n\r\n";  // a keep-alive ping now and then
  }
  return stream;
}

void BM_frame_stream(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const size_t read = static_cast<size_t>(state.range(1));
  const std::string stream = pipelined_stream(total);
  std::array<uint8_t, 32> entropy{};
  const util::SocketAddress local = *util::SocketAddress::parse("192.0.2.10:5060");
  const util::SocketAddress peer = *util::SocketAddress::parse("198.51.100.7:40000");
  uint64_t messages = 0;
  for (auto _ : state) {
    auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
    const util::Instant now;
    (void)endpoint->handle_input(input::Bound{local, peer, 1, sip::TransportProtocol::Tcp}, now);
    for (size_t at = 0; at < stream.size(); at += read) {
      std::string_view chunk = std::string_view(stream).substr(at, read);
      if (!endpoint->handle_input(input::Stream{chunk, 1}, now)) state.SkipWithError("refused");
      // Each MESSAGE is handed up as an event, or refused with a 503 once
      // the server transactions are at their limit.
      while (auto event = endpoint->poll_event()) messages += std::holds_alternative<events::IncomingOutOfDialog>(*event);
      while (auto transmit = endpoint->poll_transmit()) messages += transmit->bytes->starts_with("SIP/2.0 503");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_frame_stream)
    ->ArgNames({"bytes", "read"})
    ->Args({1 << 20, 1})
    ->Args({10 << 20, 1})
    ->Args({1 << 20, 64 << 10})
    ->Args({10 << 20, 64 << 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace
