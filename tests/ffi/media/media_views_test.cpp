// The media views through tavrin.h on calls between two stacks: the record
// checks that come before the handle, the size rule, the information of a
// plain and an SDES call (`secured` reports the keying chosen), their
// encryption entries, the codec candidates with what outranked them, the
// path list of a call without ICE, and the statistics' clock check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media_fixture.hpp"

namespace tavrin::test {
namespace {

// No SetUp here: each test calls connect itself, because the call shape (keying, codec list) is
// part of what it checks.
class MediaViews : public MediaCallTest {};

TEST_F(MediaViews, RecordsAreCheckedBeforeTheHandleAndWrittenUnderTheSizeRule) {
  connect(CallShape{});
  // A NULL record with a handle that names nothing: the record's refusal.
  EXPECT_EQ(tavrin_media_info(TAVRIN_HANDLE_NONE, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "tavrin_media_info is null");
  EXPECT_EQ(tavrin_media_encryption_count(TAVRIN_HANDLE_NONE, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "out_count is null");

  tavrin_media_info_t small{};
  // One byte below the 104 the message asks for, so this pins the exact boundary: 103 is refused
  // and 104 would be the smallest size to pass it.
  small.size = 103;
  EXPECT_EQ(tavrin_media_info(alice, &small), TAVRIN_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(media_error(), "tavrin_media_info says it is 103 bytes and this build needs at least 104");

  // A larger record: 104 bytes filled, size set to 104, bytes 104 to 199 zeroed.
  std::vector<uint8_t> big(200, 0xEE);
  const size_t declared = 200;
  // The size is read from the record's first bytes, so a raw buffer can stand for a caller built
  // with a longer record. The 0xEE fill matters: a zero found past byte 104 can only have been
  // written by the call.
  std::memcpy(big.data(), &declared, sizeof declared);
  ASSERT_EQ(tavrin_media_info(alice, reinterpret_cast<tavrin_media_info_t*>(big.data())), TAVRIN_STATUS_OK)
      << media_error();
  size_t written = 0;
  // The call rewrites the size member, here from 200 down to 104, which tells the caller how much
  // of the record holds real data.
  std::memcpy(&written, big.data(), sizeof written);
  EXPECT_EQ(written, 104u);
  // ASSERT ends the test at the first wrong byte instead of reporting up to 96 of them.
  for (size_t k = 104; k < big.size(); ++k) ASSERT_EQ(big[k], 0) << "byte " << k;

  // A refused _at leaves the count and the record as they were.
  size_t count = 99;
  tavrin_stream_encryption_t entry{};
  entry.size = sizeof entry;
  // 77 is a marker: finding it again after the refusal shows the entry was not written. The 99 in
  // count does the same for the refused count call. Index 1 is the nearest one past the end, as
  // the call has a single stream.
  entry.suite = 77;
  EXPECT_EQ(tavrin_media_encryption_at(alice, 1, &entry), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "index 1 is past the 1 streams there are");
  EXPECT_EQ(entry.suite, 77u);
  EXPECT_EQ(tavrin_media_encryption_count(TAVRIN_HANDLE_NONE, &count), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(count, 99u);
}

TEST_F(MediaViews, PlainAndSdesCallsShowTheirKeyingAndTheirProtection) {
  struct Row {
    const char* what;
    uint32_t srtp;
    uint32_t secured;
    tavrin_stream_encryption_t entry;  // size left out
  };
  const std::vector<Row> rows = {
      // media, encrypted, key_exchange, suite, authenticated, awaiting_keys
      {"plain RTP", TAVRIN_SRTP_NOT_OFFERED, 0, {0, 1, 0, 0, 0, 0, 0}},
      // AEAD_AES_256_GCM, the first suite of the stack's default order; SDES
      // authenticates no one.
      {"SDES", TAVRIN_SRTP_REQUIRED, 1, {0, 1, 1, 1, 7, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The loop goes over pointers so that the fixture's own members are cleared, not copies.
    // Handles are released before pair.reset() replaces the stacks they came from, and an end
    // without a handle is skipped.
    for (tavrin_handle_t* media : {&alice, &bob}) {
      if (*media != TAVRIN_HANDLE_NONE) tavrin_media_release(*media);
      *media = TAVRIN_HANDLE_NONE;
    }
    pair.reset();
    connect(CallShape{.srtp = row.srtp});
    for (tavrin_handle_t media : {alice, bob}) {
      tavrin_media_info_t info{};
      info.size = sizeof info;
      ASSERT_EQ(tavrin_media_info(media, &info), TAVRIN_STATUS_OK) << media_error();
      EXPECT_EQ(info.size, 104u);
      EXPECT_EQ(info.secured, row.secured);
      EXPECT_EQ(info.codec, 1u) << "PCMU";
      EXPECT_EQ(info.payload_type, 0u);
      EXPECT_EQ(info.clock_rate, 8000u);
      EXPECT_EQ(info.sample_rate, 8000u);
      EXPECT_EQ(info.frame_ms, 20u);
      // 20 ms at 8000 Hz: 8000 * 20 / 1000 = 160 samples.
      EXPECT_EQ(info.frame_samples, 160u);
      EXPECT_EQ(info.direction, 1u) << "sendrecv";
      EXPECT_EQ(info.sending, 1u);
      EXPECT_EQ(info.receiving, 1u);
      EXPECT_EQ(info.recording, 0u);
      EXPECT_EQ(info.recorded_ms, 0u);
      EXPECT_EQ(info.reserved, 0u);
      // Whether DTMF or feedback was agreed is left open. What is held is the rule that an absent
      // feature leaves its dependent members at 0.
      if (info.has_dtmf == 0) {
        EXPECT_EQ(info.dtmf_payload_type, 0u);
      }
      if (info.feedback == 0) {
        EXPECT_EQ(info.generic_nack + info.reduced_size, 0u);
      }

      size_t count = 0;
      ASSERT_EQ(tavrin_media_encryption_count(media, &count), TAVRIN_STATUS_OK);
      // A plain call has an entry too, with encrypted at 0, so the count says how many streams
      // there are and not how many are protected.
      EXPECT_EQ(count, 1u);
      tavrin_stream_encryption_t entry{};
      entry.size = sizeof entry;
      ASSERT_EQ(tavrin_media_encryption_at(media, 0, &entry), TAVRIN_STATUS_OK) << media_error();
      EXPECT_EQ(entry.size, 32u);
      // Compared member by member because the row's entry leaves size at 0 while the call's has
      // 32; comparing whole records would fail.
      EXPECT_EQ(entry.media, row.entry.media);
      EXPECT_EQ(entry.encrypted, row.entry.encrypted);
      EXPECT_EQ(entry.key_exchange, row.entry.key_exchange);
      EXPECT_EQ(entry.suite, row.entry.suite);
      EXPECT_EQ(entry.authenticated, row.entry.authenticated);
      EXPECT_EQ(entry.awaiting_keys, row.entry.awaiting_keys);
    }
  }
}

TEST_F(MediaViews, CodecCandidatesNameWhatOutrankedThem) {
  connect(CallShape{.codec = "PCMU,G722,PCMA"});
  size_t count = 0;
  ASSERT_EQ(tavrin_media_codec_candidate_count(alice, &count), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(count, 3u);
  // outranked_by uses the same numbering as codec, and is 0 for the agreed one. Candidates come in
  // the order of the call's list, hence 1, 3, 2. PCMA, last, names PCMU (1) as what outranked it,
  // not G722 just above it.
  struct Expected {
    uint32_t codec, outcome, outranked_by;
  };
  // TavrinCodec: 1 PCMU, 2 PCMA, 3 G722; outcome 1 agreed, 3 outranked.
  const std::vector<Expected> expected = {{1, 1, 0}, {3, 3, 1}, {2, 3, 1}};
  for (size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    tavrin_codec_candidate_t candidate{};
    candidate.size = sizeof candidate;
    // Set to a non-zero value so that the 0 expected below must come from the call.
    candidate.reserved = 5;
    ASSERT_EQ(tavrin_media_codec_candidate_at(alice, k, &candidate), TAVRIN_STATUS_OK) << media_error();
    EXPECT_EQ(candidate.size, 24u);
    EXPECT_EQ(candidate.codec, expected[k].codec);
    EXPECT_EQ(candidate.outcome, expected[k].outcome);
    EXPECT_EQ(candidate.outranked_by, expected[k].outranked_by);
    EXPECT_EQ(candidate.reserved, 0u);
  }
  tavrin_codec_candidate_t past{};
  past.size = sizeof past;
  EXPECT_EQ(tavrin_media_codec_candidate_at(alice, 3, &past), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "there is no candidate 3; this call had 3 in the running");
}

TEST_F(MediaViews, ACallWithoutIceHasNoPathsAndAddressBuffersAreCheckedFirst) {
  connect(CallShape{});
  // Starts at 9 so that a count of 0 is seen to be written.
  size_t count = 9;
  ASSERT_EQ(tavrin_media_path_candidate_count(alice, &count), TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 0u);
  char local[64], remote[64];
  tavrin_path_candidate_t path{};
  path.size = sizeof path;
  EXPECT_EQ(tavrin_media_path_candidate_at(alice, 0, &path), TAVRIN_STATUS_INVALID_ARGUMENT)
      << "NULL buffers with capacity 0 pass";
  EXPECT_EQ(media_error(), "there is no path 0; this call's agent tried 0");
  path.local = local;
  // Only local is short, by one byte, so the message has to name it. The handle names nothing, yet
  // the answer is about the buffer: that check runs first.
  path.local_capacity = 63;
  path.remote = remote;
  path.remote_capacity = 64;
  EXPECT_EQ(tavrin_media_path_candidate_at(TAVRIN_HANDLE_NONE, 0, &path), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(media_error(), "an address buffer is at least 64 bytes and local has room for 63");
  std::vector<uint8_t> longer(96, 0);
  const size_t declared = 96;
  std::memcpy(longer.data(), &declared, sizeof declared);
  // The message counts 8 unknown bytes out of 96, so the known record ends at 88 and byte 90 lies
  // in the tail. Unlike the information record above, whose 0xEE tail was accepted and zeroed, a
  // non-zero tail is refused here. It is also refused ahead of the index, which would have given
  // INVALID_ARGUMENT.
  longer[90] = 1;
  EXPECT_EQ(tavrin_media_path_candidate_at(alice, 0, reinterpret_cast<tavrin_path_candidate_t*>(longer.data())),
            TAVRIN_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(media_error(),
            "tavrin_path_candidate carries 8 bytes this build does not know, and they are not zero, so something was "
            "set that nothing here reads");
}

TEST_F(MediaViews, StatisticsTakeAnyReadingTheClockReaches) {
  connect(CallShape{});
  tavrin_stream_stats_t stats{};
  stats.size = sizeof stats;
  // The largest 64-bit reading is refused, while 1, far in the past, is accepted. The same record
  // serves both calls, without its size being set again after the refusal.
  EXPECT_EQ(tavrin_media_statistics(alice, UINT64_MAX, &stats), TAVRIN_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(tavrin_media_statistics(alice, 1, &stats), TAVRIN_STATUS_OK)
      << "a reading far behind the stack's last one: " << media_error();
  EXPECT_EQ(stats.size, 328u);
}

}  // namespace
}  // namespace tavrin::test
