// Bit packing of G.729 speech and SID frames.
#include "media/g729/frame.hpp"

#include <algorithm>

namespace tavrin::media::g729 {
namespace {

// Converts between packed bit fields and parameter structs. Speech packing and unpacking both walk
// kFields in step with kFieldWidths while a running bit position advances, so the two tables must
// keep the same order. The widths add up to 80 bits, exactly ten bytes. SID frames go through a
// 16-bit word instead.
uint16_t G729Params::* const kFields[kParameterCount] = {
    &G729Params::l0, &G729Params::l1, &G729Params::l2,  &G729Params::l3,  &G729Params::p1,
    &G729Params::p0, &G729Params::c1, &G729Params::s1,  &G729Params::ga1, &G729Params::gb1,
    &G729Params::p2, &G729Params::c2, &G729Params::s2, &G729Params::ga2, &G729Params::gb2};

}  // namespace

// The index is not range checked and must be 0 to 14; frame_present is outside the table, so no
// index reaches it.
uint16_t G729Params::field(int index) const { return this->*kFields[index]; }
void G729Params::set_field(int index, uint16_t value) { this->*kFields[index] = value; }

uint16_t pitch_parity(uint16_t p1) {
  // The two lowest bits are dropped before counting: p1 = 3 gives 1, while p1 = 4 has one counted
  // bit and gives 0.
  return static_cast<uint16_t>(1 ^ (__builtin_popcount((p1 >> 2) & 0x3f) & 1));
}

G729Params unpack_speech_frame(std::span<const uint8_t, kSpeechFrameBytes> frame) {
  // Each field (at most 13 bits) lies within the three bytes from the one
  // holding its first bit; two zero bytes pad the end.
  uint8_t bytes[kSpeechFrameBytes + 2] = {};
  std::copy(frame.begin(), frame.end(), bytes);
  G729Params params;
  params.frame_present = 1;
  int position = 0;  // bits consumed so far
  for (int f = 0; f < kParameterCount; ++f) {
    const int width = kFieldWidths[f];
    const uint8_t* at = bytes + position / 8;
    const uint32_t window = (uint32_t{at[0]} << 16) | (uint32_t{at[1]} << 8) | at[2];
    // C1 starts at bit 27, so its window begins at byte 3 and the shift is 24 - 3 - 13 = 8.
    params.set_field(f, static_cast<uint16_t>((window >> (24 - position % 8 - width)) & ((1u << width) - 1)));
    position += width;
  }
  return params;
}

void pack_speech_frame(const G729Params& params, std::span<uint8_t, kSpeechFrameBytes> frame) {
  // Cleared first because the loop below only ORs in set bits.
  for (auto& byte : frame) byte = 0;
  int position = 0;
  for (int f = 0; f < kParameterCount; ++f) {
    const int width = kFieldWidths[f];
    const uint32_t value = params.field(f) & ((1u << width) - 1);
    for (int b = width - 1; b >= 0; --b, ++position) {
      if ((value >> b) & 1) frame[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
    }
  }
}

G729Sid unpack_sid_word(uint16_t word) {
  return {static_cast<uint16_t>(word >> 15), static_cast<uint16_t>((word >> 10) & 0x1f),
          static_cast<uint16_t>((word >> 6) & 0xf), static_cast<uint16_t>((word >> 1) & 0x1f)};
}

uint16_t pack_sid_word(const G729Sid& sid) {
  // The masks stop an oversized field from spilling into its neighbours; fields 1, 3, 2, 5 give
  // 0x8C8A.
  return static_cast<uint16_t>(((sid.predictor & 1) << 15) | ((sid.first_stage & 0x1f) << 10) |
                               ((sid.second_stage & 0xf) << 6) | ((sid.energy & 0x1f) << 1));
}

uint16_t read_sid_word(std::span<const uint8_t, kSidFrameBytes> frame) {
  return static_cast<uint16_t>((frame[0] << 8) | frame[1]);
}

void write_sid_frame(const G729Sid& sid, std::span<uint8_t, kSidFrameBytes> frame) {
  const uint16_t word = pack_sid_word(sid);
  frame[0] = static_cast<uint8_t>(word >> 8);
  frame[1] = static_cast<uint8_t>(word);
}

}  // namespace tavrin::media::g729
