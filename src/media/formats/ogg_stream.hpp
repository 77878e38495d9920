// OggStream: one logical Ogg bitstream (RFC 3533) written page by page. A
// packet is laced onto the open page as lacing values of 255 and a last one
// below 255 (so a packet whose length is a multiple of 255 ends with a 0);
// when the page's 255 lacing values are used up the page is written and the
// packet continues on the next, whose header type then says so. Pages carry
// the stream's serial, a sequence number from 0, the granule position of the
// last packet ending on them (-1 when none ends there) and the Ogg CRC.
//
// Every buffer is reserved at its largest once: writing a page allocates
// nothing. After the last page every push and page write fails with
// ogg_stream_ended.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/formats/recording_output.hpp"

namespace tavrin::media::formats {

inline constexpr size_t kOggMaxSegments = 255;
inline constexpr size_t kOggMaxBody = 255 * 255;
inline constexpr size_t kOggMaxPage = 27 + kOggMaxSegments + kOggMaxBody;

inline constexpr uint8_t kOggContinued = 0x01;
inline constexpr uint8_t kOggFirstPage = 0x02;
inline constexpr uint8_t kOggLastPage = 0x04;

class OggStream {
 public:
  explicit OggStream(uint32_t serial);

  // Laces a packet onto the open page, writing full pages to the sink on the
  // way. The bool says whether a page was written.
  IoResult<bool> push_packet(std::span<const uint8_t> packet, RecordingOutput& sink);
  // Writes the open page (the last one when `last`); on failure the page
  // stays open.
  IoResult<> write_page(RecordingOutput& sink, bool last);

  void set_granule(int64_t granule) { granule_ = granule; }
  size_t segments() const { return lacing_.size(); }
  bool ended() const { return ended_; }
  uint32_t sequence() const { return sequence_; }

 private:
  std::vector<uint8_t> lacing_;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> page_;
  int64_t granule_ = -1;
  uint32_t serial_;
  uint32_t sequence_ = 0;
  bool page_written_ = false;
  bool ended_ = false;
  bool continued_ = false;
};

}  // namespace tavrin::media::formats
