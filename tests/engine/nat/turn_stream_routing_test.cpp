// The bytes of an application-held connection to a TURN server, for the
// calls' relays: which call's agent reads them (a slot of the ICE map before
// a running session, each only when its agent uses the connection) and then
// every whole frame of them, the framing failure that loses the connection,
// and its close told to every agent that reaches a relay over it. The agents
// are doubles that hand out scripted frames.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "engine/session/session_fixture.hpp"
#include "nat/ice/ice_records.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::IceAgentDouble;
using session_test::IceAgentLog;
using test::addr;

const auto kSocket = addr("192.0.2.10:4000");
const auto kServer = addr("192.0.2.50:3478");
const auto kOtherServer = addr("192.0.2.51:3478");

// A STUN Data indication's first bytes stand in for a frame.
const std::vector<uint8_t> kFrame = {0x00, 0x17, 0x00, 0x00};

// The double, reading the connection only when told it uses it, noting
// what it was given, and failing with `failure` once its frames are out
// when asked to.
struct StreamLog {
  bool uses_connection = true;
  bool fails_after_frames = false;
  nat::TurnFramingError failure{};
  std::vector<std::pair<util::SocketAddress, util::SocketAddress>> reads;  // local, server
  std::vector<std::vector<uint8_t>> bytes_read;
};

class StreamAgent final : public IceAgentDouble {
 public:
  StreamAgent(std::shared_ptr<IceAgentLog> log, std::shared_ptr<StreamLog> stream)
      : IceAgentDouble(log), log_(std::move(log)), stream_(std::move(stream)) {}
  bool append_relay_stream(const util::SocketAddress& local, const util::SocketAddress& server,
                           std::span<const uint8_t> bytes) override {
    if (!stream_->uses_connection) return false;
    stream_->reads.emplace_back(local, server);
    stream_->bytes_read.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::expected<std::optional<nat::IceReceive>, nat::TurnFramingError> receive_relay_stream(
      const util::SocketAddress& local, const util::SocketAddress& server, std::vector<uint8_t>& frame,
      util::Instant now) override {
    if (stream_->fails_after_frames && log_->relay_frames.empty()) return std::unexpected(stream_->failure);
    return IceAgentDouble::receive_relay_stream(local, server, frame, now);
  }

 private:
  std::shared_ptr<IceAgentLog> log_;
  std::shared_ptr<StreamLog> stream_;
};

struct Agent {
  std::shared_ptr<IceAgentLog> log = std::make_shared<IceAgentLog>();
  std::shared_ptr<StreamLog> stream = std::make_shared<StreamLog>();
  std::unique_ptr<nat::IceAgent> make() { return std::make_unique<StreamAgent>(log, stream); }
};

// Call `id` on kSocket whose ICE slot holds the agent, reaching `server` over
// the connection when one is given.
void keep_slot(Engine& engine, uint32_t id, Agent& agent, std::optional<util::SocketAddress> server) {
  EngineCall record;
  record.media_address = kSocket;
  engine.set_call(id, std::move(record));
  PendingIceAgent pending = engine.pending_ice_agent(agent.make(), kSocket, 0);
  pending.relay_stream_server = server;
  engine.keep_call_transport(id, std::move(pending), at_ms(0));
}

// Call `id` on kSocket with a running session whose agent is the double.
std::shared_ptr<CallMediaSession> run_session(Engine& engine, uint32_t id, Agent& agent,
                                              std::optional<util::SocketAddress> server) {
  const CallMediaSetup setup{.codec = media::CodecKind::Pcmu};
  auto session = session_test::make_session(
      setup, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{agent.make(), endpoint::SeededRng(std::array<uint8_t, 32>{4}, false), 0});
  EXPECT_TRUE(session);
  session->set_media_socket(kSocket);
  session->set_relay_server(server);
  EngineCall record;
  record.media_address = kSocket;
  engine.set_call(id, std::move(record));
  engine.attach_media(id, session);
  return session;
}

TEST(StunRoutingStreams, TheFirstCallWhoseAgentUsesTheConnectionReadsItAndEachOfItsFrames) {
  enum class Where { Slot, Session };
  struct Party {
    Where where;
    std::optional<util::SocketAddress> server;  // reaches a relay over the connection
    bool uses_connection;
  };
  struct Case {
    const char* name;
    std::vector<Party> parties;  // calls 1, 2, ... in order
    std::optional<size_t> reader;
  };
  const Case cases[] = {
      {"a slot's agent reads it and its frames", {{Where::Slot, kServer, true}}, 0},
      {"a slot with no relay over a stream is not asked",
       {{Where::Slot, std::nullopt, true}, {Where::Slot, kServer, true}}, 1},
      {"a slot whose agent does not use the connection passes it on",
       {{Where::Slot, kServer, false}, {Where::Slot, kOtherServer, true}}, 1},
      {"a running session reads it when no slot does",
       {{Where::Session, kServer, true}, {Where::Slot, kServer, false}}, 0},
      {"a slot comes before an earlier call's running session",
       {{Where::Session, kServer, true}, {Where::Slot, kServer, true}}, 1},
      {"bytes no call's relay reads are dropped", {{Where::Session, std::nullopt, true}}, std::nullopt},
  };
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    std::vector<Agent> agents(c.parties.size());
    std::vector<std::shared_ptr<CallMediaSession>> sessions;
    for (size_t i = 0; i < c.parties.size(); ++i) {
      const Party& party = c.parties[i];
      agents[i].stream->uses_connection = party.uses_connection;
      agents[i].log->answer = nat::IceReceive{.kind = nat::IceReceive::Kind::Consumed};
      agents[i].log->relay_frames = {kFrame, kFrame};
      if (party.where == Where::Slot) {
        keep_slot(engine, uint32_t(i + 1), agents[i], party.server);
      } else {
        sessions.push_back(run_session(engine, uint32_t(i + 1), agents[i], party.server));
      }
    }

    EXPECT_EQ(engine.receive_turn_data(kSocket, bytes, at_ms(10)), std::nullopt);

    for (size_t i = 0; i < agents.size(); ++i) {
      SCOPED_TRACE(i);
      const StreamLog& stream = *agents[i].stream;
      if (c.reader == i) {
        // The bytes once, then both frames read through the same agent.
        ASSERT_EQ(stream.reads.size(), 1u);
        EXPECT_EQ(stream.reads.front(), std::pair(kSocket, *c.parties[i].server));
        EXPECT_EQ(stream.bytes_read.front(), bytes);
        EXPECT_EQ(agents[i].log->received, 2u);
      } else {
        if (c.parties[i].uses_connection) {
          EXPECT_TRUE(stream.reads.empty());
        }
        EXPECT_EQ(agents[i].log->received, 0u);
      }
    }
  }
}

TEST(StunRoutingStreams, AFramingFailureOfTheReaderLosesTheConnectionWithItsReason) {
  struct Case {
    const char* name;
    bool session;
    nat::TurnFramingError failure;
    const char* text;
  };
  const Case cases[] = {
      {"a slot's agent", false, {nat::TurnFramingError::Kind::BadFirstByte, 0x16}, "a frame starting with 0x16"},
      {"a running session's agent", true, {nat::TurnFramingError::Kind::LengthNotMultipleOfFour, 6},
       "length 6 is not a multiple of four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    Agent agent;
    agent.stream->fails_after_frames = true;
    agent.stream->failure = c.failure;
    agent.log->relay_frames = {kFrame};
    std::shared_ptr<CallMediaSession> session;
    if (c.session) {
      session = run_session(engine, 1, agent, kServer);
    } else {
      keep_slot(engine, 1, agent, kServer);
    }
    const std::optional<nat::TurnFramingError> lost = engine.receive_turn_data(kSocket, kFrame, at_ms(10));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->text(), c.text);
    // The frame before the failure was still read.
    EXPECT_EQ(agent.log->received, 1u);
  }
}

TEST(StunRoutingStreams, AClosedConnectionIsToldToEveryAgentThatReachesARelayOverIt) {
  Engine engine;
  Agent over_stream;
  Agent without;
  Agent running;
  Agent running_without;
  keep_slot(engine, 1, over_stream, kServer);
  keep_slot(engine, 2, without, std::nullopt);
  const auto session = run_session(engine, 3, running, kOtherServer);
  const auto plain = run_session(engine, 4, running_without, std::nullopt);
  // A path chosen while the connection was up is reported when it closes.
  running_without.log->events.push_back(nat::IceEvent{.kind = nat::IceEventKind::Selected,
                                                      .local = kSocket,
                                                      .remote = addr("198.51.100.7:6000")});

  engine.relay_stream_closed(kSocket, at_ms(20));
  using Closed = std::vector<std::pair<util::SocketAddress, util::SocketAddress>>;
  EXPECT_EQ(over_stream.log->streams_closed, (Closed{{kSocket, kServer}}));
  EXPECT_TRUE(without.log->streams_closed.empty());
  EXPECT_EQ(running.log->streams_closed, (Closed{{kSocket, kOtherServer}}));
  EXPECT_TRUE(running_without.log->streams_closed.empty());
  EXPECT_TRUE(running_without.log->events.empty()) << "the session drained its agent's events";

  // Another socket's close reaches none of them.
  engine.relay_stream_closed(addr("192.0.2.10:4002"), at_ms(21));
  EXPECT_EQ(over_stream.log->streams_closed.size(), 1u);
}

}  // namespace
}  // namespace tavrin::engine
