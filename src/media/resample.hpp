// Sample-rate conversion of 16-bit mono audio by a fixed-point polyphase
// filter. The filter table is a Blackman-windowed sinc computed with integer
// arithmetic only, so every machine builds the same table and every run gives
// the same output bit for bit.
//
// Resampler converts a stream in pieces of any length; RateConverter wraps one
// for callers that move fixed blocks and always want exactly one block back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavrin::media {

enum class ResampleErrorKind : uint8_t {
  ZeroRate,            // first: input rate, second: output rate
  DownsamplingTooFar,  // first: input rate, second: output rate
  TableTooLarge,       // first: phases, second: taps
  OutputTooSmall,      // first: samples required, second: capacity given
};

struct ResampleError {
  ResampleErrorKind kind;
  uint64_t first = 0;
  uint64_t second = 0;

  std::string message() const;
  bool operator==(const ResampleError&) const = default;
};

class Resampler {
 public:
  // Builds a converter from input_rate to output_rate (hertz). Refuses a zero
  // rate, down-sampling by more than 8:1, and a filter table of more than
  // 65536 coefficients.
  static std::expected<Resampler, ResampleError> create(uint32_t input_rate, uint32_t output_rate);

  // Forgets all buffered input: the next output starts afresh.
  void reset();

  // Converts the input and returns the number of samples written. The output
  // must hold max_output(input.size()) samples, else OutputTooSmall and
  // nothing is consumed. The count varies from call to call; the first call
  // comes up short by the filter's look-ahead (about 32 input samples).
  std::expected<size_t, ResampleError> process(std::span<const int16_t> input, std::span<int16_t> output);

  // Room in the history for the next `length` input samples, where a caller
  // may write them and then call process_in_place(length, ...), which does
  // what process() over them does without copying them in; empty when they
  // do not go in at once there (then process() it is).
  std::span<int16_t> input_room(size_t length);
  std::expected<size_t, ResampleError> process_in_place(size_t length, std::span<int16_t> output);

  // The output room process() needs for an input of this length.
  size_t max_output(size_t input_length) const;

  // Whether this resampler and `other` convert between the same rates from
  // the same buffered input, so that the same input gives both the same
  // output; and taking over `other`'s buffered input (same rates only).
  bool same_stream(const Resampler& other) const;
  void copy_stream(const Resampler& other);

  // Whether the buffered input is all zeros: then an input of zeros gives
  // outputs that are all zeros.
  bool quiet() const { return quiet_; }
  // While quiet(): moves on as process() does over `length` zeros with
  // `room` samples of output room, without forming the outputs (all zeros);
  // returns their count.
  size_t take_silence(size_t length, size_t room);

  uint32_t input_rate() const { return input_rate_; }
  uint32_t output_rate() const { return output_rate_; }
  uint32_t phases() const { return phases_; }
  uint32_t step() const { return step_; }
  uint32_t taps() const { return taps_; }
  // Phase-major Q15 coefficients: taps() per phase, phases() phases.
  std::span<const int16_t> table() const { return table_; }

 private:
  Resampler() = default;
  size_t run(std::span<const int16_t> input, std::span<int16_t> output);

  uint32_t input_rate_ = 0;
  uint32_t output_rate_ = 0;
  uint32_t phases_ = 1;  // L: output rate / gcd
  uint32_t step_ = 1;    // M: input rate / gcd
  uint32_t taps_ = 1;    // N
  std::vector<int16_t> table_;
  // The table with each phase padded with zeros to a multiple of 16 taps,
  // for the vector loops; empty when the taps already are such a multiple.
  std::vector<int16_t> padded_table_;
  std::vector<int16_t> history_;  // N - 1 + 1024 samples, then 16 the vector loops may read
  size_t held_ = 0;
  size_t skip_ = 0;
  uint32_t phase_ = 0;
  bool lanes_exact_ = false;  // the vector loops' 32-bit lanes cannot wrap on this table
  bool streams_exact_ = false;  // nor those of the AVX-512 down-sampling loop
  bool stream_windows_ = false;  // nor those of its windowed form
  bool quiet_ = true;         // the held history is all zeros
};

class RateConverter {
 public:
  // A converter for input blocks of block_length samples.
  static std::expected<RateConverter, ResampleError> create(uint32_t input_rate, uint32_t output_rate,
                                                            size_t block_length);

  // Converts one input block and fills the whole output block: a short result
  // (the first block's look-ahead) is preceded by zeros, a long one is cut,
  // and a failed conversion gives zeros.
  void convert(std::span<const int16_t> input, std::span<int16_t> output);
  // The block convert() would write into `output`, without the copy where
  // the converter's own buffer holds it: a view of that buffer (valid until
  // the next conversion), else `output`, written as convert() writes it.
  std::span<const int16_t> converted(std::span<const int16_t> input, std::span<int16_t> output);
  // Room where the next input block of `length` samples may be written in
  // place (Resampler::input_room), and converted() over the block written
  // there.
  std::span<int16_t> input_room(size_t length) { return resampler_.input_room(length); }
  std::span<const int16_t> converted_in_place(size_t length, std::span<int16_t> output);
  // A block of `length` zeros taken as convert() takes it, its output (all
  // zeros) not written, when the resampler is quiet and the block not too
  // long; false (and nothing taken) otherwise.
  bool take_silence(size_t length);

  Resampler& resampler() { return resampler_; }
  const Resampler& resampler() const { return resampler_; }

 private:
  RateConverter(Resampler resampler, size_t scratch_length)
      : resampler_(std::move(resampler)), scratch_(scratch_length) {}
  // `output` as convert() fills it from the scratch after a conversion into
  // it that gave `produced`.
  void write_block(std::expected<size_t, ResampleError> produced, std::span<int16_t> output);
  // The first output.size() samples of the scratch as converted() leaves
  // them after a conversion into it that gave `produced`.
  std::span<const int16_t> block_of(std::expected<size_t, ResampleError> produced, std::span<int16_t> output);

  Resampler resampler_;
  std::vector<int16_t> scratch_;
};

}  // namespace tavrin::media
