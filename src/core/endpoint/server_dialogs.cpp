// Dialogs this end makes as UAS when it answers a dialog-creating request
// with a 1xx carrying a To tag or a 2xx, and the walk to the next address of
// a dialog's next hop when the flow it used failed.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"

namespace tavrin::endpoint {

std::optional<DialogHandle> Endpoint::establish_server_dialog(const sip::RawMessage& request, std::string_view local_tag,
                                                             uint16_t status, const RequestTarget& source) {
  auto call_id = request.call_id();
  auto from = request.from_header();
  if (!call_id || !from) return std::nullopt;
  auto remote_tag = from->tag();
  const dialog::DialogIdView id{*call_id, local_tag,
                                remote_tag ? std::optional<std::string_view>(remote_tag->view()) : std::nullopt};
  if (auto known = dialogs_.find(id)) {
    dialog::Dialog* existing = dialogs_.get_mut(*known);
    if (existing != nullptr && status >= 200 && status < 300 && existing->state == dialog::DialogState::Early) {
      existing->state = dialog::DialogState::Confirmed;
    }
    return known;
  }
  const bool over_tls = source.protocol == sip::TransportProtocol::Tls || source.protocol == sip::TransportProtocol::Wss;
  auto made = dialog::Dialog::new_uas(request, local_tag, status, over_tls);
  if (!made) return std::nullopt;
  const dialog::DialogId made_id = made->id;
  DialogHandle handle = dialogs_.insert_slot(
      dialog::DialogSlot{{}, std::move(*made), std::nullopt, std::nullopt, source, std::nullopt, made_id, 0, {}});
  dialogs_.index_dialog(made_id, handle);
  record_message_decision(request, diag::Direction::In, diag::DecisionReason::DialogCreated, source);
  resolve_next_hop(handle);
  return handle;
}

void Endpoint::target_uses_flow(DialogHandle handle, const RequestTarget& failed) {
  dialog::DialogSlot* slot = dialogs_.slot_mut(handle);
  if (slot == nullptr || !slot->next_hop || !(*slot->next_hop == failed)) return;
  while (!slot->alternatives.empty()) {
    const util::SocketAddress next = slot->alternatives.front();
    slot->alternatives.erase(slot->alternatives.begin());
    if (auto transport = find_transport(failed.protocol, next)) {
      slot->next_hop = RequestTarget{next, failed.source, *transport, failed.protocol};
      return;
    }
  }
}

}  // namespace tavrin::endpoint
