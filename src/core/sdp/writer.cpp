// The session-description writer and the line writers of the model's types.
//
// Each writer runs in two steps over the model: a bound on the bytes it will
// write (every text at its full length, every number at 20 digits), then the
// lines themselves, copied straight into the caller's text, which grows once.
#include "core/sdp/writer.hpp"

#include <cstring>

namespace tavrin::sdp {

namespace {

constexpr size_t kNumberBound = 20;  // digits of the largest 64-bit number

// Whether the bytes hold one below 0x0E, which every CR and LF is. Eight bytes
// at a time: a lane's top bit survives (x - 0x0E..) & ~x only for such a byte.
bool may_hold_line_break(const char* bytes, size_t size) {
  constexpr uint64_t kLow = 0x0E0E0E0E0E0E0E0Eull;
  constexpr uint64_t kTop = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    if (((x - kLow) & ~x & kTop) != 0) return true;
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(bytes[i]) < 0x0E) return true;
  }
  return false;
}

// Appends a text of the model without its CR and LF bytes. A parsed value can
// hold a lone CR, and other parsers end a line at it: written as it stands,
// text taken from a peer's description (an fmtp or rtpmap value, an r= line
// copied into an answer) could add lines of its own choosing to what this end
// sends. Every text goes through here, so each line of the model stays one line.
char* put_text(char* out, std::string_view value) {
  if (!may_hold_line_break(value.data(), value.size())) {
    std::memcpy(out, value.data(), value.size());
    return out + value.size();
  }
  for (char c : value) {
    if (c != '\r' && c != '\n') *out++ = c;
  }
  return out;
}

char* put_char(char* out, char c) {
  *out = c;
  return out + 1;
}

template <size_t N>
char* put_literal(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

char* put_number(char* out, uint64_t value) {
  char digits[kNumberBound];
  char* end = digits + kNumberBound;
  char* start = end;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const size_t n = static_cast<size_t>(end - start);
  std::memcpy(out, start, n);
  return out + n;
}

// "x=" plus CR LF.
constexpr size_t kLineBound = 4;

char* put_text_line(char* out, const char (&prefix)[3], std::string_view value) {
  out = put_literal(out, prefix);
  out = put_text(out, value);
  return put_literal(out, "\r\n");
}

template <class Text>
size_t optional_line_bound(const std::optional<Text>& value) {
  return value ? kLineBound + value->size() : 0;
}

template <class Text>
char* put_optional_line(char* out, const char (&prefix)[3], const std::optional<Text>& value) {
  return value ? put_text_line(out, prefix, *value) : out;
}

template <class Text>
size_t lines_bound(const std::vector<Text>& values) {
  size_t n = values.size() * kLineBound;
  for (const auto& v : values) n += v.size();
  return n;
}

char* put_lines(char* out, const char (&prefix)[3], const std::vector<std::string>& values) {
  for (const auto& v : values) out = put_text_line(out, prefix, v);
  return out;
}

size_t attribute_bound(const SdpAttribute& a) { return kLineBound + 1 + a.name.size() + (a.value ? a.value->size() : 0); }

char* put_attribute(char* out, const SdpAttribute& a) {
  out = put_literal(out, "a=");
  out = put_text(out, a.name);
  if (a.value) {
    out = put_char(out, ':');
    out = put_text(out, *a.value);
  }
  return put_literal(out, "\r\n");
}

size_t attributes_bound(const std::vector<SdpAttribute>& attributes) {
  size_t n = 0;
  for (const auto& a : attributes) n += attribute_bound(a);
  return n;
}

char* put_attributes(char* out, const std::vector<SdpAttribute>& attributes) {
  for (const auto& a : attributes) out = put_attribute(out, a);
  return out;
}

size_t connection_bound(const SdpConnection& c) {
  return kLineBound + 2 + c.net_type.size() + c.addr_type.size() + c.address.size();
}

char* put_connection(char* out, const SdpConnection& c) {
  out = put_literal(out, "c=");
  out = put_text(out, c.net_type);
  out = put_char(out, ' ');
  out = put_text(out, c.addr_type);
  out = put_char(out, ' ');
  out = put_text(out, c.address);
  return put_literal(out, "\r\n");
}

size_t origin_bound(const SdpOrigin& o) {
  return kLineBound + 5 + 2 * kNumberBound + o.username.size() + o.net_type.size() + o.addr_type.size() +
         o.address.size();
}

char* put_origin(char* out, const SdpOrigin& o) {
  out = put_literal(out, "o=");
  out = put_text(out, o.username);
  out = put_char(out, ' ');
  out = put_number(out, o.session_id);
  out = put_char(out, ' ');
  out = put_number(out, o.session_version);
  out = put_char(out, ' ');
  out = put_text(out, o.net_type);
  out = put_char(out, ' ');
  out = put_text(out, o.addr_type);
  out = put_char(out, ' ');
  out = put_text(out, o.address);
  return put_literal(out, "\r\n");
}

size_t timing_bound(const SdpTiming& t) { return kLineBound + 1 + 2 * kNumberBound + lines_bound(t.repeats); }

char* put_timing(char* out, const SdpTiming& t) {
  out = put_literal(out, "t=");
  out = put_number(out, t.start);
  out = put_char(out, ' ');
  out = put_number(out, t.stop);
  out = put_literal(out, "\r\n");
  return put_lines(out, "r=", t.repeats);
}

size_t media_bound(const MediaDescription& m) {
  size_t n = kLineBound + 3 + 2 * kNumberBound + m.media.size() + m.proto.size();
  for (const auto& f : m.formats) n += 1 + f.size();
  n += optional_line_bound(m.information);
  if (m.connection) n += connection_bound(*m.connection);
  n += lines_bound(m.bandwidths);
  n += optional_line_bound(m.key);
  return n + attributes_bound(m.attributes);
}

char* put_media(char* out, const MediaDescription& m) {
  out = put_literal(out, "m=");
  out = put_text(out, m.media);
  out = put_char(out, ' ');
  out = put_number(out, m.port);
  if (m.port_count) {
    out = put_char(out, '/');
    out = put_number(out, *m.port_count);
  }
  out = put_char(out, ' ');
  out = put_text(out, m.proto);
  for (const auto& f : m.formats) {
    out = put_char(out, ' ');
    out = put_text(out, f);
  }
  out = put_literal(out, "\r\n");
  out = put_optional_line(out, "i=", m.information);
  if (m.connection) out = put_connection(out, *m.connection);
  out = put_lines(out, "b=", m.bandwidths);
  out = put_optional_line(out, "k=", m.key);
  return put_attributes(out, m.attributes);
}

size_t description_bound(const SessionDescription& d) {
  size_t n = 5 + origin_bound(d.origin) + kLineBound + d.session_name.size();
  n += optional_line_bound(d.information) + optional_line_bound(d.uri);
  n += lines_bound(d.emails) + lines_bound(d.phones);
  if (d.connection) n += connection_bound(*d.connection);
  n += lines_bound(d.bandwidths);
  for (const auto& t : d.timings) n += timing_bound(t);
  n += optional_line_bound(d.time_zones) + optional_line_bound(d.key);
  n += attributes_bound(d.attributes);
  for (const auto& m : d.media) n += media_bound(m);
  return n;
}

char* put_description(char* out, const SessionDescription& d) {
  out = put_literal(out, "v=0\r\n");
  out = put_origin(out, d.origin);
  out = put_text_line(out, "s=", d.session_name);
  out = put_optional_line(out, "i=", d.information);
  out = put_optional_line(out, "u=", d.uri);
  out = put_lines(out, "e=", d.emails);
  out = put_lines(out, "p=", d.phones);
  if (d.connection) out = put_connection(out, *d.connection);
  out = put_lines(out, "b=", d.bandwidths);
  for (const auto& t : d.timings) out = put_timing(out, t);
  out = put_optional_line(out, "z=", d.time_zones);
  out = put_optional_line(out, "k=", d.key);
  out = put_attributes(out, d.attributes);
  for (const auto& m : d.media) out = put_media(out, m);
  return out;
}

// Grows out once by at most bound bytes and lets put write the text there.
template <class Put>
void append(std::string& out, size_t bound, Put put) {
  const size_t old_size = out.size();
  out.resize_and_overwrite(old_size + bound, [&](char* data, size_t) {
    char* end = put(data + old_size);
    return static_cast<size_t>(end - data);
  });
}

}  // namespace

void SdpAttribute::fmt(std::string& out) const {
  append(out, attribute_bound(*this), [&](char* p) { return put_attribute(p, *this); });
}

void SdpConnection::fmt(std::string& out) const {
  append(out, connection_bound(*this), [&](char* p) { return put_connection(p, *this); });
}

void SdpOrigin::fmt(std::string& out) const {
  append(out, origin_bound(*this), [&](char* p) { return put_origin(p, *this); });
}

void SdpTiming::fmt(std::string& out) const {
  append(out, timing_bound(*this), [&](char* p) { return put_timing(p, *this); });
}

void MediaDescription::fmt(std::string& out) const {
  append(out, media_bound(*this), [&](char* p) { return put_media(p, *this); });
}

void sdp_write(const SessionDescription& d, std::string& out) {
  append(out, description_bound(d), [&](char* p) { return put_description(p, d); });
}

std::string SessionDescription::to_string() const {
  std::string out;
  sdp_write(*this, out);
  return out;
}

}  // namespace tavrin::sdp
