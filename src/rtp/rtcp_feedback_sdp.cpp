// a=rtcp-fb and a=rtcp-rsize reading, agreeing and writing.
#include "rtp/rtcp_feedback_sdp.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tavrin::rtp {

namespace {

// An optional '+' and decimal digits, at most `max`.
std::optional<uint64_t> read_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!util::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool applies(const RtcpFeedback& feedback, uint8_t payload_type) {
  return !feedback.payload_type || *feedback.payload_type == payload_type;
}

}  // namespace

std::optional<RtcpFeedback> parse_rtcp_fb(std::string_view value) {
  std::string_view parts[3];
  size_t count = 0;  // of the parts between single spaces
  while (true) {
    const size_t space = value.find(' ');
    if (count < 3) parts[count] = value.substr(0, space);
    ++count;
    if (space == std::string_view::npos) break;
    value.remove_prefix(space + 1);
  }
  RtcpFeedback feedback;
  if (parts[0] != "*") {
    const std::optional<uint64_t> payload_type = read_decimal(parts[0], 255);
    if (!payload_type) return std::nullopt;
    feedback.payload_type = static_cast<uint8_t>(*payload_type);
  }
  if (count == 2 && parts[1] == "nack") {
    feedback.kind = RtcpFeedback::Kind::Nack;
  } else if (count == 3 && parts[1] == "trr-int") {
    if (const std::optional<uint64_t> ms = read_decimal(parts[2], UINT32_MAX)) {
      feedback.kind = RtcpFeedback::Kind::TrrInt;
      feedback.trr_int_ms = static_cast<uint32_t>(*ms);
    }
  }
  return feedback;
}

FeedbackAgreement negotiate_rtcp_feedback(const sdp::MediaDescription& media, uint8_t payload_type) {
  FeedbackAgreement agreement;
  std::optional<uint32_t> wildcard_trr, own_trr;
  for (const sdp::SdpAttribute& attribute : media.attributes) {
    if (attribute.name != "rtcp-fb" || !attribute.value) continue;
    const std::optional<RtcpFeedback> feedback = parse_rtcp_fb(*attribute.value);
    if (!feedback || feedback->kind == RtcpFeedback::Kind::Other || !applies(*feedback, payload_type)) continue;
    if (feedback->kind == RtcpFeedback::Kind::Nack) {
      agreement.generic_nack = true;
    } else if (feedback->payload_type) {
      if (!own_trr) own_trr = feedback->trr_int_ms;
    } else if (!wildcard_trr) {
      wildcard_trr = feedback->trr_int_ms;
    }
  }
  if (const std::optional<uint32_t> ms = own_trr ? own_trr : wildcard_trr) {
    agreement.trr_interval = util::Duration::from_millis(*ms);
  }
  return agreement;
}

bool has_rtcp_rsize(const sdp::MediaDescription& media) { return media.has_attribute("rtcp-rsize"); }

std::optional<sdp::SdpAttribute> write_rtcp_fb(const RtcpFeedback& feedback) {
  if (feedback.kind == RtcpFeedback::Kind::Other) return std::nullopt;
  std::string value = feedback.payload_type ? util::decimal(uint64_t{*feedback.payload_type}) : std::string("*");
  if (feedback.kind == RtcpFeedback::Kind::Nack) {
    value += " nack";
  } else {
    value += " trr-int ";
    util::append_decimal(value, uint64_t{feedback.trr_int_ms});
  }
  return sdp::SdpAttribute("rtcp-fb", std::move(value));
}

std::vector<sdp::SdpAttribute> write_rtcp_feedback_answer(const sdp::MediaDescription& offered,
                                                          std::span<const uint8_t> answer_payload_types,
                                                          bool echo_reduced_size) {
  std::vector<sdp::SdpAttribute> answer;
  const std::optional<MediaProtocol> protocol = media_protocol_kind(offered.proto);
  if (protocol != MediaProtocol::RtpAvpf && protocol != MediaProtocol::RtpSavpf) return answer;
  for (const sdp::SdpAttribute& attribute : offered.attributes) {
    if (attribute.name != "rtcp-fb" || !attribute.value) continue;
    const std::optional<RtcpFeedback> feedback = parse_rtcp_fb(*attribute.value);
    if (!feedback || feedback->kind == RtcpFeedback::Kind::Other) continue;
    if (feedback->payload_type && std::find(answer_payload_types.begin(), answer_payload_types.end(),
                                            *feedback->payload_type) == answer_payload_types.end()) {
      continue;
    }
    answer.push_back(*write_rtcp_fb(*feedback));
  }
  if (echo_reduced_size && has_rtcp_rsize(offered)) answer.push_back(sdp::SdpAttribute::property("rtcp-rsize"));
  return answer;
}

std::optional<MediaProtocol> media_protocol_kind(std::string_view proto) {
  if (util::equals_ignore_case(proto, "RTP/AVP")) return MediaProtocol::RtpAvp;
  if (util::equals_ignore_case(proto, "RTP/SAVP")) return MediaProtocol::RtpSavp;
  if (util::equals_ignore_case(proto, "RTP/AVPF")) return MediaProtocol::RtpAvpf;
  if (util::equals_ignore_case(proto, "RTP/SAVPF")) return MediaProtocol::RtpSavpf;
  return std::nullopt;
}

std::optional<uint32_t> t140_cps(std::string_view fmtp) {
  while (true) {
    const size_t semicolon = fmtp.find(';');
    const std::string_view piece = fmtp.substr(0, semicolon);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos && util::equals_ignore_case(trim(piece.substr(0, equals)), "cps")) {
      const std::optional<uint64_t> cps = read_decimal(trim(piece.substr(equals + 1)), UINT32_MAX);
      if (cps && *cps != 0) return static_cast<uint32_t>(*cps);
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    fmtp.remove_prefix(semicolon + 1);
  }
}

}  // namespace tavrin::rtp
