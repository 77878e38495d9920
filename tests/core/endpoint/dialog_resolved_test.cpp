// The application's addresses for a dialog's next hop: the first one a bound
// transport of the protocol serves is installed with the rest kept as
// alternatives; an unknown dialog, an empty list or a list nothing serves
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;

struct Resolving {
  Endpoint endpoint;
  DialogHandle dialog;
  RequestTarget hop;
};

// A confirmed dialog whose Contact names a host, its next hop the source of
// the INVITE over UDP; a TCP transport bound to 192.0.2.9 only.
Resolving resolving() {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  EXPECT_TRUE(endpoint->handle_input(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 1, sip::TransportProtocol::Udp},
                                     Instant::origin()));
  EXPECT_TRUE(endpoint->handle_input(
      input::Bound{addr("192.0.2.1:5070"), addr("192.0.2.9:5060"), 2, sip::TransportProtocol::Tcp}, Instant::origin()));
  auto invite = *sip::RawMessage::parse_owned(
      "INVITE sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKin\r\n"
      "From: <sip:bob@192.0.2.2>;tag=far\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: res\r\nCSeq: 7 INVITE\r\n"
      "Contact: <sip:bob@pbx.example.com>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  const RequestTarget hop{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), 1, sip::TransportProtocol::Udp};
  auto handle = endpoint->establish_server_dialog(invite, "near", 200, hop);
  EXPECT_TRUE(handle);
  return {std::move(*endpoint), *handle, hop};
}

TEST(DialogResolved, FirstServedAddressBecomesTheHop) {
  struct Case {
    const char* name;
    std::vector<const char*> addresses;
    std::optional<sip::TransportProtocol> protocol;
    std::optional<RequestTarget> hop;  // none: unchanged
    std::vector<const char*> alternatives;
  };
  const RequestTarget tcp{addr("192.0.2.9:5060"), std::nullopt, 2, sip::TransportProtocol::Tcp};
  const RequestTarget udp{addr("198.51.100.7:5060"), addr("192.0.2.1:5060"), 1, sip::TransportProtocol::Udp};
  const Case cases[] = {
      {"udp: the first address, the rest kept", {"198.51.100.7:5060", "198.51.100.8:5060"}, std::nullopt, udp,
       {"198.51.100.8:5060"}},
      {"tcp: only the second is served, the third kept",
       {"192.0.2.8:5060", "192.0.2.9:5060", "192.0.2.10:5060"}, sip::TransportProtocol::Tcp, tcp,
       {"192.0.2.10:5060"}},
      {"tcp: nothing served", {"192.0.2.8:5060"}, sip::TransportProtocol::Tcp, std::nullopt, {}},
      {"tls: no transport at all", {"192.0.2.9:5060"}, sip::TransportProtocol::Tls, std::nullopt, {}},
      {"empty list", {}, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolving r = resolving();
    std::vector<SocketAddress> addresses;
    for (const char* text : c.addresses) addresses.push_back(addr(text));
    r.endpoint.resolved(r.dialog, addresses, c.protocol);
    const dialog::DialogSlot* slot = r.endpoint.dialogs().slot(r.dialog);
    EXPECT_EQ(*slot->next_hop, c.hop.value_or(r.hop));
    std::vector<SocketAddress> alternatives;
    for (const char* text : c.alternatives) alternatives.push_back(addr(text));
    EXPECT_EQ(slot->alternatives, alternatives);
  }
}

TEST(DialogResolved, GoneDialogIsLeftAlone) {
  Resolving r = resolving();
  r.endpoint.forget_dialog(r.dialog, DialogEnd::LocalBye);
  const SocketAddress address = addr("198.51.100.7:5060");
  r.endpoint.resolved(r.dialog, std::span(&address, 1), std::nullopt);  // no crash, nothing to change
  EXPECT_EQ(r.endpoint.dialogs().slot(r.dialog), nullptr);
}

}  // namespace
}  // namespace tavrin::endpoint
