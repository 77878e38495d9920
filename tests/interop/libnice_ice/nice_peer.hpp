// What the ICE tests over real sockets run against: our own small libnice
// program (data/nice_ice_peer.c) with pipes to its stdin and stdout and the
// description it prints, coturn on the namespace's third address, the
// addresses of the private namespace (data/run_in_namespace.sh) and the
// check that runs a test inside one.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nat/ice_sdp.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/udp_socket.hpp"
#include "util/time.hpp"

extern char** environ;

namespace tavrin::test {

// These must match the addresses that data/run_in_namespace.sh sets up.
inline constexpr const char* kOurIp = "10.99.0.1";
inline constexpr const char* kPeerIp = "10.99.0.2";
inline constexpr const char* kTurnIp = "10.99.0.3";

// Nanoseconds of the steady clock, which changes of the wall clock do not move. Its zero point
// means nothing, so only differences and comparisons are of use.
inline util::Instant clock_now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return util::Instant::from_offset(
      util::Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())));
}

// The libnice program with pipes to its stdin and stdout.
class NicePeer {
 public:
  // Leaves pid_ at 0 when the program was not built in, the pipes could not be made or the spawn
  // failed. Callers learn of it through running().
  explicit NicePeer(std::vector<std::string> args) {
#ifdef TAVRIN_NICE_ICE_PEER
    int in[2];
    int out[2];
    // Close-on-exec keeps the child from inheriting our ends of the pipes; with a copy of the
    // writing end it would never see its stdin close. The copies made by dup2 below do not carry
    // the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), TAVRIN_NICE_ICE_PEER);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The peer's logs are thrown away, so that stdout holds only the lines of the protocol.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Made non-blocking next, because lines() reads until nothing is left and would otherwise hang
    // there while the agent's timers wait.
    stdout_ = out[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    // After a failed spawn the value of pid_ is unspecified, and the destructor must not signal an
    // unrelated process.
    if (spawned != 0) pid_ = 0;
#else
    (void)args;
#endif
  }
  ~NicePeer() {
    // Closing stdin first gives the child an end of input before it is stopped.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // The waitpid after it collects the exit status, so no zombie process remains.
      stop_peer_process(pid_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  // A copy would close the same descriptors and stop the same process a second time.
  NicePeer(const NicePeer&) = delete;
  NicePeer& operator=(const NicePeer&) = delete;

  // Tells that the program was started; pid_ keeps its value if the program ends by itself later.
  bool running() const { return pid_ > 0; }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    // The negation is there because GCC warns about an ignored write result even under a plain
    // cast to void. A failed write shows up as a peer that does not react.
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  // Complete lines printed so far.
  std::vector<std::string> lines() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(stdout_, buffer, sizeof buffer);
      // Ends at nothing to read for now, at end of file and at an error, which includes a stdout_
      // of -1.
      if (got <= 0) break;
      pending_.append(buffer, static_cast<size_t>(got));
    }
    size_t newline = 0;
    // An unfinished line stays in pending_: "ufr" in one read and "ag x\n" in the next give the
    // single line "ufrag x".
    while ((newline = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, newline));
      pending_.erase(0, newline + 1);
    }
    // The whole history and not just the new lines; the skip count of peer_description relies on
    // that.
    return lines_;
  }
  bool printed(std::string_view prefix) {
    const auto all = lines();
    return std::ranges::any_of(all, [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// candidate_lines can be longer than candidates, as a line that does not parse is kept only as
// text.
struct Description {
  std::string ufrag;
  std::string password;
  std::vector<nat::SdpCandidate> candidates;
  std::vector<std::string> candidate_lines;  // as printed, "a=candidate:..."
};

// The description the peer printed after its `skip`-th "end".
inline std::optional<Description> peer_description(const std::vector<std::string>& lines, size_t skip = 0) {
  Description d;
  size_t ends = 0;
  for (const auto& l : lines) {
    if (l == "end") {
      // With skip 1 the first "end" compares 0 with 1 and clears d; the second compares 1 with 1
      // and returns what came between the two.
      if (ends++ == skip) return d;
      d = {};
    } else if (l.starts_with("ufrag ")) {
      d.ufrag = l.substr(6);
    } else if (l.starts_with("pwd ")) {
      d.password = l.substr(4);
    } else if (l.starts_with("a=candidate:")) {
      // 12 is the length of "a=candidate:", so the parser gets only the value after it.
      if (auto c = nat::SdpCandidate::parse(l.substr(12))) d.candidates.push_back(std::move(*c));
      d.candidate_lines.push_back(l);
    }
  }
  // No closing "end" yet: a half-printed description counts as none, and callers ask again.
  return std::nullopt;
}

// Binding a socket to an address normally works only if an interface of this machine has it, so
// two binds to port 0 answer the question.
inline bool addresses_present() {
  UdpSocket probe(*util::SocketAddress::parse(std::string(kOurIp) + ":0"));
  UdpSocket other(*util::SocketAddress::parse(std::string(kPeerIp) + ":0"));
  return probe.bound() && other.bound();
}

// Without the addresses but as root, the test runs itself again inside a
// private namespace that has them and takes that run's result; true when it
// did so.
inline bool ran_in_namespace() {
  // The variable is set by the command below, so the inner run does not start another one. Without
  // root the script is not tried.
  if (std::getenv("TAVRIN_ICE_NAMESPACE") != nullptr || ::geteuid() != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter names just the current test, and stderr joins the output so that a failure can be
  // shown here.
  const std::string command = std::string("TAVRIN_ICE_NAMESPACE=1 ") + TAVRIN_TEST_DATA_DIR +
                              "/run_in_namespace.sh '" + self + "' --gtest_filter=" + info->test_suite_name() + "." +
                              info->name() + " 2>&1";
  const auto run = run_command(command);
  EXPECT_EQ(run.status, 0) << run.output;
  // An exit status of 0 is not enough, because a skipped test gives that too; GoogleTest then
  // reports 0 tests passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  return true;
}

// A macro and not a function, because its return has to leave the body of the test that uses it.
#define REQUIRE_LIBNICE_AND_ADDRESSES()                                                              \
  do {                                                                                               \
    if (!have_peer()) TAVRIN_PEER_MISSING("libnice is not installed (Debian package libnice-dev)"); \
    if (!addresses_present()) {                                                                      \
      if (ran_in_namespace()) return;                                                                \
      TAVRIN_PEER_MISSING("10.99.0.1 and 10.99.0.2 are not here and no namespace could be made");   \
    }                                                                                                \
  } while (false)

inline bool have_peer() {
#ifdef TAVRIN_NICE_ICE_PEER
  return true;
#else
  return false;
#endif
}

// coturn on 10.99.0.3:3478 with long-term credentials, started from its
// own configuration in a run directory and stopped by its process id.
class Coturn {
 public:
  Coturn() {
    // The process id in the name keeps test programs that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-coturn-ice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string conf = (dir_ / "turnserver.conf").string();
    {
      // The inner scope closes the file, and so writes it out, before the server starts to read
      // it.
      std::ofstream out(conf);
      out << "listening-ip=" << kTurnIp << "\nlistening-port=3478\nrelay-ip=" << kTurnIp
          << "\nmin-port=49160\nmax-port=49200\nlt-cred-mech\nuser=turnuser:turnpass\nrealm=turn.test\n"
             "fingerprint\nno-multicast-peers\nno-tls\nno-dtls\nno-cli\nuserdb="
          << (dir_ / "turndb").string() << "\npidfile=" << (dir_ / "turnserver.pid").string()
          << "\nlog-file=" << (dir_ / "turnserver.log").string() << "\nsimple-log\n";
    }
    // The turnserver TAVRIN_REQUIRE_PROGRAM found; without one the spawn
    // fails and running() says so.
    std::vector<std::string> args{program_path("turnserver").value_or(""), "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once its port is taken.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      UdpSocket probe(*util::SocketAddress::parse(std::string(kTurnIp) + ":3478"));
      if (!probe.bound()) return;
      ::usleep(50'000);
    }
  }
  ~Coturn() {
    // The server is stopped and waited for before its directory goes, since its log and pid file
    // are in there.
    if (pid_ > 0) {
      stop_peer_process(pid_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  std::filesystem::path dir_;
};

}  // namespace tavrin::test
