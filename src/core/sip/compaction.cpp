// Compaction of a message too large for a datagram: compact header names, no
// space after the colons, option-tag lists joined without spaces, chosen
// fields left out. Also the detached copy of a received message.
#include <algorithm>

#include "core/sip/build_error.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {
namespace {

// The kinds written under their compact letter.
constexpr HeaderKind::Known kCompacted[] = {
    HeaderKind::CallId, HeaderKind::Contact, HeaderKind::ContentEncoding, HeaderKind::ContentLength,
    HeaderKind::ContentType, HeaderKind::From, HeaderKind::Subject, HeaderKind::Supported,
    HeaderKind::To, HeaderKind::Via,
};

// The option-tag lists whose elements are joined without spaces.
constexpr HeaderKind::Known kTagLists[] = {
    HeaderKind::Allow, HeaderKind::ProxyRequire, HeaderKind::Require, HeaderKind::Supported, HeaderKind::Unsupported,
};

bool is_one_of(const std::optional<HeaderKind>& kind, std::span<const HeaderKind::Known> list) {
  if (!kind || kind->is_other()) return false;
  return std::find(list.begin(), list.end(), kind->known()) != list.end();
}

std::expected<void, BuildError> append_value(std::string_view value, std::string& out) {
  if (auto appended = append_unfolded_value(value, out); !appended) {
    return std::unexpected(BuildError::illegal_value(appended.error()));
  }
  return {};
}

std::expected<void, BuildError> append_joined(std::string_view value, std::string& out) {
  bool first = true;
  while (true) {
    size_t comma = value.find(',');
    std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) {
      if (!first) out.push_back(',');
      first = false;
      if (auto appended = append_value(element, out); !appended) return appended;
    }
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<RawMessage, BuildError> RawMessage::replace_headers(std::span<const HeaderKind> drop) const {
  std::string_view all = bytes();
  size_t line_end = all.find("\r\n");
  if (line_end == std::string_view::npos) return std::unexpected(BuildError::missing_field("start line"));
  std::string out;
  out.reserve(all.size());
  out += all.substr(0, line_end);
  out += "\r\n";
  for (const HeaderField& field : headers()) {
    std::string_view name = name_of(field);
    auto kind = header_kind_from_name(name);
    if (kind && std::find(drop.begin(), drop.end(), *kind) != drop.end()) continue;
    if (is_one_of(kind, kCompacted)) {
      out.push_back(*kind->compact_form());
    } else {
      out += name;
    }
    out.push_back(':');
    auto appended = is_one_of(kind, kTagLists) ? append_joined(value_of(field), out) : append_value(value_of(field), out);
    if (!appended) return std::unexpected(appended.error());
    out += "\r\n";
  }
  out += "\r\n";
  out += body();
  auto message = parse_owned(std::move(out));
  if (!message) return std::unexpected(BuildError::not_well_formed(message.error()));
  return std::move(*message);
}

RawMessage RawMessage::detach() const {
  std::string_view all = bytes();
  size_t end = std::min<size_t>(all.size(), body_.end);
  // Bytes that hold this message alone are shared as they are: a copy would
  // hold the same bytes and keep nothing less alive.
  if (end == all.size()) return *this;
  const std::span<const HeaderField> fields = headers();
  return RawMessage(std::string(all.substr(0, end)), fields, MessageLayout{kind_, body_},
                    std::span(field_kinds(), fields.size()));
}

}  // namespace tavrin::sip
