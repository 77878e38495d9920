// A call forked by kamailio (record-routing proxy with proxy authentication)
// to the two contacts bob registered from two sipp UASs, run by the user
// agent over a loopback UDP socket as an application runs it. alice answers
// the proxy's 407, both contacts ring, one answers; the other's early call
// ends ForkLost. The proxy cancels the other branch, whose sipp accepts the
// CANCEL yet answers 200 all the same: the agent acknowledges that late
// answer and hangs it up with a BYE saying the call was completed
// elsewhere, which that sipp checks. tshark captures alice's port on lo
// meanwhile and must read every request she sent with its method,
// Request-URI, Call-ID, CSeq and Reason, and no malformed or warning note.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/sip_text.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::ua {
namespace {

using util::Duration;

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

using test::LoopbackCapture;

// alice's agent on a loopback UDP socket, her calls going to the proxy with
// her credentials for its challenges.
class Caller {
 public:
  explicit Caller(const util::SocketAddress& proxy) : agent_(make_agent()), driver_(agent_), proxy_(proxy) {
    local_ = driver_.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0")).value();
    account_ = agent_.add_account(Account::create(*sip::SipUri::parse("sip:alice@sip.test"),
                                                  *sip::SipUri::parse("sip:alice@" + local_.to_string()), std::nullopt,
                                                  proxy, 0, std::nullopt, Duration::zero())
                                      .with_credentials(auth::Credentials::create("alice", "alicepw")));
    driver_.on_agent_event = [this](const AgentEvent& event) {
      if (const auto* forked = std::get_if<agent_events::CallForked>(&event)) forks.push_back(*forked);
      if (const auto* done = std::get_if<agent_events::CallConfirmed>(&event)) confirmed.push_back(*done);
      if (const auto* gone = std::get_if<agent_events::CallEnded>(&event)) ended.push_back(*gone);
    };
  }

  std::vector<agent_events::CallForked> forks;
  std::vector<agent_events::CallConfirmed> confirmed;
  std::vector<agent_events::CallEnded> ended;

  UserAgent& agent() { return agent_; }
  const util::SocketAddress& local() const { return local_; }
  util::Instant now() const { return driver_.now(); }

  CallId place(const std::string& target, bool keep_all_forks) {
    PlaceRequest request{.headers = {}, .target = *sip::SipUri::parse(target),
                         .sdp = std::make_shared<const std::string>(test::kLoopbackAudioOffer),
                         .recording_metadata = nullptr, .transport = 0, .destination = proxy_};
    request.keep_all_forks = keep_all_forks;
    auto placed = agent_.place_call(account_, request, driver_.now());
    EXPECT_TRUE(placed) << placed.error().text();
    return placed.value_or(0);
  }
  bool run_until(const std::function<bool()>& done, Duration timeout = Duration::from_secs(10)) {
    return driver_.run_until(done, timeout);
  }

 private:
  static UserAgent make_agent() {
    std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
    entropy.fill(0x5a);
    return std::move(*UserAgent::create(endpoint::EndpointConfig{}, entropy));
  }

  UserAgent agent_;
  test::SocketDriver driver_;
  util::SocketAddress proxy_;
  util::SocketAddress local_;
  AccountId account_ = 0;
};

// Waits (up to 5 s) for a sipp run to end; its exit status.
std::optional<int> finished(test::SippRun& sipp) {
  for (int wait = 0; wait < 100 && !sipp.finished(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return sipp.finished();
}

TEST(KamailioForks, LateAnswerOfALostForkIsAcknowledgedAndHungUpAsCompletedElsewhere) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  test::KamailioPeer kamailio({"WITH_CALLS", "WITH_CALL_AUTH"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  Caller alice(kamailio.address());
  const test::RunDirectory directory("tavrin-kamailio-forks");
  ASSERT_TRUE(directory.made());
  LoopbackCapture capture(directory, "udp port " + std::to_string(alice.local().port));
  ASSERT_TRUE(capture.capturing()) << capture.errors();

  // bob's two contacts, each a sipp UAS registered by a digest REGISTER.
  test::SippRun winner(data("fork_answer_at_once.xml"), {});
  test::SippRun late(data("fork_answer_late.xml"), {});
  for (test::SippRun* uas : {&winner, &late}) {
    test::SippRun registration(data("register_contact.xml"),
                               {kamailio.address().to_string(), "-s", "bob", "-au", "bob", "-ap", "bobpw", "-key",
                                "contact", "sip:bob@" + uas->address().to_string(), "-key", "expires", "60"});
    ASSERT_EQ(finished(registration), 0) << registration.transcript() << kamailio.log_tail();
  }

  const CallId placed = alice.place("sip:bob@sip.test", false);
  // Both contacts ring, one answers, the late one's answer is hung up.
  ASSERT_TRUE(alice.run_until([&] { return late.finished().has_value(); }))
      << late.transcript() << kamailio.log_tail();
  EXPECT_EQ(late.finished(), 0) << late.transcript();
  ASSERT_EQ(alice.forks.size(), 1u);
  EXPECT_EQ(alice.forks[0].call, placed);
  ASSERT_EQ(alice.confirmed.size(), 1u);
  const CallId answered = alice.confirmed[0].call;
  ASSERT_TRUE(answered == placed || answered == alice.forks[0].sibling);
  const CallId lost = answered == placed ? alice.forks[0].sibling : placed;
  ASSERT_TRUE(alice.confirmed[0].response);
  const std::string winner_contact = "sip:" + winner.address().to_string() + ";transport=UDP";
  const std::string late_contact = "sip:" + late.address().to_string() + ";transport=UDP";
  EXPECT_NE(alice.confirmed[0].response->bytes().find("Contact: <" + winner_contact + ">"), std::string_view::npos)
      << alice.confirmed[0].response->bytes();
  ASSERT_EQ(alice.ended.size(), 1u);
  EXPECT_EQ(alice.ended[0].call, lost);
  EXPECT_EQ(alice.ended[0].reason, CallEndReason::ForkLost);
  EXPECT_EQ(alice.ended[0].status, std::nullopt);

  // alice hangs up the answered call.
  alice.agent().hangup(answered, alice.now());
  ASSERT_TRUE(alice.run_until([&] { return winner.finished().has_value() && alice.ended.size() == 2; }))
      << winner.transcript();
  EXPECT_EQ(winner.finished(), 0) << winner.transcript();
  EXPECT_EQ(alice.ended[1].call, answered);
  EXPECT_EQ(alice.ended[1].reason, CallEndReason::LocalHangup);
  ASSERT_TRUE(alice.ended[1].status);
  EXPECT_EQ(alice.ended[1].status->value, 200);
  EXPECT_EQ(alice.forks.size(), 1u) << "the late answer makes no call";
  EXPECT_TRUE(alice.agent().call_handles().empty());

  // The last BYE's datagram reaches the capture file before tshark stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  const std::string prefix = "HOME=" + directory.path().string() + " tshark -n -r " + capture.file() +
                             " -Y 'udp.srcport == " + std::to_string(alice.local().port) + " && ";
  std::vector<std::vector<std::string>> rows = test::tab_rows(
      test::command_output(prefix + "sip.Request-Line' -T fields -E separator=/t -e sip.Method -e sip.r-uri"
                                    " -e sip.Call-ID -e sip.CSeq -e sip.Reason 2>/dev/null")
          .value_or(""),
      5);
  const std::string call_id(*alice.confirmed[0].response->call_id());
  const std::string proxied = "sip:bob@sip.test";
  const std::string elsewhere = "SIP;cause=200;text=\"Call completed elsewhere\"";
  // The INVITE, its 407's ACK, the INVITE with credentials, the ACKs of both
  // answers, the late one's BYE with its Reason, the answered call's BYE.
  const std::vector<std::vector<std::string>> expected = {
      {"INVITE", proxied, call_id, "1 INVITE", ""},
      {"ACK", proxied, call_id, "1 ACK", ""},
      {"INVITE", proxied, call_id, "2 INVITE", ""},
      {"ACK", winner_contact, call_id, "2 ACK", ""},
      {"ACK", late_contact, call_id, "2 ACK", ""},
      {"BYE", late_contact, call_id, "3 BYE", elsewhere},
      {"BYE", winner_contact, call_id, "3 BYE", ""},
  };
  EXPECT_EQ(rows, expected);
  auto notes = test::command_output(prefix + "(_ws.malformed || _ws.expert.severity >= \"warning\")' 2>/dev/null");
  ASSERT_TRUE(notes) << "tshark failed";
  EXPECT_EQ(*notes, "");
}

}  // namespace
}  // namespace tavrin::ua
