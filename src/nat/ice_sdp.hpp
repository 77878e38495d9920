// The small grammars at the edges of the NAT code: telling STUN, DTLS and
// RTP apart by a datagram's first byte (RFC 7983), the SDP candidate line
// (RFC 8839) with the ICE attributes of a media section, and the check that
// the far end's default destination is among its candidates (ice-mismatch).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/model.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::nat {

enum class DatagramKind : uint8_t { Stun = 0, Dtls = 1, Rtp = 2, Other = 3 };

DatagramKind ice_demux_first_byte(std::span<const uint8_t> datagram);

enum class CandidateType : uint8_t { Host = 0, Srflx = 1, Prflx = 2, Relay = 3 };

std::optional<CandidateType> parse_candidate_type(std::string_view text);
std::string_view candidate_type_name(CandidateType type);

// One a=candidate line. The transport is always UDP.
struct SdpCandidate {
  std::string foundation;  // 1 to 32 of [A-Za-z0-9+/]
  util::SocketAddress address;
  std::optional<util::SocketAddress> related_address;
  uint32_t priority = 0;   // never 0 when parsed
  uint16_t component = 1;  // 1 to 256 when parsed
  CandidateType candidate_type = CandidateType::Host;

  // The value text: "foundation component UDP priority ip port typ type
  // [raddr ip rport port]".
  std::string value() const;
  sdp::SdpAttribute to_attribute() const;
  // None when the line is refused.
  static std::optional<SdpCandidate> parse(std::string_view value);

  friend bool operator==(const SdpCandidate&, const SdpCandidate&) = default;
};

// What the far end's description says about ICE for one media section.
struct IceSdpAttributes {
  std::string ufrag;
  std::string password;
  std::vector<SdpCandidate> candidates;
  std::optional<util::Duration> pacing;
  bool lite = false;
  bool ice2 = false;
  bool mismatch = false;
};

// None when the chosen ice-ufrag or ice-pwd is missing or has no value.
std::optional<IceSdpAttributes> read_ice_attributes(const sdp::SessionDescription& session,
                                                    const sdp::MediaDescription& media);

struct IceCredentialsText {
  std::string ufrag;
  std::string password;
};

// Appends ice-ufrag, ice-pwd, "ice-options:ice2" and one candidate line per
// local candidate, in that order.
void write_ice_credentials(sdp::MediaDescription& media, const IceCredentialsText& credentials,
                           std::span<const SdpCandidate> candidates);
// Appends a=ice-pacing with the whole milliseconds of the duration.
void write_ice_pacing(sdp::SessionDescription& session, util::Duration pacing);
void write_ice_lite(sdp::SessionDescription& session);

// True when the far end's default destination (RTP, and RTCP unless
// `rtp_only` or RTCP is off) is not among its candidates.
bool ice_default_destination_missing(const sdp::SessionDescription& session, const sdp::MediaDescription& media,
                                     std::span<const SdpCandidate> candidates, bool rtp_only);

}  // namespace tavrin::nat
