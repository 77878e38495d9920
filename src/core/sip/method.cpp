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

// The message reader notes a request's known method only for a method text
// of nine bytes or fewer.
static_assert([] {
  size_t longest = 0;
  for (std::string_view name : kWireNames) longest = name.size() > longest ? name.size() : longest;
  return longest == 9;
}());

constexpr std::array<std::string_view, 14> kVariantNames = {
    "Invite", "Ack",   "Bye",  "Cancel", "Options", "Register", "Prack",
    "Subscribe", "Notify", "Refer", "Info", "Update", "Message", "Publish",
};

}  // namespace

std::string_view method_wire_name(Method::Known known) {
  return known < kWireNames.size() ? kWireNames[known] : std::string_view{};
}

namespace {

// The known method whose wire name equals the text, by its length and then
// one comparison per name of that length; Extension for any other text.
Method::Known known_of(std::string_view text) {
  const auto is = [text](Method::Known known) { return text == kWireNames[known] ? known : Method::Extension; };
  switch (text.size()) {
    case 3: return text[0] == 'A' ? is(Method::Ack) : is(Method::Bye);
    case 4: return is(Method::Info);
    case 5: return text[0] == 'P' ? is(Method::Prack) : is(Method::Refer);
    case 6:
      switch (text[0]) {
        case 'I': return is(Method::Invite);
        case 'C': return is(Method::Cancel);
        case 'N': return is(Method::Notify);
        case 'U': return is(Method::Update);
        default: return Method::Extension;
      }
    case 7:
      switch (text[0]) {
        case 'O': return is(Method::Options);
        case 'M': return is(Method::Message);
        case 'P': return is(Method::Publish);
        default: return Method::Extension;
      }
    case 8: return is(Method::Register);
    case 9: return is(Method::Subscribe);
    default: return Method::Extension;
  }
}

}  // namespace

std::optional<Method> Method::parse(std::string_view text) {
  // A wire name is a token: a text equal to one needs no other check.
  if (const Known known = known_of(text); known != Extension) return Method(known);
  if (!util::is_token(text)) return std::nullopt;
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
