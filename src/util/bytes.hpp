// Bounds-checked big-endian reading and writing of wire formats. A reader never
// reads past its input: every read answers nullopt (and consumes nothing) when
// too few bytes remain. A writer appends to a growable buffer and can patch
// fields it wrote earlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin::util {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ByteReader {
 public:
  explicit ByteReader(ByteView input) : input_(input) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return input_.size() - pos_; }
  bool empty() const { return pos_ == input_.size(); }
  ByteView rest() const { return input_.subspan(pos_); }

  std::optional<uint8_t> u8();
  std::optional<uint16_t> u16();
  std::optional<uint32_t> u24();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u48();
  std::optional<uint64_t> u64();
  // The next n bytes as a view into the input.
  std::optional<ByteView> bytes(size_t n);
  // Reads without consuming.
  std::optional<uint8_t> peek_u8() const;
  bool skip(size_t n);

 private:
  std::optional<uint64_t> be(size_t width);
  ByteView input_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  size_t size() const { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { be(v, 2); }
  void u24(uint32_t v) { be(v, 3); }
  void u32(uint32_t v) { be(v, 4); }
  void u48(uint64_t v) { be(v, 6); }
  void u64(uint64_t v) { be(v, 8); }
  void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void text(std::string_view v) { bytes(as_bytes(v)); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Overwrites a field written earlier; false (and nothing written) when it
  // would reach past what was written.
  bool patch_u16(size_t offset, uint16_t v);
  bool patch_u32(size_t offset, uint32_t v);

 private:
  void be(uint64_t v, size_t width);
  Bytes& out_;
};

// Loads and stores on raw buffers whose length the caller has checked.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t load_be64(const uint8_t* p) {
  return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace tavrin::util
