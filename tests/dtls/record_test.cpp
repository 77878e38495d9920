// Record sealing and opening (checked against libcrypto's AES-128-GCM over the
// nonce and additional data laid out by hand), their limits, the datagram
// splitter, the replay window and alert fatality.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/record.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;
using crypto::testing::hex;

// Sixteen key bytes and four IV bytes are the lengths create() takes; SealLimits shows a 32-byte
// key and a 12-byte IV refused.
const std::vector<uint8_t> kKey = from_hex("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kIv = from_hex("a0a1a2a3");

// Each call builds a new object from the same key and IV, so a writer and an opener made
// separately can read each other's records. The result is dereferenced unchecked, which relies on
// both constants having accepted lengths.
DtlsRecordProtection protection() { return *DtlsRecordProtection::create(kKey, kIv); }

TEST(DtlsRecord, SealedRecordMatchesLibcryptoLayoutAndOpens) {
  auto writer = protection();
  const std::vector<uint8_t> plaintext = from_hex("1400000c0001000000000000" "0102030405060708090a0b0c");
  // The marker byte shows that sealing appends to the buffer; every offset into out below is
  // therefore one higher than in the record.
  std::vector<uint8_t> out = {0xEE};
  ASSERT_TRUE(dtls_seal_record(writer, 22, kDtls12Version, 1, 0x0102030405, plaintext, out).has_value());
  ASSERT_EQ(out.size(), 1 + 13 + 8 + plaintext.size() + 16);
  // The length 0x30 is 48: 8 bytes of explicit nonce, 24 of ciphertext and 16 of tag. The explicit
  // nonce repeats the epoch and the 48-bit sequence number from the header.
  EXPECT_EQ(hex(std::span(out).subspan(1, 21)), "16fefd0001000102030405" "0030" "00010001" "02030405");

  // libcrypto over nonce = IV || epoch || seq and aad = epoch || seq || type || version || length.
  const std::vector<uint8_t> nonce = from_hex("a0a1a2a3" "0001000102030405");
  // The length authenticated here is that of the plaintext, 0x18 or 24, not the 48 written in the
  // record header.
  const std::vector<uint8_t> aad = from_hex("0001000102030405" "16fefd" "0018");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> expected(plaintext.size() + 16);
  int size = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey.data(), nonce.data()), 1);
  // A null output pointer makes libcrypto take the input as additional data, which must go in
  // before any plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &size, aad.data(), static_cast<int>(aad.size())), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &size, plaintext.data(), static_cast<int>(plaintext.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + size, &size), 1);
  // The tag exists only after the final call, and goes right behind the 24 bytes of ciphertext.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expected.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(hex(std::span(out).subspan(22)), hex(expected));

  DtlsRecordReader reader{std::span(out).subspan(1)};
  const auto record = reader.next();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(reader.next().has_value());
  auto opener = protection();
  std::vector<uint8_t> opened = {0x55};
  ASSERT_TRUE(dtls_open_record(opener, record->header, record->fragment, opened).has_value());
  EXPECT_EQ(hex(std::span(opened).subspan(1)), hex(plaintext));

  // Any changed bit of header or fragment is refused and leaves the output alone.
  for (size_t at : {size_t{0}, size_t{4}, size_t{12}, size_t{14}, size_t{30}, out.size() - 2}) {
    SCOPED_TRACE(at);
    // Without the marker the record has 61 bytes. The flipped bits hit the type (0), the epoch
    // (4), the length (12), the explicit nonce (14), the ciphertext (30) and the last tag byte
    // (60). At 12 the length grows from 48 to 49, one more than is present, so the reader returns
    // nothing.
    std::vector<uint8_t> tampered(out.begin() + 1, out.end());
    tampered[at] ^= 0x01;
    DtlsRecordReader tampered_reader(tampered);
    const auto bad = tampered_reader.next();
    if (!bad) continue;  // a changed length field no longer frames a record
    std::vector<uint8_t> untouched = {0x55};
    EXPECT_EQ(dtls_open_record(opener, bad->header, bad->fragment, untouched).error(), DtlsError::BadRecordMac);
    EXPECT_EQ(untouched, std::vector<uint8_t>{0x55});
  }
}

TEST(DtlsRecord, SealLimits) {
  auto writer = protection();
  std::vector<uint8_t> out;
  ASSERT_TRUE(dtls_seal_record(writer, 23, kDtls12Version, 1, 0, {}, out).has_value());
  // Empty application data still costs 13 + 8 + 16 = 37 bytes.
  EXPECT_EQ(out.size(), 37u);
  out.clear();
  EXPECT_TRUE(dtls_seal_record(writer, 23, kDtls12Version, 1, 1, std::vector<uint8_t>(16384), out).has_value());
  out.clear();
  EXPECT_EQ(dtls_seal_record(writer, 23, kDtls12Version, 1, 1, std::vector<uint8_t>(16385), out).error(),
            DtlsError::TooLarge);
  // Only the content type differs from the empty record sealed above: alerts and handshake records
  // must carry at least one byte.
  EXPECT_EQ(dtls_seal_record(writer, 21, kDtls12Version, 1, 1, {}, out).error(), DtlsError::BadLength);
  EXPECT_EQ(dtls_seal_record(writer, 22, kDtls12Version, 1, 1, {}, out).error(), DtlsError::BadLength);
  const std::vector<uint8_t> one = {1};
  EXPECT_TRUE(dtls_seal_record(writer, 22, kDtls12Version, 1, kMaxSequenceNumber, one, out).has_value());
  out.clear();
  // The buffer was cleared just before, so the emptiness check below proves that a refused seal
  // appends nothing.
  EXPECT_EQ(dtls_seal_record(writer, 22, kDtls12Version, 1, kMaxSequenceNumber + 1, one, out).error(),
            DtlsError::SequenceExhausted);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dtls_record_header_write({22, kDtls12Version, 0, kMaxSequenceNumber + 1, 0}, out).error(),
            DtlsError::SequenceExhausted);

  auto opener = protection();
  // A fragment needs 8 + 16 = 24 bytes for nonce and tag alone. One of 23 is reported as a bad
  // MAC, not as a length error.
  const DtlsRecordHeader header{23, kDtls12Version, 1, 0, 23};
  EXPECT_EQ(dtls_open_record(opener, header, std::vector<uint8_t>(23), out).error(), DtlsError::BadRecordMac);
  // This leaves 16385 bytes of plaintext, one over the limit. The header still says 23, so the
  // size checked is the fragment's own.
  EXPECT_EQ(dtls_open_record(opener, header, std::vector<uint8_t>(16385 + 24), out).error(), DtlsError::TooLarge);
  EXPECT_FALSE(DtlsRecordProtection::create(std::vector<uint8_t>(32), kIv).has_value());
  EXPECT_FALSE(DtlsRecordProtection::create(kKey, std::vector<uint8_t>(12)).has_value());
}

// The length claimed in the header and the bytes really present are separate arguments, so that a
// truncated record can be built.
std::vector<uint8_t> plain_record(uint8_t type, uint64_t sequence, size_t length, size_t present) {
  std::vector<uint8_t> out;
  (void)dtls_record_header_write({type, kDtls12Version, 0, sequence, static_cast<uint16_t>(length)}, out);
  out.resize(out.size() + present, 0xAB);
  return out;
}

TEST(DtlsRecord, ReaderSplitsDatagramsAndStopsAtBadLengths) {
  std::vector<uint8_t> datagram = plain_record(22, 7, 3, 3);
  const auto second = plain_record(21, 8, 2, 2);
  datagram.insert(datagram.end(), second.begin(), second.end());
  // Five bytes cannot hold a 13-byte header, so the third read returns nothing.
  datagram.insert(datagram.end(), 5, 0x16);  // stray bytes
  DtlsRecordReader reader(datagram);
  auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->header.content_type, 22);
  EXPECT_EQ(first->header.sequence_number, 7u);
  EXPECT_EQ(first->fragment.size(), 3u);
  auto next = reader.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->header.sequence_number, 8u);
  EXPECT_FALSE(reader.next().has_value());

  // 18432 is read (the session skips it at epoch 0), then the next record.
  std::vector<uint8_t> large = plain_record(22, 1, 18432, 18432);
  large.insert(large.end(), second.begin(), second.end());
  DtlsRecordReader large_reader(large);
  ASSERT_TRUE(large_reader.next().has_value());
  ASSERT_TRUE(large_reader.next().has_value());
  // 18433 ends the datagram, as does a length past its end.
  std::vector<uint8_t> too_large = plain_record(22, 1, 18433, 18433);
  too_large.insert(too_large.end(), second.begin(), second.end());
  // The reader does not skip ahead to the valid record behind the oversized one.
  EXPECT_FALSE(DtlsRecordReader(too_large).next().has_value());
  EXPECT_FALSE(DtlsRecordReader(plain_record(22, 1, 10, 9)).next().has_value());
}

TEST(DtlsRecord, ReplayWindow) {
  DtlsReplayWindow window;
  EXPECT_FALSE(window.is_replay(100));
  window.mark(100);
  EXPECT_TRUE(window.is_replay(100));
  // 37 is 63 behind the highest marked number, the oldest place the 64-wide window still tracks.
  // 36 is 64 behind and counts as a replay although it was never marked.
  EXPECT_FALSE(window.is_replay(37));
  window.mark(37);
  EXPECT_TRUE(window.is_replay(37));
  EXPECT_TRUE(window.is_replay(36));
  EXPECT_FALSE(window.is_replay(101));
  // The window now covers 101 to 164, so 101 is in its last place and still unmarked.
  window.mark(164);
  EXPECT_TRUE(window.is_replay(100));  // 64 behind: too old
  EXPECT_FALSE(window.is_replay(101));
  window.mark(101);
  EXPECT_TRUE(window.is_replay(101));
  // A jump far beyond the window must leave no old marks behind: the number just below the new
  // highest was never seen and has to pass.
  window.mark(kMaxSequenceNumber);
  EXPECT_TRUE(window.is_replay(164));
  EXPECT_FALSE(window.is_replay(kMaxSequenceNumber - 1));
}

TEST(DtlsRecord, AlertFatality) {
  // At level 1 (warning) the description decides: 40 and 110 are fatal all the same, 42 and 0 are
  // not. Level 2 is fatal even with description 0.
  EXPECT_TRUE(alert_is_fatal(1, 40));
  EXPECT_FALSE(alert_is_fatal(1, 42));
  EXPECT_FALSE(alert_is_fatal(1, 0));
  EXPECT_TRUE(alert_is_fatal(2, 0));
  EXPECT_TRUE(alert_is_fatal(1, 110));
}

}  // namespace
}  // namespace tavrin::dtls
