// The library-level functions: ABI version and check, record sizes, the
// build's capabilities and codecs, and the names of statuses, codecs and
// event kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support_last_error.hpp"
#include "tavrin.h"

namespace {

TEST(AbiCheck, AcceptsMajorOneUpToMinorTwo) {
  struct Case {
    uint32_t major;
    uint32_t minor;
    bool accepted;
  };
  const Case cases[] = {{1, 0, true},  {1, 1, true},  {1, 2, true},          {1, 3, false},
                        {2, 0, false}, {0, 2, false}, {1, UINT32_MAX, false}, {UINT32_MAX, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    uint32_t status = tavrin_abi_check(c.major, c.minor);
    if (c.accepted) {
      EXPECT_EQ(status, TAVRIN_STATUS_OK);
      EXPECT_EQ(last_error_text(), "");
    } else {
      EXPECT_EQ(status, TAVRIN_STATUS_UNSUPPORTED_VERSION);
      EXPECT_EQ(last_error_text(), "this library provides ABI 1.2 and the caller was built against " +
                                       std::to_string(c.major) + "." + std::to_string(c.minor));
    }
  }
}

TEST(AbiStructSize, FindsRecordsByTheirExactCName) {
  size_t size = 0;
  const std::string stack = "tavrin_stack_config_t";
  ASSERT_EQ(tavrin_abi_struct_size(stack.data(), stack.size(), &size), TAVRIN_STATUS_OK);
  EXPECT_EQ(size, 432u);
  const std::string payload = "tavrin_event_payload_t";
  ASSERT_EQ(tavrin_abi_struct_size(payload.data(), payload.size(), &size), TAVRIN_STATUS_OK);
  EXPECT_EQ(size, 328u);

  struct Case {
    const char* name;
    size_t length;
    bool null_out;
    const char* text;
  };
  const Case cases[] = {
      {"TAVRIN_STACK_CONFIG_T", 21, false, "this ABI has no struct called TAVRIN_STACK_CONFIG_T"},
      {"tavrin_stack_config", 19, false, "this ABI has no struct called tavrin_stack_config"},
      {"", 0, false, "name is empty"},
      {nullptr, 3, false, "name is null and says it is 3 bytes long"},
      {"tavrin\nx", 8, false,
       "name carries a control byte at offset 6, and a header field written from it would not be the field the "
       "caller meant"},
      {"not a struct", 12, true, "out_size is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size = 77;
    EXPECT_EQ(tavrin_abi_struct_size(c.name, c.length, c.null_out ? nullptr : &size), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(size, 77u);
  }
}

TEST(AbiVersionedCount, IsFortyOne) {
  size_t count = 0;
  ASSERT_EQ(tavrin_abi_versioned_count(&count), TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 41u);
  EXPECT_EQ(tavrin_abi_versioned_count(nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_count is null");
}

TEST(Capabilities, DescribeThisBuild) {
  tavrin_capabilities_t capabilities{};
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tavrin_capabilities(&capabilities), TAVRIN_STATUS_OK);
  EXPECT_EQ(capabilities.size, 24u);
  EXPECT_EQ(capabilities.codec_count, 7u);
  EXPECT_EQ(capabilities.transports, 0x1fu);
  EXPECT_EQ(capabilities.features, 0x01fff7ffu);
  EXPECT_EQ(capabilities.features & TAVRIN_FEATURE_AUDIO_DEVICE, 0u);
  EXPECT_NE(capabilities.features & TAVRIN_FEATURE_ICE, 0u);
}

TEST(Codecs, TableInTheOrderCodecAtAnswers) {
  size_t count = 0;
  ASSERT_EQ(tavrin_codec_count(&count), TAVRIN_STATUS_OK);
  ASSERT_EQ(count, 7u);
  struct Row {
    uint32_t codec;
    const char* name;
    uint32_t clock_rate;
    uint32_t sample_rate;
    uint32_t payload_type;
    uint32_t has_payload_type;
  };
  const Row rows[] = {
      {TAVRIN_CODEC_OPUS, "opus", 48000, 48000, 0, 0},         {TAVRIN_CODEC_G722, "G722", 8000, 16000, 9, 1},
      {TAVRIN_CODEC_PCMU, "PCMU", 8000, 8000, 0, 1},           {TAVRIN_CODEC_PCMA, "PCMA", 8000, 8000, 8, 1},
      {TAVRIN_CODEC_G729, "G729", 8000, 8000, 18, 1},          {TAVRIN_CODEC_L16_16000, "L16/16000", 16000, 16000, 0, 0},
      {TAVRIN_CODEC_L16_8000, "L16/8000", 8000, 8000, 0, 0},
  };
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    tavrin_codec_info_t info;
    std::memset(&info, 0xFF, sizeof info);
    info.size = sizeof info;
    ASSERT_EQ(tavrin_codec_at(i, &info), TAVRIN_STATUS_OK);
    EXPECT_EQ(info.size, 32u);
    EXPECT_EQ(info.codec, rows[i].codec);
    EXPECT_STREQ(tavrin_codec_name(info.codec), rows[i].name);
    EXPECT_EQ(info.clock_rate, rows[i].clock_rate);
    EXPECT_EQ(info.sample_rate, rows[i].sample_rate);
    EXPECT_EQ(info.static_payload_type, rows[i].payload_type);
    EXPECT_EQ(info.has_static_payload_type, rows[i].has_payload_type);
    EXPECT_EQ(info.reserved, 0u);
  }
}

TEST(Codecs, RefusalsAndNames) {
  EXPECT_EQ(tavrin_codec_at(7, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "there is no codec 7; this build has 7");
  EXPECT_EQ(tavrin_codec_at(0, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tavrin_codec_info is null");
  tavrin_codec_info_t small{};
  small.size = 31;
  EXPECT_EQ(tavrin_codec_at(0, &small), TAVRIN_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tavrin_codec_info says it is 31 bytes and this build needs at least 32");
  EXPECT_EQ(tavrin_codec_count(nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_count is null");
  EXPECT_EQ(tavrin_codec_name(0), nullptr);
  EXPECT_EQ(tavrin_codec_name(8), nullptr);
}

TEST(EventKindNames, NameEveryAssignedKindAndNothingElse) {
  struct Case {
    uint32_t kind;
    const char* name;
  };
  const Case cases[] = {
      {0, nullptr},
      {TAVRIN_EVENT_KIND_STARTED, "started"},
      {TAVRIN_EVENT_KIND_INCOMING_CALL, "incoming call"},
      {16, nullptr},
      {TAVRIN_EVENT_KIND_MEDIA_STATISTICS, "media statistics"},
      {TAVRIN_EVENT_KIND_DTMF_SENT, "dtmf sent"},
      {44, nullptr},
      {TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED, "call address wanted"},
      {TAVRIN_EVENT_KIND_IN_BAND_DIGIT, "in-band digit"},
      {TAVRIN_EVENT_KIND_NETWORK_TEST, "network test"},
      {61, nullptr},
      {UINT32_MAX, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = tavrin_event_kind_name(c.kind);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.kind;
    } else {
      EXPECT_STREQ(name, c.name) << c.kind;
    }
  }
  size_t named = 0;
  for (uint32_t kind = 0; kind <= 100; ++kind) named += tavrin_event_kind_name(kind) != nullptr;
  EXPECT_EQ(named, 58u);
}

TEST(StatusNames, NameEveryAssignedStatus) {
  struct Case {
    uint32_t status;
    const char* name;
  };
  const Case cases[] = {
      {TAVRIN_STATUS_OK, "ok"},
      {TAVRIN_STATUS_INVALID_ARGUMENT, "invalid argument"},
      {TAVRIN_STATUS_UNSUPPORTED_VERSION, "unsupported version"},
      {TAVRIN_STATUS_NOT_SUPPORTED, "not supported in this build"},
      {TAVRIN_STATUS_LIMIT_REACHED, "limit reached"},
      {17, nullptr},
      {TAVRIN_STATUS_SECURITY_POLICY, "refused by security policy"},
      {TAVRIN_STATUS_TRANSPORT_DOWN, "transport down"},
      {TAVRIN_STATUS_UNREACHABLE_ADDRESS, "unreachable address"},
      {27, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = tavrin_status_name(c.status);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.status;
    } else {
      EXPECT_STREQ(name, c.name) << c.status;
    }
  }
}

}  // namespace
