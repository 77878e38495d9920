// The DER mini-reader.
#include "ua/stir/der.hpp"

namespace tavrin::stir {

std::optional<DerElement> der_read(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  uint8_t tag = bytes[0];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  size_t length = 0;
  size_t header = 0;
  uint8_t first = bytes[1];
  if (first < 0x80) {
    length = first;
    header = 2;
  } else if (first == 0x81) {
    if (bytes.size() < 3 || bytes[2] < 0x80) return std::nullopt;
    length = bytes[2];
    header = 3;
  } else if (first == 0x82) {
    if (bytes.size() < 4 || bytes[2] == 0) return std::nullopt;
    length = (size_t{bytes[2]} << 8) | bytes[3];
    header = 4;
  } else {
    return std::nullopt;
  }
  if (length > bytes.size() - header) return std::nullopt;
  return DerElement{
      .tag = tag,
      .whole = bytes.first(header + length),
      .content = bytes.subspan(header, length),
      .rest = bytes.subspan(header + length),
  };
}

std::optional<DerElement> der_expect(std::span<const uint8_t> bytes, uint8_t tag) {
  auto element = der_read(bytes);
  if (!element || element->tag != tag) return std::nullopt;
  return element;
}

std::optional<std::span<const uint8_t>> der_expect_exact(std::span<const uint8_t> bytes, uint8_t tag) {
  auto element = der_expect(bytes, tag);
  if (!element || !element->rest.empty()) return std::nullopt;
  return element->content;
}

std::optional<uint64_t> der_small_uint(std::span<const uint8_t> content) {
  if (content.empty() || content[0] >= 0x80) return std::nullopt;
  if (content.size() >= 2 && content[0] == 0) {
    if (content[1] < 0x80) return std::nullopt;
    content = content.subspan(1);
  }
  if (content.size() > 8) return std::nullopt;
  uint64_t value = 0;
  for (uint8_t byte : content) value = (value << 8) | byte;
  return value;
}

}  // namespace tavrin::stir
