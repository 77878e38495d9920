// Record headers, AES-128-GCM record protection, datagram splitting, replay
// window and alert fatality.
#include "dtls/record.hpp"

#include <algorithm>

namespace tavrin::dtls {
namespace {

// Cuts datagrams into records, writes record headers, and encrypts or decrypts protected
// fragments. DtlsRecordReader::next yields a header and fragment that dtls_open_record can
// decrypt, while dtls_seal_record writes header, explicit nonce, ciphertext and tag in one go.
// Both directions build nonce and additional data with the same helpers, so a change to a helper
// alters both. The replay window stands apart: is_replay only asks, mark only records, and neither
// sealing nor opening consults it, so the caller has to.
void append_be(std::vector<uint8_t>& out, uint64_t value, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Takes at most 8 bytes; with more, the first ones would be shifted out of the value.
uint64_t read_be(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}

// Epoch (2 bytes) and sequence number (6 bytes).
std::array<uint8_t, 8> epoch_and_sequence(uint16_t epoch, uint64_t sequence_number) {
  std::array<uint8_t, 8> out{};
  out[0] = static_cast<uint8_t>(epoch >> 8);
  out[1] = static_cast<uint8_t>(epoch);
  // The shift runs from 40 down to 0, so the most significant of the six bytes comes first and
  // bits above 48 are dropped.
  for (unsigned i = 0; i < 6; ++i) out[2 + i] = static_cast<uint8_t>(sequence_number >> (8 * (5 - i)));
  return out;
}

std::array<uint8_t, crypto::kGcmNonceSize> record_nonce(std::span<const uint8_t> iv, std::span<const uint8_t> explicit_nonce) {
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  // Copies without checking sizes: create has fixed the IV at 4 bytes, and callers supply 8 bytes
  // of explicit nonce.
  std::copy_n(iv.begin(), 4, nonce.begin());
  std::copy_n(explicit_nonce.begin(), 8, nonce.begin() + 4);
  return nonce;
}

// The 13 bytes of additional data: epoch and sequence, type, version, length.
std::array<uint8_t, 13> additional_data(std::span<const uint8_t, 8> epoch_sequence, uint8_t content_type,
                                        std::array<uint8_t, 2> version, size_t length) {
  std::array<uint8_t, 13> aad{};
  std::copy(epoch_sequence.begin(), epoch_sequence.end(), aad.begin());
  aad[8] = content_type;
  aad[9] = version[0];
  aad[10] = version[1];
  // This is the plaintext length, not the larger length in the record header. Sealing and opening
  // must agree on it or the tag fails.
  aad[11] = static_cast<uint8_t>(length >> 8);
  aad[12] = static_cast<uint8_t>(length);
  return aad;
}

}  // namespace

std::expected<void, DtlsError> dtls_record_header_write(const DtlsRecordHeader& header, std::vector<uint8_t>& out) {
  // Tested before the first push_back, so a refusal leaves `out` untouched; the 6-byte field below
  // would otherwise silently cut the number.
  if (header.sequence_number > kMaxSequenceNumber) return std::unexpected(DtlsError::SequenceExhausted);
  out.push_back(header.content_type);
  out.push_back(header.version[0]);
  out.push_back(header.version[1]);
  append_be(out, header.epoch, 2);
  append_be(out, header.sequence_number, 6);
  append_be(out, header.length, 2);
  return {};
}

std::optional<DtlsRecordView> DtlsRecordReader::next() {
  if (rest_.size() < kRecordHeaderSize) return std::nullopt;
  DtlsRecordHeader header;
  header.content_type = rest_[0];
  header.version = {rest_[1], rest_[2]};
  header.epoch = static_cast<uint16_t>(read_be(rest_.subspan(3, 2)));
  header.sequence_number = read_be(rest_.subspan(5, 6));
  header.length = static_cast<uint16_t>(read_be(rest_.subspan(11, 2)));
  // The subtraction cannot wrap because at least 13 bytes are known to remain. Emptying rest_
  // makes later calls return nothing too, since without a usable length the next record's start is
  // unknown.
  if (header.length > kMaxRecordFragment || header.length > rest_.size() - kRecordHeaderSize) {
    rest_ = {};
    return std::nullopt;
  }
  DtlsRecordView view{header, rest_.subspan(kRecordHeaderSize, header.length)};
  // A record of length 40 advances by 53 bytes. A length of 0 is still returned, with an empty
  // fragment.
  rest_ = rest_.subspan(kRecordHeaderSize + header.length);
  return view;
}

std::optional<DtlsRecordProtection> DtlsRecordProtection::create(std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> iv) {
  if (key.size() != 16 || iv.size() != 4) return std::nullopt;
  auto cipher = crypto::AesGcm::create(key, kMaxRecordFragment);
  if (!cipher) return std::nullopt;
  return DtlsRecordProtection(std::move(*cipher), util::SecretBuffer(iv));
}

std::expected<void, DtlsError> dtls_seal_record(DtlsRecordProtection& protection, uint8_t content_type,
                                                std::array<uint8_t, 2> version, uint16_t epoch,
                                                uint64_t sequence_number, std::span<const uint8_t> plaintext,
                                                std::vector<uint8_t>& out) {
  if (plaintext.size() > kMaxRecordPlaintext) return std::unexpected(DtlsError::TooLarge);
  if (plaintext.empty() && content_type != static_cast<uint8_t>(DtlsContentType::ApplicationData))
    return std::unexpected(DtlsError::BadLength);
  if (sequence_number > kMaxSequenceNumber) return std::unexpected(DtlsError::SequenceExhausted);
  // The nonce comes straight from epoch and sequence number, so the caller must never repeat that
  // pair under one key: GCM loses its protection when a nonce is reused.
  const auto explicit_nonce = epoch_and_sequence(epoch, sequence_number);
  const size_t start = out.size();
  // This may move the buffer, so `plaintext` must not be a view into `out`.
  out.reserve(start + plaintext.size() + kRecordHeaderSize + kRecordProtectionOverhead);
  const DtlsRecordHeader header{content_type, version, epoch, sequence_number,
                                static_cast<uint16_t>(plaintext.size() + kRecordProtectionOverhead)};
  (void)dtls_record_header_write(header, out);  // the number was checked above
  out.insert(out.end(), explicit_nonce.begin(), explicit_nonce.end());
  const size_t body = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(out.size() + crypto::kGcmTagSize);
  const auto nonce = record_nonce(protection.iv_.view(), explicit_nonce);
  const auto aad = additional_data(explicit_nonce, content_type, version, plaintext.size());
  const std::span<const uint8_t> aad_pieces[] = {aad};
  // The spans are taken only after the last resize, because growing the vector could leave them
  // dangling. The plaintext copied into `out` is encrypted in place.
  const std::span<uint8_t> data(out.data() + body, plaintext.size());
  const std::span<uint8_t, crypto::kGcmTagSize> tag(out.data() + body + plaintext.size(), crypto::kGcmTagSize);
  if (!protection.cipher_.seal(nonce, aad_pieces, data, tag)) {
    out.resize(start);
    return std::unexpected(DtlsError::TooLarge);
  }
  return {};
}

std::expected<void, DtlsError> dtls_open_record(DtlsRecordProtection& protection, const DtlsRecordHeader& header,
                                                std::span<const uint8_t> fragment, std::vector<uint8_t>& out) {
  if (fragment.size() < kRecordProtectionOverhead) return std::unexpected(DtlsError::BadRecordMac);
  // Cannot wrap, as anything shorter than nonce plus tag was refused above.
  const size_t length = fragment.size() - kRecordProtectionOverhead;
  if (length > kMaxRecordPlaintext) return std::unexpected(DtlsError::TooLarge);
  // The nonce is read from the fragment, while epoch and sequence for the additional data come
  // from the header. A header altered on the way therefore makes the tag check fail.
  const auto nonce = record_nonce(protection.iv_.view(), fragment.first(8));
  const auto header_nonce = epoch_and_sequence(header.epoch, header.sequence_number);
  const auto aad = additional_data(header_nonce, header.content_type, header.version, length);
  const std::span<const uint8_t> aad_pieces[] = {aad};
  const size_t start = out.size();
  // The ciphertext is copied behind the explicit nonce's 8 bytes and decrypted inside `out`,
  // leaving the received datagram unchanged.
  out.insert(out.end(), fragment.begin() + 8, fragment.begin() + 8 + static_cast<ptrdiff_t>(length));
  const std::span<const uint8_t, crypto::kGcmTagSize> tag(fragment.data() + 8 + length, crypto::kGcmTagSize);
  if (!protection.cipher_.open(nonce, aad_pieces, std::span(out.data() + start, length), tag)) {
    // Drops the copied bytes, so data whose tag failed never reaches the caller.
    out.resize(start);
    return std::unexpected(DtlsError::BadRecordMac);
  }
  return {};
}

bool DtlsReplayWindow::is_replay(uint64_t sequence_number) const {
  if (!seen_ || sequence_number > highest_) return false;
  // With highest_ at 100, number 37 is 63 behind and looked up in the bitmap; 36 is 64 behind and
  // counts as a replay, since the window can no longer tell.
  const uint64_t behind = highest_ - sequence_number;
  return behind >= 64 || ((bitmap_ >> behind) & 1u) != 0;
}

void DtlsReplayWindow::mark(uint64_t sequence_number) {
  if (!seen_) {
    seen_ = true;
    highest_ = sequence_number;
    bitmap_ = 1;
    return;
  }
  if (sequence_number > highest_) {
    const uint64_t shift = sequence_number - highest_;
    // Going from 100 to 103 shifts by 3, so the bit for 100 moves from 0 to 3. A jump of 64 or
    // more starts a fresh bitmap, because shifting a 64-bit value that far is undefined.
    bitmap_ = shift >= 64 ? 1 : (bitmap_ << shift) | 1;
    highest_ = sequence_number;
    return;
  }
  const uint64_t behind = highest_ - sequence_number;
  // Numbers that have left the window are ignored, for the same shift limit.
  if (behind < 64) bitmap_ |= uint64_t{1} << behind;
}

bool alert_is_fatal(uint8_t level, uint8_t description) {
  static constexpr uint8_t kAlwaysFatal[] = {10, 20, 22, 30, 40, 47, 48, 49, 50, 51, 70, 71, 80, 110};
  // A description missing from the table is fatal only at level 2: level 1 with 40 ends the
  // session, level 1 with 41 does not.
  return level == 2 || std::find(std::begin(kAlwaysFatal), std::end(kAlwaysFatal), description) != std::end(kAlwaysFatal);
}

}  // namespace tavrin::dtls
