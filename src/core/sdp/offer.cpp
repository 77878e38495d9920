// Building offered media sections and numbering telephone-event formats.
#include "core/sdp/offer.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tavrin::sdp {

OfferFormat OfferFormat::with_fmtp(OfferFormat format, std::string text) {
  format.fmtp = std::move(text);
  return format;
}

MediaOffer MediaOffer::with_keying(MediaOffer offer, OfferKeying keying) {
  offer.keying = std::move(keying);
  return offer;
}

std::vector<EventFormat> assign_payload_types(const MediaOffer& offer) {
  std::vector<EventFormat> out;
  if (!offer.telephone_event) return out;
  std::vector<uint32_t> rates;
  for (const auto& f : offer.formats) {
    if (std::find(rates.begin(), rates.end(), f.rtpmap.clock_rate) == rates.end()) rates.push_back(f.rtpmap.clock_rate);
  }
  if (offer.formats.empty()) rates.push_back(8000);
  auto in_use = [&](unsigned pt) {
    return std::any_of(offer.formats.begin(), offer.formats.end(),
                       [&](const OfferFormat& f) { return f.rtpmap.payload_type == pt; });
  };
  unsigned next = 96;
  for (uint32_t rate : rates) {
    while (next <= 127 && in_use(next)) ++next;
    if (next > 127) break;
    out.push_back(EventFormat{static_cast<uint8_t>(next), rate});
    ++next;
  }
  return out;
}

namespace {
std::string_view protocol_of(const OfferKeying& keying) {
  if (std::holds_alternative<SdesKeying>(keying)) return "RTP/SAVP";
  if (std::holds_alternative<DtlsKeying>(keying)) return "UDP/TLS/RTP/SAVP";
  return "RTP/AVP";
}

void add_crypto(MediaDescription& section, const std::vector<CryptoAttribute>& attributes) {
  for (const auto& a : attributes) section.attributes.push_back(a.to_attribute());
}
}  // namespace

MediaDescription build_offer_media(const MediaOffer& offer, std::string media, uint16_t port,
                                   MediaDirection direction) {
  std::vector<EventFormat> events = assign_payload_types(offer);
  std::vector<std::string> formats;
  for (const auto& f : offer.formats) formats.push_back(util::decimal(uint64_t{f.rtpmap.payload_type}));
  for (const auto& e : events) formats.push_back(util::decimal(uint64_t{e.payload_type}));
  MediaDescription section(std::move(media), port, std::string(protocol_of(offer.keying)), std::move(formats));
  auto& attributes = section.attributes;
  for (const auto& f : offer.formats) {
    attributes.emplace_back("rtpmap", write_rtpmap_value(f.rtpmap));
    if (f.fmtp) attributes.emplace_back("fmtp", util::decimal(uint64_t{f.rtpmap.payload_type}) + " " + *f.fmtp);
  }
  for (const auto& e : events) {
    std::string pt = util::decimal(uint64_t{e.payload_type});
    attributes.emplace_back("rtpmap", pt + " telephone-event/" + util::decimal(uint64_t{e.clock_rate}));
    attributes.emplace_back("fmtp", pt + " 0-15");
  }
  if (offer.rtcp_mux) attributes.push_back(SdpAttribute::property("rtcp-mux"));
  if (offer.rtcp_xr) attributes.emplace_back("rtcp-xr", "voip-metrics");
  if (const auto* sdes = std::get_if<SdesKeying>(&offer.keying)) add_crypto(section, sdes->attributes);
  if (const auto* best = std::get_if<SdesBestEffortKeying>(&offer.keying)) add_crypto(section, best->attributes);
  if (const auto* dtls = std::get_if<DtlsKeying>(&offer.keying)) {
    attributes.emplace_back("fingerprint", dtls->fingerprint);
    attributes.emplace_back("setup", dtls->setup);
  }
  attributes.push_back(SdpAttribute::property(std::string(direction_name(direction))));
  return section;
}

void set_setup_actpass(MediaDescription& section) {
  if (!section.has_attribute("fingerprint")) return;
  for (auto& a : section.attributes) {
    if (a.name == "setup") a.value = "actpass";
  }
}

KeySalt join_key_salt(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  KeySalt out;
  out.bytes.reserve(key.size() + salt.size());
  out.bytes.append(key);
  out.bytes.append(salt);
  out.key_len = key.size();
  return out;
}

}  // namespace tavrin::sdp
