// The agent's input and output pump: the limiter's view of each input kind,
// accounts on a closed transport, and the transmit order with WebSocket
// framing (text for UTF-8, binary otherwise, held during the handshake).
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

endpoint::Transmit transmit_on(TransportId transport, std::string bytes) {
  return endpoint::Transmit{kRegistrar, std::nullopt, std::make_shared<const std::string>(std::move(bytes)), transport,
                            sip::TransportProtocol::Ws};
}

TEST(AgentPump, LimiterViewOfEachInput) {
  UserAgent agent = make_agent();
  const auto& limiter = agent.invite_limiter();
  // A datagram on a transport the agent never saw bound: its `to` over UDP.
  std::string options = "OPTIONS sip:a@192.0.2.10 SIP/2.0\r\n\r\n";
  (void)agent.pump_input(endpoint::input::Datagram{addr("198.51.100.1:5070"), addr("192.0.2.99:5060"), options, 9},
                         at_ms(1));
  ASSERT_TRUE(limiter.current_local);
  EXPECT_EQ(limiter.current_local->local, addr("192.0.2.99:5060"));
  EXPECT_EQ(limiter.current_local->protocol, sip::TransportProtocol::Udp);
  EXPECT_EQ(limiter.current_source, addr("198.51.100.1:5070"));
  EXPECT_EQ(limiter.current_transport, 9u);
  EXPECT_FALSE(limiter.current_stream);
  // A stream bound without a peer: no source.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, std::nullopt, 4, sip::TransportProtocol::Tcp}, at_ms(2)));
  EXPECT_FALSE(limiter.current_local);
  (void)agent.pump_input(endpoint::input::Stream{"\r\n\r\n", 4}, at_ms(3));
  EXPECT_EQ(limiter.current_stream, 4u);
  EXPECT_EQ(limiter.current_transport, 4u);
  EXPECT_FALSE(limiter.current_source);
  ASSERT_TRUE(limiter.current_local);
  EXPECT_EQ(limiter.current_local->protocol, sip::TransportProtocol::Tcp);
  // Bound with a peer, then closed: both tables lose it.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 5, sip::TransportProtocol::Tls}, at_ms(4)));
  EXPECT_EQ(limiter.stream_peers.at(5), kRegistrar);
  (void)agent.pump_input(endpoint::input::Stream{"\r\n\r\n", 5}, at_ms(5));
  EXPECT_EQ(limiter.current_source, kRegistrar);
  (void)agent.pump_input(endpoint::input::Closed{5}, at_ms(6));
  EXPECT_FALSE(limiter.stream_peers.contains(5));
  EXPECT_FALSE(limiter.bound_transports.contains(5));
  EXPECT_FALSE(limiter.current_source);
  EXPECT_FALSE(limiter.current_transport);
}

TEST(AgentPump, ClosedTransportBreaksTheFlowsOfItsStreamAccounts) {
  UserAgent agent = make_agent();
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 5, sip::TransportProtocol::Tcp}, at_ms(0)));
  std::vector<AccountId> stream_accounts;
  for (int i = 0; i < 2; ++i) {
    Account account = account_to();
    account.stream_protocol = sip::TransportProtocol::Tcp;
    account.transport = 5;
    stream_accounts.push_back(agent.add_account(std::move(account)));
  }
  Account datagram = account_to();
  datagram.transport = 5;
  agent.add_account(std::move(datagram));
  (void)agent.pump_input(endpoint::input::Closed{5}, at_ms(1));
  EXPECT_EQ(agent.broken_flow_accounts(), stream_accounts);
  // Their next REGISTER asks for a transport again.
  ASSERT_TRUE(agent.register_account(stream_accounts[0], at_ms(2)));
  EXPECT_EQ(events_of<agent_events::TransportWanted>(drain_events(agent)).size(), 1u);
}

TEST(AgentPump, TransmitOrderAndWebSocketFraming) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));  // the endpoint's message
  agent.schedule_keepalive(id, Duration::from_millis(400), at_ms(0));
  WebSocketConnection open;
  open.state = WebSocketState::Open;
  open.next_ping = at_ms(300);
  open.peer = kRegistrar;
  open.peer_byte = static_cast<uint8_t>(sip::TransportProtocol::Ws);
  open.rng.seed = "0123456789abcdef0123456789abcdef";
  agent.add_websocket(7, open);
  agent.tick(at_ms(1000));  // a ping frame, the REGISTER's resend (timer E) and a keep-alive
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].transmit.transport, 7u) << "the WebSocket layer's frame first";
  EXPECT_TRUE(sent[1].text().starts_with("REGISTER ")) << "then the endpoint's queue";
  EXPECT_EQ(sent[2].text(), sent[1].text()) << "the resend";
  EXPECT_EQ(sent[3].text(), "\r\n\r\n") << "then keep-alives";

  // SIP for an open connection is framed: text when UTF-8, else binary; the
  // next ping moves 25 s past the tick clock.
  agent.endpoint().push_transmit(transmit_on(7, "MESSAGE sip:x SIP/2.0\r\n\r\n\xc3\xa9"));
  agent.endpoint().push_transmit(transmit_on(7, std::string("bin\xff\x00", 5)));
  agent.endpoint().push_transmit(transmit_on(8, "plain"));
  sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 3u);
  uint8_t opcode = 0;
  EXPECT_EQ(unmask(sent[0].text(), opcode), "MESSAGE sip:x SIP/2.0\r\n\r\n\xc3\xa9");
  EXPECT_EQ(opcode, 1);
  EXPECT_EQ(unmask(sent[1].text(), opcode), std::string("bin\xff\x00", 5));
  EXPECT_EQ(opcode, 2);
  EXPECT_NE(sent[0].text().substr(2, 4), sent[1].text().substr(2, 4)) << "a fresh masking key per frame";
  EXPECT_EQ(sent[2].text(), "plain") << "no connection: unchanged";
  EXPECT_EQ(agent.websocket(7)->next_ping, at_ms(25400));

  // While handshaking, messages wait in order; a closing connection drops them.
  WebSocketConnection handshaking = open;
  handshaking.state = WebSocketState::Handshaking;
  handshaking.handshake_deadline = at_ms(10000);
  agent.add_websocket(9, handshaking);
  for (const char* text : {"one", "two", "three"}) agent.endpoint().push_transmit(transmit_on(9, text));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_EQ(agent.websocket(9)->held, (std::vector<std::string>{"one", "two", "three"}));
  WebSocketConnection closing = open;
  closing.state = WebSocketState::Closing;
  closing.close_deadline = at_ms(10000);
  agent.add_websocket(10, closing);
  agent.endpoint().push_transmit(transmit_on(10, "lost"));
  EXPECT_TRUE(drain_sent(agent).empty());
}

}  // namespace
}  // namespace tavrin::ua
