// Calls with ICE between the tavrin_call example (--ice full) and baresip
// (its ice module, ";medianat=ice" on its account), one each way, direct.
// baresip 1.0 gathers no candidate on a 127.x address (its call closes with
// "ice: set default cands failed"), so both ends use a second address of
// lo, 10.99.0.1, which the test adds to the private network namespace the
// peer tests run in. Each end sends its tone; the call passes when our end
// chose a path ("media path chosen") and heard baresip's tone, and baresip's
// recording of what it decoded holds ours.
#include <gtest/gtest.h>

#include "baresip_call_run.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kIceHost = "10.99.0.1";

// Gives lo the address once per namespace; false (with the reason) when it
// cannot.
bool ice_host_on_lo(std::string* error) {
  const std::optional<std::string> ip = program_path("ip");
  if (!ip) {
    *error = "no ip program";
    return false;
  }
  const CommandRun shown = run_command(*ip + " -4 addr show dev lo");
  if (shown.status == 0 && shown.output.find(std::string(kIceHost) + "/") != std::string::npos) return true;
  const CommandRun added = run_command(*ip + " addr add " + std::string(kIceHost) + "/32 dev lo 2>&1");
  if (added.status != 0) *error = "ip addr add: " + added.output;
  return added.status == 0;
}

class BaresipIceCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(BaresipIceCall, APathIsChosenAndAudioCrossesBothWays) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("ip", "iproute2");
  std::string error;
  ASSERT_TRUE(ice_host_on_lo(&error)) << error;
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
