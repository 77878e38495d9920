// The name and oldest accepted size of every versioned record, in one table,
// with the size rule applied through it: read_input copies an application's
// record into this build's layout, write_output writes one back. The six
// records read or written on their own paths have functions named after
// them.
#pragma once

#include <cstddef>
#include <string_view>

#include "ffi/arguments.hpp"
#include "ffi/versioned.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

template <class Record>
struct RecordTraits;

#define TAVRIN_VERSIONED_RECORD(type, oldest_size)                         \
  template <>                                                              \
  struct RecordTraits<type##_t> {                                          \
    static constexpr std::string_view name = #type;                        \
    static constexpr size_t oldest = oldest_size;                          \
    static_assert(oldest_size <= sizeof(type##_t));                        \
  }

TAVRIN_VERSIONED_RECORD(tavrin_abi_version, 24);
TAVRIN_VERSIONED_RECORD(tavrin_capabilities, 24);
TAVRIN_VERSIONED_RECORD(tavrin_counters, 232);
TAVRIN_VERSIONED_RECORD(tavrin_stack_config, 368);
TAVRIN_VERSIONED_RECORD(tavrin_poll_result, 48);
TAVRIN_VERSIONED_RECORD(tavrin_stack_settings, 112);
TAVRIN_VERSIONED_RECORD(tavrin_account_config, 392);
TAVRIN_VERSIONED_RECORD(tavrin_call_config, 152);
TAVRIN_VERSIONED_RECORD(tavrin_codec_info, 32);
TAVRIN_VERSIONED_RECORD(tavrin_codec_candidate, 24);
TAVRIN_VERSIONED_RECORD(tavrin_path_candidate, 88);
TAVRIN_VERSIONED_RECORD(tavrin_media_info, 104);
TAVRIN_VERSIONED_RECORD(tavrin_stream_stats, 328);
TAVRIN_VERSIONED_RECORD(tavrin_media_packet, 64);
TAVRIN_VERSIONED_RECORD(tavrin_transmit, 88);
TAVRIN_VERSIONED_RECORD(tavrin_transport_failure, 40);
TAVRIN_VERSIONED_RECORD(tavrin_suspending, 32);
TAVRIN_VERSIONED_RECORD(tavrin_subscribe_config, 88);
TAVRIN_VERSIONED_RECORD(tavrin_watched_dialog, 32);
TAVRIN_VERSIONED_RECORD(tavrin_push_echo, 24);
TAVRIN_VERSIONED_RECORD(tavrin_audio_device, 32);
TAVRIN_VERSIONED_RECORD(tavrin_audio_info, 48);
TAVRIN_VERSIONED_RECORD(tavrin_stir_config, 56);
TAVRIN_VERSIONED_RECORD(tavrin_stream_encryption, 32);
TAVRIN_VERSIONED_RECORD(tavrin_progress_config, 72);
TAVRIN_VERSIONED_RECORD(tavrin_consent_tone, 32);
TAVRIN_VERSIONED_RECORD(tavrin_recording_options, 32);
TAVRIN_VERSIONED_RECORD(tavrin_conference, 32);
TAVRIN_VERSIONED_RECORD(tavrin_conference_user, 24);
TAVRIN_VERSIONED_RECORD(tavrin_presence, 32);
TAVRIN_VERSIONED_RECORD(tavrin_record_config, 80);
TAVRIN_VERSIONED_RECORD(tavrin_local_conference_config, 24);
TAVRIN_VERSIONED_RECORD(tavrin_local_conference_info, 56);
TAVRIN_VERSIONED_RECORD(tavrin_local_conference_member, 40);
TAVRIN_VERSIONED_RECORD(tavrin_pinned_certificate, 40);
TAVRIN_VERSIONED_RECORD(tavrin_network_test_config, 48);

#undef TAVRIN_VERSIONED_RECORD

// An input record (or the application's half of an in-and-out one) in this
// build's layout.
template <class Record>
Read<Record> read_input(const Record* record) {
  return read_record(RecordTraits<Record>::name, record, RecordTraits<Record>::oldest);
}

// Steps 1 to 3 of the size rule for an output record, made before an export
// does anything else.
template <class Record>
Outcome check_output(const Record* record) {
  return check_record_size(RecordTraits<Record>::name, record, RecordTraits<Record>::oldest);
}

// An output record written back: the smaller of the two sizes, the caller's
// tail zeroed.
template <class Record>
Outcome write_output(Record* record, const Record& ours) {
  return write_record(RecordTraits<Record>::name, record, ours, RecordTraits<Record>::oldest);
}

// The records with paths of their own. A media packet or transmit record is
// read for its buffers and capacities, filled, then written back.
Read<tavrin_media_packet_t> read_media_packet_struct(const tavrin_media_packet_t* record);
Outcome write_media_packet_struct(tavrin_media_packet_t* record, const tavrin_media_packet_t& ours);
Read<tavrin_transmit_t> read_transmit_struct(const tavrin_transmit_t* record);
Outcome write_transmit_struct(tavrin_transmit_t* record, const tavrin_transmit_t& ours);
Read<tavrin_recording_options_t> read_recording_options_struct(const tavrin_recording_options_t* record);

}  // namespace tavrin::ffi
