// Fuzz target for SDP candidate lines and the ICE attributes that carry them.
// The input is cut into lines. Each line that parses keeps the grammar's
// bounds (foundation, component, priority), reads the same when written back
// and parsed again, and is written in one canonical text; for a line of plain
// printable ASCII an independent split at spaces and tabs must agree with the
// fields the parser took. Read as the candidate attributes of one media
// section, the lines give exactly the candidates that parse alone, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nat/ice_sdp.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable_ascii(std::string_view line) {
  for (char c : line) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

void check_candidate(std::string_view line, const nat::SdpCandidate& c) {
  check(!c.foundation.empty() && c.foundation.size() <= 32);
  for (char ch : c.foundation) {
    check((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/');
  }
  check(c.component >= 1 && c.component <= 256);
  check(c.priority != 0);

  const std::string text = c.value();
  const auto again = nat::SdpCandidate::parse(text);
  check(again.has_value() && *again == c);
  check(again->value() == text);
  check(c.to_attribute().name == "candidate");

  if (!printable_ascii(line)) return;
  const auto fields = split_spaces(line);
  check(fields.size() >= 8);
  check(fields[0] == c.foundation);
  check(lower_equals(fields[2], "udp"));
  check(fields[6] == "typ");
  check(nat::parse_candidate_type(fields[7]) == c.candidate_type);
  check(util::IpAddress::parse(fields[4]) == c.address.ip);
  if (c.related_address) {
    check(fields.size() >= 12 && fields[8] == "raddr" && fields[10] == "rport");
    check(util::IpAddress::parse(fields[9]) == c.related_address->ip);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sdp::SessionDescription session;
  sdp::MediaDescription media("audio", 9, "UDP/TLS/RTP/SAVPF", {"0"});
  media.attributes.emplace_back("ice-ufrag", "ufrag");
  media.attributes.emplace_back("ice-pwd", "password-of-22-chars!!");
  std::vector<nat::SdpCandidate> accepted;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    if (auto c = nat::SdpCandidate::parse(line)) {
      check_candidate(line, *c);
      accepted.push_back(std::move(*c));
    }
    media.attributes.emplace_back("candidate", line);
    start = end + 1;
  }
  const auto ice = nat::read_ice_attributes(session, media);
  check(ice.has_value());
  check(ice->candidates == accepted);
  return 0;
}
