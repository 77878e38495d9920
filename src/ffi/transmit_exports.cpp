// The three output polls: tavrin_stack_poll_transmit (SIP, WebSocket frames
// and signalling STUN for the stack's transports), tavrin_stack_poll_stun
// (STUN and TURN traffic of media sockets) and tavrin_stack_poll_farewell
// (RTCP BYE packets of ended calls). Each hands out at most one item into the
// caller's buffers; an item that does not fit stays where it was.
#include <cstring>
#include <string>

#include "core/endpoint/transport.hpp"
#include "diag/sip_trace.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/packet_buffer.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// Writes an address as "host:port" and a NUL into a buffer already checked
// to hold TAVRIN_ADDRESS_BYTES; an absent address is an empty text. A null
// buffer is left alone.
void write_address_text(char* buffer, size_t& length, const std::optional<util::SocketAddress>& address) {
  length = 0;
  if (buffer == nullptr) return;
  std::string text = address ? address->to_string() : std::string();
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  length = text.size();
}

// The caller's buffers, checked before anything is taken from a queue.
Outcome check_transmit_buffers(const tavrin_transmit_t& record) {
  if (record.data == nullptr && record.capacity != 0) {
    return invalid_argument(util::format("data is null and says it has room for {}", {record.capacity}));
  }
  for (auto [name, buffer, capacity] : {std::tuple<std::string_view, const char*, size_t>{
                                            "destination", record.destination, record.destination_capacity},
                                        {"source", record.source, record.source_capacity}}) {
    if (buffer != nullptr && capacity < TAVRIN_ADDRESS_BYTES) {
      return refuse(TavrinStatus::BufferTooSmall, util::format("an address buffer is at least {} bytes and {} has "
                                                               "room for {}",
                                                               {TAVRIN_ADDRESS_BYTES, name, capacity}));
    }
  }
  return {};
}

// The library's members start at zero whatever the caller left in them.
tavrin_transmit_t cleared(const tavrin_transmit_t& record) {
  tavrin_transmit_t out = record;
  out.transport = 0;
  out.protocol = 0;
  out.len = 0;
  out.destination_len = 0;
  out.source_len = 0;
  return out;
}

// The next transmit: the held one, else the agent's next.
std::unique_ptr<endpoint::Transmit> take_transmit(StackState& state) {
  if (state.held_transmit) return std::move(state.held_transmit);
  if (state.user_agent == nullptr) return nullptr;
  std::optional<endpoint::Transmit> next = state.user_agent->poll_transmit();
  if (!next) return nullptr;
  return std::make_unique<endpoint::Transmit>(std::move(*next));
}

uint32_t poll_transmit(uint64_t handle, tavrin_transmit_t* transmit) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(read, read_transmit_struct(transmit));
    TAVRIN_TRY(check_transmit_buffers(*read));
    tavrin_transmit_t ours = cleared(*read);
    // Want of room is reported to the caller only, never remembered as a
    // refusal of the stack.
    std::optional<size_t> wanted;
    TAVRIN_TRY(stack_frame({handle}, [&](StackCall& call) -> Outcome {
      std::unique_ptr<endpoint::Transmit> item = take_transmit(call.state);
      if (!item) return {};
      const std::string& bytes = *item->bytes;
      if (bytes.size() > ours.capacity) {
        ours.len = bytes.size();
        wanted = bytes.size();
        call.state.held_transmit = std::move(item);
        return {};
      }
      if (!bytes.empty()) std::memcpy(ours.data, bytes.data(), bytes.size());
      ours.len = bytes.size();
      ours.transport = item->transport;
      ours.protocol = transport_number(item->protocol);
      write_address_text(ours.destination, ours.destination_len, item->destination);
      write_address_text(ours.source, ours.source_len, item->source);
      diag::stack_log_line(call.stack.logger(), true, item->destination, bytes, call.now);
      return {};
    }));
    TAVRIN_TRY(write_transmit_struct(transmit, ours));
    if (wanted) {
      return refuse(TavrinStatus::BufferTooSmall,
                    util::format("the message is {} bytes and there is room for {}; it is still here, and the next "
                                 "call with room for it takes it",
                                 {*wanted, read->capacity}));
    }
    return {};
  });
}

// Without a NAT part a stack makes no STUN or TURN traffic of its own.
uint32_t poll_stun(uint64_t handle, tavrin_transmit_t* transmit) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(read, read_transmit_struct(transmit));
    TAVRIN_TRY(check_transmit_buffers(*read));
    tavrin_transmit_t ours = cleared(*read);
    TAVRIN_TRY(stack_frame({handle}, [&](StackCall&) -> Outcome { return {}; }));
    return write_transmit_struct(transmit, ours);
  });
}

uint32_t poll_farewell(uint64_t handle, uint64_t* out_call, tavrin_media_packet_t* packet) {
  return run_export([&]() -> Outcome {
    if (out_call == nullptr) return invalid_argument("out_call is null");
    TAVRIN_TRY_READ(read, read_media_packet_struct(packet));
    TAVRIN_TRY(check_packet_buffers(*read));
    tavrin_media_packet_t ours = *read;
    ours.len = 0;
    ours.destination_len = 0;
    ours.protocol = TAVRIN_TRANSPORT_UDP;
    uint64_t call_handle = TAVRIN_HANDLE_NONE;
    TAVRIN_TRY(stack_frame({handle}, [&](StackCall& call) -> Outcome {
      std::optional<FarewellEntry> entry = call.state.poll.farewells.pop();
      if (!entry) return {};
      call_handle = entry->call;
      return fill_packet_buffer(ours, entry->destination, entry->packet, TAVRIN_TRANSPORT_UDP);
    }));
    *out_call = call_handle;
    return write_media_packet_struct(packet, ours);
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_poll_transmit(tavrin_handle_t stack, tavrin_transmit_t* transmit) {
  return tavrin::ffi::poll_transmit(stack, transmit);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_poll_stun(tavrin_handle_t stack, tavrin_transmit_t* transmit) {
  return tavrin::ffi::poll_stun(stack, transmit);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_poll_farewell(tavrin_handle_t stack, tavrin_handle_t* out_call,
                                                             tavrin_media_packet_t* packet) {
  return tavrin::ffi::poll_farewell(stack, out_call, packet);
}
