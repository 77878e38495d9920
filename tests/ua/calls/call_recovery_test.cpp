// The call half of the recovery ladders: a suspend counts the calls and
// leaves them alone; a move to another network asks for a new address for
// every call with a dialog that is not ending, in ascending order.
#include <gtest/gtest.h>

#include "call_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(CallRecovery, SuspendCountsCallsAndAMoveAsksForAddresses) {
  UserAgent agent = make_agent();
  auto with = [&](CallState state, std::optional<dialog::DialogHandle> dialog) {
    Call call;
    call.state = state;
    call.dialog = dialog;
    return agent.insert_call(std::move(call));
  };
  CallId calling = with(CallState::Calling, std::nullopt);
  CallId confirmed = with(CallState::Confirmed, dialog::DialogHandle{1, 0});
  CallId early = with(CallState::EarlyMedia, dialog::DialogHandle{2, 0});
  CallId ending = with(CallState::Terminating, dialog::DialogHandle{3, 0});
  CallId consulting = with(CallState::Consulting, dialog::DialogHandle{4, 0});

  EXPECT_EQ(agent.suspending(at_ms(1)).calls, 5u);
  EXPECT_EQ(agent.call_state(confirmed), static_cast<uint8_t>(CallState::Confirmed)) << "calls are left alone";
  drain_events(agent);

  NetworkChange home{"wlan0", 1, util::IpAddress::parse("192.0.2.10"), 1};
  NetworkChange away{"wlan0", 1, util::IpAddress::parse("198.51.100.7"), 1};
  ASSERT_EQ(agent.network_changed(home, away, at_ms(2)), NetworkEvent::Moved);
  std::vector<CallId> asked;
  for (const auto& wanted : events_of<agent_events::CallAddressWanted>(drain_events(agent))) {
    asked.push_back(wanted.call);
  }
  EXPECT_EQ(asked, (std::vector<CallId>{confirmed, early, consulting}));
  (void)calling;
  (void)ending;

  // A change that is no move asks nothing.
  NetworkChange relinked = away;
  relinked.link = 2;
  EXPECT_NE(agent.network_changed(away, relinked, at_ms(3)), NetworkEvent::Moved);
  EXPECT_TRUE(events_of<agent_events::CallAddressWanted>(drain_events(agent)).empty());
}

}  // namespace
}  // namespace tavrin::ua
