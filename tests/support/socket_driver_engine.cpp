// The loopback socket driver running an agent with its stack engine.
#include "engine/engine.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::test {

// Drives an agent together with its media engine: input and transmits go through the agent, while
// events are drawn through the engine until it returns an empty one. Agent and media timers are
// run before that.
SocketDriver::SocketDriver(ua::UserAgent& agent, engine::Engine& engine) {
  input_ = [&agent](const endpoint::TransportInput& input, util::Instant now) { (void)agent.pump_input(input, now); };
  transmit_ = [&agent] { return agent.poll_transmit(); };
  fire_ = [this, &agent, &engine](util::Instant now) {
    if (auto due = agent.next_wakeup(); due && *due <= now) agent.tick(now);
    engine.handle_media_timers(now);
    for (;;) {
      engine::EngineEvent event = engine.next_event(agent, now);
      if (std::holds_alternative<std::monostate>(event)) break;
      if (on_engine_event) on_engine_event(event);
    }
  };
  deadline_ = [&agent, &engine] {
    std::optional<util::Instant> next = agent.next_wakeup();
    // The earlier deadline wins: with the agent due in 500 ms and media in 20, the loop wakes
    // after 20.
    if (auto media = engine.walk_media_timers(); media && (!next || *media < *next)) next = media;
    return next;
  };
}

}  // namespace tavrin::test
