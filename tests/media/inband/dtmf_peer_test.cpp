// DTMF against spandsp: its sender's keys are found by our detector, and our
// generator's keys by its receiver, with white noise at 15 dB SNR, directly
// and through G.711 and G.722, at 8 and 16 kHz; and its keys of 25 to 50 ms
// against the shortest key our detector reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/g711.hpp"
#include "media/g722.hpp"
#include "media/inband/dtmf.hpp"
#include "media/resample.hpp"
#include "signals.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
}

namespace tavrin::media::inband {
namespace {

using inband_test::resample;

constexpr char kAllKeys[] = "0123456789*#ABCD";

enum class Path { Direct, Pcmu, Pcma, G722 };
const char* path_name(Path p) {
  switch (p) {
    case Path::Direct: return "direct";
    case Path::Pcmu: return "PCMU";
    case Path::Pcma: return "PCMA";
    case Path::G722: return "G.722";
  }
  return "?";
}

// Sends the audio through the path; G.711 runs at 8 kHz and G.722 at 16 kHz,
// so the audio moves to that rate and back.
std::vector<int16_t> through(Path path, std::vector<int16_t> audio, uint32_t rate) {
  if (path == Path::Direct) return audio;
  if (path == Path::G722) {
    std::vector<int16_t> wide = rate == 16000 ? audio : resample(audio, rate, 16000);
    G722Encoder encoder;
    G722Decoder decoder;
    std::vector<uint8_t> bytes(wide.size() / 2);
    bytes.resize(g722_encode(encoder, wide, bytes));
    std::vector<int16_t> decoded(bytes.size() * 2);
    decoded.resize(g722_decode(decoder, bytes, decoded));
    return rate == 16000 ? decoded : resample(decoded, 16000, rate);
  }
  const G711Law law = path == Path::Pcmu ? G711Law::MuLaw : G711Law::ALaw;
  std::vector<int16_t> narrow = rate == 8000 ? audio : resample(audio, rate, 8000);
  std::vector<uint8_t> codes(narrow.size());
  g711_encode(law, narrow, codes);
  std::vector<int16_t> decoded(codes.size());
  g711_decode(law, codes, decoded);
  return rate == 8000 ? decoded : resample(decoded, 8000, rate);
}

// Noise at 15 dB below the power of the tones (measured over the tone parts).
void add_noise_at_15_db(std::vector<int16_t>& audio, double tone_power, uint32_t seed) {
  inband_test::add_noise(audio, tone_power / std::pow(10.0, 1.5), seed);
}

struct PeerCase {
  uint32_t rate;
  Path path;
};

const PeerCase kCases[] = {{8000, Path::Direct}, {8000, Path::Pcmu}, {8000, Path::Pcma}, {8000, Path::G722},
                           {16000, Path::Direct}, {16000, Path::Pcmu}, {16000, Path::G722}};

TEST(DtmfPeer, SpandspKeysAreDetected) {
  for (const PeerCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << path_name(c.path) << " at " << c.rate);
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    ASSERT_NE(tx, nullptr);
    dtmf_tx_set_level(tx, -10, 0);
    dtmf_tx_set_timing(tx, 60, 60);
    dtmf_tx_put(tx, kAllKeys, -1);
    std::vector<int16_t> narrow(8000 * 3, 0);
    const int n = dtmf_tx(tx, narrow.data(), static_cast<int>(narrow.size()));
    dtmf_tx_free(tx);
    narrow.resize(static_cast<size_t>(n) + 800, 0);
    std::vector<int16_t> audio = c.rate == 8000 ? narrow : resample(narrow, 8000, c.rate);
    add_noise_at_15_db(audio, 2.0 * dbm0_power(-10.0), c.rate + static_cast<uint32_t>(c.path));
    audio = through(c.path, audio, c.rate);
    DtmfDigitTracker tracker(c.rate == 16000);
    std::string keys;
    tracker.feed(audio, [&](uint8_t key) { keys += kDtmfKeys[key]; });
    EXPECT_EQ(keys, kAllKeys);
  }
}

// spandsp's sender at 8 kHz (moved to the given rate): the sixteen keys of
// the given length at -20 dBm0 per tone, each followed by 101 ms of silence,
// so that the keys start at every millisecond of the 5 ms hop.
std::vector<int16_t> spandsp_keys(int tone_ms, uint32_t rate) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  EXPECT_NE(tx, nullptr);
  if (tx == nullptr) return {};
  dtmf_tx_set_level(tx, -20, 0);
  dtmf_tx_set_timing(tx, tone_ms, 101);
  dtmf_tx_put(tx, kAllKeys, -1);
  std::vector<int16_t> narrow(8000 * 4, 0);
  const int n = dtmf_tx(tx, narrow.data(), static_cast<int>(narrow.size()));
  dtmf_tx_free(tx);
  narrow.resize(static_cast<size_t>(n) + 800, 0);
  return rate == 8000 ? narrow : resample(narrow, 8000, rate);
}

TEST(DtmfPeer, KeysOf32MsAndLongerAreReportedAndShorterBurstsAreNot) {
  struct DurationCase {
    int tone_ms;
    const char* expected;
  };
  // 40 ms: the shortest key a receiver must take; 32 ms: the shortest key
  // reported; a 25 ms burst is too short.
  const DurationCase cases[] = {
      {40, kAllKeys}, {25, ""}, {32, kAllKeys}, {45, kAllKeys}, {50, kAllKeys},
  };
  size_t handled = 0;
  for (const uint32_t rate : {8000u, 16000u}) {
    for (const DurationCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.tone_ms << " ms keys at " << rate << " Hz");
      const std::vector<int16_t> audio = spandsp_keys(c.tone_ms, rate);
      ASSERT_GT(audio.size(), 16u * (static_cast<size_t>(c.tone_ms) + 101) * rate / 1000);
      DtmfDigitTracker tracker(rate == 16000);
      std::string keys;
      tracker.feed(audio, [&](uint8_t key) { keys += kDtmfKeys[key]; });
      EXPECT_EQ(keys, c.expected);
      ++handled;
    }
  }
  EXPECT_EQ(handled, 10u);
}

TEST(DtmfPeer, OurKeysAreDetectedBySpandsp) {
  for (const PeerCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << path_name(c.path) << " at " << c.rate);
    std::vector<int16_t> audio;
    DtmfGenerator generator;
    const size_t ms = c.rate / 1000;
    for (uint8_t key = 0; key < 16; ++key) {
      generator.start(key, -10.0, -10.0, c.rate, 60 * ms, 120 * ms);
      std::vector<int16_t> piece(120 * ms);
      piece.resize(generator.render(piece));
      audio.insert(audio.end(), piece.begin(), piece.end());
    }
    audio.resize(audio.size() + 100 * ms, 0);
    add_noise_at_15_db(audio, 2.0 * dbm0_power(-10.0), 100 + c.rate + static_cast<uint32_t>(c.path));
    audio = through(c.path, audio, c.rate);
    // spandsp's receiver works at 8 kHz.
    std::vector<int16_t> narrow = c.rate == 8000 ? audio : resample(audio, c.rate, 8000);
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    ASSERT_NE(rx, nullptr);
    dtmf_rx(rx, narrow.data(), static_cast<int>(narrow.size()));
    char digits[64] = {};
    const size_t got = dtmf_rx_get(rx, digits, 63);
    dtmf_rx_free(rx);
    EXPECT_EQ(std::string(digits, got), kAllKeys);
  }
}

}  // namespace
}  // namespace tavrin::media::inband
