// Host and port parsing and the text forms of addresses.
#include "core/sip/host.hpp"

#include <cstring>

#include "core/sip/lexical.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using util::is_ascii_digit;
bool is_host_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The lanes of a block holding a letter or digit, a hyphen and a dot.
struct HostLanes {
  unsigned label = 0;
  unsigned hyphen = 0;
  unsigned dot = 0;
};

HostLanes host_lanes(__m128i block) {
  const __m128i letter = util::lanes_in_range(_mm_or_si128(block, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digit = util::lanes_in_range(block, '0', 10);
  HostLanes lanes;
  lanes.label = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
  lanes.hyphen = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('-'))));
  lanes.dot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('.'))));
  return lanes;
}

// Labels of letters, digits and hyphens, none empty, none beginning or ending
// with a hyphen; one dot at the very end is allowed. Read sixteen bytes at a
// time: every byte is a letter, digit, hyphen or dot; a dot follows a letter
// or digit; a hyphen does not follow a dot (nor start the name, which counts
// as following one); the name ends in a letter or digit. The bytes past the
// last whole block are read as the name's last sixteen (the lanes already
// read dropped) when it has that many, else by load_short_block, whose
// lanes past the end are zero and so in no class.
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  unsigned label_before = 0;  // whether the byte before the block is a letter or digit
  unsigned dot_before = 1;    // whether it is a dot (or the block starts the name)
  // The `count` bytes of a block from its lane `drop` on.
  const auto check = [&](__m128i block, unsigned drop, unsigned count) {
    const HostLanes lanes = host_lanes(block);
    const unsigned label = lanes.label >> drop;
    const unsigned hyphen = lanes.hyphen >> drop;
    const unsigned dot = lanes.dot >> drop;
    if ((label | hyphen | dot) != (1u << count) - 1u) return false;
    if ((dot & ~((label << 1) | label_before)) != 0) return false;
    if ((hyphen & ((dot << 1) | dot_before)) != 0) return false;
    label_before = (label >> (count - 1)) & 1u;
    dot_before = (dot >> (count - 1)) & 1u;
    return true;
  };
  const char* data = name.data();
  size_t i = 0;
  for (; i + 16 <= name.size(); i += 16) {
    if (!check(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), 0, 16)) return false;
  }
  if (i < name.size()) {
    const auto left = static_cast<unsigned>(name.size() - i);
    const bool checked =
        name.size() >= 16
            ? check(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + name.size() - 16)), 16 - left, left)
            : check(util::load_short_block(data + i, left), 0, left);
    if (!checked) return false;
  }
  return label_before != 0;
}

// One to four hex digits.
std::optional<uint16_t> parse_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(value);
}

// Up to eight 16-bit groups of an IPv6 address, without allocating.
struct Groups {
  std::array<uint16_t, 8> values = {};
  size_t size = 0;

  bool push_back(uint16_t value) {
    if (size == values.size()) return false;
    values[size++] = value;
    return true;
  }
};

// Groups separated by single colons; the last may be an IPv4 address (two
// groups) when `allow_ipv4` is set. An empty text is no groups. More than
// eight groups fail.
bool parse_groups(std::string_view text, bool allow_ipv4, Groups& out) {
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    std::string_view piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && allow_ipv4 && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(piece);
      if (!v4) return false;
      return out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1])) &&
             out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
    }
    auto group = parse_group(piece);
    if (!group || !out.push_back(*group)) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

// `head` from the first group on, zeros, then `tail` ending at the last group;
// the caller has checked that they fit together.
std::array<uint8_t, 16> from_groups(const Groups& head, const Groups& tail) {
  std::array<uint8_t, 16> address = {};
  for (size_t i = 0; i < head.size; ++i) {
    address[2 * i] = static_cast<uint8_t>(head.values[i] >> 8);
    address[2 * i + 1] = static_cast<uint8_t>(head.values[i]);
  }
  size_t offset = 8 - tail.size;
  for (size_t i = 0; i < tail.size; ++i) {
    address[2 * (offset + i)] = static_cast<uint8_t>(tail.values[i] >> 8);
    address[2 * (offset + i) + 1] = static_cast<uint8_t>(tail.values[i]);
  }
  return address;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6_standard(std::string_view text) {
  Groups head;
  Groups tail;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size != 8) return std::nullopt;
    return from_groups(head, tail);
  }
  std::string_view before = text.substr(0, gap);
  std::string_view after = text.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return std::nullopt;
  // A single colon next to the gap (":::" or "1:::") leaves an empty group.
  if (!before.empty() && before.back() == ':') return std::nullopt;
  if (!after.empty() && after.front() == ':') return std::nullopt;
  if (!parse_groups(before, false, head) || !parse_groups(after, true, tail)) return std::nullopt;
  if (head.size + tail.size > 7) return std::nullopt;
  return from_groups(head, tail);
}

}  // namespace

std::string_view uri_error_text(UriError error) {
  switch (error) {
    case UriError::MalformedScheme: return "missing or malformed scheme";
    case UriError::NoHost: return "no host";
    case UriError::MalformedHost: return "malformed host";
    case UriError::MalformedPort: return "malformed port";
    case UriError::UnclosedIpv6: return "unclosed IPv6 reference";
    case UriError::NotUtf8: return "not UTF-8";
    case UriError::NotSipUri: return "not a sip: or sips: URI";
    case UriError::TooLong: return "URI too long to keep";
    case UriError::UnescapedByte: return "a space, a control byte, or a quote or angle bracket, unescaped";
  }
  return "malformed URI";
}

namespace {

// parse_ipv4() giving the four numbers as bytes in memory order, held in a
// register until the caller stores them whole: bytes stored one by one and
// read back at once as a word stall the load.
bool read_ipv4(std::string_view text, uint32_t& packed) {
  if (text.empty() || text.size() > 15) return false;
  // Each number is one to three digits, read by straight-line steps: a
  // fourth digit is where the next dot (or the end) should be.
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto digit_at = [end](const char* p, unsigned& digit) {
    if (p == end) return false;
    digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    return digit < 10;
  };
  uint32_t octets = 0;
  for (unsigned part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    unsigned value = 0;
    if (!digit_at(at, value)) return false;
    ++at;
    unsigned digit = 0;
    if (digit_at(at, digit)) {
      if (value == 0) return false;  // a leading zero
      value = value * 10 + digit;
      ++at;
      if (digit_at(at, digit)) {
        value = value * 10 + digit;
        ++at;
        if (value > 255) return false;
      }
    }
    octets |= value << (8 * part);
  }
  if (at != end) return false;
  packed = octets;
  return true;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  uint32_t packed = 0;
  if (!read_ipv4(text, packed)) return std::nullopt;
  std::array<uint8_t, 4> octets;
  std::memcpy(octets.data(), &packed, sizeof packed);
  return octets;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  if (auto address = parse_ipv6_standard(text)) return address;
  size_t triple = text.find(":::");
  if (triple == std::string_view::npos) return std::nullopt;
  auto v4 = parse_ipv4(text.substr(triple + 3));
  if (!v4) return std::nullopt;
  Groups head;
  std::string_view before = text.substr(0, triple);
  if (!parse_groups(before, false, head) || head.size > 5) return std::nullopt;
  std::array<uint8_t, 16> address = from_groups(head, Groups{});
  for (size_t i = 0; i < 4; ++i) address[12 + i] = (*v4)[i];
  return address;
}

std::string ipv6_text(const std::array<uint8_t, 16>& address) {
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  std::string out;
  // IPv4-mapped addresses keep their dotted tail.
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                groups[5] == 0xffff;
  if (mapped) {
    out.assign("::ffff:");
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      util::append_decimal(out, uint64_t{address[i]});
    }
    return out;
  }
  // The longest run of two or more zero groups, the first on a tie.
  size_t best_start = 8, best_length = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  if (best_length < 2) best_start = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (groups[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

std::string HostView::text() const {
  switch (kind) {
    case HostKind::Name: return std::string(name);
    case HostKind::Ipv4: {
      // At most 15 bytes: written in place, then made a string once.
      char out[15];
      char* end = out;
      for (size_t i = 0; i < 4; ++i) {
        if (i > 0) *end++ = '.';
        const uint8_t octet = address[i];
        if (octet >= 100) *end++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10) *end++ = static_cast<char>('0' + octet / 10 % 10);
        *end++ = static_cast<char>('0' + octet % 10);
      }
      return std::string(out, end);
    }
    case HostKind::Ipv6: {
      std::string out(1, '[');
      out += ipv6_text(address);
      out.push_back(']');
      return out;
    }
  }
  return {};
}

bool HostView::same_host(const HostView& other) const {
  if (kind != other.kind) return false;
  if (kind == HostKind::Name) return util::equals_ignore_case(name, other.name);
  return address == other.address;
}

Host Host::ipv4(std::array<uint8_t, 4> octets) {
  Host host;
  host.kind_ = HostKind::Ipv4;
  for (size_t i = 0; i < 4; ++i) host.address_[i] = octets[i];
  return host;
}

Host Host::ipv6(std::array<uint8_t, 16> octets) {
  Host host;
  host.kind_ = HostKind::Ipv6;
  host.address_ = octets;
  return host;
}

Host Host::from_name(std::string name) {
  Host host;
  host.name_ = std::move(name);
  return host;
}

namespace {

// parse_port() written straight into the caller's port, so that no copy of
// the result is read back at once as a whole.
std::expected<void, UriError> read_port(std::string_view text, std::optional<uint16_t>& port) {
  if (text.empty()) {
    port.reset();
    return {};
  }
  if (text.front() != ':') return std::unexpected(UriError::MalformedPort);
  size_t i = 1;
  while (i < text.size() && is_host_space(text[i])) ++i;
  if (i == text.size()) return std::unexpected(UriError::MalformedPort);
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_ascii_digit(text[i])) return std::unexpected(UriError::MalformedPort);
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > 65535) return std::unexpected(UriError::MalformedPort);
  }
  port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

std::expected<std::optional<uint16_t>, UriError> parse_port(std::string_view text) {
  std::expected<std::optional<uint16_t>, UriError> result(std::in_place);
  if (auto read = read_port(text, *result); !read) result = std::unexpected(read.error());
  return result;
}

std::expected<HostPort, UriError> parse_host(std::string_view text) {
  // Filled in place, so that no copy reads back bytes just written.
  std::expected<HostPort, UriError> result(std::in_place);
  if (auto read = read_host(text, result->host, result->port); !read) result = std::unexpected(read.error());
  return result;
}

std::expected<void, UriError> read_host(std::string_view text, HostView& host, std::optional<uint16_t>& port) {
  text = trim(text);
  if (text.empty()) return std::unexpected(UriError::NoHost);
  if (text.front() != '[') return read_host_name_port(text, text.rfind(':'), host, port);
  return read_ipv6_reference(text, host, port);
}

std::expected<void, UriError> read_ipv6_reference(std::string_view text, HostView& host,
                                                  std::optional<uint16_t>& port) {
  size_t close = text.find(']');
  if (close == std::string_view::npos) return std::unexpected(UriError::UnclosedIpv6);
  auto address = parse_ipv6(text.substr(1, close - 1));
  if (!address) return std::unexpected(UriError::MalformedHost);
  host.kind = HostKind::Ipv6;
  host.address = *address;
  return read_port(text.substr(close + 1), port);
}

std::expected<void, UriError> read_host_name_port(std::string_view text, size_t last_colon, HostView& host,
                                                  std::optional<uint16_t>& port) {
  std::string_view name = text.substr(0, last_colon);
  std::string_view port_text;
  if (last_colon != std::string_view::npos) port_text = text.substr(last_colon);
  while (!name.empty() && is_host_space(name.back())) name.remove_suffix(1);
  uint32_t v4 = 0;
  if (!name.empty() && is_ascii_digit(name.front()) && read_ipv4(name, v4)) {
    host.kind = HostKind::Ipv4;
    std::memcpy(host.address.data(), &v4, sizeof v4);
  } else if (is_host_name(name)) {
    host.kind = HostKind::Name;
    host.name = name;
  } else {
    return std::unexpected(UriError::MalformedHost);
  }
  return read_port(port_text, port);
}

}  // namespace tavrin::sip
