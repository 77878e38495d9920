// The next hop of a dialog: when a dialog is made or its remote target
// changes, the first route (or the remote target) is compared with where the
// dialog sends now; anything but the same literal address and port asks the
// application to resolve it (ResolveNeeded). Also the tear-down every end
// of a dialog runs.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

namespace {

bool same_literal(const sip::HostView& host, uint16_t port, const RequestTarget& hop) {
  const util::SocketAddress& address = hop.destination;
  if (address.port != port) return false;
  if (host.kind == sip::HostKind::Ipv4) {
    return address.ip.is_v4() && std::equal(address.ip.octets(), address.ip.octets() + 4, host.address.begin());
  }
  if (host.kind == sip::HostKind::Ipv6) {
    return address.ip.is_v6() && address.flow_info == 0 && address.scope_id == 0 &&
           std::equal(address.ip.octets(), address.ip.octets() + 16, host.address.begin());
  }
  return false;
}

}  // namespace

void Endpoint::resolve_next_hop(DialogHandle handle) {
  const dialog::DialogSlot* slot = dialogs_.slot(handle);
  const dialog::Dialog* dialog = dialogs_.get(handle);
  if (slot == nullptr || dialog == nullptr || !slot->next_hop) return;
  const sip::SipUri& uri =
      dialog->route_set && !dialog->route_set->empty() ? dialog->route_set->front() : dialog->remote_target;
  auto parts = uri.parts();
  if (!parts) return;
  if (parts->host.kind != sip::HostKind::Name) {
    uint16_t port = parts->port.value_or(slot->next_hop->protocol == sip::TransportProtocol::Tls ? 5061 : 5060);
    if (same_literal(parts->host, port, *slot->next_hop)) return;
  }
  std::optional<sip::TransportProtocol> protocol;
  if (auto transport = sip::find_param(parts->params, "transport")) protocol = sip::parse_transport_token(transport->view());
  if (!protocol && parts->sips) protocol = sip::TransportProtocol::Tls;
  push_event(events::ResolveNeeded{handle, sip::Host(parts->host), parts->port, protocol});
}

void Endpoint::refresh_next_hop(DialogHandle handle, const sip::SipUri& previous_target) {
  const dialog::Dialog* dialog = dialogs_.get(handle);
  if (dialog == nullptr || dialog->remote_target.text() == previous_target.text()) return;
  resolve_next_hop(handle);
}

void Endpoint::forget_dialog(DialogHandle handle, DialogEnd reason) {
  dialog::DialogSlot* slot = dialogs_.slot_mut(handle);
  if (slot == nullptr) return;
  if (const auto* in_set = std::get_if<dialog::InSet>(&slot->place)) {
    if (dialog::DialogSet* set = dialogs_.set_mut({in_set->set_index, in_set->set_generation})) {
      const dialog::DialogId id = slot->id;
      std::erase_if(set->dialogs, [&id](const dialog::SetDialog& member) { return member.dialog.id == id; });
    }
  }
  // The Call-ID's shared text outlives the slot without a copy of its bytes.
  const dialog::SharedText call_id = slot->id.call_id;
  dialogs_.remove_slot(handle);
  record_decision(call_id ? std::string_view(*call_id) : std::string_view(),
                  diag::DiagnosticEvent::of(diag::DecisionReason::DialogDestroyed));
  for (transaction::SlotHandle record : provisionals_.of_dialog(handle)) retire_provisional(record);
  provisionals_.forget_dialog(handle);
  invite_table_.forget_dialog(handle);
  push_event(events::DialogTerminated{handle, reason});
}

void Endpoint::forget_ended_dialogs_of_set(transaction::SlotHandle set_handle, DialogEnd reason) {
  const dialog::DialogSet* set = dialogs_.set(set_handle);
  if (set == nullptr) return;
  std::vector<DialogHandle> ended;
  for (const auto& member : set->dialogs) {
    if (member.dialog.state != dialog::DialogState::Ended) continue;
    if (auto handle = dialogs_.find(member.dialog.id)) ended.push_back(*handle);
  }
  for (DialogHandle handle : ended) forget_dialog(handle, reason);
}

}  // namespace tavrin::endpoint
