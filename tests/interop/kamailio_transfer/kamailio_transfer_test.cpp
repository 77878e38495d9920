// Transfers between three tavrin_call processes registered at kamailio
// (registrar and record-routing proxy): alice calls bob; two seconds after
// the call is up alice transfers it, blind to carol, or attended: she first
// places a consultation call to carol, and once carol answers it she asks
// bob to call carol in place of it (a REFER whose Refer-To carries the
// Replaces of her dialog with carol). Bob accepts, calls carol with the
// stack's media, carol takes the new call (replacing the consultation in
// the attended case), and bob (400 Hz) and carol (1000 Hz) hear each
// other's tone; alice hears bob's transfer succeed and her calls end. Each
// process binds port 0 and takes its media ports from a block of loopback
// ports the test holds (so that tests run in parallel never take them).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

struct TransferCase {
  const char* name;
  const char* option;  // --transfer or --transfer-to
  bool attended;
};

void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class KamailioTransfer : public ::testing::TestWithParam<TransferCase> {};

std::vector<std::string> phone(const KamailioPeer& kamailio, const std::string& user, const UdpPortBlock& rtp,
                               std::vector<std::string> more) {
  std::vector<std::string> arguments = {"--register", "--server", kamailio.address().to_string(), "--domain",
                                        "sip.test",   "--user",   user,
                                        "--rtp-ports", std::to_string(rtp.first()) + "-" + std::to_string(rtp.last())};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST_P(KamailioTransfer, BobAndCarolEndUpInOneCallHearingEachOther) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  const TransferCase& c = GetParam();
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  const UdpPortBlock alice_rtp, bob_rtp, carol_rtp;
  ASSERT_TRUE(alice_rtp.held() && bob_rtp.held() && carol_rtp.held());

  // Carol answers the consultation (attended) and bob's call; bob answers
  // alice's call and places the transferred one.
  const std::string carol_calls = c.attended ? "2" : "1";
  CallProgram carol(TAVRIN_CALL_PROGRAM,
                    phone(kamailio, "carol", carol_rtp, {"--answer", "--tone", "1000", "--calls", carol_calls}),
                    "carolpw");
  CallProgram bob(TAVRIN_CALL_PROGRAM,
                  phone(kamailio, "bob", bob_rtp, {"--answer", "--tone", "400", "--calls", "2"}), "bobpw");
  ASSERT_TRUE(carol.printed("registered", 10000)) << carol.output() << kamailio.log_tail();
  ASSERT_TRUE(bob.printed("registered", 10000)) << bob.output() << kamailio.log_tail();
  CallProgram alice(TAVRIN_CALL_PROGRAM,
                    phone(kamailio, "alice", alice_rtp,
                          {"--call", "sip:bob@sip.test", "--tone", "600", c.option, "sip:carol@sip.test"}),
                    "alicepw");
  // Bob and carol talk for two seconds after the transfer; carol hangs up.
  ASSERT_TRUE(bob.printed("accepting transfer call=1 placed=2 target=", 15000))
      << "alice:\n" << alice.output() << "bob:\n" << bob.output() << kamailio.log_tail();
  ASSERT_TRUE(carol.shows(c.attended ? "media started call=2 " : "media started call=1 ", 10000)) << carol.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  carol.interrupt();
  const std::optional<int> alice_status = alice.wait(15000), bob_status = bob.wait(15000),
                           carol_status = carol.wait(10000);
  const std::string outputs = "alice:\n" + alice.output() + "bob:\n" + bob.output() + "carol:\n" + carol.output();
  ASSERT_TRUE(alice_status && bob_status && carol_status) << outputs << kamailio.log_tail();

  // Alice: the transfer reported done with 200, her call to bob ended by
  // her stack after it, and (attended) her consultation ended by carol.
  EXPECT_TRUE(alice.shows("\nevent transfer done call=1 status=200\n")) << outputs;
  std::vector<CallResult> at_alice = alice.results();
  ASSERT_EQ(at_alice.size(), c.attended ? 2u : 1u) << outputs;
  for (const CallResult& result : at_alice) {
    EXPECT_EQ(result.at("error"), "none") << outputs;
    if (result.at("call") == "1") {
      EXPECT_EQ(result.at("heard_hz"), "400") << outputs;
      EXPECT_EQ(result.at("ended"), "local") << outputs;
    } else {
      EXPECT_EQ(result.at("peer"), "sip:carol@sip.test") << outputs;
      EXPECT_EQ(result.at("ended"), "remote") << "carol replaced the consultation\n" << outputs;
    }
  }
  if (c.attended) {
    EXPECT_TRUE(alice.shows("\nconsulting call=2 for=1 target=sip:carol@sip.test\n")) << outputs;
    EXPECT_TRUE(alice.shows("\ntransferring call=1 to=call 2\n")) << outputs;
    EXPECT_TRUE(bob.shows(" attended=1 ")) << outputs;
  } else {
    EXPECT_TRUE(alice.shows("\ntransferring call=1 to=sip:carol@sip.test\n")) << outputs;
  }

  // Bob: alice's call, then his call to carol, each hearing the other's tone.
  std::vector<CallResult> at_bob = bob.results();
  ASSERT_EQ(at_bob.size(), 2u) << outputs;
  for (const CallResult& result : at_bob) {
    EXPECT_EQ(result.at("error"), "none") << outputs;
    EXPECT_EQ(result.at("heard_hz"), result.at("call") == "1" ? "600" : "1000") << outputs;
    EXPECT_NE(result.at("received"), "0") << outputs;
  }
  // Carol: bob's call heard bob's tone; the consultation carried no audio.
  std::vector<CallResult> at_carol = carol.results();
  ASSERT_EQ(at_carol.size(), c.attended ? 2u : 1u) << outputs;
  const CallResult& with_bob = at_carol.back();
  EXPECT_EQ(with_bob.at("call"), c.attended ? "2" : "1") << outputs;
  EXPECT_EQ(with_bob.at("heard_hz"), "400") << outputs;
  EXPECT_DOUBLE_EQ(std::stod(with_bob.at("own")), 0.0) << outputs;
  EXPECT_EQ(with_bob.at("error"), "none") << outputs;
}

INSTANTIATE_TEST_SUITE_P(Cases, KamailioTransfer,
                         ::testing::Values(TransferCase{"blind", "--transfer", false},
                                           TransferCase{"attended", "--transfer-to", true}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
