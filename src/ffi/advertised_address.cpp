// tavrin_advertised_address: the address to advertise for a bound socket as
// seen from a peer, written as "host:port" with a NUL.
#include "ffi/arguments.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/panic.hpp"
#include "ffi/route.hpp"
#include "tavrin.h"
#include "util/text.hpp"

using tavrin::ffi::Outcome;
using tavrin::ffi::refuse;
using Status = tavrin::ffi::TavrinStatus;

// Both texts go through the same reader, bound before peer, so when both are bad the refusal is
// about bound. Each step returns its own refusal at once, and copy_out runs only when an address
// was chosen, so this code hands the buffer to nothing on a refusal.
extern "C" TAVRIN_EXPORT uint32_t tavrin_advertised_address(const char* bound, size_t bound_len, const char* peer,
                                                            size_t peer_len, char* buffer, size_t capacity,
                                                            size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    auto local = tavrin::ffi::read_socket_address_arg("bound", bound, bound_len);
    if (!local) return std::unexpected(local.error());
    auto remote = tavrin::ffi::read_socket_address_arg("peer", peer, peer_len);
    if (!remote) return std::unexpected(remote.error());
    auto chosen = tavrin::ffi::route_source_address(*local, *remote);
    // Two statuses let a caller tell the failures apart by number: NoRoute becomes TransportDown,
    // and every other kind becomes UnreachableAddress. The text comes from the same error in both
    // cases.
    if (!chosen) {
      Status status = chosen.error().kind == tavrin::ffi::AdvertiseError::Kind::NoRoute ? Status::TransportDown
                                                                                         : Status::UnreachableAddress;
      return refuse(status, tavrin::ffi::advertised_address_error_text(chosen.error()));
    }
    return tavrin::ffi::copy_out(chosen->to_string(), buffer, capacity, out_len, tavrin::ffi::Terminator::Nul);
  });
}
