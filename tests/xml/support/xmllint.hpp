// Runs libxml2's xmllint over a document to check that it is well-formed.
// Callers first ask for the program: TAVRIN_REQUIRE_XMLLINT().
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"

namespace tavrin::testing {

struct XmllintVerdict {
  bool well_formed;
  std::string output;
};

inline XmllintVerdict run_xmllint(std::string_view document) {
  const ::tavrin::test::RunDirectory directory("tavrin-xmllint");
  if (!directory.made()) return XmllintVerdict{false, "cannot make a temporary directory"};
  const std::string path = directory.file("document.xml");
  {
    std::ofstream file(path, std::ios::binary);
    file.write(document.data(), static_cast<std::streamsize>(document.size()));
    if (!file.flush()) return XmllintVerdict{false, "cannot write the temporary file"};
  }
  auto run = ::tavrin::test::run_command("xmllint --noout --nonet '" + path + "' 2>&1");
  return XmllintVerdict{run.status == 0, std::move(run.output)};
}

}  // namespace tavrin::testing

#define TAVRIN_REQUIRE_XMLLINT() TAVRIN_REQUIRE_PROGRAM("xmllint", "libxml2-utils")
