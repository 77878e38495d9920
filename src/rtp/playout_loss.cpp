// Loss maps, the concealment window and the burst/gap counters.
#include "rtp/saturating.hpp"
#include "rtp/playout_loss.hpp"

#include <bit>

namespace tavrin::rtp {


uint32_t BitMap512::count() const {
  uint32_t n = 0;
  for (uint64_t w : words_) n += static_cast<uint32_t>(std::popcount(w));
  return n;
}

void ConcealmentWindow::enter_bad(uint32_t frames) {
  for (uint32_t i = 0; i < frames && i < BitMap512::kBits; ++i) enter(true);
}

float ConcealmentWindow::loss_rate() const {
  if (frames_ == 0) return 0.0f;
  return static_cast<float>(bits_.count()) / static_cast<float>(frames_);
}

void BurstGapCounts::lost(uint64_t n) {
  if (n == 0) return;
  if (run_received >= gmin) {
    if (run_lost == 1) {
      add(c14, 1);
    } else {
      add(c13, 1);
    }
    run_lost = 1;
    add(c11, run_received);
  } else {
    add(run_lost, 1);
    if (run_received == 0) {
      add(c33, 1);
    } else {
      add(c23, 1);
      add(c22, run_received - 1);
    }
  }
  run_received = 0;
  // Every further event in the row finds no packet received since the last.
  add(run_lost, n - 1);
  add(c33, n - 1);
}

}  // namespace tavrin::rtp
