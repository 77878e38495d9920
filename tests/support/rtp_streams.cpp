#include "support/rtp_streams.hpp"

#include <sys/wait.h>

#include <sstream>

#include "support/peer_programs.hpp"

namespace tavrin::test {

std::vector<RtpStreamRow> rtp_streams(const std::string& pcap, std::string* report) {
  // A capture cut short inside its last packet makes tshark end with status
  // 2 after printing the streams of everything before it: those are read,
  // and the report says so. Heuristic dissectors go first: a media port that
  // tshark knows for another protocol (26000 is Quake's, 24576 MINT's) would
  // otherwise keep its packets from being read as RTP.
  const CommandRun run = run_command(
      "tshark -n -r '" + pcap + "' -o rtp.heuristic_rtp:TRUE -o udp.try_heuristic_first:TRUE -q -z rtp,streams 2>&1");
  const std::string& text = run.output;
  if (report != nullptr) {
    *report = text;
    if (run.status != 0)
      *report += "\n(tshark ended with status " +
                 std::to_string(WIFEXITED(run.status) ? WEXITSTATUS(run.status) : run.status) + ")\n";
  }
  std::vector<RtpStreamRow> rows;
  for (const std::string& line : lines_of(text)) {
    // Start and end times, source address and port, destination address and
    // port, SSRC in hex, the payload's name, packets, lost with its share in
    // parentheses, three deltas, three jitters, and "X" for a problem.
    std::istringstream cells(line);
    double start = 0, end = 0;
    std::string source, source_port, destination, destination_port, ssrc, payload, lost_share;
    RtpStreamRow row;
    double min_delta = 0, mean_delta = 0, min_jitter = 0;
    if (!(cells >> start >> end >> source >> source_port >> destination >> destination_port >> ssrc >> payload)) {
      continue;
    }
    // A stream that changed its payload type names each: "g711U, RTPType-96".
    for (std::string next; payload.ends_with(',') && cells >> next;) payload += " " + next;
    if (!(cells >> row.packets >> row.lost >> lost_share >> min_delta >> mean_delta >> row.max_delta_ms >> min_jitter >>
          row.mean_jitter_ms >> row.max_jitter_ms)) {
      continue;
    }
    if (!ssrc.starts_with("0x")) continue;
    row.ssrc = static_cast<uint32_t>(std::stoul(ssrc, nullptr, 16));
    row.source = source + ":" + source_port;
    row.destination = destination + ":" + destination_port;
    row.payload = payload;
    std::string problem;
    row.problem = static_cast<bool>(cells >> problem) && problem == "X";
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tavrin::test
