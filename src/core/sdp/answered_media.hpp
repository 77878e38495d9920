// What one stream of a pair of session descriptions settled, seen from this
// end: both RTP addresses, the codec and its payload types on both sides, the
// telephone-event payload types, the direction this end may use, where RTCP
// goes and how the stream is keyed. read_answered_media runs the steps below,
// each of which is usable alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "util/ip_address.hpp"
#include "core/sdp/model.hpp"
#include "core/sdp/sdp_error.hpp"

namespace tavrin::sdp {

struct RtcpPlan {
  enum class Kind : uint8_t { Separate, Multiplexed, None };
  Kind kind = Kind::None;
  // With Separate: this end's and the far end's RTCP addresses.
  SocketAddress local;
  SocketAddress remote;

  static RtcpPlan separate(SocketAddress ours, SocketAddress theirs) { return {Kind::Separate, ours, theirs}; }
  static RtcpPlan multiplexed() { return {Kind::Multiplexed, {}, {}}; }
  static RtcpPlan none() { return {}; }
  friend bool operator==(const RtcpPlan&, const RtcpPlan&) = default;
};

// No SRTP.
struct PlainKeyed {};
// SDES: the matched pair of crypto attributes, this end's and the far end's.
struct SdesKeyed {
  CryptoKeys local;
  CryptoKeys remote;
};
// DTLS-SRTP: the far end's fingerprint values and its setup value.
struct DtlsKeyed {
  std::vector<std::string> fingerprints;
  std::optional<std::string> setup;
};
using AnsweredKeying = std::variant<PlainKeyed, SdesKeyed, DtlsKeyed>;

struct AnsweredMedia {
  SocketAddress local;
  SocketAddress remote;
  Rtpmap codec;
  std::optional<std::string> fmtp;
  uint8_t local_payload_type = 0;
  uint8_t remote_payload_type = 0;
  // This end's and the far end's telephone-event payload types.
  std::optional<std::pair<uint8_t, uint8_t>> telephone_event;
  MediaDirection direction = MediaDirection::Sendrecv;
  RtcpPlan rtcp;
  AnsweredKeying keying;
  bool voip_metrics = false;

  // A copy, key material included (the keys are move-only).
  AnsweredMedia clone() const;
};

// One stream of this end's description and the far end's. None when either
// side has port 0 for it; fails with NoSuchStream, NoConnectionAddress,
// NoCodec, UnofferedKeys, SecuredWithoutKeys or KeyReused.
std::expected<std::optional<AnsweredMedia>, SdpError> read_answered_media(const SessionDescription& ours,
                                                                          const SessionDescription& theirs,
                                                                          size_t stream);

// The stream the call's audio runs on: the first index at which both
// descriptions hold an RTP audio section (media "audio", an "RTP" part in
// the protocol) with a port, else the first at which both hold one at all
// (a refused stream). None when no index holds an RTP audio section on both
// sides: other streams (T.38 on udptl, video, text) never stand for it.
std::optional<size_t> first_audio_stream(const SessionDescription& ours, const SessionDescription& theirs);

// The section's connection, else the session's; its IP with the section's port.
std::optional<SocketAddress> media_address(const SessionDescription& session, const MediaDescription& section);

// (our payload type, their payload type) pairs, walking their formats.
using FormatPair = std::pair<uint8_t, uint8_t>;
std::vector<FormatPair> map_answer_formats(const MediaDescription& ours, const MediaDescription& theirs);

struct ChosenCodec {
  Rtpmap codec;
  std::optional<std::string> fmtp;
  uint8_t local_payload_type = 0;
  uint8_t remote_payload_type = 0;
};
// The first pair that names a codec other than CN and telephone-event.
std::optional<ChosenCodec> choose_codec(const MediaDescription& ours, const MediaDescription& theirs,
                                        std::span<const FormatPair> pairs);
// The telephone-event pair at the codec's clock rate, else the first one.
std::optional<FormatPair> agree_telephone_event(const MediaDescription& ours, const MediaDescription& theirs,
                                                std::span<const FormatPair> pairs, uint32_t clock_rate);

RtcpPlan negotiate_rtcp(const MediaDescription& our_section, std::span<const std::string> our_session_bandwidths,
                        const SocketAddress& our_rtp, const MediaDescription& their_section,
                        std::span<const std::string> their_session_bandwidths, const SocketAddress& their_rtp);
// b=RS:0 and b=RR:0 (section values first, then session values).
bool rtcp_disabled_by_bandwidth(std::span<const std::string> session_bandwidths,
                                std::span<const std::string> section_bandwidths);
// The RTCP address a section names by a=rtcp, or the RTP port plus one.
std::optional<SocketAddress> parse_rtcp_attribute(const MediaDescription& section, const SocketAddress& rtp);

std::expected<AnsweredKeying, SdpError> agree_keying(const MediaDescription& our_section,
                                                     std::span<const SdpAttribute> their_session_attributes,
                                                     const MediaDescription& their_section, size_t stream);
// The section's usable crypto attributes, decoded, in order.
std::vector<CryptoKeys> crypto_attributes(const MediaDescription& section);

}  // namespace tavrin::sdp
