// The sentences of the DTLS error values.
#include "dtls/dtls_error.hpp"

namespace tavrin::dtls {

// Maps each DtlsError enumerator to one fixed English sentence through a plain switch. The views
// point at string literals, so they stay valid for the whole run and a caller may keep them
// without copying.
std::string_view dtls_error_text(DtlsError error) {
  switch (error) {
    case DtlsError::Truncated:
      return "input ends inside a structure";
    case DtlsError::TrailingBytes:
      return "bytes remain after a structure that must end exactly";
    case DtlsError::BadLength:
      return "a length or count is outside its allowed range";
    case DtlsError::IllegalValue:
      return "a field holds a value that is not allowed";
    case DtlsError::DuplicateExtension:
      return "two hello extensions of one type";
    case DtlsError::TooLarge:
      return "a size limit is passed";
    case DtlsError::NotKeyed:
      return "no keys exist yet for a protected step";
    case DtlsError::DatagramTooSmall:
      return "the datagram size cannot hold a record";
    case DtlsError::BadRecordMac:
      return "a protected record does not verify";
    case DtlsError::SequenceExhausted:
      return "a sequence counter would pass its maximum";
    case DtlsError::BadPoint:
      return "the public key is not an uncompressed point on P-256";
    case DtlsError::BadKey:
      return "the RSA public key is refused";
    case DtlsError::BadSignature:
      return "a handshake signature does not verify";
    case DtlsError::UnknownHash:
      return "the fingerprint names an unknown hash";
    case DtlsError::TimeOutOfRange:
      return "a certificate time falls after the year 9999";
  }
  // Reached only when the value matches no enumerator, for instance a byte cast to DtlsError such
  // as 9, which the numbering skips. The switch has no default label, so a compiler that warns
  // about unhandled enumerators can point out a newly added one.
  return "unknown DTLS error";
}

}  // namespace tavrin::dtls
