// The run-time choice of the SHA block functions: the CPU detection agrees
// with what the kernel reports, and the automatic choice takes the fastest
// path there is: the SHA extensions, else the vector schedule, else portable.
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
  const bool kernel_says_vector = flags.contains("avx2") && flags.contains("bmi1") && flags.contains("bmi2");
  EXPECT_EQ(sha_vector_schedule_supported(), kernel_says_vector);
}

TEST(ShaPath, AutomaticChoiceTakesTheFastestPathPresent) {
  const ShaPath fastest = sha_extensions_supported()        ? ShaPath::Extensions
                          : sha_vector_schedule_supported() ? ShaPath::VectorSchedule
                                                            : ShaPath::Portable;
  EXPECT_EQ(sha_path(), fastest);
  const ShaPath before = sha_path();
  EXPECT_TRUE(set_sha_path(ShaPath::Portable));
  EXPECT_EQ(sha_path(), ShaPath::Portable);
  EXPECT_EQ(set_sha_path(ShaPath::VectorSchedule), sha_vector_schedule_supported());
  EXPECT_EQ(sha_path() == ShaPath::VectorSchedule, sha_vector_schedule_supported());
  EXPECT_EQ(set_sha_path(ShaPath::Extensions), sha_extensions_supported());
  set_sha_path(before);
}

}  // namespace
}  // namespace tavrin::crypto
