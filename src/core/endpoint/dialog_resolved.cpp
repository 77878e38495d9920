// The application's addresses for a dialog's next hop, in answer to
// ResolveNeeded: the first one a bound transport serves becomes the hop, and
// the ones after it are kept for when that hop fails.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

void Endpoint::resolved(DialogHandle handle, std::span<const util::SocketAddress> addresses,
                        std::optional<sip::TransportProtocol> protocol) {
  dialog::DialogSlot* slot = dialogs_.slot_mut(handle);
  if (slot == nullptr || dialogs_.get(handle) == nullptr || !slot->next_hop || addresses.empty()) return;
  const sip::TransportProtocol wanted = protocol.value_or(slot->next_hop->protocol);
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto transport = find_transport(wanted, addresses[i]);
    if (!transport) continue;
    // The source stays only while the same transport carries the hop.
    std::optional<util::SocketAddress> source =
        *transport == slot->next_hop->transport ? slot->next_hop->source : std::nullopt;
    slot->next_hop = RequestTarget{addresses[i], source, *transport, wanted};
    slot->alternatives.assign(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end());
    return;
  }
}

}  // namespace tavrin::endpoint
