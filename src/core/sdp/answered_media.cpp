// Reading what an offer and its answer settled for one stream.
#include "core/sdp/answered_media.hpp"

#include <algorithm>

#include "core/sdp/answer.hpp"
#include "core/sdp/lexical.hpp"

namespace tavrin::sdp {

namespace {
using D = MediaDirection;

const SdpConnection* connection_of(const SessionDescription& session, const MediaDescription& section) {
  if (section.connection) return &*section.connection;
  if (session.connection) return &*session.connection;
  return nullptr;
}

// Their rtpmap for b, else ours for b, else the static format of b.
std::optional<Rtpmap> pair_rtpmap(const MediaDescription& ours, const MediaDescription& theirs, uint8_t b) {
  if (auto map = theirs.rtpmap(b)) return map;
  if (auto map = ours.rtpmap(b)) return map;
  return static_payload_format(b);
}

std::string_view channels_or_one(const Rtpmap& map) {
  return map.channels ? std::string_view(*map.channels) : std::string_view("1");
}

bool rtpmaps_match(const Rtpmap& a, const Rtpmap& b) {
  return a.is_encoding(b.encoding) && a.clock_rate == b.clock_rate && channels_or_one(a) == channels_or_one(b);
}

std::optional<uint64_t> first_bandwidth(std::string_view type, std::span<const std::string> section,
                                        std::span<const std::string> session) {
  for (const auto& b : section) {
    if (auto v = parse_bandwidth(type, b)) return v;
  }
  for (const auto& b : session) {
    if (auto v = parse_bandwidth(type, b)) return v;
  }
  return std::nullopt;
}

D keep_receiving(D d) {
  if (d == D::Sendrecv || d == D::Recvonly) return D::Recvonly;
  return D::Inactive;
}

D keep_sending(D d) {
  if (d == D::Sendrecv || d == D::Sendonly) return D::Sendonly;
  return D::Inactive;
}

// The section carries ICE candidates or credentials (a=ice-ufrag may also
// stand at session level).
bool uses_ice(const SessionDescription& session, const MediaDescription& section) {
  return section.has_attribute("candidate") || section.has_attribute("ice-ufrag") ||
         session.attribute("ice-ufrag") != nullptr;
}

bool is_rtp_audio(const MediaDescription& section) {
  return section.media == "audio" && section.has_proto_part("RTP");
}

bool shares_key(const CryptoKeys& a, const CryptoKeys& b) {
  bool shared = false;
  for (const auto& x : a.keys) {
    for (const auto& y : b.keys) shared |= x.key.ct_eq(y.key);
  }
  return shared;
}
}  // namespace

std::optional<SocketAddress> media_address(const SessionDescription& session, const MediaDescription& section) {
  const SdpConnection* c = connection_of(session, section);
  if (c == nullptr) return std::nullopt;
  auto ip = c->ip_address();
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, section.port};
}

std::optional<size_t> first_audio_stream(const SessionDescription& ours, const SessionDescription& theirs) {
  const size_t count = std::min(ours.media.size(), theirs.media.size());
  std::optional<size_t> refused;
  for (size_t i = 0; i < count; ++i) {
    const MediaDescription& a = ours.media[i];
    const MediaDescription& b = theirs.media[i];
    if (!is_rtp_audio(a) || !is_rtp_audio(b)) continue;
    if (a.port != 0 && b.port != 0) return i;
    if (!refused) refused = i;
  }
  return refused;
}

std::vector<FormatPair> map_answer_formats(const MediaDescription& ours, const MediaDescription& theirs) {
  std::vector<FormatPair> pairs;
  std::vector<uint8_t> our_types = ours.payload_types();
  auto used = [&](uint8_t a) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const FormatPair& p) { return p.first == a; });
  };
  for (const auto& f : theirs.formats) {
    auto number = parse_payload_type(f);
    if (!number) continue;
    std::optional<FormatPair> pair;
    if (std::find(our_types.begin(), our_types.end(), *number) != our_types.end()) {
      pair = FormatPair{*number, *number};
    } else if (*number >= 96 && *number <= 127) {
      if (auto their_map = theirs.rtpmap(*number)) {
        for (uint8_t a : our_types) {
          if (a < 96 || a > 127 || used(a)) continue;
          auto our_map = ours.rtpmap(a);
          if (our_map && rtpmaps_match(*our_map, *their_map)) {
            pair = FormatPair{a, *number};
            break;
          }
        }
      }
    }
    if (pair && !used(pair->first)) pairs.push_back(*pair);
  }
  return pairs;
}

std::optional<ChosenCodec> choose_codec(const MediaDescription& ours, const MediaDescription& theirs,
                                        std::span<const FormatPair> pairs) {
  for (const auto& [a, b] : pairs) {
    auto map = pair_rtpmap(ours, theirs, b);
    if (!map || map->is_encoding("CN") || map->is_encoding("telephone-event")) continue;
    ChosenCodec chosen;
    chosen.codec = std::move(*map);
    if (auto params = theirs.fmtp(b)) {
      chosen.fmtp = std::string(*params);
    } else if (auto own = ours.fmtp(a)) {
      chosen.fmtp = std::string(*own);
    }
    chosen.local_payload_type = a;
    chosen.remote_payload_type = b;
    return chosen;
  }
  return std::nullopt;
}

std::optional<FormatPair> agree_telephone_event(const MediaDescription& ours, const MediaDescription& theirs,
                                                std::span<const FormatPair> pairs, uint32_t clock_rate) {
  std::optional<FormatPair> first;
  for (const auto& pair : pairs) {
    auto map = pair_rtpmap(ours, theirs, pair.second);
    if (!map || !map->is_encoding("telephone-event")) continue;
    if (map->clock_rate == clock_rate) return pair;
    if (!first) first = pair;
  }
  return first;
}

bool rtcp_disabled_by_bandwidth(std::span<const std::string> session_bandwidths,
                                std::span<const std::string> section_bandwidths) {
  auto rs = first_bandwidth("RS", section_bandwidths, session_bandwidths);
  auto rr = first_bandwidth("RR", section_bandwidths, session_bandwidths);
  return rs && rr && *rs == 0 && *rr == 0;
}

std::optional<SocketAddress> parse_rtcp_attribute(const MediaDescription& section, const SocketAddress& rtp) {
  const SdpAttribute* a = section.attribute("rtcp");
  if (a == nullptr || !a->value) {
    if (rtp.port == UINT16_MAX) return std::nullopt;
    return SocketAddress{rtp.ip, static_cast<uint16_t>(rtp.port + 1)};
  }
  std::vector<std::string_view> words = unicode_words(*a->value);
  if (words.empty()) return std::nullopt;
  auto port = parse_unsigned(words[0], UINT16_MAX);
  if (!port) return std::nullopt;
  IpAddress ip = rtp.ip;
  if (words.size() >= 4) {
    std::string_view address = words[3];
    auto parsed = IpAddress::parse(address.substr(0, address.find('/')));
    if (!parsed) return std::nullopt;
    ip = *parsed;
  }
  return SocketAddress{ip, static_cast<uint16_t>(*port)};
}

RtcpPlan negotiate_rtcp(const MediaDescription& our_section, std::span<const std::string> our_session_bandwidths,
                        const SocketAddress& our_rtp, const MediaDescription& their_section,
                        std::span<const std::string> their_session_bandwidths, const SocketAddress& their_rtp) {
  if (rtcp_disabled_by_bandwidth(our_session_bandwidths, our_section.bandwidths) ||
      rtcp_disabled_by_bandwidth(their_session_bandwidths, their_section.bandwidths)) {
    return RtcpPlan::none();
  }
  if (our_section.has_rtcp_mux() && their_section.has_rtcp_mux()) return RtcpPlan::multiplexed();
  auto ours = parse_rtcp_attribute(our_section, our_rtp);
  auto theirs = parse_rtcp_attribute(their_section, their_rtp);
  if (ours && theirs) return RtcpPlan::separate(*ours, *theirs);
  return RtcpPlan::none();
}

std::vector<CryptoKeys> crypto_attributes(const MediaDescription& section) {
  std::vector<CryptoKeys> out;
  CryptoAttributeIter it(section.attributes);
  while (auto keys = it.next()) out.push_back(std::move(*keys));
  return out;
}

std::expected<AnsweredKeying, SdpError> agree_keying(const MediaDescription& our_section,
                                                     std::span<const SdpAttribute> their_session_attributes,
                                                     const MediaDescription& their_section, size_t stream) {
  const auto n = static_cast<uint32_t>(stream);
  std::vector<CryptoKeys> ours = crypto_attributes(our_section);
  std::vector<CryptoKeys> theirs = crypto_attributes(their_section);
  if (!theirs.empty()) {
    for (auto& their : theirs) {
      auto same_tag = std::find_if(ours.begin(), ours.end(), [&](const CryptoKeys& k) { return k.tag == their.tag; });
      if (same_tag == ours.end() || same_tag->suite != their.suite) continue;
      if (shares_key(*same_tag, their)) return std::unexpected(SdpError::key_reused(n));
      return AnsweredKeying(SdesKeyed{std::move(*same_tag), std::move(their)});
    }
    if (!ours.empty()) return std::unexpected(SdpError::unoffered_keys(n));
  }
  std::vector<std::string> fingerprints = attribute_values(their_section.attributes, "fingerprint");
  if (fingerprints.empty()) fingerprints = attribute_values(their_session_attributes, "fingerprint");
  if (!fingerprints.empty()) {
    DtlsKeyed dtls{std::move(fingerprints), std::nullopt};
    const SdpAttribute* setup = their_section.attribute("setup");
    if (setup == nullptr) {
      for (const auto& a : their_session_attributes) {
        if (a.name == "setup") {
          setup = &a;
          break;
        }
      }
    }
    if (setup != nullptr) dtls.setup = setup->value;
    return AnsweredKeying(std::move(dtls));
  }
  if (our_section.is_secured() || their_section.is_secured()) {
    return std::unexpected(SdpError::secured_without_keys(n));
  }
  return AnsweredKeying(PlainKeyed{});
}

AnsweredMedia AnsweredMedia::clone() const {
  AnsweredMedia out{local, remote, codec, fmtp, local_payload_type, remote_payload_type, telephone_event,
                    direction, rtcp, PlainKeyed{}, voip_metrics};
  if (const auto* sdes = std::get_if<SdesKeyed>(&keying)) {
    out.keying = SdesKeyed{sdes->local.clone(), sdes->remote.clone()};
  } else if (const auto* dtls = std::get_if<DtlsKeyed>(&keying)) {
    out.keying = *dtls;
  }
  return out;
}

std::expected<std::optional<AnsweredMedia>, SdpError> read_answered_media(const SessionDescription& ours,
                                                                          const SessionDescription& theirs,
                                                                          size_t stream) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(stream, UINT32_MAX));
  if (stream >= ours.media.size() || stream >= theirs.media.size()) {
    return std::unexpected(SdpError::no_such_stream(n));
  }
  const MediaDescription& our_section = ours.media[stream];
  const MediaDescription& their_section = theirs.media[stream];
  if (our_section.port == 0 || their_section.port == 0) return std::optional<AnsweredMedia>();

  auto local = media_address(ours, our_section);
  if (!local) return std::unexpected(SdpError::no_connection_address(n));
  auto remote = media_address(theirs, their_section);
  if (!remote) return std::unexpected(SdpError::no_connection_address(n));

  std::vector<FormatPair> pairs = map_answer_formats(our_section, their_section);
  auto chosen = choose_codec(our_section, their_section, pairs);
  if (!chosen) return std::unexpected(SdpError::no_codec(n));

  AnsweredMedia out;
  out.local = *local;
  out.remote = *remote;
  out.telephone_event = agree_telephone_event(our_section, their_section, pairs, chosen->codec.clock_rate);
  out.codec = std::move(chosen->codec);
  out.fmtp = std::move(chosen->fmtp);
  out.local_payload_type = chosen->local_payload_type;
  out.remote_payload_type = chosen->remote_payload_type;

  // c= 0.0.0.0 is the old hold form (RFC 2543), except in a section that uses
  // ICE, where it is the placeholder of RFC 8839 and the direction comes from
  // the attributes alone.
  const SdpConnection* their_connection = connection_of(theirs, their_section);
  bool far_holds = their_connection != nullptr && their_connection->is_unspecified() && !uses_ice(theirs, their_section);
  D mine = our_section.direction(ours);
  D far = their_section.direction(theirs);
  if ((far == D::Sendrecv && !far_holds)) {
    out.direction = mine;
  } else if (far == D::Sendonly || far == D::Sendrecv) {
    out.direction = keep_receiving(mine);
  } else if (far == D::Recvonly && !far_holds) {
    out.direction = keep_sending(mine);
  } else {
    out.direction = D::Inactive;
  }

  out.rtcp = far_holds ? RtcpPlan::none()
                       : negotiate_rtcp(our_section, ours.bandwidths, *local, their_section, theirs.bandwidths,
                                        *remote);
  auto keying = agree_keying(our_section, theirs.attributes, their_section, stream);
  if (!keying) return std::unexpected(keying.error());
  out.keying = std::move(*keying);
  out.voip_metrics = offers_voip_metrics(theirs, their_section);
  return std::optional<AnsweredMedia>(std::move(out));
}

}  // namespace tavrin::sdp
