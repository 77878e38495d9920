// The resampler: its shape and refusals, bit-exact tables and outputs against
// vectors computed independently from the algorithm's definition (see
// data/resample_reference.py), and what the filter does to real signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/allocation_counter.hpp"
#include "media/resample.hpp"
#include "media/resample_table.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

uint64_t fnv1a(std::span<const int16_t> values) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int16_t v : values) {
    const auto u = static_cast<uint16_t>(v);
    for (uint8_t byte : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
      h ^= byte;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

Resampler make(uint32_t in, uint32_t out) {
  auto r = Resampler::create(in, out);
  EXPECT_TRUE(r.has_value()) << in << " to " << out;
  return std::move(*r);
}

// The same pseudo-random input the reference script draws.
std::vector<int16_t> reference_noise(size_t count, int32_t peak, uint64_t seed) {
  return codec_test::noise(count, peak, seed);
}

TEST(Resampler, ShapeFollowsTheRates) {
  struct Case {
    uint32_t in, out, phases, step, taps;
  };
  const Case cases[] = {
      {8000, 8000, 1, 1, 1},        {8000, 48000, 6, 1, 64},     {48000, 8000, 1, 6, 384},
      {48000, 6000, 1, 8, 512},     {44100, 8000, 80, 441, 354}, {16000, 48000, 3, 1, 64},
      {48000, 16000, 1, 3, 192},    {8000, 44100, 441, 80, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " to " << c.out);
    const auto r = make(c.in, c.out);
    EXPECT_EQ(r.phases(), c.phases);
    EXPECT_EQ(r.step(), c.step);
    EXPECT_EQ(r.taps(), c.taps);
    EXPECT_EQ(r.table().size(), c.in == c.out ? 0u : size_t{c.phases} * c.taps);
  }
}

TEST(Resampler, RefusesImpossibleRates) {
  struct Case {
    uint32_t in, out;
    ResampleError error;
    const char* text;
  };
  const Case cases[] = {
      {0, 8000, {ResampleErrorKind::ZeroRate, 0, 8000}, "cannot resample from 0 Hz to 8000 Hz: a rate is zero"},
      {8000, 0, {ResampleErrorKind::ZeroRate, 8000, 0}, "cannot resample from 8000 Hz to 0 Hz: a rate is zero"},
      {48000, 5999, {ResampleErrorKind::DownsamplingTooFar, 48000, 5999},
       "cannot resample from 48000 Hz down to 5999 Hz: more than 8 to 1"},
      {48000, 47999, {ResampleErrorKind::TableTooLarge, 47999, 66},
       "a filter of 47999 phases and 66 taps exceeds 65536 coefficients"},
      {8000, 4294967295u, {ResampleErrorKind::TableTooLarge, 858993459u, 64},
       "a filter of 858993459 phases and 64 taps exceeds 65536 coefficients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " to " << c.out);
    const auto r = Resampler::create(c.in, c.out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(Resampler, EveryPhaseHasUnityGain) {
  for (auto [in, out] : {std::pair{8000u, 48000u}, {48000u, 8000u}, {44100u, 8000u}, {8000u, 44100u},
                         {16000u, 48000u}, {48000u, 6000u}, {11025u, 16000u}}) {
    SCOPED_TRACE(testing::Message() << in << " to " << out);
    const auto r = make(in, out);
    for (uint32_t j = 0; j < r.phases(); ++j) {
      int64_t sum = 0;
      for (int16_t c : r.table().subspan(size_t{j} * r.taps(), r.taps())) sum += c;
      ASSERT_EQ(sum, 32768) << "phase " << j;
    }
  }
}

TEST(Resampler, TrigonometryIsAccurate) {
  // The fixed-point sine and cosine stay within 1e-7 of the
  // true values over whole turns, both signs of angle.
  for (int64_t a = -4000; a <= 4000; a += 7) {
    const double angle = 3.14159265358979323846 * static_cast<double>(a) / 1000.0;
    EXPECT_NEAR(static_cast<double>(cos_q30(a, 1000)) / (1 << 30), std::cos(angle), 1e-7) << a;
    EXPECT_NEAR(static_cast<double>(sin_q30(a, 1000)) / (1 << 30), std::sin(angle), 1e-7) << a;
  }
}

class ReferenceVectors : public ::testing::Test {
 protected:
  static std::vector<std::string> lines(const std::string& kind) {
    std::ifstream file(std::string(TAVRIN_TEST_DATA_DIR) + "/resample_vectors.txt");
    EXPECT_TRUE(file.is_open());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind(kind + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(ReferenceVectors, TablesAreBitExact) {
  const auto tables = lines("table");
  ASSERT_EQ(tables.size(), 8u);
  for (const auto& line : tables) {
    std::istringstream in(line);
    std::string kind;
    uint32_t from = 0, to = 0;
    size_t count = 0;
    uint64_t hash = 0;
    in >> kind >> from >> to >> count >> hash;
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    const auto r = make(from, to);
    ASSERT_EQ(r.table().size(), count);
    for (size_t i = 0; i < 80; ++i) {
      int value = 0;
      in >> value;
      ASSERT_EQ(r.table()[i], value) << "coefficient " << i;
    }
    EXPECT_EQ(fnv1a(r.table()), hash);
  }
}

TEST_F(ReferenceVectors, OutputsAreBitExactWhateverTheChunking) {
  const auto outputs = lines("output");
  ASSERT_EQ(outputs.size(), 8u);
  for (const auto& line : outputs) {
    std::istringstream in(line);
    std::string kind, chunk_text;
    uint32_t from = 0, to = 0;
    int32_t peak = 0;
    uint64_t seed = 0, hash = 0;
    size_t count = 0;
    in >> kind >> from >> to >> peak >> seed >> chunk_text >> count >> hash;
    SCOPED_TRACE(testing::Message() << from << " to " << to << " in chunks " << chunk_text);
    std::vector<size_t> chunks;
    std::istringstream chunk_in(chunk_text);
    for (std::string piece; std::getline(chunk_in, piece, ',');) chunks.push_back(std::stoul(piece));
    size_t total = 0;
    for (size_t c : chunks) total += c;
    const auto input = reference_noise(total, peak, seed);

    auto r = make(from, to);
    std::vector<int16_t> output;
    size_t at = 0;
    for (size_t c : chunks) {
      std::vector<int16_t> piece(r.max_output(c));
      const auto n = r.process(std::span(input).subspan(at, c), piece);
      ASSERT_TRUE(n.has_value());
      output.insert(output.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n));
      at += c;
    }
    ASSERT_EQ(output.size(), count);
    for (size_t i = 0; i < 120 && i < count; ++i) {
      int value = 0;
      in >> value;
      ASSERT_EQ(output[i], value) << "output " << i;
    }
    EXPECT_EQ(fnv1a(output), hash);
  }
}

TEST(Resampler, EqualRatesCopy) {
  auto r = make(16000, 16000);
  const auto input = codec_test::noise(333, 30000, 3);
  std::vector<int16_t> output(333);
  ASSERT_EQ(r.process(input, output), 333u);
  EXPECT_EQ(output, input);
  std::vector<int16_t> small(332);
  EXPECT_EQ(r.process(input, small).error(), (ResampleError{ResampleErrorKind::OutputTooSmall, 333, 332}));
}

TEST(Resampler, TooSmallOutputConsumesNothing) {
  const auto input = codec_test::noise(480, 20000, 5);
  auto a = make(8000, 48000);
  auto b = make(8000, 48000);
  std::vector<int16_t> small(2880);
  EXPECT_EQ(a.process(std::span(input).first(480), small).error(),
            (ResampleError{ResampleErrorKind::OutputTooSmall, 2881, 2880}));
  std::vector<int16_t> out_a(2881), out_b(2881);
  const auto na = a.process(input, out_a);
  const auto nb = b.process(input, out_b);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(*na, *nb);
  EXPECT_EQ(out_a, out_b);
}

TEST(Resampler, LookAheadThenWholeBlocks) {
  auto r = make(8000, 48000);
  const auto input = codec_test::noise(160 * 10, 10000, 9);
  std::vector<int16_t> out(961);
  for (int block = 0; block < 10; ++block) {
    const auto n = r.process(std::span(input).subspan(size_t(block) * 160, 160), out);
    ASSERT_TRUE(n.has_value());
    if (block == 0) {
      EXPECT_EQ(*n, 768u);  // short by the 32-sample look-ahead
    } else {
      EXPECT_EQ(*n, 960u) << "block " << block;
    }
  }
}

TEST(Resampler, ConstantPassesUnchanged) {
  for (auto [in, out] : {std::pair{8000u, 48000u}, {48000u, 8000u}, {44100u, 16000u}, {16000u, 44100u}}) {
    SCOPED_TRACE(testing::Message() << in << " to " << out);
    auto r = make(in, out);
    const std::vector<int16_t> input(in / 10, 1000);
    std::vector<int16_t> output(r.max_output(input.size()));
    const auto n = r.process(input, output);
    ASSERT_TRUE(n.has_value());
    // Past the leading zeros of the history and the filter's length.
    for (size_t i = r.max_output(r.taps()) + 1; i < *n; ++i) ASSERT_EQ(output[i], 1000) << i;
  }
}

TEST(Resampler, ResetStartsAfresh) {
  const auto input = codec_test::noise(500, 20000, 21);
  auto r = make(16000, 48000);
  std::vector<int16_t> first(r.max_output(500)), second(r.max_output(500));
  const auto n1 = r.process(input, first);
  r.reset();
  const auto n2 = r.process(input, second);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(first, second);
}

// A 1 kHz sine through 8 kHz -> 48 kHz -> 8 kHz keeps its level and frequency,
// and the same holds at the intermediate rate.
TEST(Resampler, SameStreamAndItsCopy) {
  // Two 48 to 16 kHz resamplers (and one 16 to 8 kHz): fresh ones hold the
  // same stream; a different 960-sample block apart, or other rates, not;
  // one that copies the other's stream then gives, over 20 further blocks of
  // noise from a fixed generator, what a third fed the first one's input all
  // along gives.
  uint64_t seed = 7;
  const auto noise = [&seed](size_t n) { return codec_test::noise(n, 32767, ++seed); };
  Resampler first = *Resampler::create(48000, 16000);
  Resampler second = *Resampler::create(48000, 16000);
  Resampler third = *Resampler::create(48000, 16000);
  const Resampler other_rates = *Resampler::create(16000, 8000);
  EXPECT_TRUE(first.same_stream(second));
  EXPECT_FALSE(first.same_stream(other_rates));
  std::vector<int16_t> out(first.max_output(960)), copied(out.size()), plain(out.size());
  const auto block = noise(960);
  ASSERT_TRUE(first.process(block, out).has_value());
  ASSERT_TRUE(third.process(block, out).has_value());
  ASSERT_TRUE(second.process(noise(960), out).has_value());
  EXPECT_FALSE(first.same_stream(second));
  EXPECT_TRUE(first.same_stream(third));
  second.copy_stream(first);
  EXPECT_TRUE(second.same_stream(first));
  size_t compared = 0;
  for (int i = 0; i < 20; ++i) {
    const auto next = noise(960);
    const auto n = second.process(next, copied);
    const auto m = third.process(next, plain);
    ASSERT_TRUE(n.has_value() && m.has_value());
    ASSERT_EQ(*n, *m);
    ASSERT_EQ(copied, plain) << "block " << i;
    compared += *n;
  }
  EXPECT_EQ(compared, 20u * 320);
}

TEST(Resampler, SineRoundTripKeepsLevelAndFrequency) {
  for (double frequency : {300.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(frequency);
    const auto input = codec_test::sine(8000, frequency, 8000.0, 16000.0);
    auto up = make(8000, 48000);
    auto down = make(48000, 8000);
    std::vector<int16_t> wide, back;
    std::vector<int16_t> block(961), narrow(161);
    for (size_t at = 0; at < input.size(); at += 160) {
      const auto n = up.process(std::span(input).subspan(at, 160), block);
      ASSERT_TRUE(n.has_value());
      wide.insert(wide.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(*n));
    }
    for (size_t at = 0; at + 960 <= wide.size(); at += 960) {
      const auto n = down.process(std::span(wide).subspan(at, 960), narrow);
      ASSERT_TRUE(n.has_value());
      back.insert(back.end(), narrow.begin(), narrow.begin() + static_cast<ptrdiff_t>(*n));
    }
    const auto steady_wide = std::span(wide).subspan(4800, 24000);
    const auto steady_back = std::span(back).subspan(800, 4000);
    const double in_level = codec_test::rms(std::span(input).subspan(800, 4000));
    EXPECT_NEAR(codec_test::db(codec_test::rms(steady_wide) / in_level), 0.0, 0.1);
    EXPECT_NEAR(codec_test::db(codec_test::rms(steady_back) / in_level), 0.0, 0.2);
    EXPECT_EQ(codec_test::dominant_frequency(steady_wide, 48000.0, frequency - 20, frequency + 20), frequency);
    EXPECT_EQ(codec_test::dominant_frequency(steady_back, 8000.0, frequency - 20, frequency + 20), frequency);
    // Little else is left: the tone carries nearly all the power.
    const double tone = codec_test::tone_amplitude(steady_back, frequency, 8000.0) / std::sqrt(2.0);
    EXPECT_GT(codec_test::db(tone / codec_test::rms(steady_back)), -0.05);
  }
}

TEST(Resampler, SteadyStateAllocatesNothing) {
  auto r = make(8000, 48000);
  auto converter = RateConverter::create(48000, 8000, 960);
  ASSERT_TRUE(converter.has_value());
  const auto input = codec_test::sine(160, 1000.0, 8000.0, 10000.0);
  std::vector<int16_t> wide(961), narrow(160);
  const size_t before = test::allocations_on_this_thread();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(r.process(input, wide).has_value());
    converter->convert(std::span(wide).first(960), narrow);
  }
  EXPECT_EQ(test::allocations_on_this_thread(), before);
  // The counter does see allocations.
  auto counted = std::make_unique<int>(1);
  EXPECT_EQ(test::allocations_on_this_thread(), before + 1);
}

TEST(RateConverter, FirstBlockLeadsWithZerosThenFollowsSeamlessly) {
  const auto input = codec_test::noise(160 * 6, 20000, 31);
  auto converter = RateConverter::create(8000, 48000, 160);
  ASSERT_TRUE(converter.has_value());
  auto reference = make(8000, 48000);
  std::vector<int16_t> converted, plain;
  std::vector<int16_t> block(960), scratch(961);
  for (size_t at = 0; at < input.size(); at += 160) {
    const auto piece = std::span(input).subspan(at, 160);
    converter->convert(piece, block);
    converted.insert(converted.end(), block.begin(), block.end());
    const auto n = reference.process(piece, scratch);
    plain.insert(plain.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(*n));
  }
  // 192 zeros (32 input samples of look-ahead), then the stream itself.
  ASSERT_EQ(converted.size(), plain.size() + 192);
  for (size_t i = 0; i < 192; ++i) ASSERT_EQ(converted[i], 0);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), converted.begin() + 192));
}

TEST(RateConverter, CutsLongResultsAndZeroesFailures) {
  auto converter = RateConverter::create(48000, 8000, 960);
  ASSERT_TRUE(converter.has_value());
  const std::vector<int16_t> loud(960, 5000);
  std::vector<int16_t> out(100, 7);
  converter->convert(loud, out);  // 160 or so produced, 100 kept
  EXPECT_EQ(out.back(), 5000);
  const std::vector<int16_t> oversized(4000, 5000);
  converter->convert(oversized, out);  // more than the block: refused
  for (int16_t v : out) ASSERT_EQ(v, 0);

  auto same = RateConverter::create(8000, 8000, 160);
  ASSERT_TRUE(same.has_value());
  const auto input = codec_test::noise(160, 1000, 1);
  std::vector<int16_t> copy(160);
  same->convert(input, copy);
  EXPECT_EQ(copy, input);

  EXPECT_EQ(RateConverter::create(0, 8000, 160).error().kind, ResampleErrorKind::ZeroRate);
}

// Rate pairs both ways and the same rate, each with its block and an output
// block shorter or longer than the converter's scratch.
struct ConverterRow {
  uint32_t from, to;
  size_t block, output;
};
constexpr ConverterRow kConverterRows[] = {
    {16000, 48000, 320, 960}, {48000, 16000, 960, 320}, {8000, 48000, 160, 960},  {48000, 8000, 960, 160},
    {48000, 8000, 960, 100},  {48000, 32000, 960, 700}, {16000, 16000, 320, 320}, {16000, 48000, 320, 1000},
};

// converted() gives, block by block, exactly what convert() writes: two
// converters fed the same noise in blocks of their length (a too-long block
// every seventh, which convert() refuses with zeros), for rate pairs both
// ways and the same rate, into outputs of the 20 ms block, shorter (a long
// result cut) and longer (a short one led by zeros) than the converter's
// own buffer.
TEST(RateConverter, ConvertedViewsWhatConvertWrites) {
  size_t blocks = 0, refused = 0;
  for (const ConverterRow& row : kConverterRows) {
    SCOPED_TRACE(testing::Message() << row.from << " to " << row.to << ", output " << row.output);
    auto plain = RateConverter::create(row.from, row.to, row.block);
    auto viewed = RateConverter::create(row.from, row.to, row.block);
    ASSERT_TRUE(plain.has_value() && viewed.has_value());
    const auto input = codec_test::noise(row.block * 40, 30000, 7);
    std::vector<int16_t> want(row.output), room(row.output);
    for (size_t at = 0, n = 0; at < input.size(); at += row.block, ++n) {
      const size_t length = n % 7 == 6 ? std::min(input.size() - at, row.block * 4) : row.block;
      if (length != row.block) ++refused;
      const auto piece = std::span(input).subspan(at, length);
      plain->convert(piece, want);
      const std::span<const int16_t> got = viewed->converted(piece, room);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "block " << n;
      ++blocks;
    }
  }
  // Forty blocks a row, five of them too long.
  EXPECT_EQ(blocks, 8u * 40);
  EXPECT_EQ(refused, 8u * 5);
}

TEST(RateConverter, ConvertedInPlaceMatchesConverted) {
  // Blocks written where input_room() points and converted in place against
  // the same blocks through converted(), for rate pairs both ways, the same
  // rate (no room), outputs shorter and longer than the scratch: noise with
  // stretches of silence (a history going quiet and waking), and every
  // seventh block too long for the room, which goes through converted().
  size_t placed_blocks = 0, blocks = 0;
  for (const ConverterRow& row : kConverterRows) {
    SCOPED_TRACE(testing::Message() << row.from << " to " << row.to << ", output " << row.output);
    auto plain = RateConverter::create(row.from, row.to, row.block);
    auto placed = RateConverter::create(row.from, row.to, row.block);
    ASSERT_TRUE(plain.has_value() && placed.has_value());
    auto input = codec_test::noise(row.block * 40, 30000, 11);
    for (size_t i = 0; i < input.size(); ++i) {
      if ((i / row.block) % 9 >= 6) input[i] = 0;
    }
    std::vector<int16_t> want_room(row.output), got_room(row.output);
    for (size_t at = 0, n = 0; at < input.size(); at += row.block, ++n) {
      const size_t length = n % 7 == 6 ? std::min(input.size() - at, row.block * 4) : row.block;
      const auto piece = std::span(input).subspan(at, length);
      const std::span<const int16_t> want = plain->converted(piece, want_room);
      const std::span<int16_t> room = placed->input_room(length);
      std::span<const int16_t> got;
      if (room.empty()) {
        got = placed->converted(piece, got_room);
      } else {
        ASSERT_EQ(room.size(), length);
        std::copy(piece.begin(), piece.end(), room.begin());
        got = placed->converted_in_place(length, got_room);
        ++placed_blocks;
      }
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "block " << n;
      ASSERT_TRUE(placed->resampler().same_stream(plain->resampler())) << "block " << n;
      ++blocks;
    }
  }
  EXPECT_EQ(blocks, 8u * 40);
  // Every row but the one at the same rate takes its blocks of 20 ms in place.
  EXPECT_GE(placed_blocks, 7u * 34);
}

// Taking zeros without forming the outputs moves a quiet resampler on as
// processing them does: for rate pairs both ways and the same rate, a
// stream of noise bursts and silences of 1 to 3000 samples (past the
// history's room of 1024, and some silences long enough for the history to
// go quiet), one resampler taking each silence it can and the other
// processing it. The counts must agree, the two must hold the same stream
// after each piece, and every output of the bursts must be the same; the
// same through RateConverter in blocks of 20 ms.
TEST(Resampler, TakingSilenceMatchesProcessingIt) {
  const std::pair<uint32_t, uint32_t> pairs[] = {{16000, 48000}, {48000, 16000}, {8000, 48000},
                                                 {48000, 8000},  {44100, 8000},  {56000, 8000},
                                                 {16000, 16000}};
  const size_t lengths[] = {1, 7, 160, 320, 960, 1023, 1024, 1025, 1027, 1500, 3000};
  size_t taken = 0, blocks_taken = 0;
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    auto processed = make(from, to);
    auto took = make(from, to);
    const auto burst = codec_test::noise(500, 25000, from + to);
    for (size_t n = 0; n < 3 * std::size(lengths); ++n) {
      const size_t length = lengths[n % std::size(lengths)];
      std::vector<int16_t> out(processed.max_output(length)), other(took.max_output(burst.size()));
      if (took.quiet()) {
        const std::vector<int16_t> zeros(length, 0);
        const auto n_processed = processed.process(zeros, out);
        ASSERT_TRUE(n_processed.has_value());
        ASSERT_EQ(took.take_silence(length, out.size()), *n_processed) << "piece " << n;
        ++taken;
      } else {
        const std::vector<int16_t> zeros(length, 0);
        std::vector<int16_t> out_took(took.max_output(length));
        ASSERT_TRUE(processed.process(zeros, out).has_value());
        ASSERT_TRUE(took.process(zeros, out_took).has_value());
        ASSERT_EQ(out, out_took) << "piece " << n;
      }
      ASSERT_TRUE(took.same_stream(processed)) << "piece " << n;
      // A burst after every third silence.
      if (n % 3 == 2) {
        std::vector<int16_t> want(processed.max_output(burst.size()));
        const auto a = processed.process(burst, want);
        const auto b = took.process(burst, other);
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_EQ(std::vector<int16_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(*a)),
                  std::vector<int16_t>(other.begin(), other.begin() + static_cast<ptrdiff_t>(*b)))
            << "burst after piece " << n;
      }
    }

    const size_t block = from / 50;
    auto plain = RateConverter::create(from, to, block);
    auto quick = RateConverter::create(from, to, block);
    ASSERT_TRUE(plain.has_value() && quick.has_value());
    std::vector<int16_t> want(to / 50), got(to / 50);
    for (size_t tick = 0; tick < 30; ++tick) {
      const bool talking = tick % 10 < 3;
      const std::vector<int16_t> frame =
          talking ? codec_test::noise(block, 20000, tick) : std::vector<int16_t>(block, 0);
      plain->convert(frame, want);
      if (!talking && quick->take_silence(block)) {
        ++blocks_taken;
        for (int16_t& v : got) v = 0;
      } else {
        quick->convert(frame, got);
      }
      ASSERT_EQ(got, want) << "tick " << tick;
      ASSERT_TRUE(quick->resampler().same_stream(plain->resampler())) << "tick " << tick;
    }
    // Too long a block is refused, and nothing taken.
    EXPECT_FALSE(quick->take_silence(block * 4));
  }
  // The first three silences of every stream meet a quiet history, and
  // later ones once a silence has outlasted the filter.
  EXPECT_GE(taken, std::size(pairs) * 3);
  EXPECT_GE(blocks_taken, std::size(pairs) * 3 * 5);
}

}  // namespace
}  // namespace tavrin::media
