// python3's json module as an independent reader of our JSON documents.
#include "support/python_json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"

namespace tavrin::test {

namespace {

void run(std::span<const std::string> documents) {
  TAVRIN_REQUIRE_PROGRAM("python3", "python3");
  const RunDirectory run_directory("tavrin-json-python");
  ASSERT_TRUE(run_directory.made());
  const std::filesystem::path& dir = run_directory.path();
  {
    std::ofstream script(dir / "check.py", std::ios::binary);
    script << "import json, sys\n"
              "out = open(sys.argv[2], 'wb')\n"
              "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
              "    v = json.loads(line.decode('utf-8'))\n"
              "    out.write(json.dumps(v, separators=(',', ':'), ensure_ascii=False).encode('utf-8') + b'\\n')\n";
    std::ofstream input(dir / "ours.txt", std::ios::binary);
    for (const auto& document : documents) input << document << '\n';
  }
  std::string command = "python3 '" + (dir / "check.py").string() + "' '" + (dir / "ours.txt").string() + "' '" +
                        (dir / "python.txt").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "python3 could not read every document";
  std::ifstream python(dir / "python.txt", std::ios::binary);
  std::string line;
  for (const auto& document : documents) {
    if (!std::getline(python, line)) {
      ADD_FAILURE() << "python3 wrote nothing for " << document;
      break;
    }
    EXPECT_EQ(line, document);
  }
}

}  // namespace

void expect_python_reads_back(std::span<const std::string> documents) { run(documents); }

}  // namespace tavrin::test
