// Field and delimiter scanning of multipart bodies.
#include "core/sip/part_scan.hpp"

namespace tavrin::sip {

std::expected<PartField, const char*> split_part_field(std::string_view head) {
  size_t end = head.size();
  size_t rest = head.size();
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] != '\r' || head[i + 1] != '\n') continue;
    if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) continue;
    end = i;
    rest = i + 2;
    break;
  }
  std::string_view field = head.substr(0, end);
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::unexpected(kPartFieldWithoutColon);
  std::string_view name = field.substr(0, colon);
  if (name.empty()) return std::unexpected(kPartFieldName);
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return std::unexpected(kPartFieldName);
  }
  return PartField{name, field.substr(colon + 1), head.substr(rest)};
}

std::optional<Delimiter> find_delimiter(std::string_view body, size_t offset, std::string_view delimiter) {
  if (delimiter.empty()) return std::nullopt;
  while (offset <= body.size()) {
    size_t position = body.find(delimiter, offset);
    if (position == std::string_view::npos) return std::nullopt;
    size_t at = position + delimiter.size();
    bool closing = body.substr(at).starts_with("--");
    if (closing) at += 2;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at).starts_with("\r\n")) return Delimiter{position, at, closing};
    if (closing && at == body.size()) return Delimiter{position, at, true};
    offset = position + 1;
  }
  return std::nullopt;
}

}  // namespace tavrin::sip
