// The session-description side of RTCP feedback (RFC 4585, RFC 5506): reading
// and agreeing a=rtcp-fb values, a=rtcp-rsize, writing them in an offer and an
// answer, the media protocol kinds that allow feedback, and the cps parameter
// of a real-time-text format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sdp/model.hpp"
#include "util/time.hpp"

namespace tavrin::rtp {

struct RtcpFeedback {
  enum class Kind : uint8_t { Nack, TrrInt, Other };
  std::optional<uint8_t> payload_type;  // none: the wildcard '*'
  Kind kind = Kind::Other;
  uint32_t trr_int_ms = 0;  // TrrInt
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// One a=rtcp-fb value; none when its format is neither '*' nor a payload type below 256.
std::optional<RtcpFeedback> parse_rtcp_fb(std::string_view value);

struct FeedbackAgreement {
  std::optional<util::Duration> trr_interval;
  bool generic_nack = false;
  friend bool operator==(const FeedbackAgreement&, const FeedbackAgreement&) = default;
};

// What one side's a=rtcp-fb lines agree for a payload type: its own trr-int
// (else the wildcard's, each from its first line) and whether a generic NACK applies.
FeedbackAgreement negotiate_rtcp_feedback(const sdp::MediaDescription& media, uint8_t payload_type);
bool has_rtcp_rsize(const sdp::MediaDescription& media);

// a=rtcp-fb for a Nack or TrrInt value; none for Other.
std::optional<sdp::SdpAttribute> write_rtcp_fb(const RtcpFeedback& feedback);
// The answer's a=rtcp-fb lines (the offered Nack and TrrInt lines that apply
// to the kept payload types, in the offer's order) and a=rtcp-rsize when the
// offer carries it and echo_reduced_size allows; nothing unless the offered
// protocol is RTP/AVPF or RTP/SAVPF.
std::vector<sdp::SdpAttribute> write_rtcp_feedback_answer(const sdp::MediaDescription& offered,
                                                          std::span<const uint8_t> answer_payload_types,
                                                          bool echo_reduced_size);

enum class MediaProtocol : uint8_t { RtpAvp, RtpSavp, RtpAvpf, RtpSavpf };
// Compared without regard to ASCII case; none for any other text.
std::optional<MediaProtocol> media_protocol_kind(std::string_view proto);

// The first non-zero cps value of a real-time-text fmtp value.
std::optional<uint32_t> t140_cps(std::string_view fmtp);

}  // namespace tavrin::rtp
