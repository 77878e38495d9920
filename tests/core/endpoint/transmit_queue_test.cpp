// The transmit queue's two lanes: messages come out in the order they went
// in whichever lane holds them; past 1024 waiting stateless answers the
// oldest of those goes and is counted, while requests and transaction
// answers around them are never dropped.
#include <gtest/gtest.h>

#include <string>

#include "core/endpoint/transmit_queue.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using test::addr;

Transmit labelled(const std::string& label) {
  return Transmit{addr("192.0.2.1:5060"), std::nullopt, std::make_shared<const std::string>(label), 0,
                  sip::TransportProtocol::Udp};
}

std::vector<std::string> drain(TransmitQueue& queue) {
  std::vector<std::string> out;
  while (auto next = queue.pop()) out.push_back(*next->bytes);
  return out;
}

TEST(TransmitQueue, LanesInterleaveInPushOrder) {
  TransmitQueue queue;
  queue.push(labelled("request 1"));
  queue.push_stateless(labelled("503 a"));
  queue.push_stateless(labelled("503 b"));
  queue.push(labelled("request 2"));
  queue.push_stateless(labelled("400 c"));
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"request 1", "503 a", "503 b", "request 2", "400 c"}));
  EXPECT_EQ(queue.stateless_dropped(), 0u);
  EXPECT_FALSE(queue.pop());
}

TEST(TransmitQueue, BeyondTheLimitTheOldestStatelessAnswerGoes) {
  // 1030 answers with a request after the first and after the 1000th: the
  // first six answers go, both requests stay in their places.
  TransmitQueue queue;
  std::vector<std::string> expected;
  for (int n = 0; n < 1030; ++n) {
    queue.push_stateless(labelled("503 " + std::to_string(n)));
    if (n >= 6) expected.push_back("503 " + std::to_string(n));
    if (n == 0 || n == 999) {
      queue.push(labelled("request " + std::to_string(n)));
      expected.push_back("request " + std::to_string(n));
    }
  }
  EXPECT_EQ(queue.stateless_waiting(), 1024u);
  EXPECT_EQ(queue.stateless_dropped(), 6u);
  std::vector<std::string> out = drain(queue);
  ASSERT_EQ(out.size(), 1026u);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace tavrin::endpoint
