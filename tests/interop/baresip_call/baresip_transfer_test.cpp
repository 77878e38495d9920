// Transfers between the tavrin_call example and baresip (Debian
// baresip-core), direct on loopback, PCMU. We call baresip and it transfers
// us (ctrl_tcp "transfer") to a sipp callee that echoes RTP (-rtp_echo):
// we accept, place the referred call with the stack's media and hear our
// own 400 Hz tone come back, and baresip hears our NOTIFYs report the
// referred call up to its 200, on which it hangs up its call with us. We call baresip and transfer it blind
// (--transfer) to a second tavrin_call: baresip places that call, which
// hears baresip's 1000 Hz, and we hear the transfer succeed and hang up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/baresip_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

std::vector<std::string> phone(uint16_t sip, const UdpPortBlock& rtp, std::vector<std::string> more) {
  std::vector<std::string> arguments = {"--listen", "127.0.0.1:" + std::to_string(sip), "--codec", "pcmu",
                                        "--rtp-ports", std::to_string(rtp.first()) + "-" + std::to_string(rtp.last())};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

const CallResult* result_of(const std::vector<CallResult>& results, const std::string& call) {
  for (const CallResult& result : results) {
    if (result.at("call") == call) return &result;
  }
  return nullptr;
}

TEST(BaresipTransfer, BaresipTransfersUsToASippCalleeAndHearsOurNotifies) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  BaresipSettings settings;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  SippRun carol(std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/interop/sipp_media/data/uas_answer_audio.xml",
                {"-rtp_echo"});
  const uint16_t our_sip = free_udp_port();
  const UdpPortBlock our_rtp;
  ASSERT_NE(our_sip, 0);
  ASSERT_TRUE(our_rtp.held());
  // Our call to baresip belongs to our account, which a transfer of it needs.
  CallProgram us(TAVRIN_CALL_PROGRAM, phone(our_sip, our_rtp,
                                             {"--call", "sip:bob@" + bob.sip_address(), "--tone", "400",
                                              "--talk-ms", "4000"}));
  ASSERT_TRUE(us.listening()) << us.command() << "\n" << us.output();
  ASSERT_TRUE(bob.log_has("established", 5000)) << bob.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string target = "sip:carol@" + carol.address().to_string();
  const BaresipReply transferred = bob.command("transfer", target, 300);
  EXPECT_TRUE(transferred.ok) << transferred.text << bob.log();
  const std::optional<int> status = us.wait(15000);
  ASSERT_TRUE(status) << us.output();
  carol.wait(5000);
  const std::string outputs = us.command() + "\n" + us.output() + "\nbaresip:\n" + bob.log();
  bob.stop();
  SCOPED_TRACE(outputs);
  ASSERT_TRUE(carol.finished().has_value()) << carol.transcript();
  EXPECT_EQ(*carol.finished(), 0) << carol.transcript();

  EXPECT_TRUE(us.shows("\nevent transfer requested call=1 target=" + target + " attended=0\n"));
  EXPECT_TRUE(us.shows("\naccepting transfer call=1 placed=2 target=" + target + " attended=0 "));
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 2u);
  const CallResult* with_baresip = result_of(results, "1");
  const CallResult* with_sipp = result_of(results, "2");
  ASSERT_TRUE(with_baresip && with_sipp);
  EXPECT_EQ(with_baresip->at("heard_hz"), "1000") << "baresip's tone before the transfer";
  EXPECT_EQ(with_baresip->at("error"), "none");
  EXPECT_EQ(with_sipp->at("peer"), target);
  EXPECT_EQ(with_sipp->at("codec"), "PCMU/8000");
  EXPECT_EQ(with_sipp->at("heard_hz"), "400") << "our tone echoed by sipp";
  EXPECT_GE(std::stod(with_sipp->at("heard")), 0.9);
  EXPECT_NE(with_sipp->at("received"), "0");
  EXPECT_EQ(with_sipp->at("error"), "none");
  EXPECT_EQ(with_sipp->at("ended"), "local");
  // baresip read our sipfrag NOTIFYs: the final one's 200 made it hang up
  // the transferred call, well before our own hang-up 4 s into it (a
  // failure would have left the call up and shown "transfer failed").
  EXPECT_EQ(with_baresip->at("ended"), "remote");
  EXPECT_LT(std::stoull(with_baresip->at("sent")), 150u) << "under 3 s of frames";
  EXPECT_EQ(bob.log().find("transfer failed"), std::string::npos);
}

TEST(BaresipTransfer, WeTransferBaresipBlindToAnotherPhone) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  const uint16_t our_sip = free_udp_port(), carol_sip = free_udp_port();
  const UdpPortBlock our_rtp, carol_rtp;
  ASSERT_TRUE(our_sip != 0 && carol_sip != 0);
  ASSERT_TRUE(our_rtp.held() && carol_rtp.held());
  const std::string carol_uri = "sip:carol@127.0.0.1:" + std::to_string(carol_sip);
  CallProgram carol(TAVRIN_CALL_PROGRAM, phone(carol_sip, carol_rtp,
                                                {"--user", "carol", "--answer", "--calls", "1", "--tone", "600",
                                                 "--talk-ms", "3000", "--expect", "1000"}));
  ASSERT_TRUE(carol.listening()) << carol.output();
  CallProgram us(TAVRIN_CALL_PROGRAM, phone(our_sip, our_rtp,
                                             {"--call", "sip:bob@" + bob.sip_address(), "--tone", "400",
                                              "--expect", "1000", "--transfer", carol_uri}));
  const std::optional<int> carol_status = carol.wait(20000), status = us.wait(5000);
  const std::string outputs = "us:\n" + us.output() + "carol:\n" + carol.output() + "baresip:\n" + bob.log();
  bob.stop();
  SCOPED_TRACE(outputs);
  ASSERT_TRUE(status && carol_status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(*carol_status, 0) << "carol heard baresip's tone";

  EXPECT_TRUE(us.shows("\ntransferring call=1 to=" + carol_uri + "\n"));
  EXPECT_TRUE(us.shows("\nevent transfer done call=1 status=200\n"));
  const std::vector<CallResult> ours = us.results();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].at("ended"), "local") << "hung up after the transfer succeeded";
  EXPECT_EQ(ours[0].at("heard_hz"), "1000");
  const std::vector<CallResult> at_carol = carol.results();
  ASSERT_EQ(at_carol.size(), 1u);
  EXPECT_EQ(at_carol[0].at("heard_hz"), "1000");
  EXPECT_NE(at_carol[0].at("received"), "0");
  EXPECT_EQ(at_carol[0].at("error"), "none");
}

}  // namespace
}  // namespace tavrin::test
