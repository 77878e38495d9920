// The interface description agrees with the records as the compiler lays them
// out, record by record and member by member, and with its own generator.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.hpp"
#include "ffi/interface_description.hpp"
#include "support_last_error.hpp"
#include "tavrin.h"

namespace {

using tavrin::ffi::c_record_name;
using tavrin::ffi::interface_records;
using tavrin::ffi::RecordDirection;

struct MemberFact {
  std::string name;
  size_t offset;
  size_t size;
};

struct RecordFact {
  std::string name;
  size_t size;
  std::vector<MemberFact> members;
};

std::vector<RecordFact> compiler_facts() {
  std::vector<RecordFact> out;
#define TAVRIN_RECORD(record) out.push_back({#record, sizeof(record), {}});
#define TAVRIN_MEMBER(record, member) \
  out.back().members.push_back({#member, offsetof(record, member), sizeof(std::declval<record&>().member)});
#include "layout_facts.inc"
#undef TAVRIN_RECORD
#undef TAVRIN_MEMBER
  return out;
}

TEST(InterfaceDescription, HoldsSeventyRecordsOneUnionFortyOneVersioned) {
  auto records = interface_records();
  ASSERT_EQ(records.size(), 70u);
  size_t unions = 0;
  for (const auto& record : records) unions += record.is_union;
  EXPECT_EQ(unions, 1u);
  EXPECT_EQ(records[45].name, "TavrinEventPayload");
  EXPECT_EQ(records[45].is_union, 1u);
  EXPECT_EQ(tavrin::ffi::versioned_record_count(), 41u);
  EXPECT_EQ(c_record_name(records[0].name), "tavrin_abi_version_t");
  EXPECT_EQ(c_record_name(records[46].name), "tavrin_event_t");
  EXPECT_EQ(c_record_name(records[69].name), "tavrin_network_test_config_t");
}

TEST(InterfaceDescription, AgreesWithTheCompiledLayoutOfEveryRecord) {
  auto records = interface_records();
  std::vector<RecordFact> facts = compiler_facts();
  ASSERT_EQ(facts.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const RecordFact& fact = facts[i];
    SCOPED_TRACE(fact.name);
    EXPECT_EQ(c_record_name(record.name), fact.name);
    EXPECT_EQ(record.size, fact.size);
    EXPECT_FALSE(record.doc.empty());
    ASSERT_EQ(record.members.size(), fact.members.size());
    size_t end = 0;
    for (size_t m = 0; m < record.members.size(); ++m) {
      const auto& member = record.members[m];
      SCOPED_TRACE(member.name);
      EXPECT_EQ(member.name, fact.members[m].name);
      EXPECT_EQ(member.offset, fact.members[m].offset);
      EXPECT_FALSE(member.type.empty());
      EXPECT_FALSE(member.doc.empty());
      if (record.is_union) {
        EXPECT_EQ(member.offset, 0u);
        end = std::max(end, fact.members[m].size);
      } else {
        // Members follow one another in declaration order without overlapping.
        EXPECT_GE(member.offset, end);
        end = member.offset + fact.members[m].size;
      }
    }
    EXPECT_LE(end, record.size);
    bool versioned = record.members.front().name == "size";
    EXPECT_EQ(versioned, record.direction != RecordDirection::None);
    if (versioned) {
      EXPECT_EQ(record.members.front().type, "size_t");
      EXPECT_GT(record.oldest_size, 0u);
      EXPECT_LE(record.oldest_size, record.size);
    }
    // tavrin_abi_struct_size answers every record by its C name.
    size_t answered = 0;
    ASSERT_EQ(tavrin_abi_struct_size(fact.name.data(), fact.name.size(), &answered), TAVRIN_STATUS_OK);
    EXPECT_EQ(answered, fact.size);
  }
}

// The seventy records as the interface documents them, written out here by
// hand so that an edit of the one description that moves a size or an oldest
// size fails even though the header and the table would still agree.
// `oldest` is 0 for records without `size` and the record's own size for those
// filled for a callback.
TEST(InterfaceDescription, MatchesTheDocumentedRecordList) {
  struct Row {
    const char* c_name;
    uint64_t size;
    uint64_t oldest;
  };
  const Row rows[] = {
      {"tavrin_abi_version_t", 24, 24},
      {"tavrin_capabilities_t", 24, 24},
      {"tavrin_counters_t", 232, 232},
      {"tavrin_stack_config_t", 432, 368},
      {"tavrin_poll_result_t", 48, 48},
      {"tavrin_stack_settings_t", 136, 112},
      {"tavrin_header_t", 32, 0},
      {"tavrin_account_config_t", 496, 392},
      {"tavrin_call_config_t", 160, 152},
      {"tavrin_codec_info_t", 32, 32},
      {"tavrin_codec_candidate_t", 24, 24},
      {"tavrin_path_candidate_t", 88, 88},
      {"tavrin_media_info_t", 104, 104},
      {"tavrin_stream_stats_t", 328, 328},
      {"tavrin_media_packet_t", 64, 64},
      {"tavrin_processor_frame_t", 64, 64},
      {"tavrin_transmit_t", 88, 88},
      {"tavrin_transport_failure_t", 40, 40},
      {"tavrin_registration_event_t", 40, 0},
      {"tavrin_call_event_t", 328, 0},
      {"tavrin_transfer_event_t", 24, 0},
      {"tavrin_media_event_t", 96, 0},
      {"tavrin_recovery_event_t", 16, 0},
      {"tavrin_transport_wanted_event_t", 40, 0},
      {"tavrin_subscription_event_t", 56, 0},
      {"tavrin_announce_event_t", 16, 0},
      {"tavrin_resolve_event_t", 32, 0},
      {"tavrin_message_event_t", 96, 0},
      {"tavrin_nat_event_t", 64, 0},
      {"tavrin_nat_relay_event_t", 72, 0},
      {"tavrin_referral_event_t", 40, 0},
      {"tavrin_turn_stream_event_t", 40, 0},
      {"tavrin_audio_event_t", 20, 0},
      {"tavrin_stun_server_event_t", 40, 0},
      {"tavrin_verification_event_t", 96, 0},
      {"tavrin_progress_event_t", 80, 0},
      {"tavrin_conference_event_t", 24, 0},
      {"tavrin_text_event_t", 24, 0},
      {"tavrin_presence_event_t", 88, 0},
      {"tavrin_transport_failed_event_t", 32, 0},
      {"tavrin_local_conference_event_t", 40, 0},
      {"tavrin_locate_event_t", 48, 0},
      {"tavrin_challenge_event_t", 40, 0},
      {"tavrin_token_event_t", 88, 0},
      {"tavrin_network_test_event_t", 104, 0},
      {"tavrin_event_payload_t", 328, 0},
      {"tavrin_event_t", 384, 384},
      {"tavrin_suspending_t", 32, 32},
      {"tavrin_screen_request_t", 48, 48},
      {"tavrin_subscribe_config_t", 88, 88},
      {"tavrin_watched_dialog_t", 32, 32},
      {"tavrin_push_echo_t", 24, 24},
      {"tavrin_audio_device_t", 32, 32},
      {"tavrin_audio_info_t", 48, 48},
      {"tavrin_audio_transmit_t", 56, 56},
      {"tavrin_log_record_t", 64, 64},
      {"tavrin_stir_config_t", 56, 56},
      {"tavrin_stream_encryption_t", 32, 32},
      {"tavrin_progress_config_t", 72, 72},
      {"tavrin_consent_tone_t", 32, 32},
      {"tavrin_recording_options_t", 32, 32},
      {"tavrin_conference_t", 32, 32},
      {"tavrin_conference_user_t", 24, 24},
      {"tavrin_presence_t", 32, 32},
      {"tavrin_record_config_t", 80, 80},
      {"tavrin_local_conference_config_t", 24, 24},
      {"tavrin_local_conference_info_t", 56, 56},
      {"tavrin_local_conference_member_t", 40, 40},
      {"tavrin_pinned_certificate_t", 40, 40},
      {"tavrin_network_test_config_t", 48, 48},
  };
  auto records = interface_records();
  ASSERT_EQ(records.size(), std::size(rows));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(rows[i].c_name);
    EXPECT_EQ(c_record_name(records[i].name), rows[i].c_name);
    EXPECT_EQ(records[i].size, rows[i].size);
    EXPECT_EQ(records[i].oldest_size, rows[i].oldest);
    size_t answered = 0;
    ASSERT_EQ(tavrin_abi_struct_size(rows[i].c_name, std::strlen(rows[i].c_name), &answered), TAVRIN_STATUS_OK);
    EXPECT_EQ(answered, rows[i].size);
  }
}

TEST(InterfaceDescription, OnlyFourRecordsHaveOlderLayouts) {
  std::vector<std::pair<std::string, uint64_t>> older;
  for (const auto& record : interface_records()) {
    if (record.direction != RecordDirection::None && record.oldest_size != record.size) {
      older.emplace_back(c_record_name(record.name), record.oldest_size);
    }
  }
  std::vector<std::pair<std::string, uint64_t>> expected{{"tavrin_stack_config_t", 368},
                                                         {"tavrin_stack_settings_t", 112},
                                                         {"tavrin_account_config_t", 392},
                                                         {"tavrin_call_config_t", 152}};
  EXPECT_EQ(older, expected);
}

TEST(InterfaceDescription, EventRecordKeepsItsPayloadAt56) {
  static_assert(sizeof(tavrin_event_t) == 384);
  static_assert(offsetof(tavrin_event_t, payload) == 56);
  static_assert(sizeof(tavrin_event_payload_t) == 328);
  tavrin_event_t event{};
  event.size = sizeof event;
  event.kind = TAVRIN_EVENT_KIND_MEDIA_STALLED;
  event.payload.media.silent_for_ms = 1234;
  // A media event's arm is 96 bytes; the rest of the union stays zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&event.payload);
  for (size_t i = sizeof(tavrin_media_event_t); i < sizeof(tavrin_event_payload_t); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(InterfaceDescription, CNamesFollowTheSnakeCaseRule) {
  struct Case {
    const char* name;
    const char* c_name;
  };
  const Case cases[] = {
      {"TavrinStackConfig", "tavrin_stack_config_t"},
      {"TavrinAbiVersion", "tavrin_abi_version_t"},
      {"TavrinHTTPServer", "tavrin_http_server_t"},
      {"TavrinL16Codec", "tavrin_l16_codec_t"},
      {"Tavrin2Way", "tavrin2_way_t"},
  };
  for (const Case& c : cases) EXPECT_EQ(c_record_name(c.name), c.c_name) << c.name;
}

// The generated header section, description table and layout facts are what
// the generator writes from the one description today.
TEST(InterfaceDescription, GeneratedFilesAreUpToDate) {
  if (std::system("python3 --version > /dev/null 2>&1") != 0) TAVRIN_PEER_MISSING("python3 is not installed");
  std::string command = std::string("python3 ") + TAVRIN_SOURCE_DIR + "/scripts/gen_interface.py --check";
  EXPECT_EQ(std::system(command.c_str()), 0) << "run scripts/gen_interface.py";
}

}  // namespace
