// Calls with ICE between the tavrin_call example (--ice full) and baresip
// (its ice module, ";medianat=ice" on its account), one each way, direct.
// baresip 1.0 gathers no candidate on a 127.x address (its call closes with
// "ice: set default cands failed"), so both ends use a second address of
// lo, 10.99.0.1. baresip offers a candidate for every address it finds, so
// the test runs itself again in a network namespace of its own whose lo
// holds 127.0.0.1 and 10.99.0.1 alone (the peer tests' shared namespace has
// other addresses). Both ends multiplex RTCP on the RTP port: a call's ICE
// agent has the one component. Each end sends its tone; the call passes when
// our end chose a path ("media path chosen") and heard baresip's tone, and
// baresip's recording of what it decoded holds ours.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "baresip_call_run.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kIceHost = "10.99.0.1";

// Runs the current test again inside a new network namespace with lo up
// and 10.99.0.1 on it, and takes that run's result; false (with the
// reason) when no namespace could be made.
bool ran_in_own_namespace(std::string* error) {
  const std::optional<std::string> unshare = program_path("unshare");
  const std::optional<std::string> ip = program_path("ip");
  if (!unshare || !ip || ::geteuid() != 0) {
    *error = "a network namespace of its own needs root, unshare and ip";
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string script = "'" + *ip + "' link set lo up && '" + *ip + "' addr add " + kIceHost +
                             "/32 dev lo && TAVRIN_BARESIP_ICE_NAMESPACE=1 exec '" + self + "' --gtest_filter='" +
                             filter + "'";
  const CommandRun run = run_command("'" + *unshare + "' --net bash -c \"" + script + "\" 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  return true;
}

class BaresipIceCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(BaresipIceCall, APathIsChosenAndAudioCrossesBothWays) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("ip", "iproute2");
  if (std::getenv("TAVRIN_BARESIP_ICE_NAMESPACE") == nullptr) {
    std::string error;
    if (!ran_in_own_namespace(&error)) TAVRIN_PEER_MISSING(error);
    return;
  }
  const CallCase& c = GetParam();
  BaresipCallRun call;
  call.host = kIceHost;
  call.ice = true;
  call.run(c);
  if (HasFatalFailure()) return;

  EXPECT_EQ(*call.status, 0) << call.us->output();
  EXPECT_NE(call.us->output().find("event media path chosen"), std::string::npos) << call.us->output();
  const std::vector<CallResult> results = call.us->results();
  ASSERT_EQ(results.size(), 1u) << call.us->output();
  CallResult result = results[0];
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_LT(std::stod(result["own"]), 0.01);
  EXPECT_EQ(result["error"], "none");
  const std::optional<WavAudio> heard = call.bob->recorded("dec");
  ASSERT_TRUE(heard) << call.bob->log();
  expect_tone(tone_heard(heard->samples, heard->rate, kOurTone, kBaresipTone), heard->rate, "baresip hears us");
  // baresip ran its checks and took the path they found, not its default.
  EXPECT_TRUE(call.bob->log_has("connectivity check is complete", 0)) << call.bob->log();
  EXPECT_TRUE(call.bob->log_has("mnat 'ice' connected", 0)) << call.bob->log();
}

const CallCase kCases[] = {
    {"WeCall", Caller::Us, Route::Direct, "pcmu", "none", "audio_codecs=pcmu;medianat=ice", 8000, "g711U", "none",
     Ender::Us, 3000, false},
    {"BaresipCalls", Caller::Baresip, Route::Direct, "pcmu", "none", "audio_codecs=pcmu;medianat=ice", 8000, "g711U",
     "none", Ender::Baresip, 3000, false},
};

INSTANTIATE_TEST_SUITE_P(Ice, BaresipIceCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
