// The library's G.722 coder against the model in g722_reference.hpp (the
// first, plain version of the same code): on a table of edge signals and
// byte streams, and on thousands of seeded random segments run through one
// coder so that the predictors, scale factors and filter history carry from
// segment to segment, the bytes and the samples must be the same. Every
// stream is fed in pieces of awkward sizes so that state also crosses calls.
// Only 64 kbit/s exists, so there are no other modes to cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "g722_reference.hpp"
#include "media/g722.hpp"
#include "signals.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::media {
namespace {

namespace model = g722_reference;
using test_support::SeededDraws;

// Piece sizes in samples (encoder) or bytes (decoder), used in turn: odd
// ones drop a sample at the encoder exactly as a caller's odd frame would.
constexpr size_t kPieces[] = {320, 1, 2, 7, 160, 161, 17, 1000, 3, 640, 4097, 9, 8, 15, 16, 24};

// What the library and the model wrote, side by side.
template <typename Sample>
struct Outputs {
  std::vector<Sample> ours;
  std::vector<Sample> theirs;
};

// One piece through both coders (each a callable taking the input and the
// output span and returning the count written), into outputs of `room`
// elements: the counts must agree and nothing may be written past them.
template <typename Sample, typename Input, typename Ours, typename Theirs>
void run_piece(Ours ours, Theirs theirs, std::span<const Input> piece, size_t room, Outputs<Sample>& result) {
  constexpr auto kFill = static_cast<Sample>(0x5A);
  std::vector<Sample> a(room, kFill);
  std::vector<Sample> b(room, kFill);
  const size_t na = ours(piece, std::span(a));
  const size_t nb = theirs(piece, std::span(b));
  ASSERT_EQ(na, nb);
  for (size_t i = na; i < a.size(); ++i) ASSERT_EQ(a[i], kFill);
  result.ours.insert(result.ours.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na));
  result.theirs.insert(result.theirs.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(nb));
}

// A whole stream cut into kPieces in turn, from the given one, with room for
// all of each piece's output.
template <typename Sample, typename Input, typename Ours, typename Theirs>
Outputs<Sample> run_stream(Ours ours, Theirs theirs, std::span<const Input> input, size_t first_piece,
                           size_t (*room_for)(size_t)) {
  Outputs<Sample> result;
  size_t at = 0;
  for (size_t k = first_piece; at < input.size(); ++k) {
    const size_t size = std::min(kPieces[k % std::size(kPieces)], input.size() - at);
    run_piece<Sample>(ours, theirs, input.subspan(at, size), room_for(size), result);
    at += size;
  }
  return result;
}

size_t bytes_for_samples(size_t samples) { return samples / 2; }
size_t samples_for_bytes(size_t bytes) { return bytes * 2; }

// Callables over one coder of each side.
auto encoder_call(G722Encoder& coder) {
  return [&coder](std::span<const int16_t> in, std::span<uint8_t> out) { return g722_encode(coder, in, out); };
}
auto encoder_call(model::Encoder& coder) {
  return [&coder](std::span<const int16_t> in, std::span<uint8_t> out) { return model::encode(coder, in, out); };
}
auto decoder_call(G722Decoder& coder) {
  return [&coder](std::span<const uint8_t> in, std::span<int16_t> out) { return g722_decode(coder, in, out); };
}
auto decoder_call(model::Decoder& coder) {
  return [&coder](std::span<const uint8_t> in, std::span<int16_t> out) { return model::decode(coder, in, out); };
}

Outputs<uint8_t> encode_both(std::span<const int16_t> samples, size_t first_piece) {
  G722Encoder ours;
  model::Encoder theirs;
  return run_stream<uint8_t>(encoder_call(ours), encoder_call(theirs), samples, first_piece, bytes_for_samples);
}

Outputs<int16_t> decode_both(std::span<const uint8_t> bytes, size_t first_piece) {
  G722Decoder ours;
  model::Decoder theirs;
  return run_stream<int16_t>(decoder_call(ours), decoder_call(theirs), bytes, first_piece, samples_for_bytes);
}

template <typename T>
size_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  const auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(pa - a.begin());
}

struct Signal {
  std::string name;
  std::vector<int16_t> samples;
};

constexpr size_t kSecond = 16000;

std::vector<int16_t> square(size_t count, size_t period, int32_t amplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const bool high = (i / (period / 2)) % 2 != 0;
    out[i] = static_cast<int16_t>(high ? amplitude : -amplitude - (amplitude == 32767 ? 1 : 0));
  }
  return out;
}

// Edge signals, each a second long, plus seeded random ones.
std::vector<Signal> edge_signals() {
  std::vector<Signal> out;
  out.push_back({"silence", std::vector<int16_t>(kSecond, 0)});
  out.push_back({"dc_max", std::vector<int16_t>(kSecond, 32767)});
  out.push_back({"dc_min", std::vector<int16_t>(kSecond, -32768)});
  for (size_t period : {2, 4, 6, 8, 16, 37, 80, 200, 1000}) {
    out.push_back({"square_full_" + std::to_string(period), square(kSecond, period, 32767)});
  }
  out.push_back({"square_24000_200", square(kSecond, 200, 24000)});
  out.push_back({"square_16384_80", square(kSecond, 80, 16384)});
  {
    // A sine driven far past full scale and clipped.
    std::vector<int16_t> clipped(kSecond);
    for (size_t i = 0; i < kSecond; ++i) {
      const double v = 90000.0 * std::sin(2.0 * 3.14159265358979 * 700.0 * static_cast<double>(i) / 16000.0);
      clipped[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    out.push_back({"clipped_sine", clipped});
  }
  for (int32_t amplitude : {32767, -32768}) {
    for (size_t spacing : {2u, 3u, 500u, 997u}) {
      std::vector<int16_t> impulses(kSecond, 0);
      for (size_t i = 5; i < kSecond; i += spacing) {
        impulses[i] = static_cast<int16_t>(amplitude);
      }
      out.push_back({"impulses_" + std::to_string(amplitude) + "_" + std::to_string(spacing), impulses});
    }
  }
  out.push_back({"sine_7900_full", codec_test::sine(kSecond, 7900.0, 16000.0, 32767.0)});
  out.push_back({"sine_4000_full", codec_test::sine(kSecond, 4000.0, 16000.0, 32767.0)});
  out.push_back({"sine_1000_quiet", codec_test::sine(kSecond, 1000.0, 16000.0, 200.0)});
  out.push_back({"voiced", codec_test::voiced(kSecond, 16000.0, 16000.0)});
  out.push_back({"voiced_loud", codec_test::voiced(kSecond, 16000.0, 60000.0)});

  const uint64_t seed = SeededDraws::seed_or_environment(722);
  SeededDraws draws(seed);
  {
    std::vector<int16_t> noise(kSecond * 2);
    for (auto& v : noise) v = static_cast<int16_t>(draws.next());
    out.push_back({"uniform_noise_seed_" + std::to_string(seed), noise});
  }
  {
    std::vector<int16_t> extremes(kSecond);
    for (auto& v : extremes) v = draws.percent(50) ? 32767 : -32768;
    out.push_back({"random_rails", extremes});
  }
  {
    std::vector<int16_t> walk(kSecond * 2);
    int32_t level = 0;
    for (auto& v : walk) {
      level = std::clamp<int32_t>(level + static_cast<int32_t>(draws.between(0, 4000)) - 2000, -32768, 32767);
      v = static_cast<int16_t>(level);
    }
    out.push_back({"random_walk", walk});
  }
  {
    std::vector<int16_t> tiny(kSecond);
    for (auto& v : tiny) v = static_cast<int16_t>(static_cast<int32_t>(draws.between(0, 6)) - 3);
    out.push_back({"tiny_noise", tiny});
  }
  return out;
}

TEST(G722Model, EncoderMatchesTheModelOnEdgeSignals) {
  for (const auto& signal : edge_signals()) {
    for (size_t first_piece : {0u, 1u, 5u}) {
      SCOPED_TRACE(signal.name + " first piece " + std::to_string(first_piece));
      const auto result = encode_both(signal.samples, first_piece);
      ASSERT_FALSE(result.ours.empty());
      EXPECT_EQ(first_difference(result.ours, result.theirs), result.ours.size()) << "first differing byte";
    }
  }
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> edge_streams() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  {
    // Every byte value held for a while, in turn, then every value in a cycle.
    std::vector<uint8_t> held;
    for (int value = 0; value < 256; ++value) held.insert(held.end(), 200, static_cast<uint8_t>(value));
    out.emplace_back("each_value_held", held);
    std::vector<uint8_t> held_down(held.rbegin(), held.rend());
    out.emplace_back("each_value_held_descending", held_down);
    std::vector<uint8_t> cycle(256 * 200);
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = static_cast<uint8_t>(i);
    out.emplace_back("values_cycling", cycle);
  }
  // The largest steps of both bands, alternated and held, which drive the
  // predictors and the output to their limits.
  for (uint8_t a : {0x04, 0x20, 0x84, 0xA0, 0xC4, 0xE0, 0x3F, 0x00}) {
    for (uint8_t b : {0x04, 0x20, 0x84, 0xA0, 0x7F, 0xFF}) {
      std::vector<uint8_t> stream(4000);
      for (size_t i = 0; i < stream.size(); ++i) stream[i] = (i / 3) % 2 ? a : b;
      out.emplace_back("pair_" + std::to_string(a) + "_" + std::to_string(b), stream);
    }
  }
  const uint64_t seed = SeededDraws::seed_or_environment(7220);
  SeededDraws draws(seed);
  std::vector<uint8_t> random(64000);
  for (auto& v : random) v = static_cast<uint8_t>(draws.next());
  out.emplace_back("uniform_bytes_seed_" + std::to_string(seed), random);
  for (const auto& signal : edge_signals()) {
    G722Encoder encoder;
    std::vector<uint8_t> bytes(signal.samples.size() / 2);
    g722_encode(encoder, signal.samples, bytes);
    out.emplace_back("encoded_" + signal.name, bytes);
  }
  return out;
}

TEST(G722Model, DecoderMatchesTheModelOnEdgeStreams) {
  size_t rail_samples = 0;
  for (const auto& [name, bytes] : edge_streams()) {
    for (size_t first_piece : {0u, 3u}) {
      SCOPED_TRACE(name + " first piece " + std::to_string(first_piece));
      const auto result = decode_both(bytes, first_piece);
      ASSERT_EQ(result.ours.size(), bytes.size() * 2);
      EXPECT_EQ(first_difference(result.ours, result.theirs), result.ours.size()) << "first differing sample";
      for (int16_t v : result.ours) rail_samples += v == 32767 || v == -32768;
    }
  }
  // The table does reach the output's saturation.
  EXPECT_GT(rail_samples, 0u);
}

// One random segment: a kind of signal, a level and a length, all drawn.
std::vector<int16_t> random_segment(SeededDraws& draws) {
  const size_t length = draws.between(1, 900);
  std::vector<int16_t> out(length);
  const int32_t peak = draws.percent(30) ? 32767 : static_cast<int32_t>(draws.between(1, 32767));
  switch (draws.below(5)) {
    case 0:
      for (auto& v : out) v = static_cast<int16_t>(static_cast<int32_t>(draws.between(0, 2 * peak)) - peak);
      break;
    case 1: {
      const size_t half = draws.between(1, 60);
      for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((i / half) % 2 ? peak : -peak);
      break;
    }
    case 2: {
      const double f = static_cast<double>(draws.between(20, 7990));
      out = codec_test::sine(length, f, 16000.0, peak, static_cast<double>(draws.below(628)) / 100.0);
      break;
    }
    case 3:
      for (auto& v : out) v = draws.percent(3) ? static_cast<int16_t>(draws.percent(50) ? 32767 : -32768) : 0;
      break;
    default: {
      int32_t level = static_cast<int32_t>(draws.between(0, 65535)) - 32768;
      for (auto& v : out) {
        level = std::clamp<int32_t>(level + static_cast<int32_t>(draws.between(0, 2 * 512)) - 512, -32768, 32767);
        v = static_cast<int16_t>(level);
      }
    }
  }
  return out;
}

TEST(G722Model, SeededRandomSegmentsMatchTheModelBothWays) {
  const uint64_t seed = SeededDraws::announce_seed(19722);
  SCOPED_TRACE("seed " + std::to_string(seed));
  SeededDraws draws(seed);
  G722Encoder encoder;
  model::Encoder model_encoder;
  G722Decoder decoder;
  model::Decoder model_decoder;
  G722Decoder decoder_of_bytes;
  model::Decoder model_decoder_of_bytes;
  for (int segment = 0; segment < 3000; ++segment) {
    SCOPED_TRACE("segment " + std::to_string(segment));
    const auto samples = random_segment(draws);
    // Sometimes less room than the samples need.
    const size_t room = draws.percent(10) ? draws.below(samples.size() / 2 + 1) : samples.size() / 2;
    Outputs<uint8_t> encoded;
    run_piece<uint8_t>(encoder_call(encoder), encoder_call(model_encoder), std::span<const int16_t>(samples), room,
                       encoded);
    ASSERT_EQ(first_difference(encoded.ours, encoded.theirs), encoded.ours.size()) << "first differing byte";

    Outputs<int16_t> decoded;
    run_piece<int16_t>(decoder_call(decoder), decoder_call(model_decoder), std::span<const uint8_t>(encoded.ours),
                       encoded.ours.size() * 2, decoded);
    ASSERT_EQ(first_difference(decoded.ours, decoded.theirs), decoded.ours.size()) << "first differing sample";

    // Arbitrary bytes through a decoder of their own, with an odd room now and then.
    std::vector<uint8_t> bytes(draws.between(0, 500));
    for (auto& b : bytes) b = static_cast<uint8_t>(draws.next());
    const size_t sample_room = bytes.size() * 2 - (draws.percent(10) && !bytes.empty() ? 1 : 0);
    Outputs<int16_t> arbitrary;
    run_piece<int16_t>(decoder_call(decoder_of_bytes), decoder_call(model_decoder_of_bytes),
                       std::span<const uint8_t>(bytes), sample_room, arbitrary);
    ASSERT_EQ(first_difference(arbitrary.ours, arbitrary.theirs), arbitrary.ours.size()) << "first differing sample";
  }
}

}  // namespace
}  // namespace tavrin::media
