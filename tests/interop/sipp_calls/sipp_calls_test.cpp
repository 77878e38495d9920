// Calls against sipp (Debian package sip-tester) on loopback: the endpoint
// runs over a real UDP socket (SocketDriver) and sipp plays the far end from
// a scenario file; sipp's exit status is the verdict. As UAS the endpoint
// rings and sipp cancels (200 to the CANCEL, 487 to the INVITE, sipp's ACK);
// as UAC it places a call that sipp answers with a reliable 183, which the
// endpoint acknowledges with PRACK before the 200, the ACK and the BYE.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::endpoint {
namespace {

using transaction::TransactionKind;
using util::Duration;

Endpoint make_endpoint() {
  std::array<uint8_t, Endpoint::kEntropySize> entropy{};
  entropy.fill(0x5A);
  return std::move(*Endpoint::create(EndpointConfig{}, entropy));
}

TEST(SippCalls, SippCancelsACallThatRings) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Endpoint endpoint = make_endpoint();
  test::SocketDriver driver(endpoint);
  auto local = driver.bind_udp(1, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  test::SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uac_invite_cancel.xml", {local->to_string(), "-s", "alice"});
  bool cancelled = false;
  driver.on_event = [&](EndpointEvent& event) {
    if (const auto* invite = std::get_if<events::IncomingInvite>(&event)) {
      sip::ResponseBuilder ringing;
      ringing.status = 180;
      ringing = std::move(ringing).with_contact("<sip:alice@" + local->to_string() + ">");
      EXPECT_TRUE(endpoint.respond_invite(TransactionId::of(TransactionKind::InviteServer, invite->transaction),
                                          ringing, driver.now()));
    }
    if (std::holds_alternative<events::IncomingCancel>(event)) cancelled = true;
  };
  driver.run_until([&] { return sipp.finished().has_value(); }, Duration::from_secs(30));
  ASSERT_TRUE(sipp.finished()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(endpoint.dialogs().live_slots(), 0u);
}

TEST(SippCalls, AReliable183IsAcknowledgedWithPrackBeforeTheCallIsAnsweredAndHungUp) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Endpoint endpoint = make_endpoint();
  test::SocketDriver driver(endpoint);
  auto local = driver.bind_udp(1, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  test::SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uas_reliable_183.xml", {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port
  const util::SocketAddress far = sipp.address();
  auto invite = sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse("sip:bob@" + far.to_string()), 1, far)
                    .with_to("<sip:bob@" + far.to_string() + ">")
                    .with_from("<sip:alice@" + local->to_string() + ">")
                    .with_contact("<sip:alice@" + local->to_string() + ">");
  ASSERT_TRUE(endpoint.send_invite(invite, driver.now()));
  int reliable = 0;
  bool hung_up = false;
  driver.on_event = [&](EndpointEvent& event) {
    if (const auto* provisional = std::get_if<events::ReliableProvisional>(&event)) {
      ++reliable;
      EXPECT_TRUE(endpoint.send_prack(provisional->provisional, {}, driver.now()));
    } else if (const auto* established = std::get_if<events::Established>(&event)) {
      EXPECT_TRUE(endpoint.acknowledge(established->dialog, {}, driver.now()));
      EXPECT_TRUE(endpoint.send_bye(established->dialog, sip::DialogRequest(sip::Method::Bye), driver.now()));
    } else if (const auto* response = std::get_if<events::Response>(&event)) {
      if (response->status.value == 200 && response->response.bytes().find("BYE\r\n") != std::string_view::npos) {
        hung_up = true;
      }
    }
  };
  driver.run_until([&] { return sipp.finished().has_value(); }, Duration::from_secs(30));
  ASSERT_TRUE(sipp.finished()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_EQ(reliable, 1);  // sipp's resends of the 183 are repeats
  EXPECT_TRUE(hung_up);
}

}  // namespace
}  // namespace tavrin::endpoint
