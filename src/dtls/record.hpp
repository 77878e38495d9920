// DTLS 1.2 records (RFC 6347 section 4.1): the 13-byte header, the AES-128-GCM
// protection of epoch 1 (RFC 5288: a 4-byte implicit IV and an 8-byte explicit
// nonce equal to the record's epoch and sequence number), the split of a
// received datagram into records, the replay window of protected input and
// the fatality of alerts. Sans-I/O: the session owns datagrams and queues.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "dtls/dtls_error.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {

enum class DtlsContentType : uint8_t { ChangeCipherSpec = 20, Alert = 21, Handshake = 22, ApplicationData = 23 };

inline constexpr size_t kRecordHeaderSize = 13;
inline constexpr size_t kMaxRecordPlaintext = 16384;
inline constexpr size_t kMaxRecordFragment = 16384 + 2048;
inline constexpr size_t kRecordProtectionOverhead = 8 + crypto::kGcmTagSize;  // explicit nonce and tag
inline constexpr uint64_t kMaxSequenceNumber = (uint64_t{1} << 48) - 1;
inline constexpr std::array<uint8_t, 2> kDtls12Version = {0xFE, 0xFD};
inline constexpr std::array<uint8_t, 2> kDtls10Version = {0xFE, 0xFF};

struct DtlsRecordHeader {
  uint8_t content_type = 0;
  std::array<uint8_t, 2> version = kDtls12Version;
  uint16_t epoch = 0;
  uint64_t sequence_number = 0;  // 48 bits on the wire
  uint16_t length = 0;
};

// Appends the 13 header bytes; SequenceExhausted above 2^48 - 1.
std::expected<void, DtlsError> dtls_record_header_write(const DtlsRecordHeader& header, std::vector<uint8_t>& out);

// One record of a received datagram: its header and its fragment (a view
// into the datagram).
struct DtlsRecordView {
  DtlsRecordHeader header;
  std::span<const uint8_t> fragment;
};

// Splits a datagram into records: stops at fewer than 13 remaining bytes, at
// a length field above 16384 + 2048 and at a length field past the end.
class DtlsRecordReader {
 public:
  explicit DtlsRecordReader(std::span<const uint8_t> datagram) : rest_(datagram) {}
  std::optional<DtlsRecordView> next();

 private:
  std::span<const uint8_t> rest_;
};

// One direction of epoch 1: the AES-128-GCM key and the 4-byte implicit IV.
class DtlsRecordProtection {
 public:
  // Nothing when the key is not 16 bytes or the IV not 4.
  static std::optional<DtlsRecordProtection> create(std::span<const uint8_t> key, std::span<const uint8_t> iv);

 private:
  friend std::expected<void, DtlsError> dtls_seal_record(DtlsRecordProtection&, uint8_t, std::array<uint8_t, 2>,
                                                         uint16_t, uint64_t, std::span<const uint8_t>,
                                                         std::vector<uint8_t>&);
  friend std::expected<void, DtlsError> dtls_open_record(DtlsRecordProtection&, const DtlsRecordHeader&,
                                                         std::span<const uint8_t>, std::vector<uint8_t>&);
  DtlsRecordProtection(crypto::AesGcm cipher, util::SecretBuffer iv) : cipher_(std::move(cipher)), iv_(std::move(iv)) {}
  crypto::AesGcm cipher_;
  util::SecretBuffer iv_;
};

// Appends one protected record: TooLarge over 16384 plaintext bytes (or when
// the cipher fails), BadLength for an empty record other than application
// data, SequenceExhausted above 2^48 - 1. On failure `out` is as it was.
std::expected<void, DtlsError> dtls_seal_record(DtlsRecordProtection& protection, uint8_t content_type,
                                                std::array<uint8_t, 2> version, uint16_t epoch,
                                                uint64_t sequence_number, std::span<const uint8_t> plaintext,
                                                std::vector<uint8_t>& out);

// Verifies and decrypts a protected fragment, appending the plaintext:
// BadRecordMac when shorter than nonce and tag or when the tag fails, TooLarge
// for more than 16384 plaintext bytes. On failure `out` is as it was.
std::expected<void, DtlsError> dtls_open_record(DtlsRecordProtection& protection, const DtlsRecordHeader& header,
                                                std::span<const uint8_t> fragment, std::vector<uint8_t>& out);

// The anti-replay window of the protected read side: the highest sequence
// number accepted and a bitmap of the 64 numbers up to it.
class DtlsReplayWindow {
 public:
  bool is_replay(uint64_t sequence_number) const;
  void mark(uint64_t sequence_number);

 private:
  bool seen_ = false;
  uint64_t highest_ = 0;
  uint64_t bitmap_ = 0;  // bit k: highest - k accepted
};

// Whether an alert ends the session: level 2, or one of the descriptions that
// are fatal whatever level they arrive with.
bool alert_is_fatal(uint8_t level, uint8_t description);

}  // namespace tavrin::dtls
