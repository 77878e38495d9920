// DtlsError: the one error value of the DTLS record layer, handshake message
// codecs, key schedule, certificate code and reassembly. Its 8-bit code is
// stable: when a handshake step fails, the session reports the code as the
// detail of its own failure. `dtls_error_text` gives the sentence shown to
// people.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::dtls {

enum class DtlsError : uint8_t {
  Truncated = 0,
  TrailingBytes = 1,
  BadLength = 2,
  IllegalValue = 3,
  DuplicateExtension = 4,
  TooLarge = 5,
  NotKeyed = 6,
  DatagramTooSmall = 7,
  BadRecordMac = 8,
  SequenceExhausted = 10,
  BadPoint = 11,
  BadKey = 12,
  BadSignature = 13,
  UnknownHash = 18,
  TimeOutOfRange = 19,
};

constexpr uint8_t dtls_error_code(DtlsError error) { return static_cast<uint8_t>(error); }

std::string_view dtls_error_text(DtlsError error);

}  // namespace tavrin::dtls
