// The datagram size rule applied to one request: compact header names when
// it does not fit, the decision to keep an oversized datagram for a
// destination that has no stream, and the move to an open TCP transport or
// the request for one (TransportWanted).
#include "core/endpoint/datagram_size.hpp"
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

// Returns the message untouched when compaction is off, the target is not UDP, or compaction is
// kept for large messages and this one fits. Success does not promise a fit: a message still too
// large is returned too, and choose_transport decides about it.
std::expected<sip::RawMessage, SendError> Endpoint::fit_to_datagram(const sip::RawMessage& message,
                                                                    const RequestTarget& target) {
  const bool fitted = fits_datagram(config_, message.bytes().size());
  if (config_.compact_headers == CompactHeaders::Never || target.protocol != sip::TransportProtocol::Udp ||
      (config_.compact_headers == CompactHeaders::WhenTooLarge && fitted)) {
    return message;
  }
  auto compact = message.replace_headers({});
  if (!compact) return std::unexpected(SendError::build(compact.error()));
  // The second try starts again from the original message, this time naming Allow to
  // replace_headers.
  if (!fits_datagram(config_, compact->bytes().size())) {
    const sip::HeaderKind allow[] = {sip::HeaderKind::Allow};
    compact = message.replace_headers(allow);
    if (!compact) return std::unexpected(SendError::build(compact.error()));
  }
  // Judged by the original size, so compacting a message that already fitted leaves no decision.
  if (!fitted) {
    auto call_id = compact->call_id();
    decisions_.transport_compacted(call_id ? std::optional(*call_id) : std::nullopt, compact->bytes().size(),
                                   datagram_limit(config_));
  }
  return std::move(*compact);
}

// An empty optional means stay on the target, a filled one means move to it, and an error means
// the request cannot go now. Keeping the datagram is tried before looking for a stream.
std::expected<std::optional<RequestTarget>, SendError> Endpoint::choose_transport(
    const RequestTarget& target, uint64_t size, std::optional<std::string_view> call_id) {
  if (target.protocol != sip::TransportProtocol::Udp || fits_datagram(config_, size)) return std::nullopt;
  if (keep_datagram(target, size, call_id)) return std::nullopt;
  auto stream = stream_transport_for(target, size, call_id);
  if (!stream) return std::unexpected(stream.error());
  auto tcp = transports_.find(*stream);
  if (tcp == transports_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
  RequestTarget moved{target.destination, std::nullopt, *stream, tcp->second.protocol};
  decisions_.transport_promoted(call_id, size, datagram_limit(config_), moved);
  return moved;
}

// Needs a destination already settled as having no stream, a configured ceiling and no open TCP
// transport. With a ceiling of 4000, a request of 4000 bytes is kept and one of 4001 is not.
bool Endpoint::keep_datagram(const RequestTarget& target, uint64_t size, std::optional<std::string_view> call_id) {
  if (!stream_destinations_.settled_without_stream(target.destination)) return false;
  if (!config_.datagram_without_stream_bytes) return false;
  if (size >= (uint64_t{1} << 32) || size > *config_.datagram_without_stream_bytes) return false;
  // A TCP transport opened since then overrides the settled note.
  if (find_transport(sip::TransportProtocol::Tcp, target.destination)) return false;
  decisions_.transport_kept(call_id, size, *config_.datagram_without_stream_bytes);
  return true;
}

// Uses an open TCP transport if there is one. Otherwise it notes the wish, asks the user agent
// through TransportWanted and fails with NeedsStreamTransport, on which send_with_credentials
// keeps its challenge.
std::expected<TransportId, SendError> Endpoint::stream_transport_for(const RequestTarget& target, uint64_t size,
                                                                     std::optional<std::string_view> call_id) {
  if (auto tcp = find_transport(sip::TransportProtocol::Tcp, target.destination)) return *tcp;
  stream_destinations_.note_wanted(target.destination);
  // With a path MTU of 1500 and a headroom of 200 the reported limit is 1299.
  const uint32_t limit = datagram_limit(config_);
  push_event(events::TransportWanted{sip::TransportProtocol::Tcp, target.destination, size, limit});
  decisions_.transport_refused(call_id, size, limit, target.destination);
  return std::unexpected(SendErrorKind::NeedsStreamTransport);
}

// A transport that is still registered is used whatever the message's size. Otherwise
// choose_transport decides, and none is returned when it fails.
std::optional<RequestTarget> Endpoint::reroute_for_transport(const RequestTarget& target,
                                                             const sip::RawMessage& message) {
  if (transports_.contains(target.transport)) return target;
  auto call_id = message.call_id();
  auto choice = choose_transport(target, message.bytes().size(), call_id ? std::optional(*call_id) : std::nullopt);
  if (!choice) return std::nullopt;
  return *choice ? **choice : target;
}

}  // namespace tavrin::endpoint
