// A call whose offer alice's stack wrote, forked by kamailio (record-routing
// proxy) to the two contacts bob registered from two sipp UASs; alice's
// agent and engine run over loopback UDP sockets as an application runs
// them. Both contacts ring, one answers, the proxy cancels the other. Every
// early dialog saw the same offer and so the same SDES key: the branch that
// answered gets exactly one re-INVITE whose a=crypto key is new (RFC 4568
// section 7.3), the losing branch none. Without SRTP nothing is re-offered.
// sipp's exit status is one verdict (each scenario takes exactly the
// requests it expects); the other is what the test reads from sipp's
// message traces and from alice's events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/media_caller.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"

namespace tavrin::engine {
namespace {

using util::Duration;

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

// Waits (up to 5 s) for a sipp run to end; its exit status.
std::optional<int> finished(test::SippRun& sipp) {
  for (int wait = 0; wait < 100 && !sipp.finished(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return sipp.finished();
}

// An INVITE sipp received, with the a=crypto lines of its body.
struct ReceivedInvite {
  std::vector<std::string> crypto;
  // The key and salt of each line (its inline: value).
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const std::string& line : crypto) {
      const size_t at = line.find("inline:");
      if (at != std::string::npos) out.push_back(line.substr(at + 7, line.find_first_of("|; ", at) - at - 7));
    }
    return out;
  }
};

// The INVITEs in sipp's message trace of what it received, in order.
std::vector<ReceivedInvite> invites_received(const std::string& transcript) {
  std::vector<ReceivedInvite> out;
  bool received = false, invite = false;
  for (const std::string& line : test::lines_of(transcript)) {
    if (line.starts_with("-----------------------------------------------")) {
      received = invite = false;
    } else if (line.find("message received") != std::string::npos) {
      received = true;
    } else if (received && !invite && line.starts_with("INVITE ")) {
      invite = true;
      out.emplace_back();
    } else if (invite && line.starts_with("a=crypto:")) {
      out.back().crypto.push_back(line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
    }
  }
  return out;
}

struct ForkRow {
  const char* name;
  SrtpPolicy srtp;
  const char* winner;
  bool rekeyed;
};

TEST(KamailioSdesForks, OnlyTheAnsweringBranchOfAnSdesCallIsOfferedAFreshKey) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  const ForkRow rows[] = {
      {"SDES: one re-INVITE with a key of its own", SrtpPolicy::Offered, "fork_sdes_winner.xml", true},
      {"no SRTP: no re-INVITE", SrtpPolicy::NotOffered, "fork_plain_winner.xml", false},
  };
  for (const ForkRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::KamailioPeer kamailio({"WITH_CALLS"});
    ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
    MediaOptions catalogue;
    catalogue.codecs.order = {media::CodecKind::Pcmu};
    catalogue.srtp = row.srtp;
    test::MediaCaller alice(kamailio.address(), catalogue);

    // bob's two contacts, each a sipp UAS registered by a digest REGISTER.
    test::SippRun winner(data(row.winner), {});
    test::SippRun loser(data("fork_ring_cancelled.xml"), {});
    for (test::SippRun* uas : {&winner, &loser}) {
      test::SippRun registration(data("register_contact.xml"),
                                 {kamailio.address().to_string(), "-s", "bob", "-au", "bob", "-ap", "bobpw", "-key",
                                  "contact", "sip:bob@" + uas->address().to_string(), "-key", "expires", "60"});
      ASSERT_EQ(finished(registration), 0) << registration.transcript() << kamailio.log_tail();
    }

    auto placed = alice.place("sip:bob@sip.test", kamailio.address());
    ASSERT_TRUE(placed) << placed.error().text();
    // Both ring, one answers and the other's branch is cancelled.
    ASSERT_TRUE(alice.run_until([&] {
      return loser.finished().has_value() && !alice.agent_events_of<ua::agent_events::CallConfirmed>().empty();
    })) << loser.transcript() << kamailio.log_tail();
    EXPECT_EQ(loser.finished(), 0) << loser.transcript();
    // The re-INVITE's exchange takes its own round trips through the proxy,
    // longer on a loaded machine: wait for it, then a second more in which
    // nothing further may come.
    if (row.rekeyed) {
      ASSERT_TRUE(alice.run_until([&] { return !alice.agent_events_of<ua::agent_events::SessionChanged>().empty(); }))
          << winner.transcript() << kamailio.log_tail();
    }
    alice.run_for(Duration::from_secs(1));

    const auto forks = alice.agent_events_of<ua::agent_events::CallForked>();
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_EQ(forks[0].call, *placed);
    const auto confirmed = alice.agent_events_of<ua::agent_events::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1u);
    const uint32_t answered = confirmed[0].call;
    ASSERT_TRUE(answered == *placed || answered == forks[0].sibling);
    const uint32_t lost = answered == *placed ? forks[0].sibling : *placed;
    const auto ended = alice.agent_events_of<ua::agent_events::CallEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, lost);
    EXPECT_EQ(ended[0].reason, ua::CallEndReason::ForkLost);
    EXPECT_EQ(alice.media_events_of<media_events::Started>(answered).size(), 1u);
    EXPECT_TRUE(alice.media_events_of<media_events::Failed>(answered).empty());
    EXPECT_TRUE(alice.media_events_of<media_events::Ended>(lost).empty()) << "the lost branch never had media";
    // The re-offer completes as a session change of the answered call alone.
    const auto changes = alice.agent_events_of<ua::agent_events::SessionChanged>();
    ASSERT_EQ(changes.size(), row.rekeyed ? 1u : 0u);
    if (row.rekeyed) {
      EXPECT_EQ(changes[0].call, answered);
    }
    const auto session = alice.session(answered);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->rtp().srtp_mode(), row.rekeyed ? rtp::SrtpMode::Keyed : rtp::SrtpMode::Plain);

    alice.agent().hangup(answered, alice.now());
    ASSERT_TRUE(alice.run_until([&] { return winner.finished().has_value(); })) << winner.transcript();
    EXPECT_EQ(winner.finished(), 0) << winner.transcript();

    // What each branch received: the loser the INVITE alone; the winner the
    // INVITE and, keyed by SDES, one re-INVITE with one a=crypto line whose
    // key none of the INVITE's lines carried.
    const auto lost_invites = invites_received(loser.transcript());
    EXPECT_EQ(lost_invites.size(), 1u) << loser.transcript();
    const auto invites = invites_received(winner.transcript());
    ASSERT_EQ(invites.size(), row.rekeyed ? 2u : 1u) << winner.transcript();
    EXPECT_EQ(invites[0].crypto.empty(), !row.rekeyed);
    if (!lost_invites.empty()) {
      EXPECT_EQ(lost_invites[0].keys(), invites[0].keys()) << "one offer went to both";
    }
    if (row.rekeyed) {
      ASSERT_EQ(invites[1].crypto.size(), 1u) << winner.transcript();
      EXPECT_NE(invites[1].crypto[0].find(" AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos)
          << "the suite the branch answered";
      const std::vector<std::string> fresh = invites[1].keys();
      ASSERT_EQ(fresh.size(), 1u);
      for (const std::string& old : invites[0].keys()) EXPECT_NE(fresh[0], old);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
