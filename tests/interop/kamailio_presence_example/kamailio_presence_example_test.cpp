// Two tavrin_presence processes, alice and bob, registered at kamailio as
// presence server (presence, presence_xml, presence_dialoginfo) and as the
// proxy for MESSAGE, which challenges every PUBLISH, SUBSCRIBE and MESSAGE
// (407). Each watches the other's presence and busy lamp, publishes open
// then closed (taking turns: each next state goes once the other's state was
// told), and sends the other one MESSAGE. Once both have seen all of that,
// sipp plays each one's desk phone: it publishes a confirmed call and 1.5 s
// later the same call terminated, and the other one's lamp goes confirmed,
// then dark. Then both are interrupted and close down (both subscriptions
// ended as unsubscribed, unregistered) with exit status 0; about 8 s in all.
// A MESSAGE to a user who never registered is answered 404, and a wrong
// password registers nothing: either way a run of 4 s exits 1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"

namespace tavrin::test {
namespace {

// One of the two ends and what it publishes and sends.
struct Person {
  std::string user, password, first_note, second_note, text;
};

std::vector<std::string> arguments(const KamailioPeer& kamailio, const Person& me, const Person& buddy) {
  const std::string buddy_uri = "sip:" + buddy.user + "@sip.test";
  return {"--server",  kamailio.address().to_string(),
          "--domain",  "sip.test",
          "--user",    me.user,
          "--publish", "open:" + me.first_note,
          "--publish", "closed:" + me.second_note,
          "--watch",   buddy_uri,
          "--lamp",    buddy_uri,
          "--message", buddy_uri,
          me.text,     "--seconds",
          "90"};
}

// Where the first line of `output` at or after `from` that starts with
// `prefix` stands, or npos.
size_t line_starting(const std::string& output, const std::string& prefix, size_t from = 0) {
  return ("\n" + output).find("\n" + prefix, from);
}

// Whether `program` printed a line starting with `prefix` after one starting
// with `earlier`, waiting up to `wait_ms` for it.
bool printed_after(const CallProgram& program, const std::string& earlier, const std::string& prefix, int wait_ms) {
  for (int waited = 0;; waited += 50) {
    const std::string out = program.output();
    const size_t first = line_starting(out, earlier);
    if (first != std::string::npos && line_starting(out, prefix, first + 1) != std::string::npos) return true;
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(KamailioPresenceExample, EachSeesTheOthersPresenceAndLampAndGetsTheirMessage) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  KamailioPeer kamailio({"WITH_PRESENCE", "WITH_MESSAGE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  const Person people[2] = {{"alice", "alicepw", "at my desk", "gone home", "lunch at noon?"},
                            {"bob", "bobpw", "in the lab", "on the train", "yes, at the usual place"}};
  CallProgram alice(TAVRIN_PRESENCE_PROGRAM, arguments(kamailio, people[0], people[1]), people[0].password);
  CallProgram bob(TAVRIN_PRESENCE_PROGRAM, arguments(kamailio, people[1], people[0]), people[1].password);
  CallProgram* programs[2] = {&alice, &bob};
  auto outputs = [&] { return "alice:\n" + alice.output() + "bob:\n" + bob.output() + kamailio.log_tail(); };

  // Each sees both states of the other, in the order published, and the
  // other's message; its own message was delivered.
  for (int i = 0; i < 2; ++i) {
    const Person& buddy = people[1 - i];
    const std::string uri = "sip:" + buddy.user + "@sip.test";
    const std::string open = "presence " + uri + " open activity=0 \"" + buddy.first_note + "\"";
    const std::string closed = "presence " + uri + " closed activity=0 \"" + buddy.second_note + "\"";
    CallProgram& me = *programs[i];
    ASSERT_TRUE(printed_after(me, open, closed, 20000)) << people[i].user << "\n" << outputs();
    ASSERT_TRUE(me.shows("\nmessage from " + uri + " \"" + buddy.text + "\"\n", 10000)) << outputs();
    ASSERT_TRUE(me.shows("\nmessage sent to " + uri + " status=200\n", 10000)) << outputs();
    EXPECT_TRUE(me.printed("published open \"" + people[i].first_note + "\"")) << outputs();
    EXPECT_TRUE(me.printed("published closed \"" + people[i].second_note + "\"")) << outputs();
    EXPECT_TRUE(me.printed("subscription " + uri + " dialog state=active")) << outputs();
  }

  // Each one's desk phone has a call and ends it: the other's lamp shows it.
  for (int i = 0; i < 2; ++i) {
    SippRun desk(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "desk_phone_call.xml",
                 {kamailio.address().to_string(), "-s", people[i].user, "-ap", people[i].password});
    const std::optional<int> status = desk.wait(20000);
    ASSERT_EQ(status, std::optional(0)) << desk.transcript() << kamailio.log_tail();
    CallProgram& watcher = *programs[1 - i];
    const std::string lamp = "lamp sip:" + people[i].user + "@sip.test ";
    ASSERT_TRUE(watcher.printed(lamp + "confirmed dialogs=1", 5000)) << outputs();
    EXPECT_TRUE(printed_after(watcher, lamp + "confirmed ", lamp + "none ", 5000))
        << "the call was confirmed, then ended\n" << outputs();
  }

  alice.interrupt();
  bob.interrupt();
  const std::optional<int> alice_status = alice.wait(10000), bob_status = bob.wait(10000);
  EXPECT_EQ(alice_status, std::optional(0)) << outputs();
  EXPECT_EQ(bob_status, std::optional(0)) << outputs();
  for (int i = 0; i < 2; ++i) {
    CallProgram* program = programs[i];
    const std::string uri = "sip:" + people[1 - i].user + "@sip.test";
    for (const char* package : {" presence", " dialog"}) {
      EXPECT_TRUE(program->printed("subscription " + uri + package + " state=ended reason=9 ")) << outputs();
    }
    EXPECT_TRUE(program->printed("unregistered")) << outputs();
    EXPECT_TRUE(program->printed("done registered=1 published=2/2 messages=1/1")) << outputs();
  }
}

// A run that cannot do what it was asked exits 1 and says what failed.
struct FailedRun {
  const char* name;
  std::string password;
  std::vector<std::string> steps;
  std::vector<std::string> lines;  // printed, each a prefix of a line
};

void PrintTo(const FailedRun& c, std::ostream* out) { *out << c.name; }

class KamailioPresenceExampleFails : public ::testing::TestWithParam<FailedRun> {};

TEST_P(KamailioPresenceExampleFails, ExitsOneSayingWhy) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  const FailedRun& c = GetParam();
  KamailioPeer kamailio({"WITH_PRESENCE", "WITH_MESSAGE"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  std::vector<std::string> arguments = {"--server", kamailio.address().to_string(), "--domain", "sip.test",
                                        "--user",   "alice",                        "--seconds", "4"};
  arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());
  CallProgram alice(TAVRIN_PRESENCE_PROGRAM, arguments, c.password);
  const std::optional<int> status = alice.wait(15000);
  EXPECT_EQ(status, std::optional(1)) << alice.output() << kamailio.log_tail();
  for (const std::string& line : c.lines) EXPECT_TRUE(alice.printed(line)) << line << "\n" << alice.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KamailioPresenceExampleFails,
    ::testing::Values(
        // kamailio answers 404 for a user with no registered contact.
        FailedRun{"message_nobody_takes",
                  "alicepw",
                  {"--message", "sip:carol@sip.test", "anyone there?"},
                  {"message sent to sip:carol@sip.test status=404", "done registered=1 published=0/0 messages=0/1"}},
        // Every REGISTER is challenged again: nothing is published.
        FailedRun{"wrong_password",
                  "not-alicepw",
                  {"--publish", "open"},
                  {"the account did not register", "done registered=0 published=0/1 messages=0/0"}}),
    [](const ::testing::TestParamInfo<FailedRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
