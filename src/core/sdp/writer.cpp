// The session-description writer and the line writers of the model's types.
#include "core/sdp/writer.hpp"

#include "util/text.hpp"

namespace tavrin::sdp {

namespace {
// Appends a text of the model without its CR and LF bytes. A parsed value can
// hold a lone CR, and other parsers end a line at it: written as it stands,
// text taken from a peer's description (an fmtp or rtpmap value, an r= line
// copied into an answer) could add lines of its own choosing to what this end
// sends. Every text goes through here, so each line of the model stays one line.
void text(std::string& out, std::string_view value) {
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    out.append(value.substr(start, end - start));
    start = end + 1;
  }
}

void text_line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  text(out, value);
  out += "\r\n";
}

template <class Text>
void optional_line(std::string& out, char type, const std::optional<Text>& value) {
  if (value) text_line(out, type, *value);
}

void number(std::string& out, uint64_t value) { util::append_decimal(out, value); }
}  // namespace

void SdpAttribute::fmt(std::string& out) const {
  out += "a=";
  text(out, name);
  if (value) {
    out += ':';
    text(out, *value);
  }
  out += "\r\n";
}

void SdpConnection::fmt(std::string& out) const {
  out += "c=";
  text(out, net_type);
  out += ' ';
  text(out, addr_type);
  out += ' ';
  text(out, address);
  out += "\r\n";
}

void SdpOrigin::fmt(std::string& out) const {
  out += "o=";
  text(out, username);
  out += ' ';
  number(out, session_id);
  out += ' ';
  number(out, session_version);
  out += ' ';
  text(out, net_type);
  out += ' ';
  text(out, addr_type);
  out += ' ';
  text(out, address);
  out += "\r\n";
}

void SdpTiming::fmt(std::string& out) const {
  out += "t=";
  number(out, start);
  out += ' ';
  number(out, stop);
  out += "\r\n";
  for (const auto& r : repeats) text_line(out, 'r', r);
}

void MediaDescription::fmt(std::string& out) const {
  out += "m=";
  text(out, media);
  out += ' ';
  number(out, port);
  if (port_count) {
    out += '/';
    number(out, *port_count);
  }
  out += ' ';
  text(out, proto);
  for (const auto& f : formats) {
    out += ' ';
    text(out, f);
  }
  out += "\r\n";
  optional_line(out, 'i', information);
  if (connection) connection->fmt(out);
  for (const auto& b : bandwidths) text_line(out, 'b', b);
  optional_line(out, 'k', key);
  for (const auto& a : attributes) a.fmt(out);
}

void sdp_write(const SessionDescription& d, std::string& out) {
  out += "v=0\r\n";
  d.origin.fmt(out);
  text_line(out, 's', d.session_name);
  optional_line(out, 'i', d.information);
  optional_line(out, 'u', d.uri);
  for (const auto& e : d.emails) text_line(out, 'e', e);
  for (const auto& p : d.phones) text_line(out, 'p', p);
  if (d.connection) d.connection->fmt(out);
  for (const auto& b : d.bandwidths) text_line(out, 'b', b);
  for (const auto& t : d.timings) t.fmt(out);
  optional_line(out, 'z', d.time_zones);
  optional_line(out, 'k', d.key);
  for (const auto& a : d.attributes) a.fmt(out);
  for (const auto& m : d.media) m.fmt(out);
}

std::string SessionDescription::to_string() const {
  std::string out;
  sdp_write(*this, out);
  return out;
}

}  // namespace tavrin::sdp
