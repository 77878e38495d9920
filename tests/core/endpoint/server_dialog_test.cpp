// Dialogs made by this end's answers (found again, confirmed by a 2xx, with
// the source as next hop and a ResolveNeeded when the Contact names another
// place), and the move of a dialog's next hop to an alternative address
// after its flow failed.
#include <gtest/gtest.h>

#include <string>

#include "core/endpoint/endpoint.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;

Endpoint bound() {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  EXPECT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->handle_input(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 1, sip::TransportProtocol::Udp},
                                     Instant::origin()));
  return std::move(*endpoint);
}

sip::RawMessage incoming(std::string_view contact) {
  return *sip::RawMessage::parse_owned(
      "INVITE sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKin\r\n"
      "From: <sip:bob@192.0.2.2>;tag=far\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: uas\r\nCSeq: 7 INVITE\r\n"
      "Contact: " + std::string(contact) + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
}

TEST(ServerDialogs, MadeByTheAnswerFoundAgainAndConfirmed) {
  Endpoint endpoint = bound();
  const RequestTarget source{addr("192.0.2.2:5060"), std::nullopt, 1, sip::TransportProtocol::Udp};
  auto early = endpoint.establish_server_dialog(incoming("<sip:bob@192.0.2.2>"), "near", 180, source);
  ASSERT_TRUE(early);
  EXPECT_EQ(endpoint.dialog_info(*early)->state, dialog::DialogState::Early);
  EXPECT_FALSE(endpoint.poll_event());  // the Contact is the source itself
  auto again = endpoint.establish_server_dialog(incoming("<sip:bob@192.0.2.2>"), "NEAR", 200, source);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *early);
  EXPECT_EQ(endpoint.dialog_info(*early)->state, dialog::DialogState::Confirmed);
  EXPECT_EQ(endpoint.dialogs().live_slots(), 1u);
  EXPECT_EQ(endpoint.diagnostics().find("uas")->decisions().size(), 1u);  // dialog.created once

  auto elsewhere = endpoint.establish_server_dialog(incoming("<sip:bob@pbx.example.com;transport=tcp>"), "other",
                                                    200, source);
  ASSERT_TRUE(elsewhere);
  auto event = endpoint.poll_event();
  ASSERT_TRUE(event);
  const auto& resolve = std::get<events::ResolveNeeded>(*event);
  EXPECT_EQ(resolve.dialog, *elsewhere);
  EXPECT_EQ(resolve.host.text(), "pbx.example.com");
  EXPECT_EQ(resolve.protocol, sip::TransportProtocol::Tcp);

  EXPECT_FALSE(endpoint.establish_server_dialog(incoming("<sip:bob@192.0.2.2>"), "x", 100, source));
}

TEST(ServerDialogs, NextHopMovesToTheFirstAlternativeWithATransport) {
  Endpoint endpoint = bound();
  ASSERT_TRUE(endpoint.handle_input(input::Bound{addr("192.0.2.1:5070"), addr("192.0.2.9:5060"), 2,
                                                 sip::TransportProtocol::Tcp},
                                    Instant::origin()));
  const RequestTarget hop{addr("192.0.2.2:5060"), std::nullopt, 3, sip::TransportProtocol::Tcp};
  auto handle = endpoint.establish_server_dialog(incoming("<sip:bob@192.0.2.2>"), "near", 200, hop);
  ASSERT_TRUE(handle);
  endpoint.dialogs().slot_mut(*handle)->alternatives = {addr("192.0.2.8:5060"), addr("192.0.2.9:5060")};
  RequestTarget other = hop;
  other.transport = 4;
  endpoint.target_uses_flow(*handle, other);  // not the dialog's next hop: nothing
  EXPECT_EQ(*endpoint.dialogs().slot(*handle)->next_hop, hop);
  endpoint.target_uses_flow(*handle, hop);
  const RequestTarget moved{addr("192.0.2.9:5060"), std::nullopt, 2, sip::TransportProtocol::Tcp};
  EXPECT_EQ(*endpoint.dialogs().slot(*handle)->next_hop, moved);
  EXPECT_TRUE(endpoint.dialogs().slot(*handle)->alternatives.empty());
}

}  // namespace
}  // namespace tavrin::endpoint
