// G.729 payload formats: the 10-byte speech frame with its fifteen parameters
// and the parity bit over the first pitch delay, and the 2-byte Annex B SID
// frame. Fields are written most significant bit first, the first field in
// the top bit of the first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media::g729 {

inline constexpr size_t kSpeechFrameBytes = 10;
inline constexpr size_t kSidFrameBytes = 2;
inline constexpr int kParameterCount = 15;

// Widths in bits of the fifteen fields, in frame order.
inline constexpr int32_t kFieldWidths[kParameterCount] = {1, 7, 5, 5, 8, 1, 13, 4, 3, 4, 5, 13, 4, 3, 4};

// One frame's parameters. `frame_present` is 1 for a received frame; any other
// value marks an erased frame, whose fields are all zero.
struct G729Params {
  uint16_t frame_present = 0;
  uint16_t l0 = 0;   // LSF predictor switch
  uint16_t l1 = 0;   // first-stage LSF index
  uint16_t l2 = 0;   // second-stage index, lower LSFs
  uint16_t l3 = 0;   // second-stage index, upper LSFs
  uint16_t p1 = 0;   // pitch delay, subframe 1
  uint16_t p0 = 0;   // parity of P1
  uint16_t c1 = 0;   // pulse positions, subframe 1
  uint16_t s1 = 0;   // pulse signs, subframe 1
  uint16_t ga1 = 0;  // gain index stage 1, subframe 1
  uint16_t gb1 = 0;  // gain index stage 2, subframe 1
  uint16_t p2 = 0;   // relative pitch delay, subframe 2
  uint16_t c2 = 0;
  uint16_t s2 = 0;
  uint16_t ga2 = 0;
  uint16_t gb2 = 0;

  // The fields in frame order (index 0 is L0).
  uint16_t field(int index) const;
  void set_field(int index, uint16_t value);
  bool operator==(const G729Params&) const = default;
};

// The parity bit P1 must carry: 1 XOR the six most significant bits of P1.
uint16_t pitch_parity(uint16_t p1);

// Reads a 10-byte speech frame; the result is marked present.
G729Params unpack_speech_frame(std::span<const uint8_t, kSpeechFrameBytes> frame);
// Writes the fifteen fields (each cut to its width) into 10 bytes.
void pack_speech_frame(const G729Params& params, std::span<uint8_t, kSpeechFrameBytes> frame);

// The fields of an Annex B SID frame.
struct G729Sid {
  uint16_t predictor = 0;     // noise LSF predictor switch (1 bit)
  uint16_t first_stage = 0;   // 5 bits
  uint16_t second_stage = 0;  // 4 bits
  uint16_t energy = 0;        // 5 bits
  bool operator==(const G729Sid&) const = default;
};

G729Sid unpack_sid_word(uint16_t word);
// The 16-bit word of a SID frame; its last bit is 0.
uint16_t pack_sid_word(const G729Sid& sid);
uint16_t read_sid_word(std::span<const uint8_t, kSidFrameBytes> frame);
void write_sid_frame(const G729Sid& sid, std::span<uint8_t, kSidFrameBytes> frame);

}  // namespace tavrin::media::g729
