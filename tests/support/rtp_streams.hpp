// What tshark makes of the RTP in a capture: the rows of
// `tshark -r CAP -o rtp.heuristic_rtp:TRUE -q -z rtp,streams`, one per
// stream (a source and destination address and an SSRC), with its payload
// type name, packet count, loss and the delta and jitter figures, and
// whether tshark saw a problem (a sequence error, a wrong timestamp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::test {

struct RtpStreamRow {
  std::string source;       // "127.0.0.1:40000"
  std::string destination;
  uint32_t ssrc = 0;
  std::string payload;      // tshark's name for it: "g711U", "g711A", "opus", ..., or the
                            // names of each it carried: "g711U, RTPType-96"
  uint64_t packets = 0;
  int64_t lost = 0;
  double max_delta_ms = 0;
  double mean_jitter_ms = 0;
  double max_jitter_ms = 0;
  bool problem = false;
};

// The streams of `pcap`, in tshark's order; `report` (when given) receives
// tshark's output for a failing test's message, with its status when not 0.
// Empty when tshark reads nothing.
std::vector<RtpStreamRow> rtp_streams(const std::string& pcap, std::string* report = nullptr);

}  // namespace tavrin::test
