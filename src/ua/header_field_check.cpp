// check_extra_header_field and escape_uri_param.
#include "ua/header_field_check.hpp"

#include <array>

#include "util/text.hpp"

namespace tavrin::ua {

namespace {

using K = sip::HeaderKind;

constexpr std::array kAlwaysWritten = {K::Via,         K::From,  K::To,          K::CallId,      K::CSeq,
                                       K::MaxForwards, K::Contact, K::Route,     K::RecordRoute, K::ContentType,
                                       K::ContentLength};
constexpr std::array kCallWritten = {K::Allow,  K::Supported, K::Require,       K::RSeq,
                                     K::SessionExpires, K::MinSe, K::Authorization, K::ProxyAuthorization};
constexpr std::array kRegisterWritten = {K::Expires, K::Authorization, K::ProxyAuthorization};

template <size_t N>
bool listed(const std::array<K::Known, N>& list, K::Known known) {
  for (K::Known entry : list) {
    if (entry == known) return true;
  }
  return false;
}

}  // namespace

std::string HeaderFieldError::text() const {
  switch (kind_) {
    case NotAName: return "the name is not a token";
    case ControlByte:
      return util::format(
          "the value carries a control byte at offset {}, and a line break there would start a field nobody wrote",
          {offset_});
    case WrittenByTheStack:
      return util::format(
          "{} is written by the stack itself, and a second line of it is a message the two ends read differently",
          {field_});
  }
  return {};
}

std::expected<sip::HeaderKind, HeaderFieldError> check_extra_header_field(HeaderFieldMode mode, std::string_view name,
                                                                         std::string_view value) {
  std::optional<sip::HeaderKind> read = sip::header_kind_from_name(name);
  if (!read) return std::unexpected(HeaderFieldError::not_a_name());
  sip::HeaderKind kind = *read;
  for (size_t i = 0; i < value.size(); ++i) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte == 0x7F || (byte < 0x20 && byte != '\t')) return std::unexpected(HeaderFieldError::control_byte(i));
  }
  if (!kind.is_other()) {
    bool written = listed(kAlwaysWritten, kind.known()) ||
                   (mode == HeaderFieldMode::Call ? listed(kCallWritten, kind.known())
                                                  : listed(kRegisterWritten, kind.known()));
    if (written) return std::unexpected(HeaderFieldError::written_by_the_stack(sip::HeaderKind(kind.known()).name()));
  }
  return kind;
}

void escape_uri_param(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    bool kept = alnum || std::string_view("-_.!~*'()[]/:&+$").find(c) != std::string_view::npos;
    if (kept && byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
}

}  // namespace tavrin::ua
