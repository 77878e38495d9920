// Two stacks run ICE for a call through tavrin.h alone, on the in-memory link
// of the media tests with addresses of 192.0.2.0/24 (an ICE agent takes no
// loopback host): full ICE against full ICE and full ICE against ICE lite.
// Each end's connectivity checks and answers leave through
// tavrin_media_poll_transmit and reach the other end through
// tavrin_media_receive; alice sends 400 Hz, bob 1000 Hz. A path is chosen at
// both ends ("media path chosen"), each tone crosses, consent keeps the path
// for 40 s, the path report lists the pair checked, and a restart offers new
// credentials and chooses the path again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr double kAliceTone = 400;
constexpr double kBobTone = 1000;
constexpr double kAmplitude = 8000;

struct IceRow {
  const char* name;
  uint32_t alice;
  uint32_t bob;
};

void PrintTo(const IceRow& row, std::ostream* out) { *out << row.name; }

// The first "a=ice-ufrag:" value in a SIP message's body; empty without one.
std::string ice_ufrag(std::string_view message) {
  constexpr std::string_view key = "a=ice-ufrag:";
  const size_t at = message.find(key);
  if (at == std::string_view::npos) return {};
  const size_t end = message.find_first_of("\r\n", at);
  return std::string(message.substr(at + key.size(), end - at - key.size()));
}

// One path of a call's report.
struct ReportedPath {
  uint32_t kind = 0;
  uint32_t outcome = 0;
  std::string local;
  std::string remote;
};

std::vector<ReportedPath> path_report(tavrin_handle_t media) {
  size_t count = 0;
  EXPECT_EQ(tavrin_media_path_candidate_count(media, &count), TAVRIN_STATUS_OK) << media_error();
  std::vector<ReportedPath> out;
  for (size_t k = 0; k < count; ++k) {
    char local[TAVRIN_ADDRESS_BYTES];
    char remote[TAVRIN_ADDRESS_BYTES];
    tavrin_path_candidate_t path{};
    path.size = sizeof path;
    path.local = local;
    path.local_capacity = sizeof local;
    path.remote = remote;
    path.remote_capacity = sizeof remote;
    EXPECT_EQ(tavrin_media_path_candidate_at(media, k, &path), TAVRIN_STATUS_OK) << media_error();
    out.push_back({path.kind, path.outcome, std::string(local, path.local_len), std::string(remote, path.remote_len)});
  }
  return out;
}

class TwoStacksIce : public MediaCallTest, public ::testing::WithParamInterface<IceRow> {
 protected:
  void SetUp() override {
    pair.alice = MediaEnd{"alice", "192.0.2.10:5070", "192.0.2.10:40000", "192.0.2.10:40001", "192.0.2.10:40010"};
    pair.bob = MediaEnd{"bob", "192.0.2.20:5090", "192.0.2.20:50000", "192.0.2.20:50001", "192.0.2.20:50010"};
    pair.alice.ice = GetParam().alice;
    pair.bob.ice = GetParam().bob;
    pair.elsewhere = [this](MediaEnd& from, const std::string&, std::string_view bytes) {
      if (&from == &pair.alice && bytes.starts_with("INVITE ")) {
        const std::string ufrag = ice_ufrag(bytes);
        if (!ufrag.empty() && (offered_ufrags.empty() || offered_ufrags.back() != ufrag)) {
          offered_ufrags.push_back(ufrag);
        }
      }
      return false;
    };
    connect(CallShape{.codec = "PCMU"});
  }

  // One 20 ms turn: the signalling, then for each end what its media hands
  // out (ICE, a frame of its tone, RTCP) carried to the other end, then one
  // frame played at each end and kept when asked.
  void turn(bool keep) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    for (bool from_alice : {true, false}) {
      const tavrin_handle_t from = from_alice ? alice : bob;
      const tavrin_handle_t to = from_alice ? bob : alice;
      const MediaEnd& end = from_alice ? pair.alice : pair.bob;
      ASSERT_TRUE(pair.carry_transmits(end, from, to)) << pair.failure;
      // Both tones fit a 20 ms frame a whole number of times: every frame
      // is the same.
      const size_t frame = frame_length(from);
      carry(from_alice, tone(frame, from_alice ? kAliceTone : kBobTone, kAmplitude, rate(frame)));
      OutPacket rtcp = poll_out(tavrin_media_poll_rtcp, from);
      if (!rtcp.bytes.empty()) {
        ASSERT_TRUE(pair.deliver(end, to, rtcp).has_value()) << pair.failure;
      }
    }
    for (bool at_alice : {true, false}) {
      std::vector<int16_t> played = play(at_alice ? alice : bob);
      if (!keep) continue;
      std::vector<int16_t>& heard = at_alice ? heard_by_alice : heard_by_bob;
      heard.insert(heard.end(), played.begin(), played.end());
    }
  }

  // Turns until both ends have chosen a path `times` times in all; false
  // after `limit` turns.
  bool until_chosen(size_t times, int limit = 250) {
    for (int k = 0; k < limit; ++k) {
      if (chosen(pair.alice) >= times && chosen(pair.bob) >= times) return true;
      turn(false);
      if (HasFatalFailure()) return false;
    }
    return false;
  }

  // The interface rate of a 20 ms frame of `samples`.
  static uint32_t rate(size_t samples) { return static_cast<uint32_t>(samples * 50); }

  static size_t chosen(const MediaEnd& end) { return end.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN); }

  // `turns` turns keeping what is played; each end's share of the other's tone.
  std::pair<double, double> listen(int turns) {
    heard_by_alice.clear();
    heard_by_bob.clear();
    for (int k = 0; k < turns && !HasFatalFailure(); ++k) turn(true);
    return {tone_share(heard_by_bob, kAliceTone, rate(frame_length(bob))),
            tone_share(heard_by_alice, kBobTone, rate(frame_length(alice)))};
  }

  std::vector<int16_t> heard_by_alice, heard_by_bob;
  std::vector<std::string> offered_ufrags;
};

TEST_P(TwoStacksIce, APathIsChosenAndEachToneCrossesOnIt) {
  ASSERT_TRUE(until_chosen(1)) << "alice chose " << chosen(pair.alice) << ", bob " << chosen(pair.bob);
  const auto [bob_hears_alice, alice_hears_bob] = listen(60);
  EXPECT_GE(bob_hears_alice, 0.9);
  EXPECT_GE(alice_hears_bob, 0.9);

  // alice's agent checked the one pair of host candidates and selected it.
  const std::vector<ReportedPath> report = path_report(alice);
  const auto selected = std::ranges::find_if(report, [](const ReportedPath& p) {
    return p.kind == TAVRIN_PATH_KIND_PAIR && p.outcome == TAVRIN_PATH_OUTCOME_SELECTED;
  });
  ASSERT_NE(selected, report.end()) << report.size() << " paths reported";
  EXPECT_EQ(selected->local, pair.alice.media);
  EXPECT_EQ(selected->remote, pair.bob.media);
  EXPECT_FALSE(path_report(bob).empty());
}

TEST_P(TwoStacksIce, ConsentKeepsThePathFortySeconds) {
  ASSERT_TRUE(until_chosen(1));
  for (int k = 0; k < 2000 && !HasFatalFailure(); ++k) turn(false);
  EXPECT_EQ(pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_FAILED), 0u);
  EXPECT_EQ(pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_FAILED), 0u);
  const auto [bob_hears_alice, alice_hears_bob] = listen(50);
  EXPECT_GE(bob_hears_alice, 0.9);
  EXPECT_GE(alice_hears_bob, 0.9);
}

TEST_P(TwoStacksIce, ARestartOffersNewCredentialsAndChoosesThePathAgain) {
  ASSERT_TRUE(until_chosen(1));
  ASSERT_EQ(offered_ufrags.size(), 1u);
  ASSERT_EQ(tavrin_call_restart_ice(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK)
      << media_error();
  ASSERT_TRUE(until_chosen(2)) << "alice chose " << chosen(pair.alice) << ", bob " << chosen(pair.bob);
  ASSERT_EQ(offered_ufrags.size(), 2u);
  EXPECT_NE(offered_ufrags[0], offered_ufrags[1]);
  const auto [bob_hears_alice, alice_hears_bob] = listen(50);
  EXPECT_GE(bob_hears_alice, 0.9);
  EXPECT_GE(alice_hears_bob, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoStacksIce,
                         ::testing::Values(IceRow{"FullAgainstFull", TAVRIN_ICE_REQUIRED, TAVRIN_ICE_REQUIRED},
                                           IceRow{"FullAgainstLite", TAVRIN_ICE_REQUIRED, TAVRIN_ICE_LITE}),
                         [](const ::testing::TestParamInfo<IceRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
