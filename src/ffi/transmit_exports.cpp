// The three output polls: tavrin_stack_poll_transmit (SIP, WebSocket frames
// and signalling STUN for the stack's transports), tavrin_stack_poll_stun
// (STUN and TURN traffic of media sockets) and tavrin_stack_poll_farewell
// (RTCP BYE packets of ended calls). Each hands out at most one item into the
// caller's buffers; an item that does not fit stays where it was.
#include <cstring>
#include <string>

#include "core/endpoint/transport.hpp"
#include "diag/sip_trace.hpp"
#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/packet_buffer.hpp"
#include "ffi/stack_nat_access.hpp"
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

// An item that fits: its bytes and addresses into the caller's record.
void hand_out(tavrin_transmit_t& out, std::string_view bytes, const std::optional<util::SocketAddress>& destination,
              const std::optional<util::SocketAddress>& source, uint32_t protocol) {
  if (!bytes.empty()) std::memcpy(out.data, bytes.data(), bytes.size());
  out.len = bytes.size();
  out.protocol = protocol;
  write_address_text(out.destination, out.destination_len, destination);
  write_address_text(out.source, out.source_len, source);
}

std::unexpected<Refusal> too_small(size_t wanted, size_t capacity) {
  return refuse(TavrinStatus::BufferTooSmall,
                util::format("the message is {} bytes and there is room for {}; it is still here, and the next call "
                             "with room for it takes it",
                             {wanted, capacity}));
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
      if (!call.state.held_transmit) {
        if (nat::StackNatBlock* block = nat_block(call.state)) {
          block->flush_outgoing();
          if (const nat::SignallingStun* stun = block->front_signalling_stun()) {
            if (stun->bytes->size() > ours.capacity) {
              ours.len = stun->bytes->size();
              wanted = stun->bytes->size();
              return {};
            }
            hand_out(ours, *stun->bytes, stun->destination, stun->source, TAVRIN_TRANSPORT_UDP);
            ours.transport = stun->transport;
            block->pop_signalling_stun();
            return {};
          }
        }
      }
      std::unique_ptr<endpoint::Transmit> item = take_transmit(call.state);
      if (!item) return {};
      const std::string& bytes = *item->bytes;
      if (bytes.size() > ours.capacity) {
        ours.len = bytes.size();
        wanted = bytes.size();
        call.state.held_transmit = std::move(item);
        return {};
      }
      hand_out(ours, bytes, item->destination, item->source, transport_number(item->protocol));
      ours.transport = item->transport;
      diag::stack_log_line(call.stack.logger(), true, item->destination, bytes, call.now);
      return {};
    }));
    TAVRIN_TRY(write_transmit_struct(transmit, ours));
    if (wanted) return too_small(*wanted, read->capacity);
    return {};
  });
}

// The prober's media Binding requests first, then the relays' traffic and
// what the calls' ICE wants sent before their media runs. The calls are
// drained on every stack, with or without a prober: what they answer to
// tavrin_stack_receive_stun leaves here.
uint32_t poll_stun(uint64_t handle, tavrin_transmit_t* transmit) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(read, read_transmit_struct(transmit));
    TAVRIN_TRY(check_transmit_buffers(*read));
    tavrin_transmit_t ours = cleared(*read);
    std::optional<size_t> wanted;
    TAVRIN_TRY(stack_frame({handle}, [&](StackCall& call) -> Outcome {
      nat::StackNatBlock* block = nat_block(call.state);
      if (block == nullptr) return {};
      block->flush_outgoing();
      if (call.state.engine) {
        while (std::optional<engine::CallStunDatagram> datagram = call.state.engine->poll_stun(call.now)) {
          block->push_relay_out({std::move(datagram->bytes), datagram->source, datagram->destination,
                                 datagram->over_stream});
        }
      }
      const nat::MediaStunItem* item = block->front_media_stun();
      if (item == nullptr) return {};
      if (item->bytes.size() > ours.capacity) {
        ours.len = item->bytes.size();
        wanted = item->bytes.size();
        return {};
      }
      const std::string_view bytes(reinterpret_cast<const char*>(item->bytes.data()), item->bytes.size());
      hand_out(ours, bytes, item->destination, item->source,
               item->over_stream ? block->turn_protocol() : uint32_t{TAVRIN_TRANSPORT_UDP});
      block->pop_media_stun();
      return {};
    }));
    TAVRIN_TRY(write_transmit_struct(transmit, ours));
    if (wanted) return too_small(*wanted, read->capacity);
    return {};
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
