// Method parsing and names, and the debug form of a status code.
#include "core/sip/method.hpp"

#include <array>

#include "util/text.hpp"

namespace tavrin::sip {
namespace {

constexpr std::array<std::string_view, 14> kWireNames = {
    "INVITE", "ACK",       "BYE",    "CANCEL", "OPTIONS", "REGISTER", "PRACK",
    "SUBSCRIBE", "NOTIFY", "REFER",  "INFO",   "UPDATE",  "MESSAGE",  "PUBLISH",
};

constexpr std::array<std::string_view, 14> kVariantNames = {
    "Invite", "Ack",   "Bye",  "Cancel", "Options", "Register", "Prack",
    "Subscribe", "Notify", "Refer", "Info", "Update", "Message", "Publish",
};

}  // namespace

std::string_view method_wire_name(Method::Known known) {
  return known < kWireNames.size() ? kWireNames[known] : std::string_view{};
}

std::optional<Method> Method::parse(std::string_view text) {
  if (!util::is_token(text)) return std::nullopt;
  for (size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return Method(static_cast<Known>(i));
  }
  Method method(Extension);
  method.extension_ = std::string(text);
  return method;
}

std::string_view Method::text() const {
  return known_ == Extension ? std::string_view(extension_) : method_wire_name(known_);
}

std::string Method::debug_text() const {
  if (known_ != Extension) return std::string(kVariantNames[known_]);
  return "Extension(" + util::quoted(extension_) + ")";
}

std::string StatusCode::debug_text() const { return "StatusCode(" + util::decimal(uint64_t{value}) + ")"; }

}  // namespace tavrin::sip
