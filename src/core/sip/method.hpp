// Method: the SIP request method, one of the fourteen the library knows or an
// extension method kept as its own text. StatusCode: a SIP response status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sip {

class Method {
 public:
  // The known methods in their fixed order; Extension is any other token.
  enum Known : uint8_t {
    Invite,
    Ack,
    Bye,
    Cancel,
    Options,
    Register,
    Prack,
    Subscribe,
    Notify,
    Refer,
    Info,
    Update,
    Message,
    Publish,
    Extension,
  };

  // A known method. Passing Extension gives an extension with an empty text;
  // use parse() for a real extension method.
  constexpr Method(Known known) : known_(known) {}

  // The method named by `text`: none for an empty text or one that is not a
  // token; the known method whose wire name equals the text exactly (letter
  // case included, so "invite" is an extension); else an extension holding
  // the text byte for byte.
  static std::optional<Method> parse(std::string_view text);

  Known known() const { return known_; }
  bool is(Known known) const { return known_ == known; }

  // The wire name ("INVITE"), or the extension's own text.
  std::string_view text() const;
  // "Invite", "Ack", ... or Extension("TEXT").
  std::string debug_text() const;

  // The same variant, and for extensions the same text byte for byte.
  friend bool operator==(const Method& a, const Method& b) {
    return a.known_ == b.known_ && (a.known_ != Extension || a.extension_ == b.extension_);
  }

 private:
  Known known_;
  std::string extension_;
};

// The wire name of a known method ("INVITE"); empty for Extension.
std::string_view method_wire_name(Method::Known known);

// An unsigned 16-bit SIP status; the parser only produces 100 to 699.
struct StatusCode {
  uint16_t value = 0;

  // "StatusCode(200)".
  std::string debug_text() const;
  friend constexpr bool operator==(const StatusCode&, const StatusCode&) = default;
};

}  // namespace tavrin::sip
