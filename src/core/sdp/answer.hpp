// Answers to offers (RFC 3264): this end's choice per offered stream, as a list
// of AnswerStream entries, becomes the answer's SessionDescription. The
// answer takes from the offer its timing, and per stream the media type, the
// protocol and the rtpmap and fmtp lines of the accepted formats; its
// direction follows from the offered one. Also the small queries answers and
// stream readers share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/model.hpp"
#include "core/sdp/sdp_error.hpp"

namespace tavrin::sdp {

// This end's answer to one offered stream.
struct AnswerStream {
  std::vector<std::string> formats;  // in the order they are to be written
  std::vector<SdpAttribute> attributes;
  std::optional<SdpConnection> connection;  // a media-level connection
  uint16_t port = 0;
  MediaDirection direction = MediaDirection::Sendrecv;  // what this end wants

  AnswerStream() = default;
  // The given port, the offered formats that equal one of the accepted texts
  // (in the offer's order), sendrecv, nothing else.
  AnswerStream(uint16_t port_number, const MediaDescription& offered, std::span<const std::string> accepted);
  static AnswerStream with_attribute(AnswerStream stream, SdpAttribute attribute);
};

// The direction an answer carries for an offered direction and the one this
// end wants.
MediaDirection answer_direction(MediaDirection offered, MediaDirection wanted);

// The answer to offer; streams holds one entry per offered stream, an absent
// entry rejecting it. Fails with StreamCountMismatch or NoOfferedFormat.
std::expected<SessionDescription, SdpError> build_sdp_answer(const SessionDescription& offer, SdpOrigin origin,
                                                             SdpConnection connection,
                                                             std::span<const std::optional<AnswerStream>> streams);

// Whether the far end takes RTCP XR VoIP metrics: the section's first rtcp-xr
// attribute decides when it has one, else any session-level attribute.
bool offers_voip_metrics(const SessionDescription& session, const MediaDescription& section);
// Whether an attribute with that exact name has a value whose leading number
// (before the first space or '/') is the payload type.
bool has_payload_attribute(std::span<const SdpAttribute> attributes, std::string_view name, uint8_t payload_type);
// The values of the attributes with that exact name, skipping value-less ones.
std::vector<std::string> attribute_values(std::span<const SdpAttribute> attributes, std::string_view name);

}  // namespace tavrin::sdp
