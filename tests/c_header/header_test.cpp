// The public header compiles as C (header_c11.c) and as C++ (here), and its
// constants agree with the library's own statuses.
#include <gtest/gtest.h>

#include "ffi/status.hpp"
#include "tavrin.h"

// Runs the C side's checks of the public header from C++ by calling functions with C linkage, then
// compares the header's constants with the internal status enum at compile time.
extern "C" int tavrin_c_header_status_count(void);
extern "C" int tavrin_c_header_records_check(void);
extern "C" int tavrin_c_header_media_answer_check(void);
extern "C" int tavrin_c_header_media_family_check(void);

namespace {

using tavrin::ffi::TavrinStatus;

// The C function probes the values 0 to 39 and counts those that have a name, so naming another
// status in that range changes this number.
TEST(CHeader, CompilesAsCAndNamesTwentySixStatuses) { EXPECT_EQ(tavrin_c_header_status_count(), 26); }

// A nonzero result is the number of the first step that failed, so the failure message tells which
// one.
TEST(CHeader, RecordsAndLibraryFunctionsWorkFromC) { EXPECT_EQ(tavrin_c_header_records_check(), 0); }

TEST(CHeader, MediaAnswerExportsAreCallableFromC) { EXPECT_EQ(tavrin_c_header_media_answer_check(), 0); }

TEST(CHeader, MediaFamilyIsCallableFromC) { EXPECT_EQ(tavrin_c_header_media_family_check(), 0); }

TEST(CHeader, ConstantsMatchInternalStatuses) {
  // These compare at compile time, so a mismatch stops the build instead of failing a run.
  static_assert(TAVRIN_STATUS_OK == static_cast<uint32_t>(TavrinStatus::Ok));
  static_assert(TAVRIN_STATUS_INVALID_ARGUMENT == static_cast<uint32_t>(TavrinStatus::InvalidArgument));
  static_assert(TAVRIN_STATUS_BUFFER_TOO_SMALL == static_cast<uint32_t>(TavrinStatus::BufferTooSmall));
  static_assert(TAVRIN_STATUS_BUSY == static_cast<uint32_t>(TavrinStatus::Busy));
  static_assert(TAVRIN_STATUS_PANIC == static_cast<uint32_t>(TavrinStatus::Panic));
  static_assert(TAVRIN_STATUS_LIMIT_REACHED == static_cast<uint32_t>(TavrinStatus::LimitReached));
  static_assert(TAVRIN_STATUS_SECURITY_POLICY == static_cast<uint32_t>(TavrinStatus::SecurityPolicy));
  static_assert(TAVRIN_STATUS_CLOCK_BEHIND == static_cast<uint32_t>(TavrinStatus::ClockBehind));
  static_assert(TAVRIN_STATUS_UNREACHABLE_ADDRESS == static_cast<uint32_t>(TavrinStatus::UnreachableAddress));
  static_assert(TAVRIN_ABI_VERSION_MAJOR == 1 && TAVRIN_ABI_VERSION_MINOR == 2 && TAVRIN_ABI_VERSION_PATCH == 0);
  SUCCEED();
}

}  // namespace
