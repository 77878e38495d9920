// Resampler and RateConverter: the polyphase filter run over a history of
// buffered input, and the fixed-block wrapper around it.
#include "media/resample.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "media/resample_kernels.hpp"
#include "media/resample_table.hpp"
#include "util/text.hpp"

namespace tavrin::media {
namespace {

// Room for new input in one pass of the filter: a 20 ms block at 48 kHz fits.
constexpr size_t kHistoryRoom = 1024;
constexpr uint64_t kMaxCoefficients = 65536;
constexpr size_t kVectorTaps = 16;  // the vector loops read whole groups of 16 taps

size_t padded_taps(size_t taps) { return (taps + kVectorTaps - 1) / kVectorTaps * kVectorTaps; }

// Whether the vector loops' 32-bit sums stay exact on this table: in every
// phase, the taps with k mod 8 in 0..3 and those with k mod 8 in 4..7 each
// have absolute values adding up to at most 65535 (resample_vector.cpp says
// why).
bool lanes_stay_exact(std::span<const int16_t> table, size_t taps) {
  for (size_t start = 0; start < table.size(); start += taps) {
    int64_t halves[2] = {};
    for (size_t k = 0; k < taps; ++k) halves[(k % 8) / 4] += std::abs(int64_t{table[start + k]});
    if (halves[0] > 65535 || halves[1] > 65535) return false;
  }
  return true;
}

// The filter loop over a history of zeros: every output is 0 (written when
// asked), and the cursor moves exactly as in the other loops (one output per
// window that fits, while room remains). After j outputs the read position has grown by
// (phase + j x step) / phases, so the windows that fit are those with
// phase + j x step < (filled - taps - position + 1) x phases.
size_t filter_silence(const detail::FilterShape& shape, const int16_t*, size_t filled, int16_t* out, size_t room,
                      detail::FilterCursor& cursor, bool write) {
  if (cursor.position + shape.taps > filled || room == 0) return 0;
  const uint64_t phases = shape.phases;
  const uint64_t step = uint64_t{shape.whole_steps} * phases + shape.remainder;
  const uint64_t limit = (filled - shape.taps - cursor.position + 1) * phases;
  const uint64_t fitting = (limit - cursor.phase - 1) / step + 1;
  const size_t written = static_cast<size_t>(std::min<uint64_t>(fitting, room));
  if (write) std::fill_n(out, written, int16_t{0});
  const uint64_t moved = cursor.phase + written * step;
  cursor.position += static_cast<size_t>(moved / phases);
  cursor.phase = static_cast<uint32_t>(moved % phases);
  return written;
}

size_t write_silence(const detail::FilterShape& shape, const int16_t* history, size_t filled, int16_t* out, size_t room,
                     detail::FilterCursor& cursor) {
  return filter_silence(shape, history, filled, out, room, cursor, true);
}

// The same for the AVX-512 loop of one-phase (whole-factor down-sampling)
// tables, whose two halves are the taps k with (k / (2 x step)) mod 2 equal
// to 0 and to 1.
bool streams_stay_exact(std::span<const int16_t> table, size_t taps, uint32_t phases, uint32_t step) {
  if (phases != 1 || table.size() != taps) return false;
  int64_t halves[2] = {};
  for (size_t k = 0; k < taps; ++k) halves[(k / (2 * size_t{step})) % 2] += std::abs(int64_t{table[k]});
  return halves[0] <= 65535 && halves[1] <= 65535;
}

// The same for the windowed form of that loop, which reads stream r's taps
// s_r[i] = c[M i + r] (64 of them) with s_r[0], s_r[1], s_r[62] and s_r[63]
// zeros: even outputs add pairs j = 1 to 30 of taps 2j and 2j + 1, odd ones
// pairs j = 1 to 31 of taps 2j - 1 and 2j, each to the half of j mod 2.
bool stream_windows_stay_exact(std::span<const int16_t> table, size_t taps, uint32_t phases, uint32_t step) {
  constexpr size_t kStreamTaps = 64;
  if (phases != 1 || step < 2 || table.size() != taps || taps != kStreamTaps * step) return false;
  const auto tap = [&](size_t r, size_t i) { return std::abs(int64_t{table[step * i + r]}); };
  int64_t even[2] = {}, odd[2] = {};
  for (size_t r = 0; r < step; ++r) {
    if (tap(r, 0) != 0 || tap(r, 1) != 0 || tap(r, kStreamTaps - 2) != 0 || tap(r, kStreamTaps - 1) != 0) return false;
    for (size_t j = 1; j < kStreamTaps / 2; ++j) {
      odd[j % 2] += tap(r, 2 * j - 1) + tap(r, 2 * j);
      if (j + 1 < kStreamTaps / 2) even[j % 2] += tap(r, 2 * j) + tap(r, 2 * j + 1);
    }
  }
  return std::max({even[0], even[1], odd[0], odd[1]}) <= 65535;
}

bool all_zero(std::span<const int16_t> samples) {
  int16_t any = 0;
  for (const int16_t s : samples) any |= s;
  return any == 0;
}

}  // namespace

std::string ResampleError::message() const {
  switch (kind) {
    case ResampleErrorKind::ZeroRate:
      return util::format("cannot resample from {} Hz to {} Hz: a rate is zero", {first, second});
    case ResampleErrorKind::DownsamplingTooFar:
      return util::format("cannot resample from {} Hz down to {} Hz: more than 8 to 1", {first, second});
    case ResampleErrorKind::TableTooLarge:
      return util::format("a filter of {} phases and {} taps exceeds 65536 coefficients", {first, second});
    case ResampleErrorKind::OutputTooSmall:
      return util::format("{} output samples needed, room for {}", {first, second});
  }
  return "resampler error";
}

std::expected<Resampler, ResampleError> Resampler::create(uint32_t input_rate, uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) {
    return std::unexpected(ResampleError{ResampleErrorKind::ZeroRate, input_rate, output_rate});
  }
  if (uint64_t{output_rate} * 8 < input_rate) {
    return std::unexpected(ResampleError{ResampleErrorKind::DownsamplingTooFar, input_rate, output_rate});
  }
  Resampler r;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  const uint32_t g = std::gcd(input_rate, output_rate);
  r.phases_ = output_rate / g;
  r.step_ = input_rate / g;
  uint64_t taps = 1;
  if (output_rate < input_rate) {
    taps = 2 * ((uint64_t{32} * input_rate + output_rate - 1) / output_rate);
  } else if (output_rate > input_rate) {
    taps = 64;
  }
  if (uint64_t{r.phases_} * taps > kMaxCoefficients) {
    return std::unexpected(ResampleError{ResampleErrorKind::TableTooLarge, r.phases_, taps});
  }
  r.taps_ = static_cast<uint32_t>(taps);
  if (input_rate != output_rate) r.table_ = build_resample_table(r.phases_, r.step_, r.taps_);
  const size_t stride = padded_taps(r.taps_);
  if (stride != r.taps_ && !r.table_.empty()) {
    r.padded_table_.assign(size_t{r.phases_} * stride, 0);
    for (size_t j = 0; j < r.phases_; ++j) {
      std::copy_n(r.table_.begin() + static_cast<ptrdiff_t>(j * r.taps_), r.taps_,
                  r.padded_table_.begin() + static_cast<ptrdiff_t>(j * stride));
    }
  }
  r.lanes_exact_ = lanes_stay_exact(r.table_, r.taps_);
  r.streams_exact_ = streams_stay_exact(r.table_, r.taps_, r.phases_, r.step_);
  r.stream_windows_ = r.streams_exact_ && stream_windows_stay_exact(r.table_, r.taps_, r.phases_, r.step_);
  r.history_.assign(r.taps_ - 1 + kHistoryRoom + kVectorTaps, 0);
  r.reset();
  return r;
}

void Resampler::reset() {
  std::fill(history_.begin(), history_.end(), int16_t{0});
  held_ = (taps_ - 1) / 2;
  skip_ = 0;
  phase_ = 0;
  quiet_ = true;
}

bool Resampler::same_stream(const Resampler& other) const {
  return input_rate_ == other.input_rate_ && output_rate_ == other.output_rate_ && held_ == other.held_ &&
         skip_ == other.skip_ && phase_ == other.phase_ && quiet_ == other.quiet_ &&
         std::equal(history_.begin(), history_.begin() + static_cast<ptrdiff_t>(held_), other.history_.begin());
}

void Resampler::copy_stream(const Resampler& other) {
  std::copy_n(other.history_.begin(), other.held_, history_.begin());
  held_ = other.held_;
  skip_ = other.skip_;
  phase_ = other.phase_;
  quiet_ = other.quiet_;
}

size_t Resampler::max_output(size_t input_length) const {
  if (input_rate_ == output_rate_) return input_length;
  size_t product = 0;
  if (__builtin_mul_overflow(input_length, size_t{phases_}, &product)) product = SIZE_MAX;
  const size_t quotient = product / step_;
  return quotient == SIZE_MAX ? SIZE_MAX : quotient + 1;
}

std::expected<size_t, ResampleError> Resampler::process(std::span<const int16_t> input,
                                                        std::span<int16_t> output) {
  const size_t required = max_output(input.size());
  if (output.size() < required) {
    return std::unexpected(ResampleError{ResampleErrorKind::OutputTooSmall, required, output.size()});
  }
  if (input_rate_ == output_rate_) {
    std::copy(input.begin(), input.end(), output.begin());
    return input.size();
  }
  return run(input, output);
}

std::span<int16_t> Resampler::input_room(size_t length) {
  const size_t capacity = history_.size() - kVectorTaps;
  if (input_rate_ == output_rate_ || skip_ != 0 || capacity - held_ < length) return {};
  return std::span(history_).subspan(held_, length);
}

std::expected<size_t, ResampleError> Resampler::process_in_place(size_t length, std::span<int16_t> output) {
  return process(std::span(history_).subspan(held_, length), output);
}

size_t Resampler::run(std::span<const int16_t> input, std::span<int16_t> output) {
  const ResamplePath path = lanes_exact_ ? resample_path() : ResamplePath::Portable;
  const bool padded = path != ResamplePath::Portable && !padded_table_.empty();
  const detail::FilterShape shape{
      .table = padded ? padded_table_.data() : table_.data(),
      .stride = padded ? padded_taps(taps_) : taps_,
      .taps = taps_,
      .phases = phases_,
      .whole_steps = step_ / phases_,
      .remainder = step_ % phases_,
      .streams_exact = streams_exact_,
      .stream_windows = stream_windows_,
  };
  // Silence into a history of silence gives silence: the outputs are zeros
  // whatever loop runs, so none of the sums is formed.
  const bool silent = quiet_ && all_zero(input);
  const detail::FilterLoop filter = silent ? write_silence : detail::filter_loop(path);
  // The vector loops may read up to 15 samples past the last whole window.
  const size_t capacity = history_.size() - kVectorTaps;
  size_t written = 0;
  size_t at = 0;
  while (at < input.size()) {
    const size_t skipped = std::min(skip_, input.size() - at);
    skip_ -= skipped;
    at += skipped;
    const size_t copied = std::min(capacity - held_, input.size() - at);
    // Input written in place (process_in_place) is where it goes already.
    if (input.data() + at != history_.data() + held_) {
      std::copy_n(input.begin() + static_cast<ptrdiff_t>(at), copied, history_.begin() + static_cast<ptrdiff_t>(held_));
    }
    at += copied;
    const size_t filled = held_ + copied;

    detail::FilterCursor cursor{.position = 0, .phase = phase_};
    written += filter(shape, history_.data(), filled, output.data() + written, output.size() - written, cursor);
    phase_ = cursor.phase;
    const size_t position = cursor.position;

    if (position < filled) {
      std::copy(history_.begin() + static_cast<ptrdiff_t>(position), history_.begin() + static_cast<ptrdiff_t>(filled),
                history_.begin());
      held_ = filled - position;
    } else {
      held_ = 0;
      skip_ = position - filled;
    }
    // The output room may be used up while input is left when a block is
    // longer than the history's room: max_output() bounds what the whole
    // block can produce, so the rest yields no output but still goes into
    // the history. Only a full history with no room left to write (a
    // miscount) ends the loop early, which keeps it from spinning.
    if (written == output.size() && held_ == capacity) break;
  }
  if (!silent) quiet_ = all_zero(std::span(history_.data(), held_));
  return written;
}

size_t Resampler::take_silence(size_t length, size_t room) {
  if (input_rate_ == output_rate_) return std::min(length, room);
  const detail::FilterShape shape{
      .taps = taps_,
      .phases = phases_,
      .whole_steps = step_ / phases_,
      .remainder = step_ % phases_,
  };
  // run() over zeros: the copied zeros land on the history, whose held part
  // is zeros already, so moving the rest to the front changes nothing.
  const size_t capacity = history_.size() - kVectorTaps;
  size_t written = 0;
  size_t at = 0;
  while (at < length) {
    const size_t skipped = std::min(skip_, length - at);
    skip_ -= skipped;
    at += skipped;
    const size_t copied = std::min(capacity - held_, length - at);
    std::fill_n(history_.begin() + static_cast<ptrdiff_t>(held_), copied, int16_t{0});
    at += copied;
    const size_t filled = held_ + copied;
    detail::FilterCursor cursor{.position = 0, .phase = phase_};
    written += filter_silence(shape, history_.data(), filled, nullptr, room - written, cursor, false);
    phase_ = cursor.phase;
    if (cursor.position < filled) {
      held_ = filled - cursor.position;
    } else {
      held_ = 0;
      skip_ = cursor.position - filled;
    }
    if (written == room && held_ == capacity) break;
  }
  return written;
}

std::expected<RateConverter, ResampleError> RateConverter::create(uint32_t input_rate, uint32_t output_rate,
                                                                  size_t block_length) {
  auto resampler = Resampler::create(input_rate, output_rate);
  if (!resampler) return std::unexpected(resampler.error());
  const size_t scratch = resampler->max_output(block_length);
  return RateConverter(std::move(*resampler), scratch);
}

void RateConverter::convert(std::span<const int16_t> input, std::span<int16_t> output) {
  write_block(resampler_.process(input, scratch_), output);
}

void RateConverter::write_block(std::expected<size_t, ResampleError> produced, std::span<int16_t> output) {
  if (!produced) {
    std::fill(output.begin(), output.end(), int16_t{0});
    return;
  }
  const size_t n = *produced;
  if (n >= output.size()) {
    std::copy_n(scratch_.begin(), output.size(), output.begin());
    return;
  }
  const size_t lead = output.size() - n;
  std::fill_n(output.begin(), lead, int16_t{0});
  std::copy_n(scratch_.begin(), n, output.begin() + static_cast<ptrdiff_t>(lead));
}

bool RateConverter::take_silence(size_t length) {
  if (!resampler_.quiet() || resampler_.max_output(length) > scratch_.size()) return false;
  resampler_.take_silence(length, scratch_.size());
  return true;
}

std::span<const int16_t> RateConverter::converted(std::span<const int16_t> input, std::span<int16_t> output) {
  if (scratch_.size() < output.size()) {
    convert(input, output);
    return output;
  }
  return block_of(resampler_.process(input, scratch_), output);
}

std::span<const int16_t> RateConverter::converted_in_place(size_t length, std::span<int16_t> output) {
  if (scratch_.size() < output.size()) {
    write_block(resampler_.process_in_place(length, scratch_), output);
    return output;
  }
  return block_of(resampler_.process_in_place(length, scratch_), output);
}

std::span<const int16_t> RateConverter::block_of(std::expected<size_t, ResampleError> produced,
                                                 std::span<int16_t> output) {
  const std::span<int16_t> block = std::span(scratch_).first(output.size());
  if (!produced) {
    std::fill(block.begin(), block.end(), int16_t{0});
    return block;
  }
  const size_t n = *produced;
  if (n < block.size()) {
    // A short result moves up behind its leading zeros.
    const size_t lead = block.size() - n;
    std::copy_backward(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(n), block.end());
    std::fill_n(block.begin(), lead, int16_t{0});
  }
  return block;
}

}  // namespace tavrin::media
