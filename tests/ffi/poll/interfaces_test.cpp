// The engine's and the agent's events as the poll receives them.
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "ua/agent.hpp"

namespace tavrin {
namespace {

// Pins the positions of a few alternatives in the event variants: index() counts them in declared
// order, so one inserted or moved ahead of these shifts their numbers.
TEST(PollInterfaces, EventVariantsKeepTheirDeclaredOrder) {
  ua::AgentEvent registering = ua::agent_events::Registering{7};
  EXPECT_EQ(registering.index(), 0u);
  ua::AgentEvent lifecycle = ua::agent_events::Lifecycle{ua::LifecycleState::Running, std::nullopt, std::nullopt};
  EXPECT_EQ(lifecycle.index(), 40u);
  ua::AgentEvent unclaimed = ua::agent_events::Unclaimed{};
  EXPECT_EQ(unclaimed.index(), 50u);

  engine::MediaEvent text = engine::media_events::TextReceived{"hi", 0};
  EXPECT_EQ(text.index(), 13u);
  // A default-constructed variant holds its first alternative, so this also fixes the empty one at
  // the front.
  engine::EngineEvent none;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
}

}  // namespace
}  // namespace tavrin
