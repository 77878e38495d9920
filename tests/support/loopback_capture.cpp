// LoopbackCapture.
#include "support/loopback_capture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/peer_programs.hpp"

namespace tavrin::test {

LoopbackCapture::LoopbackCapture(const RunDirectory& directory, const std::string& filter)
    : file_(directory.file("capture.pcapng")), errors_(directory.file("tshark.err")) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so that a capture that will not stop takes its
    // dumpcap with it.
    ::setpgid(0, 0);
    ::setenv("HOME", directory.path().c_str(), 1);
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    std::FILE* err = std::freopen(errors_.c_str(), "w", stderr);
    (void)out;
    (void)err;
    ::execlp("tshark", "tshark", "-n", "-i", "lo", "-p", "-f", filter.c_str(), "-a", "duration:60", "-c", "2000", "-q",
             "-w", file_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once dumpcap captures, and a moment after. tshark says "Capturing
  // on" before it starts dumpcap, which writes the file's headers only once
  // the interface is open with its filter set: on a loaded machine that can
  // come a second or more after the words, so both are waited for.
  for (int wait = 0; wait < 400 && !capturing(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (capturing()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

bool LoopbackCapture::capturing() const {
  struct stat written {};
  return read_text_file(errors_).find("Capturing on") != std::string::npos && ::stat(file_.c_str(), &written) == 0 &&
         written.st_size > 0;
}

std::string LoopbackCapture::errors() const { return read_text_file(errors_); }

void LoopbackCapture::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // tshark stops dumpcap, which writes out what it holds, and then tears its
  // dissectors down: seconds on a loaded machine. Killed before that, the
  // file ends inside a packet or lacks the last ones.
  int status = 0;
  pid_t done = 0;
  for (int wait = 0; wait < 600 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    stopped_cleanly_ = false;
  } else {
    stopped_cleanly_ = done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_ = -1;
}

}  // namespace tavrin::test
