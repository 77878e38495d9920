// Dialogs made by this end's answers (found again, confirmed by a 2xx, with
// the source as next hop and a ResolveNeeded when the Contact names another
// place, again when a received request moves the target), and the move of a dialog's next hop to an alternative address
// after its flow failed.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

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

// In-dialog UPDATEs received one after the other, each with the Contact of
// its row: a Contact that moves the remote target to another place raises
// one ResolveNeeded; one that repeats the target, or moves it back to the
// address the dialog already sends to, raises none.
TEST(ServerDialogs, ReceivedTargetRefreshesResolveOnlyANewPlace) {
  struct Row {
    const char* contact;
    const char* host;  // of the ResolveNeeded; null: none is raised
  };
  const Row rows[] = {
      {"<sip:bob@192.0.2.2>", nullptr},
      {"<sip:bob@pbx.example.com>", "pbx.example.com"},
      {"<sip:bob@pbx.example.com>", nullptr},
      {"<sip:bob@other.example.com>", "other.example.com"},
      {"<sip:bob@192.0.2.2>", nullptr},
  };
  Endpoint endpoint = bound();
  const RequestTarget source{addr("192.0.2.2:5060"), std::nullopt, 1, sip::TransportProtocol::Udp};
  auto dialog = endpoint.establish_server_dialog(incoming("<sip:bob@192.0.2.2>"), "near", 200, source);
  ASSERT_TRUE(dialog);
  ASSERT_FALSE(endpoint.poll_event());
  size_t cseq = 8;
  size_t resolved = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contact);
    const std::string update =
        "UPDATE sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKup" +
        std::to_string(cseq) +
        "\r\nFrom: <sip:bob@192.0.2.2>;tag=far\r\nTo: <sip:alice@192.0.2.1>;tag=near\r\nCall-ID: uas\r\n"
        "CSeq: " + std::to_string(cseq) + " UPDATE\r\nContact: " + row.contact +
        "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ++cseq;
    ASSERT_TRUE(endpoint.handle_input(input::Datagram{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), update, 1},
                                      Instant::origin()));
    std::vector<std::string> hosts;
    size_t in_dialog = 0;
    while (auto event = endpoint.poll_event()) {
      if (const auto* resolve = std::get_if<events::ResolveNeeded>(&*event)) {
        EXPECT_EQ(resolve->dialog, *dialog);
        hosts.push_back(resolve->host.text());
      }
      if (const auto* request = std::get_if<events::IncomingInDialog>(&*event)) {
        ++in_dialog;
        // Answered, so that the next UPDATE meets no open one.
        sip::ResponseBuilder ok;
        ok.status = 200;
        EXPECT_TRUE(endpoint.respond_non_invite(
            transaction::TransactionId::of(transaction::TransactionKind::NonInviteServer, request->transaction), ok,
            Instant::origin()));
      }
    }
    EXPECT_EQ(in_dialog, 1u);
    if (row.host == nullptr) {
      EXPECT_TRUE(hosts.empty());
    } else {
      ASSERT_EQ(hosts.size(), 1u);
      EXPECT_EQ(hosts[0], row.host);
      ++resolved;
    }
    const std::string target(endpoint.dialog_info(*dialog)->remote_target.text());
    EXPECT_EQ(target, std::string_view(row.contact).substr(1, std::string_view(row.contact).size() - 2));
  }
  EXPECT_EQ(resolved, 2u);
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
