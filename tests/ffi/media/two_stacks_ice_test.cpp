// Two stacks run ICE for a call through tavrin.h alone, on the in-memory link
// of the media tests with addresses of 192.0.2.0/24 (an ICE agent takes no
// loopback host): full ICE against full ICE and full ICE against ICE lite.
// Each end's connectivity checks and answers leave through
// tavrin_media_poll_transmit and reach the other end through
// tavrin_media_receive; alice sends 400 Hz, bob 1000 Hz. A path is chosen at
// both ends ("media path chosen"), each tone crosses, consent keeps the path
// for 40 s, the path report lists the pair checked, and a restart offers new
// credentials and chooses the path again. Junk from the fuzz corpora while
// the checks run (candidate lines in bob's answer, STUN datagrams at alice's
// media) chooses no path and changes no credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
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

// Two stacks on addresses of 192.0.2.0/24 with the given ICE modes, and the
// turns of the link.
class IceCallPair : public MediaCallTest {
 protected:
  void ends(uint32_t alice_ice, uint32_t bob_ice) {
    pair.alice = MediaEnd{"alice", "192.0.2.10:5070", "192.0.2.10:40000", "192.0.2.10:40001", "192.0.2.10:40010"};
    pair.bob = MediaEnd{"bob", "192.0.2.20:5090", "192.0.2.20:50000", "192.0.2.20:50001", "192.0.2.20:50010"};
    pair.alice.ice = alice_ice;
    pair.bob.ice = bob_ice;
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

  // Turns until alice has chosen a path `times` times in all and bob
  // `bob_times` (the same unless given); false after `limit` turns.
  bool until_chosen(size_t times, std::optional<size_t> bob_times = std::nullopt, int limit = 250) {
    for (int k = 0; k < limit; ++k) {
      if (chosen(pair.alice) >= times && chosen(pair.bob) >= bob_times.value_or(times)) return true;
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
};

class TwoStacksIce : public IceCallPair, public ::testing::WithParamInterface<IceRow> {
 protected:
  void SetUp() override {
    ends(GetParam().alice, GetParam().bob);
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
  // An ICE-lite end takes the path the full end nominates: the same pair
  // again, so its path does not change.
  const bool lite = GetParam().bob == TAVRIN_ICE_LITE;
  ASSERT_TRUE(until_chosen(2, lite ? 1 : 2)) << "alice chose " << chosen(pair.alice) << ", bob " << chosen(pair.bob);
  if (lite) {
    EXPECT_EQ(chosen(pair.bob), 1u);
  }
  ASSERT_EQ(offered_ufrags.size(), 2u);
  EXPECT_NE(offered_ufrags[0], offered_ufrags[1]);
  const auto [bob_hears_alice, alice_hears_bob] = listen(50);
  EXPECT_GE(bob_hears_alice, 0.9);
  EXPECT_GE(alice_hears_bob, 0.9);
}

// The files of a fuzz corpus, in name order.
std::vector<std::vector<uint8_t>> corpus(const char* target) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TAVRIN_SOURCE_DIR) / "fuzz/corpus" /
                                                               target)) {
    files.push_back(entry.path());
  }
  std::ranges::sort(files);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The printable lines of the candidate corpus, in file-name order, cut into
// slices that one answer can carry (at most 120 lines and 8,000 bytes of
// them, within a section's attribute and a description's size limits), so
// that every line is tried however far the corpus grows.
struct CandidateSlices {
  std::vector<std::string> lines;
  std::vector<std::pair<size_t, size_t>> slices;  // [first, end) of lines
};

const CandidateSlices& candidate_slices() {
  static const CandidateSlices made = [] {
    CandidateSlices out;
    for (const std::vector<uint8_t>& file : corpus("fuzz_candidate")) {
      const std::string text(file.begin(), file.end());
      for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && std::ranges::all_of(line, [](char c) { return c >= 0x20 && c < 0x7f; })) {
          out.lines.push_back(line);
        }
        at = end + 1;
      }
    }
    size_t first = 0;
    size_t bytes = 0;
    for (size_t k = 0; k < out.lines.size(); ++k) {
      if (k > first && (k - first == 120 || bytes + out.lines[k].size() > 8000)) {
        out.slices.emplace_back(first, k);
        first = k;
        bytes = 0;
      }
      bytes += out.lines[k].size();
    }
    if (first < out.lines.size()) out.slices.emplace_back(first, out.lines.size());
    return out;
  }();
  return made;
}

std::vector<size_t> candidate_slice_numbers() {
  std::vector<size_t> numbers(candidate_slices().slices.size());
  for (size_t k = 0; k < numbers.size(); ++k) numbers[k] = k;
  return numbers;
}

// Bad input while the checks run: bob's answer reaches alice with the lines
// of a slice of the candidate corpus added as his candidates, and every
// STUN corpus input reaches alice's media, from a third address and from
// bob's own. Meanwhile nothing alice sends reaches bob, so no check can
// succeed: no path may be chosen. Then the link carries alice's checks to
// bob and bob's back: the path is chosen with bob's real address, so the
// junk changed neither alice's credentials nor what she expects of bob's.
class CallIceBadInput : public IceCallPair, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override { ends(TAVRIN_ICE_REQUIRED, TAVRIN_ICE_REQUIRED); }

  // bob's first message with a description, its body grown by `lines` as
  // candidates, handed to alice's stack in its place.
  void add_candidates_to_bobs_answer(std::vector<std::string> lines) {
    pair.elsewhere = [this, lines = std::move(lines)](MediaEnd& from, const std::string&, std::string_view bytes) {
      const size_t body = bytes.find("\r\n\r\n");
      if (&from != &pair.bob || rewritten || body == bytes.npos || bytes.find("a=ice-ufrag:") == bytes.npos) {
        return false;
      }
      rewritten = true;
      std::string head(bytes.substr(0, body + 2));
      std::string sdp(bytes.substr(body + 4));
      for (const std::string& line : lines) sdp += "a=candidate:" + line + "\r\n";
      const size_t length = head.find("Content-Length:");
      const size_t end = head.find("\r\n", length);
      head.replace(length, end - length, "Content-Length: " + std::to_string(sdp.size()));
      const std::string message = head + "\r\n" + sdp;
      EXPECT_EQ(tavrin_stack_receive_datagram(pair.alice.stack, TAVRIN_TRANSPORT_MAIN,
                                              reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                              pair.bob.bind.c_str(), pair.bob.bind.size(), nullptr, 0, pair.now_ms),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
      return true;
    };
  }

  // What alice's media hands out, dropped, or carried to bob when it is for
  // him (her checks to the added candidates go nowhere).
  void alice_out(bool carry) {
    for (int k = 0; k < 64; ++k) {
      OutPacket out = poll_out(tavrin_media_poll_transmit, alice);
      if (out.bytes.empty()) return;
      if (carry && out.destination == pair.bob.media) {
        ASSERT_TRUE(pair.deliver(pair.alice, bob, out).has_value()) << pair.failure;
      }
    }
  }

  bool rewritten = false;
};

TEST_P(CallIceBadInput, JunkDuringTheChecksChoosesNoPathAndChangesNoCredentials) {
  const CandidateSlices& candidates = candidate_slices();
  const std::vector<std::vector<uint8_t>> stun = corpus("fuzz_stun");
  ASSERT_FALSE(candidates.lines.empty());
  ASSERT_FALSE(stun.empty());
  // This row's slice of the candidate corpus.
  const auto [first, end] = candidates.slices.at(GetParam());
  add_candidates_to_bobs_answer(std::vector<std::string>(candidates.lines.begin() + static_cast<ptrdiff_t>(first),
                                                         candidates.lines.begin() + static_cast<ptrdiff_t>(end)));
  connect(CallShape{.codec = "PCMU"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rewritten);

  const std::string third = "192.0.2.99:3478";
  for (size_t k = 0; k < stun.size(); ++k) {
    for (const std::string& source : {third, pair.bob.media}) {
      uint32_t outcome = 0;
      EXPECT_EQ(tavrin_media_receive(alice, stun[k].data(), stun[k].size(), source.c_str(), source.size(),
                                     pair.now_ms, &outcome),
                TAVRIN_STATUS_OK)
          << media_error();
    }
    ASSERT_TRUE(pair.step(10)) << pair.failure;
    alice_out(false);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(chosen(pair.alice), 0u);

  for (int k = 0; k < 250 && chosen(pair.alice) == 0; ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    alice_out(true);
    ASSERT_TRUE(pair.carry_transmits(pair.bob, bob, alice)) << pair.failure;
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(chosen(pair.alice), 1u);
  const std::vector<ReportedPath> report = path_report(alice);
  const auto selected = std::ranges::find_if(
      report, [](const ReportedPath& p) { return p.outcome == TAVRIN_PATH_OUTCOME_SELECTED; });
  ASSERT_NE(selected, report.end());
  EXPECT_EQ(selected->remote, pair.bob.media);
}

// Each row takes one slice of the candidate corpus.
INSTANTIATE_TEST_SUITE_P(CorpusSlices, CallIceBadInput, ::testing::ValuesIn(candidate_slice_numbers()));

INSTANTIATE_TEST_SUITE_P(Modes, TwoStacksIce,
                         ::testing::Values(IceRow{"FullAgainstFull", TAVRIN_ICE_REQUIRED, TAVRIN_ICE_REQUIRED},
                                           IceRow{"FullAgainstLite", TAVRIN_ICE_REQUIRED, TAVRIN_ICE_LITE}),
                         [](const ::testing::TestParamInfo<IceRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
