// libnice's ICE agent (controlling, regular nomination) checks our ICE-lite
// responder on loopback: it sends Binding requests with ICE credentials
// (USERNAME, PRIORITY, ICE-CONTROLLING, MESSAGE-INTEGRITY, FINGERPRINT, and
// USE-CANDIDATE to nominate), accepts our answers, selects the pair and sends
// data over it; the responder takes libnice's address as the component's
// path. Under a wrong password every check is refused and libnice fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "nat/ice_lite.hpp"
#include "nat/ice_sdp.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

extern char** environ;

namespace tavrin::test {
namespace {

constexpr const char* kUfrag = "tvlite";
constexpr const char* kPassword = "tavrin-lite-password-22";

struct CheckerRun {
  int exit_code = -1;
  std::string output;               // the checker's stdout
  std::string log;                  // its stderr
  std::vector<std::string> texts;   // non-STUN datagrams that reached us
  uint64_t answered = 0;
  uint64_t refused = 0;
};

// Runs the checker against a responder serving `lite` on `socket` until the
// checker exits.
CheckerRun run_checker(nat::IceLite& lite, UdpSocket& socket, const std::string& password) {
  CheckerRun run;
#ifdef TAVRIN_NICE_CHECKER
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-nice-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string ip = socket.local().ip.to_string();
  const std::string port = std::to_string(socket.local().port);
  std::vector<std::string> args{TAVRIN_NICE_CHECKER, ip, port, kUfrag, password, "15"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;

  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto datagram = socket.receive(util::Duration::from_millis(50))) {
      if (nat::ice_demux_first_byte(datagram->bytes) == nat::DatagramKind::Stun) {
        const auto outcome = lite.serve_request(1, socket.local(), datagram->source, datagram->bytes);
        if (outcome.kind == nat::IceLiteOutcome::Kind::Answered) ++run.answered;
        if (outcome.kind == nat::IceLiteOutcome::Kind::Refused) ++run.refused;
        lite.queue_outcome(outcome, datagram->source);
        while (auto response = lite.pop_response()) socket.send_to(response->bytes, response->destination);
      } else {
        run.texts.emplace_back(datagram->bytes.begin(), datagram->bytes.end());
      }
      continue;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = 0;
      break;
    }
  }
  if (pid != 0) {
    stop_peer_process(pid);
    ::waitpid(pid, &status, 0);
  }
  // Datagrams the checker sent just before it ended.
  while (auto late = socket.receive(util::Duration::from_millis(100))) {
    if (nat::ice_demux_first_byte(late->bytes) != nat::DatagramKind::Stun) run.texts.emplace_back(late->bytes.begin(), late->bytes.end());
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = read_text_file(dir / "out");
  run.log = read_text_file(dir / "log");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
#else
  (void)lite;
  (void)socket;
  (void)password;
#endif
  return run;
}

bool have_checker() {
#ifdef TAVRIN_NICE_CHECKER
  return true;
#else
  return false;
#endif
}

TEST(LibniceLite, LibniceSelectsThePairOurResponderAnswers) {
  if (!have_checker()) TAVRIN_PEER_MISSING("libnice is not installed (Debian package libnice-dev)");
  UdpSocket socket(*util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket.bound());
  nat::IceLite lite(kUfrag, kPassword, 0x1234);

  const CheckerRun run = run_checker(lite, socket, kPassword);
  ASSERT_EQ(run.exit_code, 0) << run.output << run.log;
  EXPECT_GT(run.answered, 0u);
  EXPECT_EQ(run.refused, 0u);
  // The pair libnice selected ends at our socket, and the path we took is
  // libnice's end of it.
  const auto lines = lines_of(run.output);
  ASSERT_FALSE(lines.empty());
  const std::string ours = socket.local().ip.to_string() + ":" + std::to_string(socket.local().port);
  ASSERT_EQ(lines[0].rfind("selected ", 0), 0u) << run.output;
  const std::string pair = lines[0].substr(9);
  const size_t space = pair.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(pair.substr(space + 1), ours);
  const auto path = lite.selected_path(1);
  ASSERT_TRUE(path.has_value()) << run.log;
  EXPECT_EQ(path->local, socket.local());
  EXPECT_EQ(path->remote, util::SocketAddress::parse(pair.substr(0, space)));
  EXPECT_EQ(lite.role(), nat::IceRole::Controlled);
  // Data flows over the selected pair.
  EXPECT_EQ(run.texts, std::vector<std::string>{"hello from libnice"});
}

TEST(LibniceLite, WrongPasswordIsRefused) {
  if (!have_checker()) TAVRIN_PEER_MISSING("libnice is not installed (Debian package libnice-dev)");
  UdpSocket socket(*util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket.bound());
  nat::IceLite lite(kUfrag, kPassword, 0x1234);

  const CheckerRun run = run_checker(lite, socket, "not-the-password-at-all");
  EXPECT_EQ(run.exit_code, 1) << run.output << run.log;
  EXPECT_EQ(run.output, "failed\n");
  EXPECT_GT(run.refused, 0u);
  EXPECT_EQ(run.answered, 0u);
  EXPECT_FALSE(lite.selected_path(1).has_value());
  EXPECT_TRUE(run.texts.empty());
}

}  // namespace
}  // namespace tavrin::test
