// sipp (Debian sip-tester) sends requests to a user agent that a small
// driver runs over a loopback UDP socket, as an application would: requests
// the agent answers on its own, and a call the caller ends with BYE while it
// rings. The scenario checks each answer and its fields, and sipp's exit
// status is the verdict.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"
#include "support/udp_socket.hpp"

extern char** environ;

namespace tavrin::ua {
namespace {

using test::free_udp_port;

TEST(SippAgent, UnservedRequestsGetTheirAnswers) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x21);
  auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(agent);
  test::SocketDriver driver(*agent);
  auto local = driver.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  const std::string contact = "sip:alice@" + local->to_string();
  agent->add_account(Account::create(*sip::SipUri::parse("sip:alice@example.com"), *sip::SipUri::parse(contact),
                                     std::nullopt, *util::SocketAddress::parse("127.0.0.1:9"), 0, std::nullopt,
                                     util::Duration::zero()));
  std::vector<size_t> unclaimed;
  driver.on_agent_event = [&](const AgentEvent& event) {
    if (std::holds_alternative<agent_events::Unclaimed>(event)) unclaimed.push_back(event.index());
  };

  const std::filesystem::path run = std::filesystem::temp_directory_path() /
                                    ("tavrin-sipp-agent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(run);
  const std::string scenario = std::string(TAVRIN_TEST_DATA_DIR) + "/unserved_requests.xml";
  std::vector<std::string> args = {"sipp", local->to_string(), "-sf", scenario, "-i", "127.0.0.1", "-p",
                                   std::to_string(free_udp_port()), "-t", "u1", "-m", "1", "-timeout", "20",
                                   "-timeout_error", "-nostdin", "-mi", "127.0.0.1", "-mp",
                                   std::to_string(free_udp_port()), "-ci", "127.0.0.1", "-cp",
                                   std::to_string(free_udp_port()), "-trace_err", "-error_file",
                                   (run / "errors.log").string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (run / "sipp.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t sipp = 0;
  ASSERT_EQ(posix_spawnp(&sipp, "sipp", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  bool exited = driver.run_until([&] { return ::waitpid(sipp, &status, WNOHANG) == sipp; },
                                 util::Duration::from_secs(30));
  if (!exited) {
    ::kill(sipp, SIGKILL);
    ::waitpid(sipp, &status, 0);
  }
  std::error_code ignored;
  std::string errors;
  if (std::filesystem::exists(run / "errors.log")) {
    std::ifstream in(run / "errors.log");
    errors.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(run, ignored);
  ASSERT_TRUE(exited) << "sipp did not finish";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
  EXPECT_TRUE(unclaimed.empty()) << "every request was answered, none handed over";
}

// sipp rings off with BYE inside the early dialog after the agent's 180;
// the scenario wants the BYE's 200 and the INVITE's 487 and ACKs the 487.
// The call ends once, by the far end's hang-up.
TEST(SippAgent, AByeInTheEarlyDialogGetsItsInviteAnswered487) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x22);
  auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(agent);
  test::SocketDriver driver(*agent);
  auto local = driver.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  size_t rung = 0;
  std::vector<agent_events::CallEnded> ended;
  driver.on_agent_event = [&](const AgentEvent& event) {
    if (const auto* incoming = std::get_if<agent_events::IncomingCall>(&event)) {
      rung += agent->ring(incoming->call, std::nullopt, driver.now()).has_value();
    } else if (const auto* gone = std::get_if<agent_events::CallEnded>(&event)) {
      ended.push_back(*gone);
    }
  };

  test::SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "early_dialog_bye.xml", {local->to_string()});
  ASSERT_TRUE(driver.run_until([&] { return sipp.finished().has_value(); }, util::Duration::from_secs(30)))
      << "sipp did not finish";
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_EQ(rung, 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
  EXPECT_TRUE(agent->call_handles().empty());
}

}  // namespace
}  // namespace tavrin::ua
