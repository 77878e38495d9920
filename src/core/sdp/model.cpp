// Constructors, value operations, the static payload table and look-ups of the
// session-description model.
#include "core/sdp/model.hpp"

#include <array>

#include "core/sdp/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {

namespace {
constexpr std::array<std::string_view, 4> kDirectionNames = {"sendrecv", "sendonly", "recvonly", "inactive"};

std::optional<MediaDirection> direction_by_name(std::string_view name) {
  for (size_t i = 0; i < kDirectionNames.size(); ++i) {
    if (kDirectionNames[i] == name) return static_cast<MediaDirection>(i);
  }
  return std::nullopt;
}

struct StaticFormat {
  uint8_t payload_type;
  std::string_view encoding;
  uint32_t clock_rate;
};

constexpr StaticFormat kStaticFormats[] = {
    {0, "PCMU", 8000},   {3, "GSM", 8000},    {4, "G723", 8000},   {5, "DVI4", 8000},   {6, "DVI4", 16000},
    {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},   {10, "L16", 44100},  {11, "L16", 44100},
    {12, "QCELP", 8000}, {13, "CN", 8000},    {14, "MPA", 90000},  {15, "G728", 8000},  {16, "DVI4", 11025},
    {17, "DVI4", 22050}, {18, "G729", 8000},  {25, "CelB", 90000}, {26, "JPEG", 90000}, {28, "nv", 90000},
    {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {34, "H263", 90000},
};

std::pair<std::string, std::string> ip_types(const IpAddress& ip) {
  return {"IN", ip.is_v4() ? "IP4" : "IP6"};
}
}  // namespace

std::string_view direction_name(MediaDirection direction) {
  return kDirectionNames[static_cast<size_t>(direction) & 3];
}

SdpAttribute SdpAttribute::property(std::string name_text) {
  SdpAttribute a;
  a.name = std::move(name_text);
  return a;
}

std::optional<MediaDirection> SdpAttribute::direction() const {
  if (value) return std::nullopt;
  return direction_by_name(name);
}

bool SdpAttribute::is_rtcp_xr_with(std::string_view word) const {
  return name == "rtcp-xr" && value && has_unicode_word(*value, word);
}

SdpConnection SdpConnection::from_ip(const IpAddress& ip) {
  auto [net, addr] = ip_types(ip);
  return SdpConnection{std::move(net), std::move(addr), ip.to_string()};
}

std::optional<IpAddress> SdpConnection::ip_address() const {
  std::string_view text = address;
  return IpAddress::parse(text.substr(0, text.find('/')));
}

bool SdpConnection::is_unspecified() const {
  std::string_view text = address;
  text = text.substr(0, text.find('/'));
  // Every text of an unspecified address (0.0.0.0, ::, ::ffff:0.0.0.0 and
  // their longer forms) is written without a digit from 1 to 9: a text with
  // one names another address or none, and is not parsed.
  if (text.find_first_of("123456789") != std::string_view::npos) return false;
  auto ip = IpAddress::parse(text);
  return ip && ip->is_unspecified();
}

SdpOrigin::SdpOrigin(uint64_t id, uint64_t version, const IpAddress& ip)
    : username("-"), session_id(id), session_version(version), address(ip.to_string()) {
  auto [net, addr] = ip_types(ip);
  net_type = std::move(net);
  addr_type = std::move(addr);
}

bool Rtpmap::is_encoding(std::string_view name) const { return util::equals_ignore_case(encoding, name); }

std::optional<Rtpmap> parse_rtpmap(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto payload_type = parse_payload_type(value.substr(0, space));
  if (!payload_type) return std::nullopt;
  std::string_view rest = value.substr(space + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  Rtpmap map;
  map.payload_type = *payload_type;
  map.encoding = std::string(rest.substr(0, slash));
  rest.remove_prefix(slash + 1);
  size_t second = rest.find('/');
  auto rate = parse_unsigned(rest.substr(0, second), UINT32_MAX);
  if (!rate) return std::nullopt;
  map.clock_rate = static_cast<uint32_t>(*rate);
  if (second != std::string_view::npos) map.channels = std::string(rest.substr(second + 1));
  return map;
}

std::string write_rtpmap_value(const Rtpmap& rtpmap) {
  std::string out = util::decimal(uint64_t{rtpmap.payload_type});
  out += ' ';
  out += rtpmap.encoding;
  out += '/';
  util::append_decimal(out, uint64_t{rtpmap.clock_rate});
  if (rtpmap.channels) {
    out += '/';
    out += *rtpmap.channels;
  }
  return out;
}

std::optional<Rtpmap> static_payload_format(uint8_t payload_type) {
  for (const auto& row : kStaticFormats) {
    if (row.payload_type != payload_type) continue;
    Rtpmap map;
    map.payload_type = payload_type;
    map.encoding = std::string(row.encoding);
    map.clock_rate = row.clock_rate;
    if (payload_type == 10) map.channels = std::string(1, '2');
    return map;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_bandwidth(std::string_view bwtype, std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || value.substr(0, colon) != bwtype) return std::nullopt;
  return parse_unsigned(value.substr(colon + 1), UINT64_MAX);
}

const SdpAttribute* MediaDescription::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool MediaDescription::has_attribute(std::string_view name) const { return attribute(name) != nullptr; }

bool MediaDescription::has_rtcp_mux() const { return has_attribute("rtcp-mux"); }

std::optional<Rtpmap> MediaDescription::rtpmap(uint8_t payload_type) const {
  for (const auto& a : attributes) {
    if (a.name != "rtpmap" || !a.value) continue;
    auto map = parse_rtpmap(*a.value);
    if (map && map->payload_type == payload_type) return map;
  }
  return std::nullopt;
}

std::optional<std::string_view> MediaDescription::fmtp(uint8_t payload_type) const {
  for (const auto& a : attributes) {
    if (a.name != "fmtp" || !a.value) continue;
    std::string_view value = *a.value;
    size_t space = value.find(' ');
    if (space == std::string_view::npos) continue;
    auto number = parse_payload_type(value.substr(0, space));
    if (number && *number == payload_type) return value.substr(space + 1);
  }
  return std::nullopt;
}

bool MediaDescription::is_secured() const { return has_proto_part("SAVP") || has_proto_part("SAVPF"); }

bool MediaDescription::has_proto_part(std::string_view part) const {
  std::string_view rest = proto;
  while (true) {
    size_t slash = rest.find('/');
    if (util::equals_ignore_case(rest.substr(0, slash), part)) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<uint8_t> MediaDescription::payload_types() const {
  std::vector<uint8_t> out;
  for (const auto& f : formats) {
    if (auto pt = parse_payload_type(f)) out.push_back(*pt);
  }
  return out;
}

MediaDirection MediaDescription::direction(const SessionDescription& session) const {
  for (const auto& a : attributes) {
    if (auto d = direction_by_name(a.name)) return *d;
  }
  return session.direction().value_or(MediaDirection::Sendrecv);
}

SessionDescription SessionDescription::new_local(SdpOrigin origin, SdpConnection connection) {
  SessionDescription d;
  d.origin = std::move(origin);
  d.session_name = std::string(1, '-');
  d.connection = std::move(connection);
  d.timings.push_back(SdpTiming{});
  return d;
}

const SdpAttribute* SessionDescription::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::optional<MediaDirection> SessionDescription::direction() const {
  for (const auto& a : attributes) {
    if (auto d = a.direction()) return d;
  }
  return std::nullopt;
}

}  // namespace tavrin::sdp
