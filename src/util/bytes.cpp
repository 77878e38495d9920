// ByteReader and ByteWriter.
#include "util/bytes.hpp"

namespace tavrin::util {

std::optional<uint64_t> ByteReader::be(size_t width) {
  if (remaining() < width) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | input_[pos_ + i];
  pos_ += width;
  return v;
}

std::optional<uint8_t> ByteReader::u8() {
  auto v = be(1);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}
std::optional<uint16_t> ByteReader::u16() {
  auto v = be(2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}
std::optional<uint32_t> ByteReader::u24() {
  auto v = be(3);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}
std::optional<uint32_t> ByteReader::u32() {
  auto v = be(4);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}
std::optional<uint64_t> ByteReader::u48() { return be(6); }
std::optional<uint64_t> ByteReader::u64() { return be(8); }

std::optional<ByteView> ByteReader::bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  ByteView v = input_.subspan(pos_, n);
  pos_ += n;
  return v;
}

std::optional<uint8_t> ByteReader::peek_u8() const {
  if (empty()) return std::nullopt;
  return input_[pos_];
}

bool ByteReader::skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

void ByteWriter::be(uint64_t v, size_t width) {
  for (size_t i = width; i > 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
}

bool ByteWriter::patch_u16(size_t offset, uint16_t v) {
  if (offset > out_.size() || out_.size() - offset < 2) return false;
  store_be16(out_.data() + offset, v);
  return true;
}

bool ByteWriter::patch_u32(size_t offset, uint32_t v) {
  if (offset > out_.size() || out_.size() - offset < 4) return false;
  store_be32(out_.data() + offset, v);
  return true;
}

}  // namespace tavrin::util
