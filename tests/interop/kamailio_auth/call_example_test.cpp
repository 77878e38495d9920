// The tavrin_call example, one phone per process driving the library through
// tavrin.h alone, against kamailio as registrar and record-routing proxy:
// bob's process registers and answers, alice's registers and calls bob's
// address of record through the proxy, each sends its own tone (alice
// 400 Hz, bob 1000 Hz) for 2 s of a confirmed call, alice hangs up. Each
// process measures what it played by the tone check (--expect: the other's
// tone at least 0.9 of the energy, its own below 0.01) and exits 0 only when
// it passed. Cases: PCMU and Opus, plain RTP and SDES-keyed SRTP. Every
// process binds its SIP socket to port 0 and takes its media ports from a
// range it skips taken pairs of, so runs in parallel do not collide.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"

extern char** environ;

namespace tavrin::test {
namespace {

// One tavrin_call process, its output in a file; stopped by its process id
// if it is still running when the object goes.
class Phone {
 public:
  Phone(const std::string& output, const std::string& password, const std::string& arguments) : output_(output) {
    std::string command = "exec env TAVRIN_PASSWORD=" + password + " " + TAVRIN_CALL_PROGRAM + " " + arguments +
                          " > " + output + " 2>&1 < /dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
  }
  ~Phone() {
    if (pid_ > 0 && status_ < 0) {
      stop_peer_process(pid_);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  std::string output() const { return read_text_file(output_); }
  // Whether the output has the line within `seconds`.
  bool wait_for_line(const std::string& line, int seconds) const {
    for (int i = 0; i < seconds * 20; ++i) {
      for (const std::string& written : lines_of(output())) {
        if (written == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status, waited for up to `seconds`; -1 when it did not exit.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 20 && status_ < 0 && pid_ > 0; ++i) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  // The `result` line of the call.
  std::string result() const {
    for (const std::string& line : lines_of(output())) {
      if (line.rfind("result ", 0) == 0) return line.substr(6) + ' ';
    }
    return "";
  }

 private:
  std::string output_;
  pid_t pid_ = 0;
  int status_ = -1;
};

struct CallCase {
  const char* name;
  const char* codec;       // --codec
  const char* srtp;        // --srtp
  const char* agreed;      // codec= of the result lines
  bool encrypted;          // encryption= other than none
};

// ctest lists a case by its name, not its bytes.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class KamailioCallExample : public ::testing::TestWithParam<CallCase> {};

TEST_P(KamailioCallExample, RegisteredPhonesHearEachOthersToneThroughTheProxy) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  const CallCase& c = GetParam();
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  RunDirectory dir("tavrin-call-example");
  ASSERT_TRUE(dir.made());
  const std::string common = " --register --server " + kamailio.address().to_string() +
                             " --domain sip.test --codec " + c.codec + " --srtp " + c.srtp;

  Phone bob(dir.file("bob.txt"), "bobpw", "--user bob --answer --tone 1000 --expect 400" + common);
  ASSERT_TRUE(bob.wait_for_line("registered", 10)) << bob.output() << kamailio.log_tail();
  Phone alice(dir.file("alice.txt"), "alicepw",
              "--user alice --call sip:bob@sip.test --tone 400 --talk-ms 2000 --expect 1000" + common);
  int alice_status = alice.wait(20);
  int bob_status = bob.wait(10);
  const std::string outputs = "alice:\n" + alice.output() + "bob:\n" + bob.output();
  ASSERT_EQ(alice_status, 0) << outputs << kamailio.log_tail();
  ASSERT_EQ(bob_status, 0) << outputs << kamailio.log_tail();

  // Bob saw the caller's address of record, not its contact.
  EXPECT_NE(bob.output().find("event incoming call from=sip:alice@sip.test to=sip:bob@sip.test\n"), std::string::npos)
      << outputs;
  const std::string codec = std::string(" codec=") + c.agreed + " ";
  struct End {
    std::string result;
    const char* heard;
    const char* ended;
  };
  for (const End& end : {End{alice.result(), " heard_hz=1000 ", " ended=local "},
                         End{bob.result(), " heard_hz=400 ", " ended=remote "}}) {
    SCOPED_TRACE(end.result);
    EXPECT_NE(end.result.find(codec), std::string::npos);
    EXPECT_NE(end.result.find(end.heard), std::string::npos);
    EXPECT_NE(end.result.find(end.ended), std::string::npos);
    EXPECT_NE(end.result.find(" error=none "), std::string::npos);
    EXPECT_NE(end.result.find(" lost=0 "), std::string::npos);
    EXPECT_EQ(end.result.find(" encryption=none ") == std::string::npos, c.encrypted);
    EXPECT_EQ(end.result.find(" received=0 "), std::string::npos);
  }
  EXPECT_NE(alice.output().find("\ndone calls=1 passed=1\n"), std::string::npos) << outputs;
  EXPECT_NE(bob.output().find("\ndone calls=1 passed=1\n"), std::string::npos) << outputs;
  // Both bindings are gone from the location table afterwards.
  std::string table = kamailio.rpc("ul.dump");
  EXPECT_EQ(table.find("sip:alice@127.0.0.1"), std::string::npos) << table;
  EXPECT_EQ(table.find("sip:bob@127.0.0.1"), std::string::npos) << table;
}

INSTANTIATE_TEST_SUITE_P(Cases, KamailioCallExample,
                         ::testing::Values(CallCase{"pcmu_plain", "pcmu", "none", "PCMU/8000", false},
                                           CallCase{"opus_plain", "opus", "none", "opus/48000", false},
                                           CallCase{"pcmu_sdes", "pcmu", "sdes", "PCMU/8000", true},
                                           CallCase{"opus_sdes", "opus", "sdes", "opus/48000", true}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

TEST(KamailioCallExampleRefused, ACallToAnUnregisteredUserIsRefusedByTheProxy) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  RunDirectory dir("tavrin-call-example");
  ASSERT_TRUE(dir.made());
  // Carol is not in the location table: the proxy's 404 ends alice's call as
  // refused, and the process says so and exits 1.
  Phone alice(dir.file("alice.txt"), "alicepw",
              "--user alice --call sip:carol@sip.test --tone 400 --register --server " +
                  kamailio.address().to_string() + " --domain sip.test");
  EXPECT_EQ(alice.wait(20), 1) << alice.output();
  EXPECT_NE(alice.result().find(" error=refused_404 "), std::string::npos) << alice.output() << kamailio.log_tail();
  EXPECT_NE(alice.output().find("\ndone calls=1 passed=0\n"), std::string::npos) << alice.output();
}

}  // namespace
}  // namespace tavrin::test
