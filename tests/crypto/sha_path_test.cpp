// The run-time choice of the SHA block functions: the CPU detection agrees
// with what the kernel reports, and the automatic choice takes the SHA
// extensions whenever they are there.
#include "crypto/sha_path.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tavrin::crypto {
namespace {

// The CPU flags of the first processor in /proc/cpuinfo.
std::set<std::string> kernel_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  return {};
}

TEST(ShaPath, DetectionAgreesWithTheKernel) {
  const auto flags = kernel_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const bool kernel_says = flags.contains("sha_ni") && flags.contains("ssse3") && flags.contains("sse4_1");
  EXPECT_EQ(sha_extensions_supported(), kernel_says);
}

TEST(ShaPath, AutomaticChoiceTakesTheExtensionsWhenPresent) {
  EXPECT_EQ(sha_path(), sha_extensions_supported() ? ShaPath::Extensions : ShaPath::Portable);
  const ShaPath before = sha_path();
  EXPECT_TRUE(set_sha_path(ShaPath::Portable));
  EXPECT_EQ(sha_path(), ShaPath::Portable);
  EXPECT_EQ(set_sha_path(ShaPath::Extensions), sha_extensions_supported());
  set_sha_path(before);
}

}  // namespace
}  // namespace tavrin::crypto
