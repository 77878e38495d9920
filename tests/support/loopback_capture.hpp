// LoopbackCapture: tshark capturing on lo with a capture filter into a
// pcapng file of a run directory, started as a child process, waited for
// until dumpcap says it captures, and stopped by its process id (TERM, which
// makes it write the file out, up to 5 s, then KILL).
#pragma once

#include <string>

#include "support/run_directory.hpp"

namespace tavrin::test {

class LoopbackCapture {
 public:
  LoopbackCapture(const RunDirectory& directory, const std::string& filter);
  ~LoopbackCapture() { stop(); }
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  bool capturing() const;
  std::string errors() const;
  const std::string& file() const { return file_; }
  void stop();

 private:
  std::string file_;
  std::string errors_;
  int pid_ = -1;
};

}  // namespace tavrin::test
