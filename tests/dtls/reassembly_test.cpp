// Handshake fragments: cutting by budget, reading a record's fragments, the
// transcript against a hash of the unfragmented form, and reassembly in every
// order with overlaps, duplicates, conflicting bytes, windows and budgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "crypto/sha256.hpp"
#include "dtls/handshake_fragment.hpp"
#include "dtls/reassembler.hpp"

namespace tavrin::dtls {
namespace {

// Byte i is i * 7 + salt modulo 256, so byte 37 with salt 0 is 259 - 256 = 3. Neighbouring bytes
// differ, which exposes misplaced data, and bodies with salts 0 and 1 differ at every position.
std::vector<uint8_t> body_of(size_t size, uint8_t salt = 0) {
  std::vector<uint8_t> body(size);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7 + salt);
  return body;
}

// The declared message length is that of the whole body, whatever part is cut out. The data is a
// view into body, so the body must outlive the fragment.
HandshakeFragment piece(uint8_t type, uint16_t seq, const std::vector<uint8_t>& body, uint32_t offset, uint32_t size) {
  return {type, static_cast<uint32_t>(body.size()), seq, offset, size, std::span(body).subspan(offset, size)};
}

TEST(HandshakeFragments, CutByBudgetAndReadBack) {
  const auto body = body_of(3000);
  // The budget includes the 12-byte fragment header, leaving 1187 - 12 = 1175 body bytes. 3000
  // bytes are cut into 1175, 1175 and 650.
  const auto fragments = fragment_handshake_message(11, 4, body, 1187);
  ASSERT_TRUE(fragments.has_value());
  ASSERT_EQ(fragments->size(), 3u);
  std::vector<uint8_t> record;
  for (const auto& f : *fragments) record.insert(record.end(), f.begin(), f.end());
  // Eleven bytes are one short of a header, so the reader must stop there after giving the three
  // fragments.
  record.insert(record.end(), 11, 0xFF);  // stray bytes
  HandshakeFragmentReader reader(record);
  std::vector<uint8_t> joined;
  const uint32_t offsets[] = {0, 1175, 2350};
  for (uint32_t offset : offsets) {
    const auto f = reader.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msg_type, 11);
    EXPECT_EQ(f->message_seq, 4);
    EXPECT_EQ(f->length, 3000u);
    EXPECT_EQ(f->fragment_offset, offset);
    EXPECT_EQ(f->fragment_length, offset == 2350 ? 650u : 1175u);
    joined.insert(joined.end(), f->data.begin(), f->data.end());
  }
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(joined, body);

  // A message without a body still needs one fragment, a bare header, or the far end would not
  // learn of it.
  const auto empty = fragment_handshake_message(14, 0, {}, 100);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front(), (std::vector<uint8_t>{14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A budget of 12 holds the header and no body byte, so cutting could not make progress.
  EXPECT_EQ(fragment_handshake_message(1, 0, body, 12).error(), DtlsError::DatagramTooSmall);
  // One more than the largest length that fits the 24-bit length field.
  EXPECT_EQ(fragment_handshake_message(1, 0, std::vector<uint8_t>(1 << 24), 1000).error(), DtlsError::TooLarge);
  // A budget beyond the record limit is capped: header and data together stay at 16384 bytes,
  // which leaves 16372 for the body.
  const auto large = fragment_handshake_message(1, 0, body_of(40000), 100000);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->front().size(), 16384u);

  // Headers that do not fit their message or record end the record.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{1, 0, 0, 4, 0, 0, 0, 0, 2, 0, 0, 3, 9, 9, 9},
                                   std::vector<uint8_t>{1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0},
                                   std::vector<uint8_t>{1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 9, 9, 9}}) {
    // The first header claims bytes 2 to 5 of a 4-byte message, the second is an empty fragment of
    // a message that is not empty, and the third promises 4 bytes where 3 remain.
    EXPECT_FALSE(HandshakeFragmentReader(bad).next().has_value());
  }
}

TEST(HandshakeFragments, TranscriptHashesTheUnfragmentedForm) {
  const auto body = body_of(300);
  HandshakeTranscript transcript;
  ASSERT_TRUE(transcript.add_message(1, 0, body).has_value());
  // The header as if sent in one fragment: type 1, length 300 written as 1 * 256 + 44, sequence 0,
  // offset 0, and the fragment length again 300. The hash must not depend on how the message was
  // really cut.
  std::vector<uint8_t> expected = {1, 0, 1, 44, 0, 0, 0, 0, 0, 0, 1, 44};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(transcript.current(), crypto::sha256(expected));
  EXPECT_EQ(transcript.current(), crypto::sha256(expected));  // reading does not end it
  ASSERT_TRUE(transcript.add_message(2, 1, {}).has_value());
  // A message without a body still adds its 12 header bytes to the hash.
  const std::vector<uint8_t> second = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(transcript.current(), crypto::sha256(expected));
  transcript.reset();
  EXPECT_EQ(transcript.current(), crypto::sha256(std::span<const uint8_t>()));
}

TEST(HandshakeReassembly, EveryOrderWithOverlapsAndDuplicatesDeliversOnce) {
  std::mt19937 random(6347);
  const auto body = body_of(1000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Random overlapping cuts, some sent twice, shuffled.
    std::vector<HandshakeFragment> fragments;
    // Each cut adds 1 to 200 new bytes and reaches back up to 19 bytes into the previous ones. At
    // 150 with size 60 and back 5, it covers 145 to 210 and the next starts from 210. The cuts
    // leave no gap, so the message can be completed in whatever order they arrive.
    for (uint32_t at = 0; at < body.size();) {
      const uint32_t size = std::min<uint32_t>(1 + random() % 200, static_cast<uint32_t>(body.size()) - at);
      const uint32_t back = std::min<uint32_t>(at, random() % 20);
      fragments.push_back(piece(11, 0, body, at - back, size + back));
      if (random() % 4 == 0) fragments.push_back(fragments.back());
      at += size;
    }
    std::shuffle(fragments.begin(), fragments.end(), random);
    HandshakeReassembler reassembler;
    size_t delivered = 0;
    for (const auto& f : fragments) {
      const auto outcome = reassembler.insert(f);
      ASSERT_TRUE(outcome.has_value());
      // A duplicate that arrives after delivery is Old.
      EXPECT_EQ(*outcome, delivered == 0 ? InsertOutcome::Added : InsertOutcome::Old);
      EXPECT_LE(reassembler.buffered_bytes(), 32768u);
      // Collecting after each insert moves the expected sequence on at once, which is what turns
      // later fragments into Old.
      while (auto message = reassembler.next_complete()) {
        ++delivered;
        EXPECT_EQ(message->body, body);
      }
    }
    EXPECT_EQ(delivered, 1u);
    // Delivery advances the expected sequence from 0 to 1 and releases the buffer.
    EXPECT_EQ(reassembler.next_expected(), 1);
    EXPECT_EQ(reassembler.buffered_bytes(), 0u);
  }
}

TEST(HandshakeReassembly, TouchingRangesMergeAndConflictsReplace) {
  const auto body = body_of(1000);
  HandshakeReassembler reassembler;
  // The second half comes first and is held. The first half ends exactly where it begins, at 500,
  // so the ranges touch without overlapping and must still join.
  EXPECT_EQ(*reassembler.insert(piece(11, 0, body, 500, 500)), InsertOutcome::Added);
  EXPECT_FALSE(reassembler.next_complete().has_value());
  EXPECT_EQ(*reassembler.insert(piece(11, 0, body, 0, 500)), InsertOutcome::Added);
  ASSERT_TRUE(reassembler.next_complete().has_value());

  const auto other = body_of(1000, 1);
  // Sequence 1 is now the expected one, as message 0 has been delivered.
  EXPECT_EQ(*reassembler.insert(piece(11, 1, body, 0, 600)), InsertOutcome::Added);
  EXPECT_EQ(*reassembler.insert(piece(11, 1, other, 500, 500)), InsertOutcome::Replaced);  // bytes 500..600 differ
  // Replacing drops the earlier bytes, so just 500 to 1000 of the new version is held. The count
  // stays at 1000 because it follows the declared length, not the bytes received. Had the old
  // range been kept, the message would now be complete with mixed contents.
  EXPECT_EQ(reassembler.buffered_bytes(), 1000u);
  EXPECT_FALSE(reassembler.next_complete().has_value());
  EXPECT_EQ(*reassembler.insert(piece(11, 1, other, 0, 500)), InsertOutcome::Added);
  const auto message = reassembler.next_complete();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->body, other);

  // A zero-length message is complete with its single empty fragment.
  EXPECT_EQ(*reassembler.insert({14, 0, 2, 0, 0, {}}), InsertOutcome::Added);
  EXPECT_EQ(reassembler.next_complete()->msg_type, 14);
}

TEST(HandshakeReassembly, WindowLimitsAndBudget) {
  const auto body = body_of(16385);
  HandshakeReassembler reassembler;
  // Expecting 2 opens a window of eight messages, 2 to 9. Sequence 1 is behind it and 10 is just
  // past it.
  reassembler.reset(2);
  EXPECT_EQ(*reassembler.insert(piece(1, 1, body, 0, 10)), InsertOutcome::Old);
  EXPECT_EQ(*reassembler.insert(piece(1, 10, body, 0, 10)), InsertOutcome::BeyondWindow);
  const std::vector<uint8_t> full(body.begin(), body.begin() + 16384);
  EXPECT_EQ(*reassembler.insert(piece(1, 9, full, 0, 10)), InsertOutcome::Added);
  EXPECT_EQ(reassembler.insert(piece(1, 3, body, 0, 10)).error(), DtlsError::TooLarge);  // 16385 declared
  // The header says 11 bytes but the view holds 10, and the two must agree.
  HandshakeFragment wrong_size = piece(1, 3, full, 0, 10);
  wrong_size.fragment_length = 11;
  EXPECT_EQ(reassembler.insert(wrong_size).error(), DtlsError::IllegalValue);
  // Offset 5 plus 6 bytes ends at 11, past the declared length of 10. The next line is an empty
  // fragment of a message that is not empty.
  EXPECT_EQ(reassembler.insert({1, 10, 3, 5, 6, std::span(full).first(6)}).error(), DtlsError::IllegalValue);
  EXPECT_EQ(reassembler.insert({1, 10, 3, 0, 0, {}}).error(), DtlsError::IllegalValue);

  // Messages 3 and 4 of 16384 bytes fill the budget; the 100-byte message 2
  // evicts the furthest ahead, 4.
  reassembler.reset(2);
  EXPECT_EQ(*reassembler.insert(piece(1, 3, full, 0, 10)), InsertOutcome::Added);
  EXPECT_EQ(*reassembler.insert(piece(1, 4, full, 0, 10)), InsertOutcome::Added);
  // Just 10 bytes of each message arrived, yet each is charged its full declared length: 2 * 16384
  // = 32768. The reset has also released message 9.
  EXPECT_EQ(reassembler.buffered_bytes(), 32768u);
  const auto small = body_of(100);
  EXPECT_EQ(*reassembler.insert(piece(1, 2, small, 0, 100)), InsertOutcome::Added);
  // Message 3 with 16384 bytes and message 2 with 100 remain.
  EXPECT_EQ(reassembler.buffered_bytes(), 16484u);
  EXPECT_EQ(reassembler.pending_count(), 2u);
  // A message 5 cannot evict earlier ones.
  EXPECT_EQ(reassembler.insert(piece(1, 5, full, 0, 10)).error(), DtlsError::TooLarge);
  EXPECT_EQ(reassembler.pending_count(), 2u);

  // The thirty-third disjoint range is refused and changes nothing.
  HandshakeReassembler ranges;
  // Single bytes at 0, 2, 4 up to 62 leave one-byte gaps, so no two of the 32 ranges touch.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(*ranges.insert(piece(1, 0, small, 2 * i, 1)), InsertOutcome::Added);
  EXPECT_EQ(ranges.insert(piece(1, 0, small, 64, 1)).error(), DtlsError::TooLarge);
  // Byte 1 is accepted even at the limit, because it joins the ranges at 0 and 2 and the count
  // falls from 32 to 31.
  EXPECT_EQ(*ranges.insert(piece(1, 0, small, 1, 1)), InsertOutcome::Added);  // merges three into one
}

}  // namespace
}  // namespace tavrin::dtls
