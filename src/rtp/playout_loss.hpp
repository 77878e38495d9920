// The loss bookkeeping of the playout buffer: a 512-bit map (by sequence
// number, or by played frame), the 512-frame concealment window behind the loss
// rate, and the RFC 3611 Appendix A.2 burst/gap counters.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin::rtp {

class BitMap512 {
 public:
  static constexpr uint32_t kBits = 512;
  void set(uint32_t index) { words_[(index % kBits) / 64] |= uint64_t{1} << (index % 64); }
  void clear(uint32_t index) { words_[(index % kBits) / 64] &= ~(uint64_t{1} << (index % 64)); }
  bool test(uint32_t index) const { return (words_[(index % kBits) / 64] >> (index % 64)) & 1; }
  uint32_t count() const;
  void reset() { words_.fill(0); }

 private:
  std::array<uint64_t, kBits / 64> words_{};
};

// The last 512 played frames, a set bit for a frame played as a loss.
class ConcealmentWindow {
 public:
  // Defined here: the playout buffer enters one frame per pull.
  void enter(bool bad) {
    if (bad) {
      bits_.set(position_);
    } else {
      bits_.clear(position_);
    }
    position_ = static_cast<uint16_t>((position_ + 1) % BitMap512::kBits);
    if (frames_ < BitMap512::kBits) ++frames_;
  }
  void enter_bad(uint32_t frames);
  float loss_rate() const;
  uint16_t frames() const { return frames_; }

 private:
  BitMap512 bits_;
  uint16_t position_ = 0;
  uint16_t frames_ = 0;
};

// RFC 3611 Appendix A.2 with Gmin 16, under the RFC's names.
struct BurstGapCounts {
  static constexpr uint8_t kGmin = 16;
  uint64_t c11 = 0, c13 = 0, c14 = 0, c22 = 0, c23 = 0, c33 = 0;
  uint64_t run_received = 0;  // the RFC's pkt
  uint64_t run_lost = 1;      // the RFC's lost
  uint8_t gmin = kGmin;

  // One packet received, per played frame: defined here.
  void received() {
    if (run_received != UINT64_MAX) ++run_received;
  }
  // n loss events in a row.
  void lost(uint64_t n = 1);
  friend bool operator==(const BurstGapCounts&, const BurstGapCounts&) = default;
};

}  // namespace tavrin::rtp
