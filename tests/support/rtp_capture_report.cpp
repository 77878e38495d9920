// tshark's reading of RTCP, SDP and raw datagrams in a capture.
#include "support/rtp_capture_report.hpp"

#include <sstream>
#include <string_view>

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

std::vector<uint8_t> from_base64(const std::string& text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) break;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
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
    // The SDES chunk of the same compound packet names its source in the
    // same field as the report blocks: the blocks are the first ones.
    if (report.reported_ssrcs.size() > report.fractions_lost.size()) {
      report.reported_ssrcs.resize(report.fractions_lost.size());
    }
    reports.push_back(report);
  }
  return reports;
}

std::vector<SdpMediaSeen> sdp_media(const std::string& capture) {
  std::vector<SdpMediaSeen> out;
  // tshark splits an inline key into key and salt for the AES_CM suites
  // only: the attribute's own text serves every suite.
  const std::string text = tshark(capture, "-Y sdp -T fields -e udp.srcport -e sdp.media -e sdp.media_attr");
  for (const std::vector<std::string>& cells : tab_rows(text, 3)) {
    SdpMediaSeen media;
    media.sip_source_port = static_cast<uint16_t>(number(cells[0]));
    media.media = cells[1].substr(0, cells[1].find(','));
    for (const std::string& attribute : split(cells[2], ',')) {
      // "crypto:TAG SUITE inline:KEY[|lifetime][|mki]"
      if (!attribute.starts_with("crypto:")) continue;
      std::stringstream words(attribute);
      std::string tag, suite, key;
      words >> tag >> suite >> key;
      if (!key.starts_with("inline:")) continue;
      media.crypto.push_back({suite, from_base64(key.substr(7, key.find('|') - 7))});
    }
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
