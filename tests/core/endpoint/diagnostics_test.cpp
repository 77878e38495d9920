// The endpoint's decisions in its diagnostic records: nothing before its
// first instant, the receive path's refusals and drops, lost transports, and
// the calls the other paths make (note_response, record_response).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/endpoint/endpoint.hpp"
#include "support/python_json.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

// Takes the endpoint out of the result without a check, so the configuration must be one that
// create accepts.
Endpoint make(EndpointConfig config = {}) {
  std::array<uint8_t, 32> entropy{};
  return std::move(*Endpoint::create(config, entropy));
}

sip::RawMessage parse(std::string_view bytes) {
  std::vector<sip::HeaderField> fields;
  return std::move(*sip::RawMessage::parse_default(bytes, fields));
}

// The stack document, which python3 must read back unchanged.
std::string json(const Endpoint& endpoint) {
  std::string document = diag::stack_diagnostics_json(endpoint.diagnostics());
  test::expect_python_reads_back(std::vector{document});
  return document;
}

// Only the "no colon" line is malformed. Via, From, To, Call-ID and CSeq come before it and are
// well formed, so a response can still be addressed. The tests also cut this text by position and
// by that line, so its method must stay six characters long.
const std::string kBadInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bK1\r\n"
    "From: <sip:a@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n"
    "no colon\r\nContent-Length: 0\r\n\r\n";

TEST(EndpointDecisions, ReceivePathRecordsRefusalsDropsAndLostTransports) {
  EndpointConfig config;
  // The limit has to fall between the two messages below. kBadInvite is 208 bytes and passes it,
  // while the padded copy is 417 bytes and exceeds it.
  config.parse_limits.max_message_bytes = 300;
  Endpoint endpoint = make(config);
  // The other paths' calls before any input: no instant, nothing recorded.
  auto response = parse(
      "SIP/2.0 503 Busy\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK9\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:c@d>;tag=2\r\nCall-ID: c9\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
  endpoint.record_response(response, FailureReason::Refused);
  endpoint.record_message_decision(response, diag::Direction::In, diag::DecisionReason::AuthChallengeReceived,
                                   RequestTarget{addr("192.0.2.1:5060"), std::nullopt, 0, sip::TransportProtocol::Udp});
  // The stack record, with a null call_id, is written even when it holds no decisions.
  EXPECT_EQ(json(endpoint), R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[]}]})");

  ASSERT_TRUE(endpoint.handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, 0, sip::TransportProtocol::Udp},
                                    at_ms(1000)));
  // Stream input names only its transport, so the peer address given here is the one expected in
  // the TCP records.
  ASSERT_TRUE(endpoint.handle_input(
      input::Bound{addr("192.0.2.10:5060"), addr("198.51.100.8:40000"), 1, sip::TransportProtocol::Tcp}, at_ms(1000)));
  // Answered: request.refused.unreadable under its Call-ID.
  EXPECT_FALSE(endpoint.handle_input(input::Datagram{addr("198.51.100.7:5070"), addr("192.0.2.10:5060"), kBadInvite, 0},
                                     at_ms(1001)));
  // Too large, still answerable: with its size and the limit.
  std::string big = kBadInvite;
  // The padding adds 209 bytes: 7 for the name, 200 for the value and 2 for the line end. It goes
  // in ahead of the bad line, among the readable headers.
  big.insert(big.find("no colon"), "X-Pad: " + std::string(200, 'p') + "\r\n");
  EXPECT_FALSE(endpoint.handle_input(input::Datagram{addr("198.51.100.7:5070"), addr("192.0.2.10:5060"), big, 0},
                                     at_ms(1002)));
  // An ACK is never answered: dropped, in the stack record.
  const std::string ack = "ACK" + kBadInvite.substr(6);
  EXPECT_FALSE(endpoint.handle_input(input::Datagram{addr("198.51.100.7:5070"), addr("192.0.2.10:5060"), ack, 0},
                                     at_ms(1003)));
  // A stream that cannot be delimited: dropped, then its transport is lost.
  EXPECT_FALSE(endpoint.handle_input(
      input::Stream{"OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK2\r\nCall-ID: s\r\n\r\n", 1},
      at_ms(1004)));
  // The registration code's decisions come with their own instant.
  endpoint.note_response(response, diag::DecisionReason::RegistrationGruuIgnored, at_ms(2000));
  // This call takes no instant. The expected at_us of 0 places it at the same time as the
  // note_response before it.
  endpoint.record_response(response, FailureReason::Refused);

  const std::string invite_bytes = std::to_string(kBadInvite.size());
  const std::string big_bytes = std::to_string(big.size());
  const std::string response_bytes = std::to_string(response.bytes().size());
  // Times are in microseconds from each record's own first decision. Call c1 has decisions at 1001
  // and 1002 ms, shown as 0 and 1000, and c9 starts again from 0 although it was recorded at 2000
  // ms. The stack record comes first, then the calls. Only the oversized request carries a size
  // and a limit.
  EXPECT_EQ(json(endpoint),
            "{\"records_dropped\":0,\"records\":["
            "{\"call_id\":null,\"dropped\":0,\"decisions\":["
            "{\"at_us\":0,\"reason\":\"message.dropped.unreadable\",\"address\":\"198.51.100.7:5070\",\"protocol\":\"UDP\"},"
            "{\"at_us\":1000,\"reason\":\"message.dropped.unreadable\",\"address\":\"198.51.100.8:40000\",\"protocol\":\"TCP\"},"
            "{\"at_us\":1000,\"reason\":\"transport.lost\",\"address\":\"198.51.100.8:40000\",\"protocol\":\"TCP\"}]},"
            "{\"call_id\":\"c1\",\"dropped\":0,\"decisions\":["
            "{\"at_us\":0,\"reason\":\"request.refused.unreadable\",\"direction\":\"in\",\"method\":\"INVITE\",\"bytes\":" +
                invite_bytes +
                ",\"address\":\"198.51.100.7:5070\",\"protocol\":\"UDP\"},"
                "{\"at_us\":1000,\"reason\":\"request.refused.unreadable\",\"direction\":\"in\",\"method\":\"INVITE\","
                "\"bytes\":" +
                big_bytes +
                ",\"address\":\"198.51.100.7:5070\",\"protocol\":\"UDP\",\"size\":" + big_bytes +
                ",\"limit\":300}]},"
                "{\"call_id\":\"c9\",\"dropped\":0,\"decisions\":["
                "{\"at_us\":0,\"reason\":\"registration.gruu.ignored\",\"direction\":\"in\",\"status\":503,\"bytes\":" +
                response_bytes +
                "},"
                "{\"at_us\":0,\"reason\":\"failure.refused\",\"direction\":\"in\",\"status\":503,\"bytes\":" +
                response_bytes + "}]}]}");
}

TEST(EndpointDecisions, LimitsComeFromTheConfiguration) {
  EndpointConfig config;
  config.diagnostic_records = 2;
  config.diagnostic_decisions = 3;
  Endpoint endpoint = make(config);
  EXPECT_EQ(endpoint.diagnostics().records_limit(), 2u);
  EXPECT_EQ(endpoint.diagnostics().decisions_per_record(), 3u);
  // Gives the endpoint its first instant. The test above shows calls made before any input leaving
  // no record.
  ASSERT_TRUE(endpoint.handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, 0, sip::TransportProtocol::Udp},
                                    at_ms(1)));
  // With room for two records, the arrival of c pushes out a, the oldest. Four decisions for c
  // against a limit of three leave one dropped. Only one record is lost among three Call-IDs, so
  // the stack record does not use up one of the two places.
  for (const char* call_id : {"a", "b", "c", "c", "c", "c"}) {
    endpoint.record_decision(call_id, diag::DiagnosticEvent::of(diag::DecisionReason::DialogCreated));
  }
  EXPECT_EQ(endpoint.diagnostics().records_dropped(), 1u);
  // Must be an ASSERT, as the next line reads through the pointer.
  ASSERT_NE(endpoint.diagnostics().find("c"), nullptr);
  EXPECT_EQ(endpoint.diagnostics().find("c")->dropped(), 1u);
  EXPECT_EQ(endpoint.diagnostics().find("a"), nullptr);
}

}  // namespace
}  // namespace tavrin::endpoint
