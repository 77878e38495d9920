// The endpoint's request road per second on one core:
// - BM_options_answered: a received OPTIONS (over a WebSocket flow, so that
//   the 200 ends its transaction at once) parsed, checked, matched, given a
//   server transaction and an event, answered 200 through the transaction,
//   serialised and queued, and the transaction retired.
// - BM_invite_exchange: INVITE, 180, 200 and ACK between two endpoints on the
//   in-memory link, then the virtual time that ends both transactions. The
//   ACK reuses the INVITE's branch so that it reaches B's transaction itself
//   (B keeps no dialog of its own for an ACK with a new branch to find yet).
// - BM_idle_endpoint_poll/tavrin/live:N: one poll of an endpoint with nothing
//   due (poll_timeout, then handle_timeout at the same instant) while N
//   finished non-INVITE client transactions wait out timer K (5 s over UDP),
//   as a registrar client or a dialer keeps thousands. The cost should not
//   depend on N.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/raw_message.hpp"
#include "support/endpoint_pair.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::endpoint;

std::string options(uint32_t n) {
  std::string id = std::to_string(n);
  return "OPTIONS sip:bob@192.0.2.10 SIP/2.0\r\n"
         "Via: SIP/2.0/WS df7jal23ls0d.invalid;branch=z9hG4bKbench" + id + "\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=a" + id + "\r\n"
         "To: <sip:bob@example.com>\r\nCall-ID: bench-" + id + "@example.com\r\nCSeq: 1 OPTIONS\r\n"
         "Accept: application/sdp\r\nContent-Length: 0\r\n\r\n";
}

void BM_options_answered(benchmark::State& state) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  const auto local = *util::SocketAddress::parse("192.0.2.10:5062");
  const auto peer = *util::SocketAddress::parse("198.51.100.7:40001");
  (void)endpoint->handle_input(input::Bound{local, peer, 3, sip::TransportProtocol::Ws}, util::Instant());
  std::vector<std::string> requests;
  for (uint32_t n = 0; n < 1024; ++n) requests.push_back(options(n));
  sip::ResponseBuilder ok;
  ok.status = 200;
  uint64_t answered = 0;
  size_t next = 0;
  util::Instant now;
  for (auto _ : state) {
    now = now.saturating_add(util::Duration::from_micros(1));
    (void)endpoint->handle_input(input::Datagram{peer, local, requests[next], 3}, now);
    next = (next + 1) % requests.size();
    while (auto event = endpoint->poll_event()) {
      if (auto* incoming = std::get_if<events::IncomingOutOfDialog>(&*event)) {
        endpoint->answer_server_transaction(
            transaction::TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming->transaction), ok,
            now);
      }
    }
    while (auto transmit = endpoint->poll_transmit()) answered += transmit->bytes->starts_with("SIP/2.0 200");
    while (endpoint->poll_event()) {
    }
  }
  if (answered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("an OPTIONS went unanswered");
  state.SetItemsProcessed(static_cast<int64_t>(answered));
}
BENCHMARK(BM_options_answered);

void BM_invite_exchange(benchmark::State& state) {
  test::EndpointPair pair;
  pair.on_input = [](test::Side side, Endpoint& endpoint, util::Instant now) {
    if (side != test::Side::B) return;
    while (auto event = endpoint.poll_event()) {
      auto* invite = std::get_if<events::IncomingInvite>(&*event);
      if (invite == nullptr) continue;
      auto id = transaction::TransactionId::of(transaction::TransactionKind::InviteServer, invite->transaction);
      sip::ResponseBuilder ringing;
      ringing.status = 180;
      endpoint.answer_server_transaction(id, ringing, now);
      sip::ResponseBuilder ok;
      ok.status = 200;
      endpoint.answer_server_transaction(id, std::move(ok).with_contact("<sip:bob@192.0.2.2:5060>"), now);
    }
  };
  uint64_t completed = 0;
  for (auto _ : state) {
    auto request = sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse("sip:bob@192.0.2.2"),
                                        test::EndpointPair::kTransport, test::EndpointPair::address(test::Side::B))
                       .with_to("<sip:bob@192.0.2.2>")
                       .with_from("<sip:alice@192.0.2.1>")
                       .with_contact("<sip:alice@192.0.2.1:5060>");
    auto prepared = pair.a().prepare_request(request);
    if (!prepared) state.SkipWithError("INVITE not prepared");
    auto sent = pair.a().send_request(false, prepared->message, prepared->target, std::nullopt, pair.now());
    if (!sent) state.SkipWithError("INVITE not sent");
    pair.run_for(util::Duration::from_millis(20));
    // A's ACK of the 2xx, written from the INVITE (its transaction key is
    // all that B's INVITE transaction reads of it).
    std::string ack(prepared->message.bytes());
    ack.replace(0, 6, "ACK");
    size_t cseq = ack.find(" INVITE\r\n");
    if (cseq != std::string::npos) ack.replace(cseq, 7, " ACK");
    pair.inject(test::Side::B, ack);
    pair.run_for(util::Duration::from_secs(40));
    completed += pair.b().transactions().invite_servers().live() == 0;
    pair.take_events(test::Side::A);
  }
  state.SetItemsProcessed(static_cast<int64_t>(completed));
}
BENCHMARK(BM_invite_exchange);

void BM_idle_endpoint_poll(benchmark::State& state) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  const auto local = *util::SocketAddress::parse("192.0.2.10:5060");
  const auto peer = *util::SocketAddress::parse("198.51.100.7:5060");
  util::Instant now = util::Instant::from_offset(util::Duration::from_secs(1));
  (void)endpoint->handle_input(input::Bound{local, std::nullopt, 1, sip::TransportProtocol::Udp}, now);
  const RequestTarget target{peer, std::nullopt, 1, sip::TransportProtocol::Udp};
  std::vector<sip::HeaderField> scratch;
  const auto live = static_cast<uint32_t>(state.range(0));
  for (uint32_t n = 0; n < live; ++n) {
    const std::string id = std::to_string(n);
    const std::string fields = "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKidle" + id +
                               "\r\nFrom: <sip:alice@192.0.2.10>;tag=a" + id +
                               "\r\nTo: <sip:bob@198.51.100.7>;tag=b\r\nCall-ID: idle-" + id +
                               "\r\nCSeq: 1 OPTIONS\r\n";
    auto request = sip::RawMessage::parse(
        std::make_shared<const std::string>("OPTIONS sip:bob@198.51.100.7 SIP/2.0\r\n" + fields +
                                             "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"),
        sip::ParseLimits{}, sip::LineEndings::Strict, scratch);
    if (!request || !endpoint->send_request(true, *request, target, std::nullopt, now)) {
      state.SkipWithError("OPTIONS not sent");
      return;
    }
    const std::string ok = "SIP/2.0 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n";
    (void)endpoint->handle_input(input::Datagram{peer, local, ok, 1}, now);
  }
  while (endpoint->poll_transmit()) {
  }
  while (endpoint->poll_event()) {
  }
  if (endpoint->transactions().non_invite_clients().live() != live) {
    state.SkipWithError("the transactions did not finish");
    return;
  }
  // Timer K of every one is 5 s away.
  now = now.saturating_add(util::Duration::from_secs(1));
  for (auto _ : state) {
    auto due = endpoint->poll_timeout();
    benchmark::DoNotOptimize(due);
    endpoint->handle_timeout(now);
  }
  if (endpoint->poll_transmit() || endpoint->poll_event()) state.SkipWithError("something was due");
}
BENCHMARK(BM_idle_endpoint_poll)->Name("BM_idle_endpoint_poll/tavrin")->ArgName("live")->Arg(0)->Arg(100)->Arg(5000);

}  // namespace
