// The request send path: the datagram size rule at its boundaries, compact
// names, the move to TCP or the request for a stream, prepared requests, and
// requests carried between two endpoints over a faulty link.
#include <gtest/gtest.h>

#include <string>

#include "core/endpoint/datagram_size.hpp"
#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/agent_error.hpp"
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

// B answers every request that reaches it with `status`.
void answer_everything(EndpointPair& pair, uint16_t status) {
  pair.on_input = [status](Side side, Endpoint& endpoint, Instant) {
    if (side != Side::B) return;
    while (auto arrival = endpoint.poll_arrival()) {
      if (!arrival->message.is_request()) continue;
      sip::ResponseBuilder builder;
      builder.status = status;
      auto response = sip::write_builder_response(builder, arrival->message, "btag");
      ASSERT_TRUE(response);
      endpoint.push_transmit(Transmit{arrival->target.destination, std::nullopt, response->shared_bytes(),
                                      arrival->target.transport, arrival->target.protocol});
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

// An endpoint bound to UDP transport 1 at 192.0.2.1:5060, and optionally a
// TCP transport 2 to B.
Endpoint make_endpoint(const EndpointConfig& config, bool tcp_to_b = false) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(config, entropy);
  EXPECT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->handle_input(
      input::Bound{EndpointPair::address(Side::A), std::nullopt, 1, sip::TransportProtocol::Udp}, Instant::origin()));
  if (tcp_to_b) {
    EXPECT_TRUE(endpoint->handle_input(input::Bound{*util::SocketAddress::parse("192.0.2.1:5070"),
                                                    EndpointPair::address(Side::B), 2, sip::TransportProtocol::Tcp},
                                       Instant::origin()));
  }
  return std::move(*endpoint);
}

// An OPTIONS to B that serialises to exactly `size` bytes before any compaction.
sip::OutgoingRequest options_of_size(uint64_t size) {
  EndpointConfig plain;
  plain.compact_headers = CompactHeaders::Never;
  Endpoint measure = make_endpoint(plain);
  auto base = measure.prepare_request(options_to(Side::B, "x"));
  EXPECT_TRUE(base);
  const uint64_t base_size = base->message.bytes().size();
  EXPECT_GE(size, base_size);
  return options_to(Side::B, std::string(size - base_size + 1, 'x'));
}

bool compacted(const sip::RawMessage& message) { return message.bytes().find("\r\nv:") != std::string_view::npos; }

TEST(SendPath, SizeRuleOnPreparedRequests) {
  struct Case {
    const char* name;
    std::optional<uint32_t> mtu;
    CompactHeaders compact;
    uint64_t size;
    std::optional<uint32_t> without_stream;  // settled streamless with this many bytes
    bool tcp_open;
    // Expected: the protocol it goes on (none: NeedsStreamTransport) and whether compacted.
    std::optional<sip::TransportProtocol> goes_on;
    bool compacted;
    uint32_t wanted_limit;  // of TransportWanted when refused
  };
  using P = sip::TransportProtocol;
  const auto when = CompactHeaders::WhenTooLarge;
  const auto never = CompactHeaders::Never;
  const Case cases[] = {
      {"MTU 1500, 1299 fits", 1500, when, 1299, {}, false, P::Udp, false, 0},
      {"MTU 1500, 1300 compacted", 1500, when, 1300, {}, false, P::Udp, true, 0},
      {"no MTU, 1300 fits", {}, never, 1300, {}, false, P::Udp, false, 0},
      {"no MTU, 1301 refused", {}, never, 1301, {}, false, std::nullopt, false, 1300},
      {"MTU 1500, 1300 uncompacted refused", 1500, never, 1300, {}, false, std::nullopt, false, 1299},
      {"MTU 200 refuses all", 200, never, 400, {}, false, std::nullopt, false, 0},
      {"too large goes on open TCP", {}, never, 1301, {}, true, P::Tcp, false, 0},
      {"streamless destination keeps 3000", {}, never, 3000, 4000, false, P::Udp, false, 0},
      {"streamless keeps 4000", {}, never, 4000, 4000, false, P::Udp, false, 0},
      {"streamless refuses 4001", {}, never, 4001, 4000, false, std::nullopt, false, 1300},
      {"streamless but TCP open", {}, never, 3000, 4000, true, P::Tcp, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointConfig config;
    config.path_mtu = c.mtu;
    config.compact_headers = c.compact;
    config.datagram_without_stream_bytes = c.without_stream;
    Endpoint endpoint = make_endpoint(config, c.tcp_open);
    if (c.without_stream) endpoint.stream_destinations().settle_without_stream(EndpointPair::address(Side::B));
    auto prepared = endpoint.prepare_request(options_of_size(c.size));
    if (!c.goes_on) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().text(), "too large for a datagram and no stream transport is open");
      auto event = endpoint.poll_event();
      ASSERT_TRUE(event);
      const auto* wanted = std::get_if<events::TransportWanted>(&*event);
      ASSERT_NE(wanted, nullptr);
      EXPECT_EQ(wanted->protocol, P::Tcp);
      EXPECT_EQ(wanted->destination, EndpointPair::address(Side::B));
      EXPECT_EQ(wanted->request_bytes, c.size);
      EXPECT_EQ(wanted->limit_bytes, c.wanted_limit);
      EXPECT_TRUE(endpoint.stream_destinations().was_wanted(EndpointPair::address(Side::B)));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->target.protocol, *c.goes_on);
    EXPECT_EQ(compacted(prepared->message), c.compacted);
    if (c.compacted) {
      EXPECT_LE(prepared->message.bytes().size(), 1299u);
    } else {
      EXPECT_EQ(prepared->message.bytes().size(), c.size);
    }
    const bool via_tcp = prepared->message.bytes().find("Via: SIP/2.0/TCP 192.0.2.1:5070;branch=" + prepared->branch) !=
                         std::string_view::npos;
    EXPECT_EQ(via_tcp, *c.goes_on == P::Tcp);
    EXPECT_FALSE(endpoint.poll_event());
  }
}

TEST(SendPath, StreamTargetsAreNeverCompactedOrRefused) {
  Endpoint endpoint = make_endpoint(EndpointConfig{}, true);
  auto request = options_of_size(5000);
  request.transport = 2;
  auto prepared = endpoint.prepare_request(request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->message.bytes().size(), 5000u);
  EXPECT_EQ(prepared->target.transport, 2u);
}

TEST(SendPath, PreparedFields) {
  Endpoint endpoint = make_endpoint(EndpointConfig{}, true);
  ASSERT_TRUE(endpoint.handle_input(
      input::Bound{*util::SocketAddress::parse("192.0.2.1:5061"), std::nullopt, 3, sip::TransportProtocol::Tls},
      Instant::origin()));
  auto with_sips_to = [](std::string method, uint32_t transport) {
    auto request = options_to(Side::B);
    request.method = std::move(method);
    request.transport = transport;
    return std::move(request).with_to("<sips:bob@example.com>");
  };
  // sips needs TLS for the Request-URI, Contact, first route, and To of a REGISTER.
  EXPECT_EQ(endpoint.prepare_request(with_sips_to("REGISTER", 1)).error().kind(), SendErrorKind::SipsNeedsTls);
  EXPECT_EQ(endpoint.prepare_request(with_sips_to("REGISTER", 2)).error().kind(), SendErrorKind::SipsNeedsTls);
  EXPECT_TRUE(endpoint.prepare_request(with_sips_to("OPTIONS", 1)));
  EXPECT_TRUE(endpoint.prepare_request(with_sips_to("REGISTER", 3)));
  EXPECT_EQ(endpoint.prepare_request(options_to(Side::B).route("<sips:proxy.example.com;lr>")).error().text(),
            "a sips: request goes over TLS only, and the transport it was given is not TLS");
  EXPECT_EQ(endpoint.prepare_request(options_to(Side::B).with_contact("<sips:me@192.0.2.1>")).error().kind(),
            SendErrorKind::SipsNeedsTls);

  auto no_to = options_to(Side::B);
  no_to.to.reset();
  EXPECT_EQ(endpoint.prepare_request(no_to).error().text(), "no To");
  auto bad_method = options_to(Side::B);
  bad_method.method = "OPT IONS";
  EXPECT_EQ(endpoint.prepare_request(bad_method).error().text(), "no method");
  auto unknown = options_to(Side::B);
  unknown.transport = 99;
  EXPECT_EQ(endpoint.prepare_request(unknown).error().text(), "no such transport");

  // A From tag is kept; one is added where none is.
  auto tagged = endpoint.prepare_request(options_to(Side::B).with_from("<sip:alice@192.0.2.1>;tag=mine"));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->message.from_header()->tag()->view(), "mine");
  auto untagged = endpoint.prepare_request(options_to(Side::B));
  ASSERT_TRUE(untagged);
  auto tag = untagged->message.from_header()->tag();
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->view().size(), 32u);
  EXPECT_EQ(tag->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_TRUE(untagged->branch.starts_with("z9hG4bK"));

  // An INVITE offers 100rel in one Supported field.
  auto invite = options_to(Side::B);
  invite.method = "INVITE";
  auto merged = endpoint.prepare_request(
      sip::OutgoingRequest(invite).header(sip::HeaderKind::Supported, "timer").header(sip::HeaderKind::Supported, "path"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->message.count_headers(sip::HeaderKind::Supported), 1u);
  EXPECT_EQ(*merged->message.header(sip::HeaderKind::Supported), "timer, path, 100rel");
  auto already = endpoint.prepare_request(sip::OutgoingRequest(invite).header(sip::HeaderKind::Supported, "100REL"));
  ASSERT_TRUE(already);
  EXPECT_EQ(*already->message.header(sip::HeaderKind::Supported), "100REL");
  auto options = endpoint.prepare_request(options_to(Side::B).header(sip::HeaderKind::Supported, "path"));
  EXPECT_EQ(*options->message.header(sip::HeaderKind::Supported), "path");
}

TEST(SendPath, ErrorTexts) {
  EXPECT_EQ(SendError::missing_field("From").text(), "no From");
  EXPECT_EQ(SendError(SendErrorKind::NoSuchDialog).text(), "no such dialog");
  EXPECT_EQ(SendError::build(sip::BuildError::missing_field("Via")).text(), "cannot build the request: Via is required");
  EXPECT_EQ(SendError::not_keyable(sip::HeaderError::Missing).text(),
            "cannot key the transaction: header field is absent");
  EXPECT_EQ(SendError::dialog(dialog::DialogError::SequenceExhausted).text(),
            "the dialog refused it: local sequence number exhausted");
  EXPECT_EQ(SendError(SendErrorKind::WrongMethod).text(), "that method does not go out on this call");
  EXPECT_EQ(SendError(SendErrorKind::InviteInProgress).text(), "an INVITE is already in progress in this dialog");
  EXPECT_EQ(SendError::limit_reached(128).text(), "this end is at its limit on calls held at once (128)");
  // The user agent's send errors are these kinds, in this order.
  static_assert(static_cast<int>(ua::SendErrorKind::SipsNeedsTls) == 10);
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
