// Offered media sections: a MediaOffer (codecs in order of preference, the
// keying, telephone-event, rtcp-mux and rtcp-xr wishes) becomes the
// MediaDescription of one offered stream. Telephone-event formats are numbered
// by assign_payload_types, one per clock rate of the offered codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/model.hpp"

namespace tavrin::sdp {

struct OfferFormat {
  Rtpmap rtpmap;
  std::optional<std::string> fmtp;

  static OfferFormat with_fmtp(OfferFormat format, std::string text);
};

// Offered without SRTP: RTP/AVP.
struct PlainKeying {};
// SRTP required, keyed by SDES: RTP/SAVP with one a=crypto per entry.
struct SdesKeying {
  std::vector<CryptoAttribute> attributes;
};
// SRTP offered without requiring it: RTP/AVP with one a=crypto per entry.
struct SdesBestEffortKeying {
  std::vector<CryptoAttribute> attributes;
};
// DTLS-SRTP: UDP/TLS/RTP/SAVP with a=fingerprint, then a=setup.
struct DtlsKeying {
  std::string fingerprint;
  std::string setup;
};

using OfferKeying = std::variant<PlainKeying, SdesKeying, SdesBestEffortKeying, DtlsKeying>;

struct MediaOffer {
  std::vector<OfferFormat> formats;  // in order of preference
  OfferKeying keying = PlainKeying{};
  bool telephone_event = false;  // offer RFC 4733 telephone-event formats
  bool rtcp_mux = false;
  bool rtcp_xr = false;  // a=rtcp-xr:voip-metrics

  // The offer with its keying replaced; the old keying is released.
  static MediaOffer with_keying(MediaOffer offer, OfferKeying keying);
};

// One telephone-event format.
struct EventFormat {
  uint8_t payload_type = 0;
  uint32_t clock_rate = 0;
  friend bool operator==(const EventFormat&, const EventFormat&) = default;
};

// One telephone-event format per distinct clock rate of the offer's formats
// (8000 when it has none), numbered from the free dynamic payload types in
// ascending order; empty when telephone_event is off.
std::vector<EventFormat> assign_payload_types(const MediaOffer& offer);

// The m= line and attributes of one offered stream: rtpmap and fmtp of each
// format, the telephone-event formats, rtcp-mux, rtcp-xr, the keying
// attributes and the direction. No c= line: the session's connection serves.
MediaDescription build_offer_media(const MediaOffer& offer, std::string media, uint16_t port,
                                   MediaDirection direction);

// In a section that carries a=fingerprint, every a=setup becomes actpass.
void set_setup_actpass(MediaDescription& section);

// The master key followed by the master salt, split at the key's length.
KeySalt join_key_salt(std::span<const uint8_t> key, std::span<const uint8_t> salt);

}  // namespace tavrin::sdp
