// First-byte demultiplexing, candidate lines and the ICE attributes of SDP.
#include "nat/ice_sdp.hpp"

#include "nat/stun_message.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::nat {

// Sorts incoming datagrams by protocol and translates between SDP text and the ICE values the
// agent works with. Reading is strict for a single candidate line but lenient for a media section:
// a refused candidate is skipped, while missing credentials refuse the whole result.
// read_ice_attributes gathers the far end's values, and its candidates can then go to
// ice_default_destination_missing, which looks for the default RTP and RTCP addresses among them.
// The write functions only append attributes, so calling one twice repeats its lines.
DatagramKind ice_demux_first_byte(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramKind::Other;
  const uint8_t first = d[0];
  if (first <= 3) {
    // The size test comes first because the cookie bytes are read right after it. The length field
    // must be a multiple of four: 00 08 gives 8 and passes, 00 0A gives 10, leaves 2, and the
    // datagram becomes Other.
    if (d.size() >= kStunHeaderSize && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42 &&
        ((d[2] << 8 | d[3]) % 4) == 0) {
      return DatagramKind::Stun;
    }
    return DatagramKind::Other;
  }
  if (first >= 20 && first <= 63) return DatagramKind::Dtls;
  if (first >= 128 && first <= 191) return DatagramKind::Rtp;
  // The gaps between the ranges end here too, for example 64 to 127, where TURN channel data
  // begins.
  return DatagramKind::Other;
}

std::optional<CandidateType> parse_candidate_type(std::string_view text) {
  if (text == "host") return CandidateType::Host;
  if (text == "srflx") return CandidateType::Srflx;
  if (text == "prflx") return CandidateType::Prflx;
  if (text == "relay") return CandidateType::Relay;
  return std::nullopt;
}

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::Srflx:
      return "srflx";
    case CandidateType::Prflx:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "host";
}

std::string SdpCandidate::value() const {
  std::string out = foundation;
  out += ' ';
  util::append_decimal(out, uint64_t{component});
  out += " UDP ";
  util::append_decimal(out, uint64_t{priority});
  out += ' ';
  out += address.ip.to_string();
  out += ' ';
  util::append_decimal(out, uint64_t{address.port});
  out += " typ ";
  out += candidate_type_name(candidate_type);
  // raddr and rport are written as a pair, which is the only form parse reads back.
  if (related_address) {
    out += " raddr ";
    out += related_address->ip.to_string();
    out += " rport ";
    util::append_decimal(out, uint64_t{related_address->port});
  }
  return out;
}

sdp::SdpAttribute SdpCandidate::to_attribute() const { return sdp::SdpAttribute("candidate", value()); }

namespace {

// The fields of a value cut at runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  // npos means that no field is open. The views point into text, so they are valid only as long as
  // its storage is.
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    size_t next = pos;
    const auto c = util::decode_utf8(text, next);
    const bool space = c && util::is_white_space(*c);
    // A malformed sequence advances by one byte and counts as part of a field, so the loop always
    // makes progress and bad bytes never split a value.
    if (!c) next = pos + 1;
    if (space) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

// Decimal with an optional leading plus sign, at most `max`.
std::optional<uint64_t> decimal_field(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the value small enough for the next multiplication. With a
    // maximum of 65535, "65536" reaches 6553, then 65536, and is refused. With UINT64_MAX this
    // test can never fire, so such a caller has to limit the length itself.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool foundation_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<SdpCandidate> SdpCandidate::parse(std::string_view value) {
  const auto f = fields_of(value);
  // Eight fields are the mandatory part, from the foundation to the type, so the indexes up to
  // f[7] exist below.
  if (f.size() < 8) return std::nullopt;
  SdpCandidate c;
  if (f[0].empty() || f[0].size() > 32) return std::nullopt;
  for (char ch : f[0]) {
    if (!foundation_char(ch)) return std::nullopt;
  }
  c.foundation = std::string(f[0]);
  const auto component = decimal_field(f[1], 65535);
  // The wider limit above only bounds the number; the accepted range is 1 to 256, so 0 and 257
  // both refuse the line.
  if (!component || *component < 1 || *component > 256) return std::nullopt;
  c.component = static_cast<uint16_t>(*component);
  if (f[2].size() != 3 || !util::equals_ignore_case(f[2], "udp")) return std::nullopt;
  const auto priority = decimal_field(f[3], UINT32_MAX);
  if (!priority || *priority == 0) return std::nullopt;
  c.priority = static_cast<uint32_t>(*priority);
  const auto ip = util::IpAddress::parse(f[4]);
  if (!ip) return std::nullopt;
  const auto port = decimal_field(f[5], 65535);
  if (!port) return std::nullopt;
  c.address = util::SocketAddress{*ip, static_cast<uint16_t>(*port)};
  if (f[6] != "typ") return std::nullopt;
  const auto type = parse_candidate_type(f[7]);
  if (!type) return std::nullopt;
  c.candidate_type = *type;
  // The related address is read only when it directly follows the type. If its address or port is
  // malformed, the candidate is still accepted, with related_address left empty.
  if (f.size() >= 12 && f[8] == "raddr" && f[10] == "rport") {
    const auto related_ip = util::IpAddress::parse(f[9]);
    const auto related_port = decimal_field(f[11], 65535);
    if (related_ip && related_port) {
      c.related_address = util::SocketAddress{*related_ip, static_cast<uint16_t>(*related_port)};
    }
  }
  return c;
}

namespace {

// The media section's attribute, else the session's.
const sdp::SdpAttribute* media_then_session(const sdp::SessionDescription& session,
                                            const sdp::MediaDescription& media, std::string_view name) {
  // A media attribute wins even when it has no value. An ice-ufrag without a value in the media
  // section therefore makes read_ice_attributes return nothing, whatever the session says.
  if (const auto* a = media.attribute(name)) return a;
  return session.attribute(name);
}

bool lists_ice2(const sdp::SdpAttribute* options) {
  if (options == nullptr || !options->value) return false;
  for (std::string_view token : fields_of(*options->value)) {
    // The token must match whole and in this case; a longer token that merely contains it does not
    // count.
    if (token == "ice2") return true;
  }
  return false;
}

}  // namespace

std::optional<IceSdpAttributes> read_ice_attributes(const sdp::SessionDescription& session,
                                                    const sdp::MediaDescription& media) {
  const auto* ufrag = media_then_session(session, media, "ice-ufrag");
  if (ufrag == nullptr || !ufrag->value) return std::nullopt;
  const auto* password = media_then_session(session, media, "ice-pwd");
  if (password == nullptr || !password->value) return std::nullopt;
  IceSdpAttributes out;
  out.ufrag = *ufrag->value;
  out.password = *password->value;
  // The lite flag is looked up at session level only, whereas ice2 below may stand at either
  // level.
  out.lite = session.attribute("ice-lite") != nullptr;
  out.ice2 = lists_ice2(media.attribute("ice-options")) || lists_ice2(session.attribute("ice-options"));
  for (const auto& attribute : media.attributes) {
    if (attribute.name != "candidate" || !attribute.value) continue;
    // A line that parse refuses is left out and the others keep their order, so the list may end
    // up empty without failing the call.
    if (auto candidate = SdpCandidate::parse(*attribute.value)) out.candidates.push_back(std::move(*candidate));
  }
  if (const auto* pacing = session.attribute("ice-pacing"); pacing && pacing->value) {
    const std::string_view text = *pacing->value;
    // Ten digits at most and no plus sign, which decimal_field alone would accept. Ten digits
    // cannot overflow 64 bits, so the dereference below always finds a value. Any other text
    // leaves pacing unset.
    bool digits = !text.empty() && text.size() <= 10;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) out.pacing = util::Duration::from_millis(*decimal_field(text, UINT64_MAX));
  }
  out.mismatch = media.attribute("ice-mismatch") != nullptr;
  return out;
}

void write_ice_credentials(sdp::MediaDescription& media, const IceCredentialsText& credentials,
                           std::span<const SdpCandidate> candidates) {
  media.attributes.emplace_back("ice-ufrag", credentials.ufrag);
  media.attributes.emplace_back("ice-pwd", credentials.password);
  media.attributes.emplace_back("ice-options", "ice2");
  for (const auto& candidate : candidates) media.attributes.push_back(candidate.to_attribute());
}

void write_ice_pacing(sdp::SessionDescription& session, util::Duration pacing) {
  // A fraction of a millisecond is cut off: 1 second and 50,900,000 nanoseconds give 1000 + 50 =
  // 1050.
  const uint64_t ms = pacing.secs() * 1000 + pacing.subsec_nanos() / 1'000'000;
  session.attributes.emplace_back("ice-pacing", util::decimal(ms));
}

void write_ice_lite(sdp::SessionDescription& session) {
  session.attributes.push_back(sdp::SdpAttribute::property("ice-lite"));
}

namespace {

bool has_candidate(std::span<const SdpCandidate> candidates, uint16_t component, const util::IpAddress& ip,
                   uint16_t port) {
  for (const auto& c : candidates) {
    // The candidate's type plays no part; component, address and port decide.
    if (c.component == component && c.address.ip == ip && c.address.port == port) return true;
  }
  return false;
}

// The first b= line with the modifier, media section first: whether its
// value is exactly "0" once trimmed.
std::optional<bool> bandwidth_is_zero(const std::vector<std::string>& lines, std::string_view modifier) {
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || std::string_view(line).substr(0, colon) != modifier) continue;
    // The first line with the modifier settles the answer, and later ones are not read. No such
    // line gives nullopt, which lets the caller tell "absent" from "not zero".
    return util::trim_white_space(std::string_view(line).substr(colon + 1)) == "0";
  }
  return std::nullopt;
}

bool rtcp_is_off(const sdp::SessionDescription& session, const sdp::MediaDescription& media) {
  auto zero = [&](std::string_view modifier) {
    if (auto v = bandwidth_is_zero(media.bandwidths, modifier)) return *v;
    return bandwidth_is_zero(session.bandwidths, modifier).value_or(false);
  };
  // Each modifier is looked up on its own, so RS may come from the media section and RR from the
  // session. RTCP is off only if both are zero; an absent one counts as not zero.
  return zero("RS") && zero("RR");
}

std::vector<std::string_view> ascii_fields(std::string_view text) {
  // Unlike fields_of, this cuts at spaces and tabs only.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

bool ice_default_destination_missing(const sdp::SessionDescription& session, const sdp::MediaDescription& media,
                                     std::span<const SdpCandidate> candidates, bool rtp_only) {
  const auto& connection = media.connection ? media.connection : session.connection;
  // With no connection address to compare, or one that cannot be read, no mismatch is reported.
  if (!connection) return false;
  const auto ip = connection->ip_address();
  if (!ip) return false;
  // The unspecified address with port 9 is the placeholder for a destination not yet known, so it
  // is not looked up. The RTCP check below still runs.
  if (!(ip->is_unspecified() && media.port == 9)) {
    if (candidates.empty() || !has_candidate(candidates, 1, *ip, media.port)) return true;
  }
  if (rtp_only || rtcp_is_off(session, media)) return false;

  util::IpAddress rtcp_ip = *ip;
  uint16_t rtcp_port = 0;
  const auto* rtcp = media.attribute("rtcp");
  if (rtcp != nullptr && rtcp->value) {
    const auto fields = ascii_fields(*rtcp->value);
    const auto port = fields.empty() ? std::nullopt : decimal_field(fields[0], 65535);
    if (!port) return false;
    rtcp_port = static_cast<uint16_t>(*port);
    // In "53020 IN IP4 <address>" field 0 is the port and field 3 the address. With fewer than
    // four fields the connection address stays in use.
    if (fields.size() >= 4) {
      const auto address = util::IpAddress::parse(fields[3]);
      if (!address) return false;
      rtcp_ip = *address;
    }
  } else {
    // RTCP defaults to the port after RTP, 5000 giving 5001. Port 65535 has no successor and would
    // wrap to 0.
    if (media.port == 65535) return false;
    rtcp_port = static_cast<uint16_t>(media.port + 1);
  }
  if (rtcp_ip.is_unspecified() && rtcp_port == 9) return false;
  // RTCP is component 2, so a candidate with the right address under component 1 does not satisfy
  // it.
  return candidates.empty() || !has_candidate(candidates, 2, rtcp_ip, rtcp_port);
}

}  // namespace tavrin::nat
