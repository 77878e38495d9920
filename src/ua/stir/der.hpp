// The DER mini-reader caller identity needs to cut certificates out of a
// concatenated chain and to read P-256 private keys: one-byte tags in the
// low-tag-number form, minimal lengths of at most two bytes (so no element is
// longer than 65535 bytes), and small non-negative INTEGERs. It answers a
// bare failure; TNAuthList values are read with it too. (Certificates, for
// DTLS and for caller identity alike, go through dtls/der_reader.hpp: up to
// four length bytes, typed errors and the X.509 walk.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::stir {

struct DerElement {
  uint8_t tag;
  std::span<const uint8_t> whole;    // header and content
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;     // the bytes after the element
};

// Reads the element at the start of `bytes`: at least two bytes, a tag whose
// low five bits are not all one, a length of one byte 0x00-0x7F, or 0x81 and
// one byte of at least 0x80, or 0x82 and two bytes whose first is not zero;
// the content must fit in what remains.
std::optional<DerElement> der_read(std::span<const uint8_t> bytes);

// One element with `tag` whose content ends exactly at the end of `bytes`; its content.
std::optional<std::span<const uint8_t>> der_expect_exact(std::span<const uint8_t> bytes, uint8_t tag);
// One element with `tag` at the start of `bytes`; its content and what follows it.
std::optional<DerElement> der_expect(std::span<const uint8_t> bytes, uint8_t tag);

// The value of a non-negative INTEGER's content in minimal form that fits in
// 64 bits (at most eight bytes after a leading zero that only clears the sign).
std::optional<uint64_t> der_small_uint(std::span<const uint8_t> content);

namespace der_tag {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kContext0 = 0xA0;
}  // namespace der_tag

}  // namespace tavrin::stir
