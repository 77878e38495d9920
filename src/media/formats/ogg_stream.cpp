// Lacing packets onto Ogg pages and writing the pages.
#include "media/formats/ogg_stream.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/ogg_crc.hpp"

namespace tavrin::media::formats {
namespace {

void put_le(uint8_t* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

OggStream::OggStream(uint32_t serial) : serial_(serial) {
  lacing_.reserve(kOggMaxSegments);
  body_.reserve(kOggMaxBody);
  page_.resize(kOggMaxPage);
}

IoResult<bool> OggStream::push_packet(std::span<const uint8_t> packet, RecordingOutput& sink) {
  if (ended_) return std::unexpected(ogg_stream_ended());
  bool wrote = false;
  uint8_t value = 0;
  do {
    if (lacing_.size() == kOggMaxSegments) {
      if (auto written = write_page(sink, false); !written) return std::unexpected(written.error());
      wrote = true;
    }
    value = static_cast<uint8_t>(std::min<size_t>(packet.size(), 255));
    lacing_.push_back(value);
    body_.insert(body_.end(), packet.begin(), packet.begin() + value);
    packet = packet.subspan(value);
  } while (value == 255);
  return wrote;
}

IoResult<> OggStream::write_page(RecordingOutput& sink, bool last) {
  if (ended_) return std::unexpected(ogg_stream_ended());
  uint8_t type = page_written_ ? 0 : kOggFirstPage;
  if (continued_) type |= kOggContinued;
  if (last) type |= kOggLastPage;
  uint8_t* page = page_.data();
  std::memcpy(page, "OggS", 4);
  page[4] = 0;
  page[5] = type;
  put_le(page + 6, static_cast<uint64_t>(granule_), 8);
  put_le(page + 14, serial_, 4);
  put_le(page + 18, sequence_, 4);
  put_le(page + 22, 0, 4);
  page[26] = static_cast<uint8_t>(lacing_.size());
  std::copy(lacing_.begin(), lacing_.end(), page + 27);
  std::copy(body_.begin(), body_.end(), page + 27 + lacing_.size());
  const std::span<const uint8_t> whole(page, 27 + lacing_.size() + body_.size());
  put_le(page + 22, crypto::ogg_crc32(whole), 4);
  if (auto written = sink.write_all(whole); !written) return std::unexpected(written.error());
  continued_ = !lacing_.empty() && lacing_.back() == 255;
  page_written_ = true;
  ++sequence_;
  granule_ = -1;
  lacing_.clear();
  body_.clear();
  if (last) ended_ = true;
  return {};
}

}  // namespace tavrin::media::formats
