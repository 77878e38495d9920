// SIP over WebSocket connections in the agent, driven through the pump: the
// upgrade request on a WS bind, the answer fed in pieces, messages held
// until the answer and flushed in order, frames read into whole messages,
// pings answered (only the latest one), every way a connection ends (a
// refused or over-long answer, the server's close, a protocol error, the
// timers, output the application never takes) stored as a flow failure.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "ua/websocket/handshake.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

const util::SocketAddress kServer = addr("192.0.2.1:8080");
constexpr TransportId kWs = 3;

// One unmasked server frame.
std::string server_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  out += payload;
  return out;
}

std::string answer_for(const std::string& request, std::string_view extra = "") {
  const std::string_view name = "Sec-WebSocket-Key: ";
  size_t at = request.find(name) + name.size();
  std::string key = request.substr(at, request.find("\r\n", at) - at);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept_key(key) + "\r\nSec-WebSocket-Protocol: sip\r\n" + std::string(extra) + "\r\n";
}

// An agent with an account on a WS connection to kServer; the connection is
// bound at 0 ms and its upgrade request taken.
struct WsAgent {
  UserAgent agent = make_agent();
  AccountId account = 0;
  std::string request;

  explicit WsAgent(bool bind = true) {
    Account held = Account::create(uri("sip:alice@example.com"), uri("sip:alice@192.0.2.10:5060;ob"),
                                   uri("sip:example.com"), kServer, kWs, sip::TransportProtocol::Ws, Duration::zero());
    account = agent.add_account(std::move(held));
    if (!bind) return;
    EXPECT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kServer, kWs, sip::TransportProtocol::Ws}, at_ms(0)));
    auto sent = drain_sent(agent);
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) request = sent[0].text();
  }

  std::expected<void, endpoint::InputError> feed(std::string_view bytes, uint64_t ms) {
    return agent.pump_input(endpoint::input::Stream{bytes, kWs}, at_ms(ms));
  }
  std::optional<FlowFailure> failure() const { return agent.flow_failure_reason(kWs); }
};

TEST(AgentWebSocket, BindOpensWithTheUpgradeRequestAndRewritesTheContact) {
  WsAgent ws;
  EXPECT_TRUE(ws.request.starts_with("GET /ws HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nUpgrade: websocket\r\n"));
  EXPECT_TRUE(ws.request.ends_with("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n"));
  const WebSocketConnection* connection = ws.agent.websocket(kWs);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->state, WebSocketState::Handshaking);
  EXPECT_EQ(connection->handshake_deadline, at_ms(10000));
  ASSERT_EQ(connection->host.size(), 20u);
  EXPECT_TRUE(connection->host.ends_with(".invalid"));
  // The Contact names the host name with the transport, no port, other parameters kept.
  EXPECT_EQ(ws.agent.account(ws.account)->contact.text(), "sip:alice@" + connection->host + ";transport=ws;ob");
  // The endpoint writes the host name in its Via.
  EXPECT_NE(ws.agent.endpoint().via_value(kWs, sip::TransportProtocol::Ws, kLocal, "z9hG4bKx").find(connection->host),
            std::string::npos);

  // Another connection to the same server keeps the name; another server draws a new one.
  const std::string first = connection->host;
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, kServer, 4, sip::TransportProtocol::Wss}, at_ms(1)));
  ASSERT_TRUE(ws.agent.pump_input(
      endpoint::input::Bound{kLocal, addr("192.0.2.2:443"), 5, sip::TransportProtocol::Wss}, at_ms(1)));
  EXPECT_EQ(ws.agent.websocket(4)->host, first);
  EXPECT_NE(ws.agent.websocket(5)->host, first);
  // A TCP bind and a WS bind without a peer open nothing.
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, kServer, 6, sip::TransportProtocol::Tcp}, at_ms(1)));
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, std::nullopt, 7, sip::TransportProtocol::Ws}, at_ms(1)));
  EXPECT_EQ(ws.agent.websocket(6), nullptr);
  EXPECT_EQ(ws.agent.websocket(7), nullptr);
}

TEST(AgentWebSocket, ConfiguredHostAndResourceGoInTheRequest) {
  WsAgent ws(false);
  Account configured = *check_websocket_target(
      Account::create(uri("sip:bob@example.com"), uri("sip:bob@example.com"), uri("sip:example.com"), kServer, kWs,
                      sip::TransportProtocol::Ws, Duration::zero()),
      "sip.example.com", "/sip?x=1");
  ws.agent.add_account(std::move(configured));
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, kServer, kWs, sip::TransportProtocol::Ws}, at_ms(0)));
  std::string request = drain_sent(ws.agent).at(0).text();
  EXPECT_TRUE(request.starts_with("GET /sip?x=1 HTTP/1.1\r\nHost: sip.example.com\r\n")) << request;
}

// The probe goes out before the answer, waits, and leaves framed right after
// it; its 200 comes back as a text frame and ends the probe.
TEST(AgentWebSocket, AnswerInOneBytePiecesFlushesHeldMessagesInOrder) {
  WsAgent ws;
  auto first = ws.agent.probe_server(ws.account, at_ms(1));
  auto second = ws.agent.probe_server(ws.account, at_ms(1));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(drain_sent(ws.agent).empty()) << "held while the handshake runs";
  EXPECT_EQ(ws.agent.websocket(kWs)->held.size(), 2u);

  std::string answer = answer_for(ws.request);
  for (size_t i = 0; i + 1 < answer.size(); ++i) ASSERT_TRUE(ws.feed(answer.substr(i, 1), 2));
  EXPECT_EQ(ws.agent.websocket(kWs)->state, WebSocketState::Handshaking);
  ASSERT_TRUE(ws.feed(answer.substr(answer.size() - 1), 3));
  EXPECT_EQ(ws.agent.websocket(kWs)->state, WebSocketState::Open);
  auto sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 2u);
  uint8_t opcode = 0;
  std::vector<std::string> probes;
  for (const Sent& frame : sent) {
    EXPECT_EQ(frame.transmit.destination, kServer);
    probes.push_back(unmask(frame.text(), opcode));
    EXPECT_EQ(opcode, 1);
    EXPECT_TRUE(probes.back().starts_with("OPTIONS sip:example.com SIP/2.0\r\n"));
  }
  EXPECT_NE(probes[0], probes[1]);
  EXPECT_EQ(ws.agent.websocket(kWs)->next_ping, at_ms(25003));

  // Both answers in one chunk with a ping between them: answers reach the
  // endpoint in order, the pong is queued between.
  std::string chunk;
  for (int i = 0; i < 2; ++i) {
    std::vector<sip::HeaderField> scratch;
    auto request = *sip::RawMessage::parse_default(probes[i], scratch);
    auto draft = sip::add_to_tag(sip::response_from_request(request, 200), "srv");
    chunk += server_frame(1, sip::write_response(std::move(draft))->bytes());
    if (i == 0) chunk += server_frame(9, "hi");
  }
  drain_events(ws.agent);
  ASSERT_TRUE(ws.feed(chunk, 40));
  auto probed = events_of<agent_events::ServerProbed>(drain_events(ws.agent));
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0].probe, *first);
  EXPECT_EQ(probed[1].probe, *second);
  EXPECT_EQ(probed[0].outcome.status.value, 200);
  sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(unmask(sent[0].text(), opcode), "hi");
  EXPECT_EQ(opcode, 10);
  EXPECT_FALSE(ws.failure());
}

TEST(AgentWebSocket, FramesAfterTheAnswerInTheSameChunkAreReadAtOnce) {
  WsAgent ws;
  ASSERT_TRUE(ws.feed(answer_for(ws.request) + server_frame(9, "now"), 1));
  auto sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 1u);
  uint8_t opcode = 0;
  EXPECT_EQ(unmask(sent[0].text(), opcode), "now");
  EXPECT_EQ(opcode, 10);
}

// Every way a connection fails: the stored kind and sentence, one FlowFailed,
// the connection gone, and the close frame it sends (if any).
TEST(AgentWebSocket, FailuresBecomeFlowFailures) {
  struct Case {
    const char* name;
    std::function<void(WsAgent&)> act;
    uint8_t kind;
    std::string text;
    std::optional<std::string> close_body;  // the close frame this end sends
  };
  const std::string long_answer(8193, 'x');
  const Case cases[] = {
      {"8192 bytes still wait; the 8193rd fails",
       [&](WsAgent& ws) {
         ASSERT_TRUE(ws.feed(long_answer.substr(0, 8192), 1));
         ASSERT_TRUE(ws.agent.websocket(kWs));
         ASSERT_TRUE(ws.feed("x", 1));
       },
       5, "a handshake answer longer than 8192 bytes", std::nullopt},
      {"an answer that is not 101",
       [](WsAgent& ws) { ASSERT_TRUE(ws.feed("HTTP/1.1 200 OK\r\n\r\n", 1)); }, 5,
       "the WebSocket handshake failed: the server answered \"HTTP/1.1 200 OK\", not 101", std::nullopt},
      {"an extension nobody offered",
       [](WsAgent& ws) { ASSERT_TRUE(ws.feed(answer_for(ws.request, "Sec-WebSocket-Extensions: x\r\n"), 1)); }, 5,
       "the WebSocket handshake failed: the server turned on an extension nobody offered", std::nullopt},
      {"the server's close with a code and reason",
       [](WsAgent& ws) {
         ASSERT_TRUE(ws.feed(answer_for(ws.request), 1));
         ASSERT_TRUE(ws.feed(server_frame(8, std::string("\x03\xe8", 2) + "bye"), 2));
       },
       4, "the server closed the WebSocket (1000: bye)", std::string("\x03\xe8", 2)},
      {"the server's close without a body",
       [](WsAgent& ws) {
         ASSERT_TRUE(ws.feed(answer_for(ws.request), 1));
         ASSERT_TRUE(ws.feed(server_frame(8, ""), 2));
       },
       4, "the server closed the WebSocket (no code)", std::string()},
      {"a masked frame from the server",
       [](WsAgent& ws) {
         ASSERT_TRUE(ws.feed(answer_for(ws.request), 1));
         ASSERT_TRUE(ws.feed(std::string("\x81\x81\x01\x02\x03\x04x", 7), 2));
       },
       5, "the server broke the WebSocket protocol: " + WebSocketError{WebSocketError::Kind::MaskedFrame}.text(),
       std::string("\x03\xea", 2)},
      {"no answer within 10 s", [](WsAgent& ws) { ws.agent.tick(at_ms(10000)); }, 3,
       "the WebSocket handshake was not answered within 10 s", std::nullopt},
      {"output the application never takes",
       [](WsAgent& ws) {
         for (int i = 0; i < 3; ++i) {
           ws.agent.endpoint().push_transmit(endpoint::Transmit{
               kServer, std::nullopt, std::make_shared<const std::string>(100000, 'a'), kWs, sip::TransportProtocol::Ws});
         }
         drain_sent(ws.agent);
       },
       5, "more than 262144 bytes of WebSocket output waited for the application to send them", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsAgent ws;
    drain_events(ws.agent);
    c.act(ws);
    EXPECT_EQ(ws.agent.websocket(kWs), nullptr);
    auto failure = ws.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->text, c.text);
    auto failed = events_of<agent_events::FlowFailed>(drain_events(ws.agent));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].transport, kWs);
    auto sent = drain_sent(ws.agent);
    if (c.close_body) {
      ASSERT_EQ(sent.size(), 1u);
      uint8_t opcode = 0;
      EXPECT_EQ(unmask(sent[0].text(), opcode), *c.close_body);
      EXPECT_EQ(opcode, 8);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // Bound again as WS: the stored failure goes.
    ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, kServer, kWs, sip::TransportProtocol::Ws}, at_ms(20000)));
    EXPECT_FALSE(ws.failure());
  }
}

TEST(AgentWebSocket, PingAfterTwentyFiveQuietSecondsAndFailureWithoutPong) {
  WsAgent ws;
  ASSERT_TRUE(ws.feed(answer_for(ws.request), 1000));
  // A frame sent at 5 s restarts the ping timer; frames received do not.
  ws.agent.tick(at_ms(5000));
  ws.agent.endpoint().push_transmit(endpoint::Transmit{kServer, std::nullopt, std::make_shared<const std::string>("x"),
                                                       kWs, sip::TransportProtocol::Ws});
  ASSERT_EQ(drain_sent(ws.agent).size(), 1u);
  ASSERT_TRUE(ws.feed(server_frame(10, ""), 20000));
  EXPECT_EQ(ws.agent.next_wakeup(), at_ms(30000));
  ws.agent.tick(at_ms(29999));
  EXPECT_TRUE(drain_sent(ws.agent).empty());
  ws.agent.tick(at_ms(30000));
  auto sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 1u);
  uint8_t opcode = 0;
  EXPECT_EQ(unmask(sent[0].text(), opcode), "");
  EXPECT_EQ(opcode, 9);
  EXPECT_EQ(ws.agent.websocket(kWs)->pong_deadline, at_ms(40000));
  ws.agent.tick(at_ms(40000));
  ASSERT_TRUE(ws.failure());
  EXPECT_EQ(ws.failure()->text, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
  EXPECT_EQ(ws.failure()->kind, 3);
}

TEST(AgentWebSocket, PongClearsTheWaitAndAPingFloodKeepsOnePong) {
  WsAgent ws;
  ASSERT_TRUE(ws.feed(answer_for(ws.request), 0));
  ws.agent.tick(at_ms(25000));
  drain_sent(ws.agent);
  ASSERT_TRUE(ws.feed(server_frame(10, "whatever"), 26000));
  EXPECT_FALSE(ws.agent.websocket(kWs)->pong_deadline);
  // Ten thousand pings while the application sends nothing: one pong waits,
  // with the latest payload, and the connection stays.
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += server_frame(9, "p" + std::to_string(i) + std::string(100, '.'));
  ASSERT_TRUE(ws.feed(flood, 27000));
  ASSERT_TRUE(ws.agent.websocket(kWs));
  auto sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 1u);
  uint8_t opcode = 0;
  EXPECT_EQ(unmask(sent[0].text(), opcode), "p9999" + std::string(100, '.'));
  EXPECT_EQ(ws.agent.websocket(kWs)->queued_bytes, 0u);
}

TEST(AgentWebSocket, CloseOrFailureOfTheStreamDropsTheConnectionSilently) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "failed");
    WsAgent ws;
    ASSERT_TRUE(ws.feed(answer_for(ws.request), 0));
    drain_events(ws.agent);
    endpoint::TransportInput input = endpoint::input::Closed{kWs};
    if (!closed) input = endpoint::input::Failed{kWs, endpoint::TransportFailure::Reset};
    ASSERT_TRUE(ws.agent.pump_input(input, at_ms(1)));
    EXPECT_EQ(ws.agent.websocket(kWs), nullptr);
    EXPECT_TRUE(drain_sent(ws.agent).empty());
    EXPECT_FALSE(ws.failure());
    ws.agent.tick(at_ms(60000));
    EXPECT_TRUE(drain_sent(ws.agent).empty()) << "no ping on a dead stream";
  }
}

TEST(AgentWebSocket, StreamBytesOfOtherTransportsPassUntouched) {
  WsAgent ws;
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Bound{kLocal, kServer, 6, sip::TransportProtocol::Tcp}, at_ms(0)));
  // A CRLF ping on the TCP stream is answered by the endpoint itself.
  ASSERT_TRUE(ws.agent.pump_input(endpoint::input::Stream{"\r\n\r\n", 6}, at_ms(1)));
  auto sent = drain_sent(ws.agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text(), "\r\n");
}

}  // namespace
}  // namespace tavrin::ua
