// Building answers and the queries they share with the stream readers.
#include "core/sdp/answer.hpp"

#include <algorithm>

#include "core/sdp/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {

namespace {
using D = MediaDirection;
// Rows: offered direction; columns: the direction this end wants.
constexpr D kAnswerDirections[4][4] = {
    {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive},
    {D::Recvonly, D::Inactive, D::Recvonly, D::Inactive},
    {D::Sendonly, D::Sendonly, D::Inactive, D::Inactive},
    {D::Inactive, D::Inactive, D::Inactive, D::Inactive},
};

bool is_direction_property(const SdpAttribute& a) { return a.direction().has_value(); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
}  // namespace

AnswerStream::AnswerStream(uint16_t port_number, const MediaDescription& offered,
                           std::span<const std::string> accepted)
    : port(port_number) {
  for (const auto& f : offered.formats) {
    if (std::find(accepted.begin(), accepted.end(), f) != accepted.end()) formats.push_back(f);
  }
}

AnswerStream AnswerStream::with_attribute(AnswerStream stream, SdpAttribute attribute) {
  stream.attributes.push_back(std::move(attribute));
  return stream;
}

MediaDirection answer_direction(MediaDirection offered, MediaDirection wanted) {
  return kAnswerDirections[static_cast<size_t>(offered) & 3][static_cast<size_t>(wanted) & 3];
}

std::expected<SessionDescription, SdpError> build_sdp_answer(const SessionDescription& offer, SdpOrigin origin,
                                                             SdpConnection connection,
                                                             std::span<const std::optional<AnswerStream>> streams) {
  if (streams.size() != offer.media.size()) {
    return std::unexpected(SdpError::stream_count_mismatch(static_cast<uint32_t>(offer.media.size()),
                                                           static_cast<uint32_t>(streams.size())));
  }
  SessionDescription answer = SessionDescription::new_local(std::move(origin), std::move(connection));
  answer.timings = offer.timings;
  for (size_t n = 0; n < offer.media.size(); ++n) {
    const MediaDescription& offered = offer.media[n];
    const std::optional<AnswerStream>& entry = streams[n];
    if (!entry) {
      std::vector<std::string> first;
      if (!offered.formats.empty()) first.push_back(offered.formats.front());
      answer.media.emplace_back(offered.media, 0, offered.proto, std::move(first));
      continue;
    }
    bool shares = std::any_of(entry->formats.begin(), entry->formats.end(),
                              [&](const std::string& f) { return contains(offered.formats, f); });
    if (!shares) return std::unexpected(SdpError::no_offered_format(static_cast<uint32_t>(n)));
    MediaDescription section(offered.media, entry->port, offered.proto, entry->formats);
    section.connection = entry->connection;
    for (const auto& f : entry->formats) {
      auto pt = parse_payload_type(f);
      if (!pt) continue;
      if (!has_payload_attribute(entry->attributes, "rtpmap", *pt)) {
        if (auto map = offered.rtpmap(*pt)) section.attributes.emplace_back("rtpmap", write_rtpmap_value(*map));
      }
      if (!has_payload_attribute(entry->attributes, "fmtp", *pt)) {
        if (auto params = offered.fmtp(*pt)) {
          section.attributes.emplace_back("fmtp", util::decimal(uint64_t{*pt}) + " " + std::string(*params));
        }
      }
    }
    MediaDirection direction = answer_direction(offered.direction(offer), entry->direction);
    section.attributes.push_back(SdpAttribute::property(std::string(direction_name(direction))));
    for (const auto& a : entry->attributes) {
      if (!is_direction_property(a)) section.attributes.push_back(a);
    }
    answer.media.push_back(std::move(section));
  }
  return answer;
}

bool offers_voip_metrics(const SessionDescription& session, const MediaDescription& section) {
  if (const SdpAttribute* a = section.attribute("rtcp-xr")) return a->is_rtcp_xr_with("voip-metrics");
  return std::any_of(session.attributes.begin(), session.attributes.end(),
                     [](const SdpAttribute& a) { return a.is_rtcp_xr_with("voip-metrics"); });
}

bool has_payload_attribute(std::span<const SdpAttribute> attributes, std::string_view name, uint8_t payload_type) {
  for (const auto& a : attributes) {
    if (a.name != name || !a.value) continue;
    std::string_view value = *a.value;
    std::string_view leading = value.substr(0, value.find_first_of(" /"));
    if (leading.empty()) continue;
    auto pt = parse_payload_type(leading);
    if (pt && *pt == payload_type) return true;
  }
  return false;
}

std::vector<std::string> attribute_values(std::span<const SdpAttribute> attributes, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    if (a.name == name && a.value) out.emplace_back(*a.value);
  }
  return out;
}

}  // namespace tavrin::sdp
