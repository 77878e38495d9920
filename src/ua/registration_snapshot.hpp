// The registration snapshot: an account's live binding written down as a
// small big-endian record ("TVRG", version 1, the CSeq of the last REGISTER,
// the asked expiry and the remaining lifetime in seconds, the Call-ID and
// the address of record, each text behind a 16-bit length) so that a later
// process refreshes the same binding with the same Call-ID and the next CSeq
// instead of registering anew. The record holds no secret.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/bytes.hpp"

namespace tavrin::ua {

struct RegistrationSnapshot {
  uint32_t cseq = 0;
  uint32_t asked_seconds = 0;
  uint32_t remaining_seconds = 0;
  std::string call_id;
  std::string address_of_record;
};

class SnapshotError {
 public:
  enum Kind : uint8_t { NotASnapshot, Version, Truncated, OtherAddressOfRecord, NeverRegisters };

  SnapshotError(Kind kind, uint16_t version = 0) : kind_(kind), version_(version) {}
  Kind kind() const { return kind_; }
  uint16_t version() const { return version_; }
  // "not a registration snapshot", "snapshot version 2 is newer than this build", ...
  std::string text() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;

 private:
  Kind kind_;
  uint16_t version_;
};

inline constexpr uint16_t kSnapshotVersion = 1;
inline constexpr size_t kLongestSnapshotText = 65535;

// The record; the texts must be at most 65535 bytes each.
util::Bytes write_registration_snapshot(const RegistrationSnapshot& snapshot);

// Reads a whole record: its magic, version and lengths (exactly the bytes
// given), a Call-ID of 1 or more visible ASCII bytes and an address of
// record that reads as a URI.
std::expected<RegistrationSnapshot, SnapshotError> read_registration_snapshot(util::ByteView record);

}  // namespace tavrin::ua
