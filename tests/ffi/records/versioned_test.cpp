// The size rule of versioned records, as inputs (a call configuration, whose
// oldest layout is 152 of its 160 bytes) and as outputs (the ABI version and
// capabilities records).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/versioned.hpp"
#include "support_last_error.hpp"
#include "tavrin.h"

namespace {

using tavrin::ffi::read_record;
using tavrin::ffi::TavrinStatus;

// Room for the largest record any caller may declare, and one byte more.
struct CallerMemory {
  std::vector<uint64_t> words = std::vector<uint64_t>(65544 / 8, 0);
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
  void set_size(size_t size) { std::memcpy(bytes(), &size, sizeof size); }
  const tavrin_call_config_t* call_config() { return reinterpret_cast<const tavrin_call_config_t*>(bytes()); }
};

TEST(VersionedInput, SizeRuleTable) {
  struct Case {
    const char* what;
    size_t size;
    // Byte offset to set to 0xAB beyond the declared layout, or 0 for none.
    size_t poke;
    TavrinStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"too small", 151, 0, TavrinStatus::UnsupportedVersion,
       "tavrin_call_config says it is 151 bytes and this build needs at least 152"},
      {"zero", 0, 0, TavrinStatus::UnsupportedVersion,
       "tavrin_call_config says it is 0 bytes and this build needs at least 152"},
      {"too large", 65537, 0, TavrinStatus::UnsupportedVersion,
       "tavrin_call_config says it is 65537 bytes, which is not a size any version of it has"},
      {"non-zero tail", 200, 199, TavrinStatus::NotSupported,
       "tavrin_call_config carries 40 bytes this build does not know, and they are not zero, so something was set "
       "that nothing here reads"},
      {"non-zero first tail byte", 161, 160, TavrinStatus::NotSupported,
       "tavrin_call_config carries 1 bytes this build does not know, and they are not zero, so something was set "
       "that nothing here reads"},
      {"largest with zero tail", 65536, 0, TavrinStatus::Ok, ""},
      {"current", 160, 0, TavrinStatus::Ok, ""},
      {"oldest", 152, 0, TavrinStatus::Ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallerMemory memory;
    memory.set_size(c.size);
    if (c.poke != 0) memory.bytes()[c.poke] = 0xAB;
    auto read = read_record("tavrin_call_config", memory.call_config(), 152);
    if (c.status == TavrinStatus::Ok) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(read->size, std::min<size_t>(c.size, sizeof(tavrin_call_config_t)));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, c.status);
      EXPECT_EQ(read.error().text, c.text);
    }
  }
}

TEST(VersionedInput, NullRecordIsAnInvalidArgument) {
  auto read = read_record<tavrin_call_config_t>("tavrin_call_config", nullptr, 152);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status, TavrinStatus::InvalidArgument);
  EXPECT_EQ(read.error().text, "tavrin_call_config is null");
}

TEST(VersionedInput, OlderLayoutReadsTheMissingMembersAsZero) {
  CallerMemory memory;
  tavrin_call_config_t full{};
  full.size = 152;
  full.keep_all_forks = 7;
  full.focus = 1;
  full.follow_redirects = 1;  // past the old layout: the caller's memory, not its record
  full.reserved = 0xFFFFFFFF;
  std::memcpy(memory.bytes(), &full, sizeof full);
  auto read = read_record("tavrin_call_config", memory.call_config(), 152);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size, 152u);
  EXPECT_EQ(read->keep_all_forks, 7u);
  EXPECT_EQ(read->focus, 1u);
  EXPECT_EQ(read->follow_redirects, 0u);
  EXPECT_EQ(read->reserved, 0u);
}

TEST(VersionedOutput, LargerCallerRecordIsFilledToOurSizeAndZeroedBeyond) {
  unsigned char memory[40];
  std::memset(memory, 0xCD, sizeof memory);
  size_t size = 32;
  std::memcpy(memory, &size, sizeof size);
  auto* version = reinterpret_cast<tavrin_abi_version_t*>(memory);
  ASSERT_EQ(tavrin_abi_version(version), TAVRIN_STATUS_OK);
  EXPECT_EQ(version->size, 24u);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 0u);
  EXPECT_EQ(version->reserved, 0u);
  for (size_t i = 24; i < 32; ++i) EXPECT_EQ(memory[i], 0) << i;
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(memory[i], 0xCD) << "past the caller's size " << i;
}

TEST(VersionedOutput, RefusalsWriteNothing) {
  struct Case {
    size_t size;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {16, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_capabilities says it is 16 bytes and this build needs at least 24"},
      {65537, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_capabilities says it is 65537 bytes, which is not a size any version of it has"},
  };
  for (const Case& c : cases) {
    tavrin_capabilities_t capabilities;
    std::memset(&capabilities, 0xEE, sizeof capabilities);
    capabilities.size = c.size;
    EXPECT_EQ(tavrin_capabilities(&capabilities), c.status);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(capabilities.size, c.size);
    EXPECT_EQ(capabilities.features, 0xEEEEEEEEu);
  }
  EXPECT_EQ(tavrin_capabilities(nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tavrin_capabilities is null");
  EXPECT_EQ(tavrin_abi_version(nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tavrin_abi_version is null");
}

TEST(VersionedOutput, CapabilitiesOfFortyBytesFillTwentyFourAndZeroTheRest) {
  unsigned char memory[40];
  std::memset(memory, 0x5A, sizeof memory);
  size_t size = 40;
  std::memcpy(memory, &size, sizeof size);
  auto* capabilities = reinterpret_cast<tavrin_capabilities_t*>(memory);
  ASSERT_EQ(tavrin_capabilities(capabilities), TAVRIN_STATUS_OK);
  EXPECT_EQ(capabilities->size, 24u);
  for (size_t i = 24; i < 40; ++i) EXPECT_EQ(memory[i], 0) << i;
}

}  // namespace

namespace {

// An older caller's stack settings (112 of the 136 bytes): the library fills
// the caller's 112 bytes, says so in `size`, and touches nothing beyond them.
TEST(VersionedOutput, OlderCallerRecordGetsItsOwnSizeFilled) {
  using tavrin::ffi::write_record;
  unsigned char memory[sizeof(tavrin_stack_settings_t)];
  std::memset(memory, 0x77, sizeof memory);
  size_t size = 112;
  std::memcpy(memory, &size, sizeof size);
  tavrin_stack_settings_t ours;
  std::memset(&ours, 0x11, sizeof ours);
  ours.size = sizeof ours;
  auto* theirs = reinterpret_cast<tavrin_stack_settings_t*>(memory);
  ASSERT_TRUE(write_record("tavrin_stack_settings", theirs, ours, 112).has_value());
  EXPECT_EQ(theirs->size, 112u);
  for (size_t i = sizeof(size_t); i < 112; ++i) ASSERT_EQ(memory[i], 0x11) << i;
  for (size_t i = 112; i < sizeof memory; ++i) ASSERT_EQ(memory[i], 0x77) << i;
  size = 111;
  std::memcpy(memory, &size, sizeof size);
  auto refused = write_record("tavrin_stack_settings", theirs, ours, 112);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "tavrin_stack_settings says it is 111 bytes and this build needs at least 112");
}

}  // namespace
