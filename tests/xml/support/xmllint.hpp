// Runs libxml2's xmllint over a document to check that it is well-formed.
// Answers nothing when xmllint is not installed (package libxml2-utils).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/peer_programs.hpp"

namespace tavrin::testing {

struct XmllintVerdict {
  bool well_formed;
  std::string output;
};


inline std::optional<XmllintVerdict> run_xmllint(std::string_view document) {
  if (!::tavrin::test::have_program("xmllint")) return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrin-xmllint-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return XmllintVerdict{false, "cannot make a temporary file"};
  const bool written = write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  close(fd);
  XmllintVerdict verdict{false, written ? "" : "cannot write the temporary file"};
  if (written) {
    const std::string command = "xmllint --noout --nonet '" + path + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char chunk[512];
      std::size_t got = 0;
      while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) verdict.output.append(chunk, got);
      verdict.well_formed = pclose(pipe) == 0;
    }
  }
  unlink(path.c_str());
  return verdict;
}

}  // namespace tavrin::testing
