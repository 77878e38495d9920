// Hosts and ports: the host part of a SIP URI and of a Via sent-by. A host is
// a name (labels of letters, digits and hyphens, one trailing dot allowed), an
// IPv4 address in strict dotted decimal, or an IPv6 address in square
// brackets. HostView borrows a name from the text it was read from; Host owns
// it. Their text form writes IPv6 addresses bracketed, in RFC 5952 form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/uri_error.hpp"

namespace tavrin::sip {

enum class HostKind : uint8_t { Name, Ipv4, Ipv6 };

// A host read from a text; a name borrows the text.
struct HostView {
  HostKind kind = HostKind::Name;
  std::string_view name;                 // Name only, as written (letter case and any trailing dot kept)
  std::array<uint8_t, 16> address = {};  // Ipv4 in the first 4 bytes, Ipv6 in all 16

  // A name as written, IPv4 in dotted decimal, IPv6 in brackets (RFC 5952).
  std::string text() const;
  // The same kind and value; names compare by length and ASCII letter case ignored.
  bool same_host(const HostView& other) const;
  friend bool operator==(const HostView&, const HostView&) = default;
};

// An owned host, as addresses elsewhere in the library keep it.
class Host {
 public:
  Host() = default;
  explicit Host(const HostView& view) : kind_(view.kind), name_(view.name), address_(view.address) {}
  static Host ipv4(std::array<uint8_t, 4> octets);
  static Host ipv6(std::array<uint8_t, 16> octets);
  static Host from_name(std::string name);

  HostKind kind() const { return kind_; }
  HostView view() const { return HostView{kind_, name_, address_}; }
  std::string text() const { return view().text(); }
  friend bool operator==(const Host&, const Host&) = default;

 private:
  HostKind kind_ = HostKind::Name;
  std::string name_;
  std::array<uint8_t, 16> address_ = {};
};

struct HostPort {
  HostView host;
  std::optional<uint16_t> port;
};

// Reads a host with an optional ":port" after it (surrounding whitespace is
// ignored). Errors: NoHost, UnclosedIpv6, MalformedHost, MalformedPort.
std::expected<HostPort, UriError> parse_host(std::string_view text);
// parse_host() writing into a fresh host and port held by the caller (on
// an error they may hold a part of the reading).
std::expected<void, UriError> read_host(std::string_view text, HostView& host, std::optional<uint16_t>& port);
// The parts of parse_host() after the trim, writing into a fresh host and
// port: a text that begins with "[" (read_ipv6_reference), and any other
// text given the position of its last ":" (npos without one).
std::expected<void, UriError> read_ipv6_reference(std::string_view text, HostView& host,
                                                  std::optional<uint16_t>& port);
std::expected<void, UriError> read_host_name_port(std::string_view text, size_t last_colon, HostView& host,
                                                  std::optional<uint16_t>& port);

// An empty text is no port; otherwise ":" then optional whitespace and one or
// more digits up to 65535 (leading zeros allowed). Else MalformedPort.
std::expected<std::optional<uint16_t>, UriError> parse_port(std::string_view text);

// Strict dotted decimal: four numbers 0-255 without leading zeros, at most 15 bytes.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text);
// The text form of RFC 4291 section 2.2 (an embedded IPv4 tail included, no
// zone), or the ":::" form some peers write before an IPv4 tail.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text);
// RFC 5952 text of an IPv6 address, without brackets.
std::string ipv6_text(const std::array<uint8_t, 16>& address);

}  // namespace tavrin::sip
