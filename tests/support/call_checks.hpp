// The checks of a call's audio and media that the peer call tests share:
// the tone check on what one end played or recorded, and tshark's reading of
// a capture of the call (two streams, one each way, nothing lost, little
// jitter; sender reports from both ends).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/rtp_capture_report.hpp"
#include "support/rtp_streams.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {

// A port range one end of a call sends and receives its media on.
struct PortRange {
  uint16_t min = 0, max = 0;
  bool holds(uint16_t port) const { return port >= min && port <= max; }
  std::string filter() const { return "portrange " + std::to_string(min) + "-" + std::to_string(max); }
};

struct ToneHeard {
  double share = 0;        // at the tone sent to this end
  double other_share = 0;  // at the tone this end sent
  size_t samples = 0;      // measured, after the first 0.5 s
};

// The tone check on audio at `rate`: after its first 0.5 s, the energy share
// at `hz` and at `other_hz`, in 20 ms blocks on 50 Hz bins.
inline ToneHeard tone_heard(std::span<const int16_t> audio, uint32_t rate, double hz, double other_hz) {
  const size_t skip = rate / 2;
  if (audio.size() <= skip) return {};
  const std::span<const int16_t> measured = audio.subspan(skip);
  return {tone_share(measured, hz, rate), tone_share(measured, other_hz, rate), measured.size()};
}

inline void expect_tone(const ToneHeard& heard, uint32_t rate, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_GE(heard.samples, size_t{rate}) << "at least a second of audio to measure";
  EXPECT_GE(heard.share, 0.9);
  EXPECT_LT(heard.other_share, 0.01);
  std::printf("%s: tone share %.3f, own tone %.4f over %.2f s\n", what.c_str(), heard.share, heard.other_share,
              static_cast<double>(heard.samples) / rate);
}

// The port of an "IP:PORT" text.
inline uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// Exactly two RTP streams, one from each end to the other, with the agreed
// payload type, nothing lost, no sequence errors and mean jitter under 10 ms.
// Answers the streams from `a` and from `b`.
inline std::pair<RtpStreamRow, RtpStreamRow> expect_two_streams(const std::string& capture, PortRange a, PortRange b,
                                                                const std::string& payload) {
  std::string all;
  const std::vector<RtpStreamRow> rows = rtp_streams(capture, &all);
  std::pair<RtpStreamRow, RtpStreamRow> found;
  EXPECT_EQ(rows.size(), 2u) << all;
  size_t from_a = 0, from_b = 0;
  for (const RtpStreamRow& row : rows) {
    SCOPED_TRACE(row.source + " -> " + row.destination);
    const uint16_t from = port_of(row.source), to = port_of(row.destination);
    if (a.holds(from) && b.holds(to)) {
      found.first = row;
      ++from_a;
    } else if (b.holds(from) && a.holds(to)) {
      found.second = row;
      ++from_b;
    }
    EXPECT_EQ(row.payload, payload);
    EXPECT_EQ(row.lost, 0);
    EXPECT_FALSE(row.problem);
    EXPECT_LT(row.mean_jitter_ms, 10.0);
    EXPECT_GE(row.packets, 50u);
  }
  EXPECT_EQ(from_a, 1u) << all;
  EXPECT_EQ(from_b, 1u) << all;
  std::printf("rtp streams:\n%s", all.c_str());
  return found;
}

// The sender reports sent from ports in `range`.
inline std::vector<SenderReport> reports_from(const std::vector<SenderReport>& reports, PortRange range) {
  std::vector<SenderReport> out;
  for (const SenderReport& report : reports) {
    if (range.holds(report.source_port)) out.push_back(report);
  }
  return out;
}

}  // namespace tavrin::test
