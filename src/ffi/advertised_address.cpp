// tavrin_advertised_address: the address to advertise for a bound socket as
// seen from a peer, written as "host:port" with a NUL.
#include <cstring>

#include "ffi/arguments.hpp"
#include "ffi/panic.hpp"
#include "ffi/route.hpp"
#include "tavrin.h"
#include "util/text.hpp"

using tavrin::ffi::Outcome;
using tavrin::ffi::refuse;
using Status = tavrin::ffi::TavrinStatus;

extern "C" TAVRIN_EXPORT uint32_t tavrin_advertised_address(const char* bound, size_t bound_len, const char* peer,
                                                            size_t peer_len, char* buffer, size_t capacity,
                                                            size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    auto local = tavrin::ffi::read_socket_address_arg("bound", bound, bound_len);
    if (!local) return std::unexpected(local.error());
    auto remote = tavrin::ffi::read_socket_address_arg("peer", peer, peer_len);
    if (!remote) return std::unexpected(remote.error());
    auto chosen = tavrin::ffi::route_source_address(*local, *remote);
    if (!chosen) {
      Status status = chosen.error().kind == tavrin::ffi::AdvertiseError::Kind::NoRoute ? Status::TransportDown
                                                                                         : Status::UnreachableAddress;
      return refuse(status, tavrin::ffi::advertised_address_error_text(chosen.error()));
    }
    std::string text = chosen->to_text();
    if (buffer == nullptr && capacity != 0) {
      return refuse(Status::InvalidArgument, "buffer is null and capacity is not zero");
    }
    size_t needed = text.size() + 1;
    if (out_len != nullptr) *out_len = needed;
    if (capacity < needed) {
      return refuse(Status::BufferTooSmall, tavrin::util::format("{} bytes are needed to hold this and {} were given",
                                                                 {needed, capacity}));
    }
    std::memcpy(buffer, text.c_str(), needed);
    return {};
  });
}
