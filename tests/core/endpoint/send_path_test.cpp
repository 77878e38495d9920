// The request send path: the datagram size rule at its boundaries, compact
// names, the move to TCP or the request for a stream, prepared requests, and
// requests carried between two endpoints over a faulty link.
#include <gtest/gtest.h>

#include <string>

#include "core/endpoint/datagram_size.hpp"
#include "core/endpoint/endpoint.hpp"
#include "support/endpoint_pair.hpp"

namespace tavrin::endpoint {
namespace {

using test::EndpointPair;
using test::Side;
using util::Duration;
using util::Instant;

sip::OutgoingRequest options_to(Side side, std::string_view padding = "") {
  auto request = sip::OutgoingRequest(sip::Method::Options, *sip::SipUri::parse("sip:bob@192.0.2.2"),
                                      EndpointPair::kTransport, EndpointPair::address(side))
                     .with_to("<sip:bob@192.0.2.2>")
                     .with_from("<sip:alice@192.0.2.1>");
  if (!padding.empty()) request = std::move(request).header(sip::HeaderKind::Subject, padding);
  return request;
}

// B answers every out-of-dialog request that reaches it with `status`.
void answer_everything(EndpointPair& pair, uint16_t status) {
  pair.on_input = [status](Side side, Endpoint& endpoint, Instant now) {
    if (side != Side::B) return;
    while (auto event = endpoint.poll_event()) {
      auto* incoming = std::get_if<endpoint::events::IncomingOutOfDialog>(&*event);
      if (incoming == nullptr) continue;
      sip::ResponseBuilder builder;
      builder.status = status;
      endpoint.answer_server_transaction(
          transaction::TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming->transaction), builder,
          now);
    }
  };
}

TEST(DatagramSizeRule, Boundaries) {
  struct Case {
    std::optional<uint32_t> mtu;
    uint64_t size;
    bool fits;
    uint32_t limit;
  };
  const Case cases[] = {
      {1500, 1299, true, 1299}, {1500, 1300, false, 1299},    {std::nullopt, 1300, true, 1300},
      {std::nullopt, 1301, false, 1300}, {200, 1, false, 0}, {201, 0, true, 0},
      {201, 1, false, 0},       {std::nullopt, uint64_t{1} << 32, false, 1300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mtu " << (c.mtu ? int64_t(*c.mtu) : -1) << " size " << c.size);
    EndpointConfig config;
    config.path_mtu = c.mtu;
    EXPECT_EQ(fits_datagram(config, c.size), c.fits);
    EXPECT_EQ(datagram_limit(config), c.limit);
  }
}

TEST(SendPath, ARequestCrossesALossyLinkAndEndsAfterItsResponse) {
  EndpointPair pair({.loss_percent = 40, .duplicate_percent = 20, .reorder_percent = 20, .seed = 3});
  answer_everything(pair, 200);
  auto prepared = pair.a().prepare_request(options_to(Side::B));
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto id = pair.a().send_request(true, prepared->message, prepared->target, std::nullopt, pair.now());
  ASSERT_TRUE(id);
  pair.run_for(Duration::from_secs(40));
  const auto& events = pair.events(Side::A);
  ASSERT_GE(events.size(), 2u);
  const auto* response = std::get_if<events::Response>(&events.front());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status.value, 200);
  const auto* ended = std::get_if<events::TransactionTerminated>(&events.back());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->transaction, *id);
  EXPECT_EQ(ended->reason, TransactionEnd::Completed);
  EXPECT_EQ(pair.a().transactions().non_invite_clients().live(), 0u);
}

}  // namespace
}  // namespace tavrin::endpoint
