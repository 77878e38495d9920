// The readers a new INVITE passes before it becomes a call: whether its
// Accept fields let this end answer with application/sdp, what its Replaces
// field names (RFC 3891), and the Contact of a call that belongs to no
// account. Pure readings of the request; they send nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/raw_message.hpp"
#include "core/sip/transport.hpp"
#include "util/ip_address.hpp"

namespace tavrin::ua {

// Whether application/sdp is acceptable under the request's Accept fields.
// No Accept field: acceptable. Otherwise each element is read as a media
// range; only application/sdp, application/* and */* count, the more
// specific winning, then the one with more parameters before its q; a q of
// "0" or "0." and zeros makes a range unacceptable. No matching range: not
// acceptable (the answer is 406).
bool accepts_sdp(const sip::RawMessage& request);

// The dialog a Replaces field names: its Call-ID and the tags as the sender
// of the INVITE sees them (to-tag is this end's, from-tag the far end's).
struct ReplacesTarget {
  std::string call_id;
  std::string to_tag;
  std::string from_tag;
  bool early_only = false;
};

// The request's Replaces: none without one; 400 for more than one element
// over all Replaces fields, or for one without both tags.
std::expected<std::optional<ReplacesTarget>, uint16_t> read_replaces(const sip::RawMessage& request);

// The SDP part of a recording-session INVITE (RFC 7866): a multipart body
// with an application/sdp part and a metadata part (the part whose
// disposition is recording-session, else the first of type
// application/rs-metadata+xml or application/rs-metadata) that reads as
// recording metadata. None when the body is no such offer.
std::optional<std::string_view> recording_offer_sdp(const sip::RawMessage& request);

// "<sip:host:port>" for this end's own address, with ";transport=" and the
// protocol in lower case unless it is UDP.
std::string own_address_contact(const util::SocketAddress& address, sip::TransportProtocol protocol);

}  // namespace tavrin::ua
