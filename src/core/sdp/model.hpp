// The session-description model: SessionDescription and MediaDescription keep
// every line's value exactly as written, with only the fields the library
// computes with turned into numbers. Here too are the value types of single
// lines (SdpAttribute, SdpConnection, SdpOrigin, SdpTiming, Rtpmap), the four
// media directions, the static payload formats of RFC 3551 and the plain
// attribute look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ip_address.hpp"
#include "util/secret.hpp"

namespace tavrin::sdp {

using util::IpAddress;
using util::SocketAddress;

// Numbered as stored and compared.
enum class MediaDirection : uint8_t { Sendrecv = 0, Sendonly = 1, Recvonly = 2, Inactive = 3 };

// "sendrecv", "sendonly", "recvonly" or "inactive": the attribute name.
std::string_view direction_name(MediaDirection direction);

// One a= line: the name before the first ':', the value after it. "a=foo" has
// no value; "a=foo:" has an empty one.
struct SdpAttribute {
  std::string name;
  // Wiped when released: a=crypto values carry SRTP master keys.
  std::optional<util::WipedString> value;

  SdpAttribute() = default;
  SdpAttribute(std::string name_text, std::string_view value_text) : name(std::move(name_text)), value(value_text) {}
  // An attribute without a value (written a=name).
  static SdpAttribute property(std::string name_text);

  // The direction it names: only a value-less attribute whose name is exactly
  // one of the four direction names.
  std::optional<MediaDirection> direction() const;
  // Named rtcp-xr, with a value one of whose words (split at Unicode white
  // space) is exactly word.
  bool is_rtcp_xr_with(std::string_view word) const;
  // Appends "a=name[:value]" and CR LF.
  void fmt(std::string& out) const;

  friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// One c= value. Nothing in it is validated.
struct SdpConnection {
  std::string net_type;
  std::string addr_type;
  // May carry "/ttl" and "/count" after the address.
  std::string address;

  // IN, IP4 or IP6, and the address's standard text.
  static SdpConnection from_ip(const IpAddress& ip);
  // The IP address: the text before the first '/' of address, parsed; none
  // when it is no address (a host name, for instance).
  std::optional<IpAddress> ip_address() const;
  // The address is 0.0.0.0 or :: (the old hold form: nothing is sent there).
  bool is_unspecified() const;
  // Appends "c=..." and CR LF.
  void fmt(std::string& out) const;

  friend bool operator==(const SdpConnection&, const SdpConnection&) = default;
};

// One o= value.
struct SdpOrigin {
  std::string username;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string net_type;
  std::string addr_type;
  std::string address;

  SdpOrigin() = default;
  // This end's origin: username "-", IN, IP4 or IP6, the address's standard text.
  SdpOrigin(uint64_t id, uint64_t version, const IpAddress& ip);
  // Appends "o=..." and CR LF.
  void fmt(std::string& out) const;

  friend bool operator==(const SdpOrigin&, const SdpOrigin&) = default;
};

// One t= value with the r= values that followed it, unparsed.
struct SdpTiming {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;

  // Appends "t=start stop" and its r= lines, each with CR LF.
  void fmt(std::string& out) const;

  friend bool operator==(const SdpTiming&, const SdpTiming&) = default;
};

// One parsed a=rtpmap value.
struct Rtpmap {
  uint8_t payload_type = 0;
  std::string encoding;  // case kept
  uint32_t clock_rate = 0;
  std::optional<std::string> channels;  // as written after the second '/'

  bool is_encoding(std::string_view name) const;

  friend bool operator==(const Rtpmap&, const Rtpmap&) = default;
};

// "96 opus/48000/2" and the like; none when the value does not parse.
std::optional<Rtpmap> parse_rtpmap(std::string_view value);
// The value text: "pt encoding/rate[/channels]".
std::string write_rtpmap_value(const Rtpmap& rtpmap);
// The static format of RFC 3551 for the payload type, or none.
std::optional<Rtpmap> static_payload_format(uint8_t payload_type);
// The number of a b= value of type bwtype ("RS:0" gives 0 for "RS"), or none.
std::optional<uint64_t> parse_bandwidth(std::string_view bwtype, std::string_view value);

struct SessionDescription;

// One media section.
struct MediaDescription {
  std::string media;
  uint16_t port = 0;
  std::optional<uint16_t> port_count;
  std::string proto;
  std::vector<std::string> formats;
  std::optional<std::string> information;
  std::optional<SdpConnection> connection;
  std::vector<std::string> bandwidths;
  std::optional<util::WipedString> key;  // k= (wiped when released)
  std::vector<SdpAttribute> attributes;

  MediaDescription() = default;
  MediaDescription(std::string media_text, uint16_t port_number, std::string proto_text,
                   std::vector<std::string> format_list)
      : media(std::move(media_text)),
        port(port_number),
        proto(std::move(proto_text)),
        formats(std::move(format_list)) {}

  // The first attribute with that exact name, or none.
  const SdpAttribute* attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const;
  bool has_rtcp_mux() const;
  // The first a=rtpmap that parses and names this payload type.
  std::optional<Rtpmap> rtpmap(uint8_t payload_type) const;
  // The parameter text of the first a=fmtp "pt params" naming this payload type.
  std::optional<std::string_view> fmtp(uint8_t payload_type) const;
  // The protocol has a '/'-separated part SAVP or SAVPF (any letter case).
  bool is_secured() const;
  // Some '/'-separated part of the protocol is `part` (any letter case).
  bool has_proto_part(std::string_view part) const;
  // The formats that read as payload types 0 to 255, in order.
  std::vector<uint8_t> payload_types() const;
  // The section's first direction attribute (with or without a value), else
  // the session's direction, else sendrecv.
  MediaDirection direction(const SessionDescription& session) const;
  // Appends the m= line and every line of the section.
  void fmt(std::string& out) const;

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

// One session description. There is no version field: the only version is 0.
struct SessionDescription {
  SdpOrigin origin;
  std::string session_name;
  std::optional<std::string> information;
  std::optional<std::string> uri;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<SdpConnection> connection;
  std::vector<std::string> bandwidths;
  std::vector<SdpTiming> timings;
  std::optional<std::string> time_zones;
  std::optional<util::WipedString> key;  // k= (wiped when released)
  std::vector<SdpAttribute> attributes;
  std::vector<MediaDescription> media;

  // This end's skeleton: the origin, session name "-", the connection, one
  // timing "t=0 0", nothing else.
  static SessionDescription new_local(SdpOrigin origin, SdpConnection connection);

  // The first session-level attribute with that exact name, or none.
  const SdpAttribute* attribute(std::string_view name) const;
  // The first session-level attribute that is a direction, or none.
  std::optional<MediaDirection> direction() const;
  // The whole text, each line ended by CR LF.
  std::string to_string() const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace tavrin::sdp
