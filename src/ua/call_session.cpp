// The session descriptions of a call.
#include "ua/call_session.hpp"

#include <algorithm>
#include <limits>

#include "core/sdp/answer.hpp"
#include "core/sdp/offer.hpp"
#include "core/sdp/parse_into.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

using sdp::MediaDirection;

uint64_t next_version(uint64_t version) {
  return version == std::numeric_limits<uint64_t>::max() ? version : version + 1;
}

// The section's c= line, else the session's.
const sdp::SdpConnection* connection_of(const sdp::MediaDescription& section, const sdp::SessionDescription& session) {
  if (section.connection) return &*section.connection;
  return session.connection ? &*session.connection : nullptr;
}

std::optional<std::string> value_of(const sdp::SdpAttribute* attribute) {
  if (!attribute || !attribute->value) return std::nullopt;
  return std::string(attribute->value->data(), attribute->value->size());
}

}  // namespace

void set_local_description(Call& call, sdp::SessionDescription&& description) {
  call.local = std::move(description);
  note_local_description(call);
}

void set_remote_description(Call& call, sdp::SessionDescription&& description) {
  call.remote = std::move(description);
  note_remote_description(call);
}

void note_local_description(Call& call) {
  const sdp::SessionDescription& description = *call.local;
  if (call.saved_directions.empty()) {
    for (const sdp::MediaDescription& section : description.media) {
      call.saved_directions.push_back(static_cast<uint8_t>(section.direction(description)));
    }
  }
  call.sdp_version = std::max(call.sdp_version, description.origin.session_version);
}

void note_remote_description(Call& call) {
  const sdp::SessionDescription& description = *call.remote;
  bool any = false;
  bool all_hold = true;
  for (const sdp::MediaDescription& section : description.media) {
    if (section.port == 0) continue;
    any = true;
    MediaDirection direction = section.direction(description);
    const sdp::SdpConnection* connection = connection_of(section, description);
    bool holds = direction == MediaDirection::Sendonly || direction == MediaDirection::Inactive ||
                 (connection && connection->is_unspecified());
    if (!holds) all_hold = false;
  }
  call.held_there = any && all_hold ? 1 : 0;
}

bool read_description_into(std::optional<sdp::SessionDescription>& slot, std::string_view text,
                           const sdp::SdpLimits& limits) {
  if (slot) {
    auto parsed = sdp::sdp_parse(text, limits);
    if (!parsed) return false;
    *slot = std::move(*parsed);
    return true;
  }
  if (sdp::sdp_parse_into(text, limits, slot.emplace())) return true;
  slot.reset();
  return false;
}

MediaDirection hold_direction(const Call& call, size_t index, bool hold) {
  auto saved = index < call.saved_directions.size() ? static_cast<MediaDirection>(call.saved_directions[index])
                                                     : MediaDirection::Sendrecv;
  if (!hold) return saved;
  return saved == MediaDirection::Recvonly || saved == MediaDirection::Inactive ? MediaDirection::Inactive
                                                                                : MediaDirection::Sendonly;
}

std::optional<sdp::SessionDescription> reoffer_description(Call& call, bool hold) {
  if (!call.local) return std::nullopt;
  sdp::SessionDescription offer = *call.local;
  call.sdp_version = next_version(call.sdp_version);
  offer.origin.session_version = call.sdp_version;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    set_direction(offer.media[i], hold_direction(call, i, hold));
    sdp::set_setup_actpass(offer.media[i]);
  }
  return offer;
}

std::optional<sdp::SessionDescription> answer_description(Call& call, const sdp::SessionDescription& offer,
                                                          bool hold) {
  if (!call.local) return std::nullopt;
  const sdp::SessionDescription& own = *call.local;
  std::optional<sdp::SdpConnection> connection = own.connection;
  for (size_t i = 0; !connection && i < own.media.size(); ++i) connection = own.media[i].connection;
  if (!connection) return std::nullopt;

  std::vector<std::optional<sdp::AnswerStream>> streams;
  for (size_t j = 0; j < offer.media.size(); ++j) {
    const sdp::MediaDescription& offered = offer.media[j];
    std::optional<sdp::AnswerStream> stream;
    if (j < own.media.size() && own.media[j].media == offered.media && own.media[j].port != 0) {
      const sdp::MediaDescription& mine = own.media[j];
      sdp::AnswerStream answered(mine.port, offered, mine.formats);
      if (!answered.formats.empty()) {
        answered.attributes = answer_attributes(mine, offered);
        answered.direction = hold_direction(call, j, hold);
        stream = std::move(answered);
      }
    }
    streams.push_back(std::move(stream));
  }
  call.sdp_version = next_version(call.sdp_version);
  sdp::SdpOrigin origin = own.origin;
  origin.session_version = call.sdp_version;
  auto answer = sdp::build_sdp_answer(offer, std::move(origin), std::move(*connection), streams);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

bool same_session(const Call& call, const sdp::SessionDescription& offer) {
  if (!call.remote) return false;
  const sdp::SessionDescription& current = *call.remote;
  if (current.media.size() != offer.media.size()) return false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const sdp::MediaDescription& before = current.media[i];
    const sdp::MediaDescription& after = offer.media[i];
    if (sdp_attribute_value({"ice-ufrag", "ice-pwd"}, before, current) !=
        sdp_attribute_value({"ice-ufrag", "ice-pwd"}, after, offer)) {
      return false;
    }
    if (before.media != after.media || before.formats != after.formats) return false;
    if (!util::equals_ignore_case(before.proto, after.proto)) return false;
    if (after.is_secured()) return false;
    if (before.has_attribute("crypto") != after.has_attribute("crypto")) return false;
  }
  return true;
}

void set_direction(sdp::MediaDescription& section, MediaDirection direction) {
  std::erase_if(section.attributes, [](const sdp::SdpAttribute& attribute) {
    return attribute.name == "sendrecv" || attribute.name == "sendonly" || attribute.name == "recvonly" ||
           attribute.name == "inactive";
  });
  section.attributes.push_back(sdp::SdpAttribute::property(std::string(sdp::direction_name(direction))));
}

std::pair<std::optional<std::string>, std::optional<std::string>> sdp_attribute_value(
    const std::pair<std::string_view, std::string_view>& names, const sdp::MediaDescription& section,
    const sdp::SessionDescription& session) {
  auto one = [&](std::string_view name) {
    const sdp::SdpAttribute* found = section.attribute(name);
    if (!found) found = session.attribute(name);
    return value_of(found);
  };
  return {one(names.first), one(names.second)};
}

std::vector<sdp::SdpAttribute> answer_attributes(const sdp::MediaDescription& own,
                                                 const sdp::MediaDescription& offered) {
  std::vector<sdp::SdpAttribute> out;
  for (std::string_view name : {"rtcp-mux", "rtcp-xr"}) {
    const sdp::SdpAttribute* mine = own.attribute(name);
    if (mine && offered.has_attribute(name)) out.push_back(*mine);
  }
  for (std::string_view name : {"ptime", "maxptime", "ice-ufrag", "ice-pwd", "ice-options"}) {
    if (const sdp::SdpAttribute* mine = own.attribute(name)) out.push_back(*mine);
  }
  for (const sdp::SdpAttribute& attribute : own.attributes) {
    if (attribute.name == "candidate") out.push_back(attribute);
  }
  return out;
}

void UserAgent::queue_session_changed(CallId id) {
  const Call* held = call(id);
  if (!held) return;
  std::optional<std::string> local;
  std::optional<std::string> remote;
  if (held->local) local = held->local->to_string();
  if (held->remote) remote = held->remote->to_string();
  events_.push_back(agent_events::SessionChanged{
      id, agent_events::Hold{held->held_here != 0, held->held_there != 0}, std::move(local), std::move(remote)});
}

}  // namespace tavrin::ua
