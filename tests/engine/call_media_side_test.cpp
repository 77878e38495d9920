// The media side of call events: received digits, and the recordings to a
// server following their calls (answers, re-negotiations, hold changes,
// replaced and ended calls).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/call_media_side.hpp"
#include "engine/engine.hpp"
#include "support/engine_doubles.hpp"
#include "support/sip_text.hpp"

namespace tavrin::engine {
namespace {

namespace ae = ua::agent_events;
// A fixed instant passed to each dispatched event, so no expectation depends on the wall clock.
const util::Instant kNow = util::Instant::from_offset(util::Duration::from_secs(1));

constexpr uint32_t kRecorded = 10;
constexpr uint32_t kDialog = 20;

// One recording: call 10 recorded through the dialog of call 20. Every
// operation is written down in order.
class ScriptedRecordings : public ServerRecordings {
 public:
  // Compares with the mutable field, not the constant, so after a move from 10 to 11 call 11
  // yields 20 and call 10 yields nothing.
  std::optional<uint32_t> for_call(uint32_t call) const override {
    return call == recorded ? std::optional<uint32_t>(kDialog) : std::nullopt;
  }
  std::optional<uint32_t> recorded_call(uint32_t recording) const override {
    return recording == kDialog ? std::optional<uint32_t>(recorded) : std::nullopt;
  }
  // A null answer is still logged, as "none", which keeps "applied without a description" distinct
  // from "not called at all". Otherwise the session name shows which description arrived.
  void apply_answer(uint32_t recording, const sdp::SessionDescription* answer) override {
    log.push_back("answer " + std::to_string(recording) + (answer ? " with " + answer->session_name : " none"));
  }
  void send_update(uint32_t recording, ua::Agent&, util::Instant) override {
    log.push_back("update " + std::to_string(recording));
  }
  void send_description(uint32_t call, ua::Agent&, util::Instant) override {
    log.push_back("description " + std::to_string(call));
  }
  uint8_t hold(uint32_t) const override { return held; }
  // Stores the value as well as logging it, so a later event is compared with the hold left by the
  // earlier one.
  void set_hold(uint32_t, uint8_t value) override {
    held = value;
    log.push_back("hold " + std::to_string(value));
  }
  // Repoints the recording, so both lookups follow the new call from here on.
  bool move_to(uint32_t recording, uint32_t new_call, ua::Agent&) override {
    log.push_back("move " + std::to_string(recording) + " to " + std::to_string(new_call));
    recorded = new_call;
    return true;
  }
  // Only logs. The link between recording and call stays, so a later event for either call still
  // finds it.
  void remove(uint32_t recording) override { log.push_back("remove " + std::to_string(recording)); }

  uint32_t recorded = kRecorded;
  uint8_t held = 0;
  std::vector<std::string> log;
};

// Hands the scripted recordings to the dispatcher through the base class hook and leaves them
// public for the tests to read.
class RecordingSide : public CallMediaSide {
 public:
  ServerRecordings* recordings() override { return &scripted; }
  ScriptedRecordings scripted;
};

// The session name "recorder" is what the log prints once this description has been parsed and
// applied.
constexpr std::string_view kSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.5\r\ns=recorder\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=recvonly\r\n";

// Builds a 200 response to an INVITE. An empty content type leaves the header out entirely, and
// the length is computed from the body so the two agree.
sip::RawMessage ok(std::string_view content_type, std::string_view body) {
  std::string text =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nCall-ID: r\r\nCSeq: 1 INVITE\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:srs@example.com>;tag=2\r\n";
  if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return test::parse_message(text);
}

// Dispatches one event and returns just the operations it caused. The engine is new each time,
// while the side and the agent belong to the caller, so hold state, moved calls and hang-ups carry
// over between runs in a test.
std::vector<std::string> run(RecordingSide& side, const ua::AgentEvent& event, test::QueueAgent& agent) {
  Engine engine;
  side.scripted.log.clear();
  dispatch_agent_event(engine, &side, event, agent, kNow);
  return side.scripted.log;
}

TEST(RecordingSide, TheServersAnswerIsReadFromSdpOrTheSdpPartOfAMultipartBody) {
  // The metadata part comes first, so the SDP has to be found by its part type and not by
  // position. The boundary b1 must match the one in the case's content type.
  std::string multipart = "--b1\r\nContent-Type: application/rs-metadata+xml\r\n\r\n<recording/>\r\n"
                          "--b1\r\nContent-Type: application/sdp\r\n\r\n" + std::string(kSdp) + "\r\n--b1--\r\n";
  struct Case {
    std::string content_type;
    std::string body;
    std::string applied;
  };
  // The last three cases have no usable SDP: no content type, an unparsable body, and a multipart
  // body without an SDP part. Each still applies an answer, a null one.
  std::vector<Case> cases{
      {"application/sdp", std::string(kSdp), "answer 20 with recorder"},
      {"multipart/mixed;boundary=b1", multipart, "answer 20 with recorder"},
      {"", std::string(kSdp), "answer 20 none"},
      {"application/sdp", "v=0\r\nnonsense\r\n", "answer 20 none"},
      {"multipart/mixed;boundary=b1", "--b1\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b1--\r\n", "answer 20 none"},
  };
  RecordingSide side;
  test::QueueAgent agent;
  for (const Case& c : cases) {
    auto event = ae::CallConfirmed{kDialog, ok(c.content_type, c.body), false};
    // Comparing the whole log also shows that no update or description is sent along with the
    // answer.
    EXPECT_EQ(run(side, event, agent), (std::vector<std::string>{c.applied})) << c.content_type;
  }
  // A confirmed call that is no recording dialog, or has no final response, applies nothing.
  EXPECT_TRUE(run(side, ae::CallConfirmed{kRecorded, ok("application/sdp", kSdp), false}, agent).empty());
  EXPECT_TRUE(run(side, ae::CallConfirmed{kDialog, std::nullopt, false}, agent).empty());
}

TEST(RecordingSide, ReNegotiationsAndHoldChangesReachTheRecording) {
  RecordingSide side;
  test::QueueAgent agent;
  auto changed = [](uint32_t call, bool local, bool remote) {
    return ae::SessionChanged{call, ae::Hold{local, remote}, std::nullopt, std::string(kSdp)};
  };
  // Hold is 0 already and both flags are false, so only the description goes out.
  EXPECT_EQ(run(side, changed(kRecorded, false, false), agent), (std::vector<std::string>{"description 10"}));
  // Remote hold alone gives 2. The value differs from the stored 0, so it is set before the update
  // is sent.
  EXPECT_EQ(run(side, changed(kRecorded, false, true), agent),
            (std::vector<std::string>{"description 10", "hold 2", "update 20"}));
  // Local hold adds 1 to the remote 2, giving 3. This relies on the 2 left by the previous step.
  EXPECT_EQ(run(side, changed(kRecorded, true, true), agent),
            (std::vector<std::string>{"description 10", "hold 3", "update 20"}));
  // A change on the recording dialog itself takes the other path: its remote SDP is applied as an
  // answer first, then the update follows, and the description names the recorded call, 10.
  EXPECT_EQ(run(side, changed(kDialog, false, false), agent),
            (std::vector<std::string>{"answer 20 with recorder", "update 20", "description 10"}));
  // After a failed change there is no answer to apply, but the update and description are still
  // sent.
  EXPECT_EQ(run(side, ae::SessionChangeFailed{kDialog, std::nullopt, std::nullopt, std::nullopt}, agent),
            (std::vector<std::string>{"update 20", "description 10"}));
  EXPECT_TRUE(run(side, ae::SessionChangeFailed{kRecorded, std::nullopt, std::nullopt, std::nullopt}, agent).empty());
}

TEST(RecordingSide, ReplacedAndEndedCalls) {
  RecordingSide side;
  test::QueueAgent agent;
  EXPECT_TRUE(run(side, ae::CallReplaced{31, 30}, agent).empty()) << "the replaced call was not recorded";
  // The new call comes first in the event and the replaced one second. From here the recording
  // belongs to call 11, which the steps below depend on.
  EXPECT_EQ(run(side, ae::CallReplaced{11, kRecorded}, agent),
            (std::vector<std::string>{"move 20 to 11", "update 20", "description 11"}));

  auto ended = [](uint32_t call) {
    return ae::CallEnded{call, ua::CallEndReason::RemoteHangup, std::nullopt, std::nullopt, std::nullopt, {}};
  };
  EXPECT_EQ(run(side, ended(kDialog), agent), (std::vector<std::string>{"remove 20"}));
  EXPECT_TRUE(agent.hung_up.empty()) << "the recorded call keeps running";
  // The scripted link survived the earlier remove, so ending call 11 finds recording 20 again.
  EXPECT_EQ(run(side, ended(11), agent), (std::vector<std::string>{"remove 20"}));
  EXPECT_EQ(agent.hung_up, (std::vector<uint32_t>{kDialog})) << "the recording dialog ends with its call";
  EXPECT_TRUE(run(side, ended(99), agent).empty());
}

}  // namespace
}  // namespace tavrin::engine
