// DER writers for the one certificate this library makes for itself: each
// appends one element to a byte buffer. Lengths are written in the shortest
// definite form. On failure the buffer is left as it was before the call.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "dtls/dtls_error.hpp"
#include "util/function_ref.hpp"

namespace tavrin::dtls {

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerObjectIdentifier = 0x06;
inline constexpr uint8_t kDerUtf8String = 0x0C;
inline constexpr uint8_t kDerUtcTime = 0x17;
inline constexpr uint8_t kDerGeneralizedTime = 0x18;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;

using DerWriteResult = std::expected<void, DtlsError>;

// Tag, length, contents; TooLarge for contents of 2^32 bytes or more.
DerWriteResult der_write_tlv(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> contents);
// An element of `tag` whose contents `body` appends to the buffer it is given.
DerWriteResult der_write_constructed(std::vector<uint8_t>& out, uint8_t tag,
                                     util::FunctionRef<DerWriteResult(std::vector<uint8_t>&)> body);
// An INTEGER of a big-endian unsigned magnitude, minimal.
DerWriteResult der_write_integer(std::vector<uint8_t>& out, std::span<const uint8_t> magnitude);
// A BIT STRING with no unused bits.
DerWriteResult der_write_bit_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
// AlgorithmIdentifier ecdsa-with-SHA256, no parameters.
void der_write_ecdsa_sha256_algorithm(std::vector<uint8_t>& out);
// A Name of a single commonName in a UTF8String.
DerWriteResult der_write_name(std::vector<uint8_t>& out, std::string_view common_name);
// UTCTime up to 2049, GeneralizedTime from 2050; TimeOutOfRange after 9999.
DerWriteResult der_write_time(std::vector<uint8_t>& out, uint64_t unix_seconds);
DerWriteResult der_write_validity(std::vector<uint8_t>& out, uint64_t not_before, uint64_t not_after);
// SubjectPublicKeyInfo of an uncompressed P-256 point (91 bytes).
void ec_public_key_info(std::vector<uint8_t>& out, std::span<const uint8_t, 65> point);

}  // namespace tavrin::dtls
