// P_SHA256: A(0) = seed, A(i) = HMAC(secret, A(i-1)), output blocks
// HMAC(secret, A(i) || seed).
#include "dtls/prf.hpp"

#include <algorithm>
#include <stdexcept>

#include "util/secret.hpp"

namespace tavrin::dtls {

// Expands a secret into a byte stream, one 32-byte HMAC block at a time. The constructor computes
// A(1), fill makes a new block whenever the last one is used up, and the two free functions each
// run a short-lived stream. The read position survives between calls, so consecutive fills give
// the same bytes as one large fill.
TlsPrf::TlsPrf(std::span<const uint8_t> secret, std::string_view label,
               std::initializer_list<std::span<const uint8_t>> seed)
    : key_(secret), label_(label) {
  if (seed.size() > kMaxSeedPieces) throw std::invalid_argument("TlsPrf: too many seed pieces");
  // The spans themselves are copied because the initializer_list's array may be gone once the
  // constructor returns.
  for (std::span<const uint8_t> piece : seed) seed_[seed_count_++] = piece;
  crypto::HmacSha256 mac = key_.start();
  absorb_seed(mac);
  a_ = mac.finish();
}

TlsPrf::~TlsPrf() {
  util::wipe(a_.data(), a_.size());
  util::wipe(block_.data(), block_.size());
}

void TlsPrf::absorb_seed(crypto::HmacSha256& mac) const {
  mac.update(label_);
  for (size_t i = 0; i < seed_count_; ++i) mac.update(seed_[i]);
}

void TlsPrf::fill(std::span<uint8_t> destination) {
  while (!destination.empty()) {
    if (position_ == block_.size()) {
      crypto::HmacSha256 mac = key_.start();
      mac.update(a_);
      absorb_seed(mac);
      block_ = mac.finish();
      // Advances to A(i+1) only after the block is finished, since that block needs A(i).
      a_ = key_.mac(a_);
      position_ = 0;
    }
    // A first fill of 40 bytes takes 32 from block one and 8 from block two, leaving position_ at
    // 8 for the next fill.
    const size_t take = std::min(destination.size(), block_.size() - position_);
    std::copy_n(block_.begin() + static_cast<ptrdiff_t>(position_), take, destination.begin());
    position_ += take;
    destination = destination.subspan(take);
  }
}

void dtls_prf_sha256(std::span<const uint8_t> secret, std::string_view label,
                     std::initializer_list<std::span<const uint8_t>> seed, std::span<uint8_t> destination) {
  TlsPrf(secret, label, seed).fill(destination);
}

void dtls_prf_sha256_split(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed1,
                           std::span<const uint8_t> seed2, std::span<uint8_t> out1, std::span<uint8_t> out2,
                           std::span<uint8_t> out3, std::span<uint8_t> out4) {
  TlsPrf prf(secret, label, {seed1, seed2});
  // The order of these calls decides which stream bytes each output gets, so it must match the
  // peer's.
  prf.fill(out1);
  prf.fill(out2);
  prf.fill(out3);
  prf.fill(out4);
}

}  // namespace tavrin::dtls
