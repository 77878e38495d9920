// Key preparation and the outer digest of HMAC-SHA1 and HMAC-SHA256.
#include "crypto/hmac.hpp"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "crypto/block_stream.hpp"
#include "crypto/hmac_sha1_two_lanes.hpp"
#include "crypto/sha_blocks.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace {

constexpr size_t kPadBlock = 64;

// Absorbs the inner and outer pad blocks of `key` into fresh states.
template <class State>
void prepare(State& inner, State& outer, std::span<const uint8_t> key) {
  uint8_t block[kPadBlock] = {};
  if (key.size() > kPadBlock) {
    State long_key;
    long_key.update(key);
    auto digest = long_key.finish();
    for (size_t i = 0; i < digest.size(); ++i) block[i] = digest[i];
    util::wipe(digest.data(), digest.size());
  } else {
    for (size_t i = 0; i < key.size(); ++i) block[i] = key[i];
  }
  for (auto& byte : block) byte ^= 0x36;
  inner.update(std::span<const uint8_t>(block));
  for (auto& byte : block) byte ^= 0x36 ^ 0x5c;
  outer.update(std::span<const uint8_t>(block));
  util::wipe(block, sizeof block);
}

template <class State>
auto finish_outer(State& inner, State& outer) {
  auto digest = inner.finish();
  outer.update(std::span<const uint8_t>(digest));
  util::wipe(digest.data(), digest.size());
  return outer.finish();
}

// SHA-1 works on the chaining words directly: a prepared key is two sets of
// words, and a computation lays out its last blocks in a local buffer.
constexpr uint32_t kSha1Initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Clears a short-lived buffer of `Size` bytes that held key material, in
// 16-byte stores written out one by one (a loop or a memset of these sizes
// becomes a string instruction, slow to start). The empty asm with the buffer
// as an input and a memory clobber keeps the stores from being dropped as
// dead, as util::wipe does, without a call per buffer.
template <size_t Size>
inline void clear(void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  [&]<size_t... Lane>(std::index_sequence<Lane...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * Lane), _mm_setzero_si128()), ...);
  }(std::make_index_sequence<Size / 16>{});
  if constexpr (Size % 16 != 0) std::memset(bytes + Size / 16 * 16, 0, Size % 16);
  asm volatile("" : : "r"(data) : "memory");
}

// The chaining words after the key's pad block XOR `pad`.
void sha1_pad_block(uint32_t* words, const uint8_t* key_block, uint8_t pad, detail::BlockFunction blocks) {
  uint8_t block[kPadBlock];
  for (size_t i = 0; i < kPadBlock; ++i) block[i] = static_cast<uint8_t>(key_block[i] ^ pad);
  std::memcpy(words, kSha1Initial, sizeof kSha1Initial);
  blocks(words, block, 1);
  clear<sizeof block>(block);
}

// The outer block over the inner words: the inner digest, its padding and the
// length of the pad block and the digest in bits. The block is written as
// four 16-byte stores, one for each 16-byte load the block function makes,
// so that every load is served from a single store.
inline long long big_endian_pair(uint32_t first, uint32_t second) {
  return static_cast<long long>(uint64_t{__builtin_bswap32(second)} << 32 | __builtin_bswap32(first));
}

inline void sha1_outer_block(uint8_t* block, const uint32_t* inner_words) {
  constexpr uint64_t kBits = (kPadBlock + kSha1DigestSize) * 8;
  auto* lanes = reinterpret_cast<__m128i*>(block);
  _mm_store_si128(lanes, _mm_set_epi64x(big_endian_pair(inner_words[2], inner_words[3]),
                                        big_endian_pair(inner_words[0], inner_words[1])));
  _mm_store_si128(lanes + 1, _mm_set_epi64x(0, big_endian_pair(inner_words[4], 0x80000000u)));
  _mm_store_si128(lanes + 2, _mm_setzero_si128());
  _mm_store_si128(lanes + 3, _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(kBits)), 0));
}

// The digest of the final words as one 16-byte store and one 4-byte store, so
// that a caller reading its first 16 bytes at once is served from the store.
inline Sha1Digest sha1_digest_of(const uint32_t* words) {
  Sha1Digest digest;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest.data()),
                   _mm_set_epi64x(big_endian_pair(words[2], words[3]), big_endian_pair(words[0], words[1])));
  const uint32_t last = __builtin_bswap32(words[4]);
  std::memcpy(digest.data() + 16, &last, sizeof last);
  return digest;
}

// The outer digest over the inner words: the outer block compressed into the
// outer words.
Sha1Digest sha1_outer(const uint32_t* inner_words, const uint32_t* outer, detail::BlockFunction blocks) {
  alignas(16) uint8_t block[kPadBlock];
  sha1_outer_block(block, inner_words);
  uint32_t words[5];
  std::memcpy(words, outer, sizeof words);
  blocks(words, block, 1);
  const Sha1Digest digest = sha1_digest_of(words);
  clear<sizeof block>(block);
  clear<sizeof words>(words);
  return digest;
}

// Copies a piece of a message into the tail, 16 bytes at a time while it
// can: a piece written just before by 16-byte stores is then read back from
// the stores themselves rather than after they reach the cache.
inline void copy_in(uint8_t* to, const uint8_t* from, size_t size) {
  for (; size >= 16; size -= 16, to += 16, from += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
  if (size >= 8) {
    std::memcpy(to, from, 8);
    to += 8;
    from += 8;
    size -= 8;
  }
  if (size >= 4) {
    std::memcpy(to, from, 4);
    to += 4;
    from += 4;
    size -= 4;
  }
  for (; size > 0; --size) *to++ = *from++;
}

// The inner digest words of the pieces `first` and `second` joined, after the
// pad block: whole blocks go straight from a piece where one starts on a
// block boundary, the rest through a local buffer that ends with the padding
// (one or two blocks, compressed in one call).
void sha1_inner(uint32_t* words, std::span<const uint8_t> first, std::span<const uint8_t> second,
                detail::BlockFunction blocks) {
  // Cleared whole first (fixed-size stores), so that only the bytes that are
  // not zero need writing afterwards.
  alignas(16) uint8_t tail[2 * kPadBlock];
  clear<sizeof tail>(tail);
  size_t fill = 0;
  const auto feed = [&](const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (fill != 0) {
      const size_t taken = size < kPadBlock - fill ? size : kPadBlock - fill;
      copy_in(tail + fill, data, taken);
      fill += taken;
      data += taken;
      size -= taken;
      if (fill < kPadBlock) return;
      blocks(words, tail, 1);
      clear<kPadBlock>(tail);
      fill = 0;
    }
    const size_t whole = size / kPadBlock;
    if (whole != 0) blocks(words, data, whole);
    const size_t rest = size % kPadBlock;
    copy_in(tail, data + whole * kPadBlock, rest);
    fill = rest;
  };
  feed(first.data(), first.size());
  feed(second.data(), second.size());
  // The rest, 0x80 and the 8-byte length need a second block past 55 bytes.
  const size_t tail_size = fill < kPadBlock - 8 ? kPadBlock : 2 * kPadBlock;
  tail[fill] = 0x80;
  const uint64_t length = kPadBlock + uint64_t{first.size()} + second.size();
  util::store_be64(tail + tail_size - 8, length << 3);
  blocks(words, tail, tail_size / kPadBlock);
  clear<sizeof tail>(tail);
}

// One MAC of a pair, handing out its blocks one at a time: the inner
// digest's blocks in message order (whole blocks straight from the pieces,
// the block across the two pieces and the padded tail laid out here), then
// the outer block once the inner words are final. The caller compresses each
// block into `words()` before asking for the next.
class MacLane {
 public:
  MacLane(const uint32_t* inner, const uint32_t* outer, std::span<const uint8_t> first,
          std::span<const uint8_t> second)
      : outer_(outer) {
    std::memcpy(words_, inner, sizeof words_);
    clear<sizeof tail_>(tail_);
    const size_t first_whole = first.size() / kPadBlock;
    const size_t first_rest = first.size() % kPadBlock;
    add_run(first.data(), first_whole);
    size_t fill = 0;
    size_t taken = 0;  // of `second`, by the block across the pieces or the tail
    const uint8_t* const rest = first.data() + first_whole * kPadBlock;
    if (first_rest != 0 && first_rest + second.size() >= kPadBlock) {
      taken = kPadBlock - first_rest;
      copy_in(across_, rest, first_rest);
      copy_in(across_ + first_rest, second.data(), taken);
      add_run(across_, 1);
    } else {
      // Too short to fill a block with the second piece: the rest goes to
      // the tail ahead of it.
      copy_in(tail_, rest, first_rest);
      fill = first_rest;
    }
    const size_t second_whole = (second.size() - taken) / kPadBlock;
    add_run(second.data() + taken, second_whole);
    taken += second_whole * kPadBlock;
    copy_in(tail_ + fill, second.data() + taken, second.size() - taken);
    fill += second.size() - taken;
    // The rest, 0x80 and the 8-byte length need a second block past 55 bytes.
    const size_t tail_blocks = fill < kPadBlock - 8 ? 1 : 2;
    tail_[fill] = 0x80;
    const uint64_t length = kPadBlock + uint64_t{first.size()} + second.size();
    util::store_be64(tail_ + tail_blocks * kPadBlock - 8, length << 3);
    add_run(tail_, tail_blocks);
  }
  MacLane(const MacLane&) = delete;
  MacLane& operator=(const MacLane&) = delete;
  ~MacLane() {
    clear<sizeof tail_>(tail_);
    clear<sizeof across_>(across_);
    clear<sizeof outer_block_>(outer_block_);
    clear<sizeof words_>(words_);
  }

  uint32_t* words() { return words_; }

  // The next block to compress, or null once the MAC is complete.
  const uint8_t* next() {
    for (; run_ < runs_; ++run_, taken_ = 0) {
      if (taken_ < run_blocks_[run_]) return run_data_[run_] + kPadBlock * taken_++;
    }
    if (outer_started_) return nullptr;
    outer_started_ = true;
    sha1_outer_block(outer_block_, words_);
    std::memcpy(words_, outer_, sizeof words_);
    return outer_block_;
  }

  Sha1Digest digest() const { return sha1_digest_of(words_); }

 private:
  void add_run(const uint8_t* data, size_t blocks) {
    if (blocks == 0) return;
    run_data_[runs_] = data;
    run_blocks_[runs_] = blocks;
    ++runs_;
  }

  uint32_t words_[5];
  const uint32_t* outer_;
  // At most four runs: whole blocks of the first piece, the block across the
  // pieces, whole blocks of the second piece, the tail.
  const uint8_t* run_data_[4];
  size_t run_blocks_[4];
  size_t runs_ = 0;
  size_t run_ = 0;
  size_t taken_ = 0;  // blocks handed out of the current run
  bool outer_started_ = false;
  alignas(16) uint8_t across_[kPadBlock];
  alignas(16) uint8_t tail_[2 * kPadBlock];
  alignas(16) uint8_t outer_block_[kPadBlock];
};

}  // namespace

HmacSha1::HmacSha1(const uint32_t* inner, const uint32_t* outer) : length_(kPadBlock) {
  std::memcpy(inner_, inner, sizeof inner_);
  std::memcpy(outer_, outer, sizeof outer_);
}

HmacSha1::~HmacSha1() { clear<sizeof(HmacSha1)>(this); }

void HmacSha1::update(std::span<const uint8_t> data) {
  detail::absorb<kPadBlock>(inner_, buffer_, length_, data.data(), data.size(), detail::sha1_blocks());
}

void HmacSha1::update(std::string_view text) { update(util::as_bytes(text)); }

Sha1Digest HmacSha1::finish() {
  const detail::BlockFunction blocks = detail::sha1_blocks();
  detail::pad<kPadBlock, 8>(inner_, buffer_, length_, detail::LengthOrder::BigEndian, blocks);
  const Sha1Digest digest = sha1_outer(inner_, outer_, blocks);
  clear<sizeof inner_>(inner_);
  return digest;
}

HmacSha1Key::HmacSha1Key(std::span<const uint8_t> key) {
  uint8_t block[kPadBlock] = {};
  if (key.size() > kPadBlock) {
    auto digest = sha1(key);
    std::memcpy(block, digest.data(), digest.size());
    util::wipe(digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  const detail::BlockFunction blocks = detail::sha1_blocks();
  sha1_pad_block(inner_, block, 0x36, blocks);
  sha1_pad_block(outer_, block, 0x5c, blocks);
  util::wipe(block, sizeof block);
}

HmacSha1Key::HmacSha1Key(std::string_view key) : HmacSha1Key(util::as_bytes(key)) {}

HmacSha1Key::~HmacSha1Key() { util::wipe(this, sizeof *this); }

Sha1Digest HmacSha1Key::mac(std::span<const uint8_t> message) const { return mac(message, {}); }

Sha1Digest HmacSha1Key::mac(std::span<const uint8_t> first, std::span<const uint8_t> second) const {
  const detail::BlockFunction blocks = detail::sha1_blocks();
  uint32_t words[5];
  std::memcpy(words, inner_, sizeof words);
  sha1_inner(words, first, second, blocks);
  const Sha1Digest digest = sha1_outer(words, outer_, blocks);
  clear<sizeof words>(words);
  return digest;
}

HmacSha1Inner::~HmacSha1Inner() { clear<sizeof words_>(words_); }

HmacSha1Inner HmacSha1Key::inner(std::span<const uint8_t> first, std::span<const uint8_t> second) const {
  HmacSha1Inner inner;
  std::memcpy(inner.words_, inner_, sizeof inner.words_);
  sha1_inner(inner.words_, first, second, detail::sha1_blocks());
  return inner;
}

Sha1Digest HmacSha1Key::outer(const HmacSha1Inner& inner) const {
  return sha1_outer(inner.words_, outer_, detail::sha1_blocks());
}

Sha1DigestPair HmacSha1Key::mac_pair(std::span<const uint8_t> first, std::span<const uint8_t> first_rest,
                                     std::span<const uint8_t> second, std::span<const uint8_t> second_rest) const {
  return mac_pair(first, first_rest, second, second_rest, nullptr, nullptr);
}

Sha1DigestPair HmacSha1Key::mac_pair(std::span<const uint8_t> first, std::span<const uint8_t> first_rest,
                                     std::span<const uint8_t> second, std::span<const uint8_t> second_rest,
                                     SecondMacDone on_second, void* context, Alongside alongside) const {
  MacLane one(inner_, outer_, first, first_rest);
  MacLane two(inner_, outer_, second, second_rest);
  const uint8_t* one_block = one.next();
  const uint8_t* two_block = two.next();
  // Both have at least their outer block, so the first pair is always there.
  detail::sha1_two_blocks(one.words(), one_block, two.words(), two_block);
  if (alongside != nullptr) alongside(context);
  one_block = one.next();
  two_block = two.next();
  while (one_block != nullptr && two_block != nullptr) {
    detail::sha1_two_blocks(one.words(), one_block, two.words(), two_block);
    one_block = one.next();
    two_block = two.next();
  }
  Sha1DigestPair macs;
  const auto second_done = [&] {
    macs.second = two.digest();
    if (on_second != nullptr) on_second(context, macs.second);
  };
  const bool second_first = two_block == nullptr;
  if (second_first) second_done();
  // The longer message's last blocks alone.
  const detail::BlockFunction blocks = detail::sha1_blocks();
  for (; one_block != nullptr; one_block = one.next()) blocks(one.words(), one_block, 1);
  for (; two_block != nullptr; two_block = two.next()) blocks(two.words(), two_block, 1);
  macs.first = one.digest();
  if (!second_first) second_done();
  return macs;
}

Sha256Digest HmacSha256::finish() { return finish_outer(inner_, outer_); }

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) { prepare(inner_, outer_, key); }

HmacSha256Key::HmacSha256Key(std::string_view key) : HmacSha256Key(util::as_bytes(key)) {}

Sha256Digest HmacSha256Key::mac(std::span<const uint8_t> message) const {
  HmacSha256 computation = start();
  computation.update(message);
  return computation.finish();
}

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha1Key(key).mac(message);
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha256Key(key).mac(message);
}

}  // namespace tavrin::crypto
