// Checking and filling the caller's media packet buffers.
#include "ffi/packet_buffer.hpp"

#include <cstring>
#include <string_view>

#include "ffi/address_memo.hpp"

#include "util/text.hpp"

namespace tavrin::ffi {

Outcome check_packet_buffers(const tavrin_media_packet_t& record) {
  // A null buffer is refused whatever capacity it claims; the text shows the claim.
  if (record.data == nullptr || record.capacity < TAVRIN_MEDIA_PACKET_BYTES) {
    return refuse(TavrinStatus::BufferTooSmall,
                  util::format("a packet buffer is at least {} bytes and there is room for {}",
                               {TAVRIN_MEDIA_PACKET_BYTES, record.capacity}));
  }
  if (record.destination != nullptr && record.destination_capacity < TAVRIN_ADDRESS_BYTES) {
    return refuse(TavrinStatus::BufferTooSmall,
                  util::format("an address buffer is at least {} bytes and there is room for {}",
                               {TAVRIN_ADDRESS_BYTES, record.destination_capacity}));
  }
  return {};
}

Outcome fill_packet_buffer(tavrin_media_packet_t& record, const std::optional<SocketAddress>& destination,
                           std::span<const uint8_t> packet, uint32_t transport) {
  size_t room = record.data == nullptr ? 0 : record.capacity;
  if (packet.size() > room) {
    return refuse(TavrinStatus::BufferTooSmall,
                  util::format("a datagram of {} bytes is waiting and the packet buffer has room for {}",
                               {packet.size(), room}));
  }
  // The destination is printed before anything is written, so that a
  // refusal leaves the caller's buffers as they were.
  std::string_view text;
  bool write_destination = destination.has_value() && record.destination != nullptr;
  if (write_destination) {
    text = socket_address_text(*destination);
    if (text.size() >= TAVRIN_ADDRESS_BYTES || text.size() >= record.destination_capacity) {
      return refuse(TavrinStatus::BufferTooSmall, util::format("the destination prints as {} bytes", {text.size()}));
    }
  }
  if (!packet.empty()) std::memcpy(record.data, packet.data(), packet.size());
  record.len = packet.size();
  record.protocol = transport;
  if (write_destination) {
    std::memcpy(record.destination, text.data(), text.size());
    record.destination[text.size()] = '\0';
    record.destination_len = text.size();
  }
  return {};
}

}  // namespace tavrin::ffi
