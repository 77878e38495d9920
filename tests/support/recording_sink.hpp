// Test doubles and readers for recording files: MemoryOutput, a
// RecordingOutput over bytes in memory that can be told to fail after so
// many bytes or on a seek; and read_ogg_pages, which splits Ogg bytes into
// pages by the page layout alone (no checksum or lacing logic of the
// library's own).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/formats/recording_output.hpp"

namespace tavrin::test {

struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  // Writes fail with this kind once this many bytes were written in all.
  std::optional<uint64_t> fail_after;
  media::formats::IoErrorKind failure = media::formats::IoErrorKind::StorageFull;
  bool fail_seek = false;
  uint64_t written = 0;
  uint64_t flushes = 0;
  bool closed = false;
};

class MemoryOutput final : public media::formats::RecordingOutput {
 public:
  explicit MemoryOutput(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  ~MemoryOutput() override { file_->closed = true; }

  media::formats::IoResult<> write_all(std::span<const uint8_t> data) override {
    MemoryFile& f = *file_;
    if (f.fail_after && f.written + data.size() > *f.fail_after) {
      return std::unexpected(media::formats::IoError::of(f.failure));
    }
    if (f.bytes.size() < f.position + data.size()) f.bytes.resize(f.position + data.size());
    std::memcpy(f.bytes.data() + f.position, data.data(), data.size());
    f.position += data.size();
    f.written += data.size();
    return {};
  }
  media::formats::IoResult<> flush() override {
    ++file_->flushes;
    return {};
  }
  media::formats::IoResult<> seek(uint64_t position) override {
    if (file_->fail_seek) return std::unexpected(media::formats::IoError::of(media::formats::IoErrorKind::Other));
    file_->position = position;
    return {};
  }
  media::formats::IoResult<uint64_t> stream_position() override { return file_->position; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

inline std::unique_ptr<MemoryOutput> memory_output(const std::shared_ptr<MemoryFile>& file) {
  return std::make_unique<MemoryOutput>(file);
}

inline uint64_t read_le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

struct OggPage {
  uint8_t type = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> lacing;
  std::vector<uint8_t> body;
  std::vector<uint8_t> whole;  // the page's bytes as written
};

// The pages in order; none past the first place the layout does not fit.
inline std::vector<OggPage> read_ogg_pages(std::span<const uint8_t> bytes) {
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + 27 <= bytes.size() && std::memcmp(bytes.data() + at, "OggS", 4) == 0) {
    OggPage page;
    page.type = bytes[at + 5];
    page.granule = static_cast<int64_t>(read_le(bytes, at + 6, 8));
    page.serial = static_cast<uint32_t>(read_le(bytes, at + 14, 4));
    page.sequence = static_cast<uint32_t>(read_le(bytes, at + 18, 4));
    page.crc = static_cast<uint32_t>(read_le(bytes, at + 22, 4));
    const size_t segments = bytes[at + 26];
    if (at + 27 + segments > bytes.size()) break;
    page.lacing.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 27),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 27 + segments));
    size_t body = 0;
    for (const uint8_t value : page.lacing) body += value;
    const size_t end = at + 27 + segments + body;
    if (end > bytes.size()) break;
    page.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 27 + segments),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    page.whole.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    pages.push_back(std::move(page));
    at = end;
  }
  return pages;
}

}  // namespace tavrin::test
