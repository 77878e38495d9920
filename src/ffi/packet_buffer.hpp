// Media packet records (tavrin_media_packet_t) on their way out: the check of
// the caller's two buffers, made before anything is produced, and the filling
// of the packet and its destination into them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/ip_address.hpp"
#include "ffi/status.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

using util::IpAddress;
using util::SocketAddress;

// Refuses (status 5) a null packet buffer or one below TAVRIN_MEDIA_PACKET_BYTES
// (the text shows the capacity the record claims) and a non-null destination buffer below
// TAVRIN_ADDRESS_BYTES.
Outcome check_packet_buffers(const tavrin_media_packet_t& record);

// Copies `packet` into the record's buffer and sets `len` and `protocol`;
// prints `destination` as "host:port" with a NUL when the record has a
// destination buffer. Refuses (status 5, nothing written) a packet longer
// than the buffer, or a destination that does not fit.
Outcome fill_packet_buffer(tavrin_media_packet_t& record, const std::optional<SocketAddress>& destination,
                           std::span<const uint8_t> packet, uint32_t transport);

}  // namespace tavrin::ffi
