// Value readers.
#include "xml/values.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"
#include "xml/attributes.hpp"

namespace tavrin::xml {

namespace {

// The kind whose word equals `text` ignoring ASCII case; Other with the text
// when none does.
template <typename Value, std::size_t N>
Value read_word(std::string text, const std::array<std::pair<std::string_view, typename Value::Kind>, N>& words) {
  for (const auto& [word, kind] : words) {
    if (util::equals_ignore_case(text, word)) return Value{kind, {}};
  }
  return Value{Value::Kind::Other, std::move(text)};
}

using MediaKind = MediaStatus::Kind;
constexpr std::array<std::pair<std::string_view, MediaKind>, 4> kMediaWords{{
    {"recvonly", MediaKind::RecvOnly},
    {"sendonly", MediaKind::SendOnly},
    {"sendrecv", MediaKind::SendRecv},
    {"inactive", MediaKind::Inactive},
}};

using EndpointKind = EndpointStatus::Kind;
constexpr std::array<std::pair<std::string_view, EndpointKind>, 9> kEndpointWords{{
    {"pending", EndpointKind::Pending},
    {"dialing-out", EndpointKind::DialingOut},
    {"dialing-in", EndpointKind::DialingIn},
    {"alerting", EndpointKind::Alerting},
    {"on-hold", EndpointKind::OnHold},
    {"connected", EndpointKind::Connected},
    {"muted-via-focus", EndpointKind::MutedViaFocus},
    {"disconnecting", EndpointKind::Disconnecting},
    {"disconnected", EndpointKind::Disconnected},
}};

using JoiningKind = JoiningMethod::Kind;
constexpr std::array<std::pair<std::string_view, JoiningKind>, 3> kJoiningWords{{
    {"dialed-in", JoiningKind::DialedIn},
    {"dialed-out", JoiningKind::DialedOut},
    {"focus-owner", JoiningKind::FocusOwner},
}};

using DisconnectionKind = DisconnectionMethod::Kind;
constexpr std::array<std::pair<std::string_view, DisconnectionKind>, 4> kDisconnectionWords{{
    {"departed", DisconnectionKind::Departed},
    {"booted", DisconnectionKind::Booted},
    {"failed", DisconnectionKind::Failed},
    {"busy", DisconnectionKind::Busy},
}};

}  // namespace

std::expected<ElementState, XmlError> read_element_state(std::string_view attributes) {
  std::string scratch;
  std::optional<std::string_view> state;
  if (auto read = XmlAttributes(attributes).view_into("state", scratch, state); !read) {
    return std::unexpected(read.error());
  }
  if (!state) return ElementState::Full;
  const std::string_view word = *state;
  if (util::equals_ignore_case(word, "full")) return ElementState::Full;
  if (util::equals_ignore_case(word, "partial")) return ElementState::Partial;
  if (util::equals_ignore_case(word, "deleted")) return ElementState::Deleted;
  return std::unexpected(XmlError::malformed("state is not full, partial or deleted"));
}

MediaStatus read_media_status(std::string_view text) { return read_media_status_owned(std::string(text)); }

MediaStatus read_media_status_owned(std::string text) {
  return read_word<MediaStatus>(std::move(text), kMediaWords);
}

EndpointStatus read_endpoint_status(std::string text) {
  return read_word<EndpointStatus>(std::move(text), kEndpointWords);
}

JoiningMethod read_joining_method(std::string text) {
  return read_word<JoiningMethod>(std::move(text), kJoiningWords);
}

DisconnectionMethod read_disconnection_method(std::string text) {
  return read_word<DisconnectionMethod>(std::move(text), kDisconnectionWords);
}

std::optional<uint32_t> parse_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::expected<uint16_t, XmlError> read_qvalue(std::string text) {
  const auto refuse = std::unexpected(XmlError::malformed("priority is not a qvalue"));
  const std::string_view all = text;
  const std::size_t point = all.find('.');
  const std::string_view whole = all.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : all.substr(point + 1);
  if (whole.size() != 1 || fraction.size() > 3) return refuse;
  uint16_t thousandths = 0;
  uint16_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return refuse;
    thousandths = static_cast<uint16_t>(thousandths + (c - '0') * scale);
    scale /= 10;
  }
  if (whole == "0") return thousandths;
  if (whole == "1" && thousandths == 0) return uint16_t{1000};
  return refuse;
}

}  // namespace tavrin::xml
