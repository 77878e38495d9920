// A recorded run replays to identical transmits: the agent records its
// inputs and ticks from a reseed; a new agent whose endpoint starts from the
// recording's seed, fed the same inputs at the same offsets, sends the same
// bytes (stateless answers carry tags drawn from the generator).
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

std::vector<std::string> run_inputs(UserAgent& agent, const diag::FinishedRecording& recording, util::Instant base) {
  std::vector<std::string> out;
  for (const auto& entry : recording.entries) {
    util::Instant at = base.saturating_add(entry.offset);
    if (auto input = recording.input_of(entry)) {
      (void)agent.pump_input(*input, at);
    } else {
      agent.tick(at);
    }
    for (auto& sent : drain_sent(agent)) out.push_back(sent.text());
  }
  return out;
}

TEST(AgentReplay, RecordedRunReplaysToIdenticalTransmits) {
  UserAgent agent = make_agent(9);
  agent.start_recording("replay check");
  std::vector<std::string> original;
  const std::string bad_cseq =
      "OPTIONS sip:a@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx1\r\n"
      "From: <sip:b@example.com>;tag=1\r\nTo: <sip:a@example.com>\r\nCall-ID: r1\r\nCSeq: 1 OPTIONS\r\nno colon here\r\n"
      "Content-Length: 0\r\n\r\n";
  std::string second = bad_cseq;
  second.replace(second.find("x1"), 2, "x2");
  (void)agent.pump_input(endpoint::input::Bound{kLocal, std::nullopt, 3, sip::TransportProtocol::Udp}, at_ms(100));
  (void)agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, bad_cseq, 3}, at_ms(150));
  for (auto& sent : drain_sent(agent)) original.push_back(sent.text());
  agent.tick(at_ms(200));
  (void)agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, second, 3}, at_ms(250));
  for (auto& sent : drain_sent(agent)) original.push_back(sent.text());
  const auto* outcome = agent.stop_recording();
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_EQ(original.size(), 2u) << "two stateless answers";
  EXPECT_TRUE(original[0].starts_with("SIP/2.0 400 "));
  EXPECT_NE(original[0], original[1]);

  // Through the recording's text and back, as an application would keep it.
  auto text = diag::write_recording(**outcome);
  auto read = diag::read_recording(text.text());
  ASSERT_TRUE(read) << read.error().text();
  auto replay = UserAgent::create({}, read->seed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(run_inputs(*replay, *read, at_ms(100)), original);
}

}  // namespace
}  // namespace tavrin::ua
