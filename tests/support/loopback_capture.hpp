// LoopbackCapture: tshark capturing on lo with a capture filter into a
// pcapng file of a run directory, started as a child process, waited for
// until dumpcap captures (tshark has said so and the file holds its headers),
// and stopped by its process id (TERM, which
// makes it write the file out, up to 30 s, then KILL of its process group).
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
  // After stop(): whether tshark ended by itself with status 0, so that the
  // file holds every packet it captured.
  bool stopped_cleanly() const { return stopped_cleanly_; }

 private:
  std::string file_;
  std::string errors_;
  int pid_ = -1;
  bool stopped_cleanly_ = false;
};

}  // namespace tavrin::test
