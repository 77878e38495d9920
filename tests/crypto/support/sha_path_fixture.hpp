// A test fixture parameterised by the SHA path: each case runs once on the
// portable block functions, once on the vector-schedule ones and once on the
// SHA extensions (each skipped where the CPU lacks it), and the path in force
// before is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha_path.hpp"

namespace tavrin::crypto::testing {

class OnEachShaPath : public ::testing::TestWithParam<ShaPath> {
 protected:
  void SetUp() override {
    previous_ = sha_path();
    if (!set_sha_path(GetParam())) GTEST_SKIP() << "this CPU lacks the " << sha_path_name(GetParam()) << " path";
    ASSERT_EQ(sha_path(), GetParam());
  }
  void TearDown() override { set_sha_path(previous_); }

 private:
  ShaPath previous_ = ShaPath::Portable;
};

inline std::string path_test_name(const ::testing::TestParamInfo<ShaPath>& info) {
  return std::string(sha_path_name(info.param));
}

#define TAVRIN_ON_EACH_SHA_PATH(suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                                      \
                           ::testing::Values(::tavrin::crypto::ShaPath::Portable,                            \
                                             ::tavrin::crypto::ShaPath::VectorSchedule,                      \
                                             ::tavrin::crypto::ShaPath::Extensions),                         \
                           ::tavrin::crypto::testing::path_test_name)

}  // namespace tavrin::crypto::testing
