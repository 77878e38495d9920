// Two agents on virtual time through the model network: a path through each
// kind of NAT where RFC 8445 allows one, StreamFailed where none exists, a
// path under loss, duplication and reordering, a relayed path where the
// direct ones are closed, and a recorded run replayed with its ids.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ice_two_agents.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::test_support {
namespace {

using tavrin::test::addr;
using util::Duration;

constexpr NatKind EI = NatKind::EndpointIndependent;
constexpr NatKind AD = NatKind::AddressDependent;
constexpr NatKind APD = NatKind::AddressAndPortDependent;

IceSide public_side(std::string_view address) { return IceSide{{{1, addr(address)}}}; }

IceSide natted_side(std::string_view address, NatKind mapping, NatKind filtering, std::string_view public_ip) {
  return IceSide{{{1, addr(address)}}, NatSettings{mapping, filtering, *util::IpAddress::parse(public_ip)}};
}

const ice::ice_event::Selected* selected_event(const std::vector<ice::IceEvent>& events) {
  for (const auto& e : events)
    if (const auto* s = std::get_if<ice::ice_event::Selected>(&e)) return s;
  return nullptr;
}

TEST(IceTwoAgents, PathThroughEachNatKindOrStreamFailed) {
  struct Case {
    const char* name;
    std::optional<std::pair<NatKind, NatKind>> first;
    std::optional<std::pair<NatKind, NatKind>> second;
    bool path;
  };
  // RFC 4787 / RFC 8445: a path exists unless both mappings depend on the
  // destination's port, which makes every server-reflexive candidate useless
  // to the far end (its filter then refuses the new mapping's source).
  const Case cases[] = {
      {"no NAT on either side", std::nullopt, std::nullopt, true},
      {"EIM/EIF on one side", std::pair{EI, EI}, std::nullopt, true},
      {"APDM/APDF on one side", std::pair{APD, APD}, std::nullopt, true},
      {"EIM/EIF on both sides", std::pair{EI, EI}, std::pair{EI, EI}, true},
      {"EIM/ADF and EIM/APDF", std::pair{EI, AD}, std::pair{EI, APD}, true},
      {"EIM/APDF on both sides", std::pair{EI, APD}, std::pair{EI, APD}, true},
      {"ADM/ADF and EIM/EIF", std::pair{AD, AD}, std::pair{EI, EI}, true},
      {"APDM/APDF and EIM/EIF", std::pair{APD, APD}, std::pair{EI, EI}, true},
      {"APDM/APDF on both sides", std::pair{APD, APD}, std::pair{APD, APD}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceSide a = c.first ? natted_side("10.0.0.1:5000", c.first->first, c.first->second, "198.51.100.1")
                        : public_side("192.0.2.10:5000");
    IceSide b = c.second ? natted_side("10.1.0.1:6000", c.second->first, c.second->second, "203.0.113.1")
                         : public_side("192.0.2.20:6000");
    IceTwoAgents run(std::move(a), std::move(b), LinkConditions{}, 7);
    run.run(Duration::from_secs(60));
    for (size_t side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      EXPECT_EQ(run.selected(side), c.path);
      EXPECT_EQ(run.failed(side), !c.path);
    }
    if (c.path) {
      // Both ends agree on the path: each one's remote is the other's local
      // as seen through the NATs, and it was found in well under a second.
      const auto first = run.agent(0).selected_pair(0, 1);
      const auto second = run.agent(1).selected_pair(0, 1);
      ASSERT_TRUE(first);
      ASSERT_TRUE(second);
      EXPECT_EQ(first->remote, second->local);
      EXPECT_EQ(second->remote, first->local);
      EXPECT_LT(run.now().since_origin(), Duration::from_secs(5));
    }
  }
}

TEST(IceTwoAgents, PathUnderLossDuplicationAndReordering) {
  // 20 % loss, 10 % duplicates and 30 % of the datagrams held back 35 ms,
  // both agents behind endpoint-independent NATs, 40 seeds.
  int selected = 0;
  uint64_t lost = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    IceTwoAgents run(natted_side("10.0.0.1:5000", EI, APD, "198.51.100.1"),
                     natted_side("10.1.0.1:6000", EI, AD, "203.0.113.1"),
                     LinkConditions{.loss_percent = 20, .duplicate_percent = 10, .reorder_percent = 30}, seed);
    run.run(Duration::from_secs(60));
    if (run.selected(0) && run.selected(1)) {
      ++selected;
    } else {
      for (size_t side = 0; side < 2; ++side)
        for (const auto& e : run.events(side)) ADD_FAILURE() << side << " " << ice::ice_event_text(e);
    }
    lost += run.lost();
  }
  EXPECT_EQ(selected, 40);
  EXPECT_GT(lost, 10u);  // the loss really happened
}

TEST(IceTwoAgents, RelayedPathWhenDirectOnesAreClosed) {
  // Both behind port-dependent NATs: only the side that also gathers from
  // the TURN server model can be reached, through its relayed candidate.
  IceSide a = natted_side("10.0.0.1:5000", APD, APD, "198.51.100.1");
  a.turn_server = true;
  IceSide b = natted_side("10.1.0.1:6000", APD, APD, "203.0.113.1");
  IceTwoAgents run(std::move(a), std::move(b), LinkConditions{}, 3);
  run.run(Duration::from_secs(60), Duration::from_secs(5));
  ASSERT_TRUE(run.selected(0));
  ASSERT_TRUE(run.selected(1));
  const auto* event = selected_event(run.events(0));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->local_type, nat::IceCandidateType::Relayed);
  EXPECT_EQ(event->local.ip, kModelTurnServer.ip);
  // The relay carrying the path stays after completion; it reports so.
  const auto relays = run.agent(0).relay_summaries();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].status, nat::RelayStatus::Carrying);
  // Media goes to the TURN server, wrapped.
  std::vector<uint8_t> out;
  const uint8_t rtp[12] = {0x80, 0, 0, 1};
  const auto sent = run.agent(0).wrap_for_path(0, 1, rtp, out, run.now());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->destination, kModelTurnServer);
  EXPECT_GT(out.size(), sizeof rtp);
}

TEST(IceTwoAgents, IdleRelayReleasedThreeSecondsAfterCompletion) {
  IceSide a = public_side("192.0.2.10:5000");
  a.turn_server = true;
  IceTwoAgents run(std::move(a), public_side("192.0.2.20:6000"), LinkConditions{}, 5);
  run.run(Duration::from_secs(60));
  ASSERT_TRUE(run.selected(0));
  ASSERT_TRUE(run.agent(0).completed_at());
  const auto completed = *run.agent(0).completed_at();
  EXPECT_EQ(run.agent(0).relay_summaries().at(0).status, nat::RelayStatus::Held);
  run.run_until(completed.saturating_add(Duration::from_millis(2999)));
  EXPECT_EQ(run.agent(0).relay_summaries().at(0).status, nat::RelayStatus::Held);
  run.run_until(completed.saturating_add(Duration::from_secs(3)));
  EXPECT_EQ(run.agent(0).relay_summaries().at(0).status, nat::RelayStatus::Released);
}

TEST(IceTwoAgents, RecordedRunReplaysToTheSameTransmits) {
  auto make = [] {
    return IceTwoAgents(natted_side("10.0.0.1:5000", EI, AD, "198.51.100.1"), public_side("192.0.2.20:6000"),
                        LinkConditions{.loss_percent = 10, .reorder_percent = 20}, 11);
  };
  IceTwoAgents first = make();
  first.run(Duration::from_secs(60), Duration::from_secs(20));
  ASSERT_TRUE(first.selected(0));
  const IceRunRecord record = first.record();
  ASSERT_GT(record.transmits[0].size(), 5u);
  IceTwoAgents again = make();
  again.replay_ids(record);
  again.run(Duration::from_secs(60), Duration::from_secs(20));
  EXPECT_EQ(again.record().ids, record.ids);
  EXPECT_EQ(again.record().transmits, record.transmits);
}

TEST(IceTwoAgents, RestartKeepsMediaOnThePreviousPathThroughNats) {
  // Both behind NATs (EIM/ADF and EIM/APDF): after a restart the old path
  // carries media and keeps its consent under the old credentials until the
  // new checks select a pair; consent then runs on the new selection only.
  IceTwoAgents run(natted_side("10.0.0.1:5000", EI, AD, "198.51.100.1"),
                   natted_side("10.1.0.1:6000", EI, APD, "203.0.113.1"), LinkConditions{}, 13);
  run.run(Duration::from_secs(10), Duration::from_secs(12));
  ASSERT_TRUE(run.selected(0));
  const auto before = run.agent(0).send_path(0, 1);
  ASSERT_TRUE(before);
  auto selections = [&](size_t side) {
    return std::ranges::count_if(run.events(side), [](const ice::IceEvent& e) {
      return std::holds_alternative<ice::ice_event::Selected>(e);
    });
  };
  const auto selected_before = selections(0);
  run.restart_both();
  ASSERT_EQ(run.agent(0).previous_paths().size(), 1u);
  EXPECT_EQ(run.agent(0).send_path(0, 1), before);
  run.run_checks(Duration::from_secs(10));
  EXPECT_GT(selections(0), selected_before);
  EXPECT_GT(selections(1), selected_before);
  EXPECT_TRUE(run.agent(0).previous_paths().empty());
  EXPECT_TRUE(run.agent(1).previous_paths().empty());
  EXPECT_EQ(run.agent(0).send_path(0, 1), before);
  // Consent holds on the new selection for a minute, nothing lost.
  run.run_until(run.now().saturating_add(Duration::from_secs(60)));
  for (size_t side = 0; side < 2; ++side)
    EXPECT_TRUE(std::ranges::none_of(run.events(side), [](const ice::IceEvent& e) {
      return std::holds_alternative<ice::ice_event::ConsentLost>(e);
    }));
}

TEST(IceTwoAgents, ConsentLostWhenThePeerStopsAnswering) {
  IceTwoAgents run(public_side("192.0.2.10:5000"), public_side("192.0.2.20:6000"), LinkConditions{}, 9);
  run.run(Duration::from_secs(10));
  ASSERT_TRUE(run.selected(0));
  const auto silent_from = run.now();
  run.silence(1);
  run.run_until(silent_from.saturating_add(Duration::from_secs(29)));
  auto lost = [&] {
    return std::ranges::any_of(run.events(0), [](const ice::IceEvent& e) {
      return std::holds_alternative<ice::ice_event::ConsentLost>(e);
    });
  };
  EXPECT_FALSE(lost());
  run.run_until(silent_from.saturating_add(Duration::from_secs(31)));
  EXPECT_TRUE(lost());
}

}  // namespace
}  // namespace tavrin::test_support
