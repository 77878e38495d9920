// tshark's reading of RTP, RTCP and SDP in a capture.
#include "support/rtp_capture_report.hpp"

#include <sstream>

#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

std::string tshark(const std::string& capture, const std::string& arguments) {
  return run_command("tshark -n -r '" + capture + "' " + arguments + " 2>/dev/null").output;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::stringstream cells(text);
  for (std::string cell; std::getline(cells, cell, separator);) out.push_back(cell);
  return out;
}

uint64_t number(const std::string& text) { return text.empty() ? 0 : std::stoull(text, nullptr, 0); }

}  // namespace

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

std::vector<RtpStreamRow> rtp_streams(const std::string& capture) {
  std::vector<RtpStreamRow> rows;
  // Start End SrcIP SrcPort DstIP DstPort SSRC Payload Packets Lost (Lost%)
  // MinDelta MeanDelta MaxDelta MinJitter MeanJitter MaxJitter [X]
  for (const std::string& line : lines_of(tshark(capture, "-o rtp.heuristic_rtp:TRUE -q -z rtp,streams"))) {
    if (line.find(" 0x") == std::string::npos) continue;
    std::stringstream cells(line);
    RtpStreamRow row;
    row.line = line;
    std::string start, end, source, destination, ssrc, lost_percent, problems;
    double min_delta, mean_delta, max_delta, min_jitter;
    cells >> start >> end >> source >> row.source_port >> destination >> row.destination_port >> ssrc >>
        row.payload >> row.packets >> row.lost >> lost_percent >> min_delta >> mean_delta >> max_delta >>
        min_jitter >> row.mean_jitter_ms >> row.max_jitter_ms;
    if (cells.fail()) continue;
    row.ssrc = static_cast<uint32_t>(number(ssrc));
    row.problems = static_cast<bool>(cells >> problems) && problems == "X";
    rows.push_back(row);
  }
  return rows;
}

std::vector<SenderReport> sender_reports(const std::string& capture) {
  std::vector<SenderReport> reports;
  const std::string text =
      tshark(capture, "-o rtcp.heuristic_rtcp:TRUE -Y 'rtcp.pt == 200' -T fields -e udp.srcport -e rtcp.senderssrc "
                      "-e rtcp.sender.packetcount -e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr");
  for (const std::vector<std::string>& cells : tab_rows(text, 6)) {
    SenderReport report;
    report.source_port = static_cast<uint16_t>(number(cells[0]));
    report.sender_ssrc = static_cast<uint32_t>(number(split(cells[1], ',').empty() ? "" : split(cells[1], ',')[0]));
    report.packet_count = number(split(cells[2], ',').empty() ? "" : split(cells[2], ',')[0]);
    for (const std::string& cell : split(cells[3], ',')) report.reported_ssrcs.push_back(static_cast<uint32_t>(number(cell)));
    for (const std::string& cell : split(cells[4], ',')) report.fractions_lost.push_back(static_cast<uint32_t>(number(cell)));
    for (const std::string& cell : split(cells[5], ',')) report.cumulative_lost.push_back(static_cast<int64_t>(number(cell)));
    reports.push_back(report);
  }
  return reports;
}

std::vector<SdpMediaSeen> sdp_media(const std::string& capture) {
  std::vector<SdpMediaSeen> out;
  const std::string text = tshark(capture, "-Y sdp -T fields -e udp.srcport -e sdp.media -e sdp.crypto.master_key "
                                           "-e sdp.crypto.master_salt");
  for (const std::vector<std::string>& cells : tab_rows(text, 4)) {
    SdpMediaSeen media;
    media.sip_source_port = static_cast<uint16_t>(number(cells[0]));
    media.media = cells[1].substr(0, cells[1].find(','));
    media.key_hex = cells[2].substr(0, cells[2].find(','));
    media.salt_hex = cells[3].substr(0, cells[3].find(','));
    out.push_back(media);
  }
  return out;
}

std::vector<std::vector<uint8_t>> udp_payloads(const std::string& capture, uint16_t from, uint16_t to) {
  std::vector<std::vector<uint8_t>> out;
  const std::string text = tshark(capture, "-Y 'udp.srcport == " + std::to_string(from) +
                                               " && udp.dstport == " + std::to_string(to) + "' -T fields -e udp.payload");
  for (const std::string& line : lines_of(text)) out.push_back(from_hex(line));
  return out;
}

}  // namespace tavrin::test
