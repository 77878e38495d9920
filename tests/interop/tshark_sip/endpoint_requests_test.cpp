// tshark reads every request the endpoint sends: out-of-dialog requests from
// prepare_request (an INVITE with its merged Supported, a REGISTER, an
// OPTIONS compacted to fit the path MTU), the ACK of a non-2xx final and
// in-dialog requests from route_request (a re-INVITE, a BYE and the ACK of a
// 2xx) behind a loose route. Each goes into a pcap as the UDP datagram it
// was queued as, and tshark must read it as SIP with no malformed or warning
// note and give back its method, Request-URI, Call-ID, CSeq, From and To tags,
// top Via branch and Max-Forwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pcap_file.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/via.hpp"
#include "core/transaction/client_key.hpp"
#include "support/endpoint_pair.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/run_directory.hpp"

namespace tavrin::endpoint {
namespace {

using test::EndpointPair;
using test::Side;

// A response to `request` from B, written by hand.
std::string answer(const sip::RawMessage& request, uint16_t status, std::string_view extra = "") {
  // Via, From, Call-ID and CSeq are copied from the request so that A can match the response to
  // its transaction. The tag is appended to the To value as it stands, so `request` must have no
  // To tag yet, which holds for the requests sent outside a dialog. `extra` has to be whole header
  // lines, each ending in CRLF, because Content-Length follows it directly.
  std::string out = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " +
                    std::string(*sip::first_header_value(request, sip::HeaderKind::Via)) +
                    "\r\nFrom: " + std::string(*sip::first_header_value(request, sip::HeaderKind::From)) +
                    "\r\nTo: " + std::string(*sip::first_header_value(request, sip::HeaderKind::To)) +
                    ";tag=bobtag\r\nCall-ID: " + std::string(*request.call_id()) +
                    "\r\nCSeq: " + std::string(*sip::first_header_value(request, sip::HeaderKind::CSeq)) + "\r\n" +
                    std::string(extra) + "Content-Length: 0\r\n\r\n";
  return out;
}

sip::OutgoingRequest request_to_b(sip::Method method) {
  return sip::OutgoingRequest(method, *sip::SipUri::parse("sip:bob@192.0.2.2"), EndpointPair::kTransport,
                              EndpointPair::address(Side::B))
      .with_to("\"Bob\" <sip:bob@example.com>")
      .with_from("\"Alice\" <sip:alice@example.com>")
      .with_contact("<sip:alice@192.0.2.1:5060>");
}

// An OPTIONS of 1310 bytes before compaction: too large for an MTU of 1500.
sip::OutgoingRequest options_too_large() {
  // Each character of the Subject adds exactly one byte to the message, which makes it the padding
  // that sets the size.
  auto options = [](size_t subject) {
    return request_to_b(sip::Method::Options).header(sip::HeaderKind::Subject, std::string(subject, 's'));
  };
  std::array<uint8_t, Endpoint::kEntropySize> entropy{};
  EndpointConfig plain;
  // The size has to be taken with long header names; a compacted measurement would give too small
  // a base.
  plain.compact_headers = CompactHeaders::Never;
  // A separate endpoint does the measuring, and its request is prepared but not sent, so nothing
  // extra gets among the requests under test.
  auto measure = Endpoint::create(plain, entropy);
  (void)measure->handle_input(input::Bound{EndpointPair::address(Side::A), std::nullopt, EndpointPair::kTransport,
                                           sip::TransportProtocol::Udp},
                              util::Instant::origin());
  const size_t base = measure->prepare_request(options(1))->message.bytes().size();
  // `base` already counts one Subject character, hence the + 1. With a base of 400, say, the
  // Subject gets 911 characters, 910 more than measured, and the message comes to 1310 bytes, 11
  // over the 1299 checked below.
  return options(1310 - base + 1);
}

// What the command wrote, empty when it failed.
std::string run(const std::string& command) { return test::command_output(command).value_or(""); }

// Sends every kind of request through A and gives the requests A queued.
std::vector<sip::RawMessage> requests_sent() {
  endpoint::EndpointConfig config;
  config.path_mtu = 1500;
  EndpointPair pair({}, config);
  Endpoint& a = pair.a();
  // Prepares and sends in one step, and returns the message as prepared so that a response can be
  // built from it. A failed preparation throws, as there would be no message to go on with.
  auto send = [&](sip::OutgoingRequest request, bool non_invite) {
    auto prepared = a.prepare_request(request);
    if (!prepared) throw std::runtime_error(prepared.error().text());
    EXPECT_TRUE(a.send_request(non_invite, prepared->message, prepared->target, std::nullopt, pair.now()));
    return prepared->message;
  };
  // The order of the sends from here on is the order of the method list the test compares with.
  send(request_to_b(sip::Method::Register).header(sip::HeaderKind::Expires, "3600"), true);
  send(options_too_large(), true);
  sip::RawMessage refused =
      send(request_to_b(sip::Method::Invite).header(sip::HeaderKind::Supported, "timer"), false);
  pair.inject(Side::A, answer(refused, 486));  // the transaction's own ACK
  sip::RawMessage invite = send(request_to_b(sip::Method::Invite)
                                    .header(sip::HeaderKind::Supported, "replaces")
                                    .with_body("application/sdp", std::make_shared<const std::string>("v=0\r\n")),
                                false);
  // The Contact becomes the Request-URI of later requests in the dialog. The Record-Route makes
  // the route set, and its lr parameter keeps the Contact in the Request-URI while the proxy goes
  // into a Route header.
  pair.inject(Side::A, answer(invite, 200,
                              "Contact: <sip:bob@192.0.2.2:5060>\r\nRecord-Route: <sip:192.0.2.2:5060;lr>\r\n"));
  std::optional<DialogHandle> dialog;
  for (const auto& event : pair.take_events(Side::A)) {
    if (const auto* established = std::get_if<events::Established>(&event)) dialog = established->dialog;
  }
  EXPECT_TRUE(dialog);
  if (dialog) {
    dialog::Dialog* state = a.dialogs().get_mut(*dialog);
    // The ACK of a 2xx repeats the CSeq number of the INVITE it acknowledges, so it is built from
    // that INVITE and not as the dialog's next request.
    auto ack_fields = dialog::prepare_ack(*state, invite);
    auto ack = a.route_request(*ack_fields, EndpointPair::target_of(Side::B), nullptr,
                               std::make_shared<const std::string>("v=0\r\n"));
    EXPECT_TRUE(ack);
    // This ACK belongs to no transaction and gets no response, so it is transmitted directly and
    // not through send_request.
    a.transmit_request(ack->message, ack->target);
    for (sip::Method method : {sip::Method(sip::Method::Invite), sip::Method(sip::Method::Bye)}) {
      auto fields = dialog::prepare_request(*state, method);
      sip::DialogRequest request(method);
      auto routed = a.route_request(*fields, EndpointPair::target_of(Side::B), &request, nullptr);
      EXPECT_TRUE(routed) << routed.error().text();
      // The re-INVITE goes out with non_invite false and the dialog's handle, the BYE with true
      // and no handle.
      EXPECT_TRUE(a.send_request(!method.is(sip::Method::Invite), routed->message, routed->target,
                                 method.is(sip::Method::Invite) ? dialog : std::nullopt, pair.now()));
    }
  }
  pair.collect();
  std::vector<sip::RawMessage> out;
  for (const auto& datagram : pair.wire()) {
    if (datagram.from != Side::A) continue;
    // The bytes are copied into a string the message owns, so the result outlives the local
    // `pair`.
    auto parsed = sip::RawMessage::parse_owned(std::string(datagram.bytes()));
    EXPECT_TRUE(parsed && parsed->is_request());
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

TEST(TsharkSip, ReadsEveryRequestTheEndpointSends) {
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  std::vector<sip::RawMessage> sent = requests_sent();
  std::vector<std::string> methods;
  for (const auto& message : sent) methods.emplace_back(message.method_text());
  // Fatal on a mismatch, since the code below indexes into `sent`. The first ACK answers the 486,
  // the second the 200.
  ASSERT_EQ(methods, (std::vector<std::string>{"REGISTER", "OPTIONS", "INVITE", "ACK", "INVITE", "ACK", "INVITE", "BYE"}));
  // The OPTIONS went compacted to fit 1299 bytes.
  EXPECT_NE(sent[1].bytes().find("\r\nv:"), std::string_view::npos);
  EXPECT_LE(sent[1].bytes().size(), 1299u);

  const test::RunDirectory run_directory("tavrin-tshark");
  ASSERT_TRUE(run_directory.made());
  const std::filesystem::path& directory = run_directory.path();
  const auto pcap = directory / "requests.pcap";
  {
    // The inner scope ends the writer's life before tshark opens the file.
    rtp::test::PcapFile file(pcap.string());
    for (const auto& message : sent) {
      std::string_view bytes = message.bytes();
      // Port 5060 is what makes tshark dissect the payload as SIP.
      file.add_udp({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 5060, 5060);
    }
    ASSERT_TRUE(file.ok());
  }
  // HOME points into the run directory so that a user's own tshark preferences can't change the
  // output; -n turns name resolution off.
  const std::string prefix = "HOME=" + directory.string() + " tshark -n -r " + pcap.string();
  // tshark prints one line per packet with the fields in the order of the -e options, which
  // `expected` below must follow. If the command fails, `run` gives an empty string and the row
  // count catches it.
  std::vector<std::string> rows = test::lines_of(run(
      prefix + " -T fields -E separator=/t -e sip.Method -e sip.r-uri -e sip.Call-ID -e sip.CSeq -e sip.from.tag"
               " -e sip.to.tag -e sip.Via.branch -e sip.Max-Forwards 2>/dev/null"));
  ASSERT_EQ(rows.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const sip::RawMessage& message = sent[i];
    SCOPED_TRACE(message.bytes());
    auto cseq = message.cseq();
    // Requests outside a dialog have no To tag and leave that column empty, while the ACK of the
    // 486 carries bobtag.
    auto to_tag = message.to_header()->tag();
    auto via = transaction::top_via(message);
    std::string expected = std::string(message.method_text()) + "\t" + std::string(message.request_uri_text()) +
                           "\t" + std::string(*message.call_id()) + "\t" + std::to_string(cseq->number) + " " +
                           std::string(cseq->method.text()) + "\t" + std::string(message.from_header()->tag()->view()) +
                           "\t" + (to_tag ? std::string(to_tag->view()) : "") + "\t" +
                           std::string(via->branch()->view()) + "\t70";
    EXPECT_EQ(rows[i], expected);
  }
  // Called directly and not through `run`: empty output is the passing result here, so a failed
  // tshark must stay distinguishable from a silent one.
  auto notes = test::command_output(prefix + " -Y '_ws.malformed || _ws.expert.severity >= \"warning\"' 2>/dev/null");
  ASSERT_TRUE(notes) << "tshark failed";
  EXPECT_EQ(*notes, "");
  std::error_code ignored;
  // With an error code passed in, a failed removal neither throws nor fails the test.
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace
}  // namespace tavrin::endpoint
