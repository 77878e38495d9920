// Announced calls: an announcement and bob's INVITE meet within the wait
// whichever comes first, CallAnnounced coming out just before the call's
// IncomingCall; an announcement nothing claims lapses with
// AnnouncedCallMissing; the caller comparison.
#include <gtest/gtest.h>

#include <functional>

#include "../calls_incoming/incoming_support.hpp"
#include "ua/announced_call.hpp"

namespace tavrin::ua::test {
namespace {

using agent_events::AnnouncedCallMissing;
using agent_events::CallAnnounced;
using agent_events::IncomingCall;

std::shared_ptr<const std::string> text(std::string_view value) { return std::make_shared<const std::string>(value); }

// The positions of CallAnnounced and IncomingCall events in the queue, with
// the ids they carry, as "announced A call C" and "incoming C".
std::vector<std::string> announce_trail(const std::vector<AgentEvent>& events) {
  // Events of other types are skipped, so a trail checks the order of these three kinds and
  // nothing about what else was queued around them.
  std::vector<std::string> out;
  for (const AgentEvent& event : events) {
    if (const auto* announced = std::get_if<CallAnnounced>(&event)) {
      out.push_back("announced " + std::to_string(announced->announcement) + " call " +
                    std::to_string(announced->call));
    } else if (const auto* incoming = std::get_if<IncomingCall>(&event)) {
      out.push_back("incoming " + std::to_string(incoming->call));
    } else if (const auto* missing = std::get_if<AnnouncedCallMissing>(&event)) {
      // The division drops any part below a millisecond: 20'000'000'000 ns prints as 20000 ms.
      out.push_back("missing " + std::to_string(missing->announcement) + " after " +
                    std::to_string(missing->waited.as_nanos_saturating() / 1'000'000) + " ms");
    }
  }
  return out;
}

// Nothing drains the queue between steps, so each trail shows the final order of the whole run.
// That is how the INVITE-first case can still expect "announced" ahead of "incoming".
TEST(AnnouncedCalls, PairingEitherWayAndLapsing) {
  // Each step: announce (caller, on the first or second account) or bob's
  // INVITE at an instant; the trail of events after the last step and a tick
  // at 60 s. Announcements count from 0, the call is number 0.
  struct Step {
    uint64_t at_ms;
    const char* announced_caller;  // null: bob's INVITE
    bool second_account = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> trail;
    std::optional<CallId> arrived;  // what the last announcement answered
  };
  // A lapse reports the 20 s wait itself, not the time until the tick that found it: the second
  // announcement, made at 2000 ms, is first ticked at 60000 ms yet gives 20000 ms. In the last
  // case the gap is 21001 - 1000 = 20001 ms, one past the wait, so the two don't pair and the
  // announcement then runs out its own 20 s.
  const Case cases[] = {
      {"announced 5 s before the INVITE", {{1000, "sip:bob@example.com"}, {6000, nullptr}},
       {"announced 0 call 0", "incoming 0"}, std::nullopt},
      {"INVITE 5 s before the announcement", {{1000, nullptr}, {6000, "sip:bob@example.com"}},
       {"announced 0 call 0", "incoming 0"}, 0},
      {"host case and user escapes do not matter",
       {{1000, "sips:b%6Fb@EXAMPLE.com:5061;transport=tcp"}, {6000, nullptr}},
       {"announced 0 call 0", "incoming 0"}, std::nullopt},
      {"two announcements: the older is paired, the other lapses",
       {{1000, "sip:bob@example.com"}, {2000, "sip:bob@example.com"}, {6000, nullptr}},
       {"announced 0 call 0", "incoming 0", "missing 1 after 20000 ms"}, std::nullopt},
      {"another caller: no pairing, the announcement lapses", {{1000, "sip:carol@example.com"}, {6000, nullptr}},
       {"incoming 0", "missing 0 after 20000 ms"}, std::nullopt},
      {"the same caller without a user part", {{1000, "sip:example.com"}, {6000, nullptr}},
       {"incoming 0", "missing 0 after 20000 ms"}, std::nullopt},
      {"another account", {{1000, "sip:bob@example.com", true}, {6000, nullptr}},
       {"incoming 0", "missing 0 after 20000 ms"}, std::nullopt},
      {"an announcement more than 20 s after the INVITE", {{1000, nullptr}, {21001, "sip:bob@example.com"}},
       {"incoming 0", "missing 0 after 20000 ms"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent per case restarts the announcement and call numbers at 0, which the expected
    // trails rely on.
    UserAgent agent = make_agent();
    AccountId alice = agent.add_account(account_to());
    // Bob's INVITE pairs with announcements on alice's account; this second account exists so that
    // one for the same caller can be shown not to pair.
    AccountId other = agent.add_account(account_to(kRegistrar, "sip:other@192.0.2.10:5060"));
    std::optional<AnnounceOutcome> last;
    for (const Step& step : c.steps) {
      if (step.announced_caller) {
        auto outcome = agent.announce_call(step.second_account ? other : alice, text(step.announced_caller),
                                           at_ms(step.at_ms));
        ASSERT_TRUE(outcome);
        // This is the outcome as returned at the announcement, so an INVITE that comes later
        // doesn't show in it: arrived stays empty when the announcement came first, even though
        // the two pair.
        last = *outcome;
      } else {
        from_bob(agent, invite_text("call-1", ""), at_ms(step.at_ms));
      }
    }
    // The latest announcement, at 21001 ms, runs out at 41001 ms, so this one tick is late enough
    // for every case.
    agent.tick(at_ms(60000));
    EXPECT_EQ(announce_trail(drain_events(agent)), c.trail);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->arrived, c.arrived);
    // Paired or lapsed, an announcement leaves the list either way.
    EXPECT_TRUE(agent.announcements().empty());
  }
}

TEST(AnnouncedCalls, RefusalsAndForgetting) {
  UserAgent agent = make_agent();
  AccountId alice = agent.add_account(account_to());
  // Only one account exists, so this id belongs to none; the refusal must also leave no
  // announcement behind.
  auto refused = agent.announce_call(alice + 7, text("sip:bob@example.com"), at_ms(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no such account");
  EXPECT_TRUE(agent.announcements().empty());

  auto made = agent.announce_call(alice, text("sip:bob@example.com"), at_ms(0));
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->arrived);
  EXPECT_TRUE(agent.forget_announcement(made->announcement));
  // The second call finds nothing to remove and reports that with false.
  EXPECT_FALSE(agent.forget_announcement(made->announcement));
  // A forgotten announcement neither pairs nor lapses.
  from_bob(agent, invite_text("call-1", ""), at_ms(1000));
  // Far past the 20 s wait, so an announcement still on record would show up as missing in the
  // trail.
  agent.tick(at_ms(60000));
  EXPECT_EQ(announce_trail(drain_events(agent)), std::vector<std::string>{"incoming 0"});
}

TEST(AnnouncedCalls, EachPassTouchesOnlyTheArrivalsThatChanged) {
  // 5,000 calls from bob on alice's account, 1 ms apart, all still ringing;
  // then each step and the arrival records it may touch (records added,
  // claimed, dropped or looked at), read from the records' own count.
  constexpr uint32_t kCalls = 5000;
  endpoint::EndpointConfig config;
  // Room for 5,000 calls ringing at once plus the one added later, so neither limit turns a call
  // away.
  config.max_server_transactions = kCalls + 100;
  config.max_dialogs = kCalls + 100;
  UserAgent agent = make_agent(1, config);
  // The calls come at 1,000 a second; with a rate limit some could be refused and the counts below
  // would be off.
  agent.set_invite_rate(InviteLimiter::Rate::unlimited());
  AccountId alice = agent.add_account(account_to());
  for (uint32_t i = 0; i < kCalls; ++i) {
    from_bob(agent, invite_text("call-" + std::to_string(i), ""), at_ms(i));
    drain_events(agent);
    while (agent.poll_transmit()) {
    }
  }
  // The last INVITE comes at 4999 ms, so no arrival has reached 20 s yet.
  ASSERT_EQ(agent.call_arrivals().size(), kCalls);
  ASSERT_EQ(agent.call_handles().size(), kCalls);

  struct Step {
    const char* name;
    std::function<void()> run;
    uint64_t visits;
    size_t arrivals;  // records left
  };
  // The steps share one agent and must run in this order. Call n arrived at n ms, and a record
  // goes only once it is older than 20 s. At 20100 ms calls 0 to 99 are past that, but 7 was hung
  // up, so 99 go; the added call and the hangup cancel out, leaving 5000 - 99. Call 100, exactly
  // 20000 ms old, can still be claimed. At 20102 ms only call 101 is over, by one millisecond.
  const Step steps[] = {
      {"a tick with nothing due", [&] { agent.tick(at_ms(10000)); }, 0, kCalls},
      {"a second tick", [&] { agent.tick(at_ms(10001)); }, 0, kCalls},
      {"one more call", [&] { from_bob(agent, invite_text("call-new", ""), at_ms(10002)); }, 1, kCalls + 1},
      {"a call hung up", [&] { agent.hangup(7, at_ms(10003)); }, 1, kCalls},
      {"a tick once the first 100 arrivals lapsed", [&] { agent.tick(at_ms(20100)); }, 99, kCalls - 99},
      {"an announcement the oldest arrival answers", [&] {
         auto outcome = agent.announce_call(alice, text("sip:bob@example.com"), at_ms(20100));
         // A failed ASSERT returns from this lambda only; the step loop still goes on to check the
         // counts.
         ASSERT_TRUE(outcome);
         EXPECT_EQ(outcome->arrived, CallId{100});
       }, 2, kCalls - 100},
      {"a tick once one more lapsed", [&] { agent.tick(at_ms(20102)); }, 1, kCalls - 101},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The count runs on across steps, so each step is measured as a difference from here.
    const uint64_t before = agent.call_arrivals().visits();
    step.run();
    drain_events(agent);
    EXPECT_EQ(agent.call_arrivals().visits() - before, step.visits);
    EXPECT_EQ(agent.call_arrivals().size(), step.arrivals);
  }
}

TEST(AnnouncedCalls, SameCaller) {
  struct Case {
    const char* announced;
    const char* caller;
    bool same;
  };
  // Scheme (sip or sips), port, password, parameters and headers don't count. The user is compared
  // after unescaping, with case: %62ob is bob, but Bob is not. A user on one side only is a
  // mismatch. Hosts ignore case, and IPv6 addresses match by value, so 2001:db8::1 equals
  // 2001:DB8:0::1. A tel number never matches the same digits in a sip URI, and text that is no
  // URI still matches itself.
  const Case cases[] = {
      {"sip:bob@example.com", "sip:bob@EXAMPLE.COM", true},
      {"sip:%62ob@example.com", "sips:bob@example.com:5070;user=phone", true},
      {"sip:bob:secret@example.com", "sip:bob@example.com?subject=x", true},
      {"sip:Bob@example.com", "sip:bob@example.com", false},
      {"sip:bob@example.com", "sip:example.com", false},
      {"sip:example.com", "sip:bob@example.com", false},
      {"sip:bob@192.0.2.2", "sip:bob@192.0.2.2:5080", true},
      {"sip:bob@[2001:db8::1]", "sip:bob@[2001:DB8:0::1]", true},
      {"sip:bob@192.0.2.2", "sip:bob@example.com", false},
      {"sip:bob@example.com", "sip:bob@example.org", false},
      {"tel:+15551234", "tel:+15551234", true},
      {"tel:+15551234", "sip:+15551234@example.com", false},
      {"not a uri", "not a uri", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.announced) + " vs " + c.caller);
    EXPECT_EQ(same_caller(c.announced, c.caller), c.same);
  }
}

}  // namespace
}  // namespace tavrin::ua::test
