// tavrin_stack_rtp_port_reserve and tavrin_stack_rtp_port_release: the RTP
// port pairs of the stack's configured range, handed out in rotation so that
// calls (and applications sharing one range through one stack) never pick the
// same pair. The range, its cursor and the reservations are the engine's.
#include <cstdint>

#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "util/text.hpp"

using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
using Status = tavrin::ffi::TavrinStatus;

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_rtp_port_reserve(tavrin_handle_t stack, uint32_t* out_port) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_port == nullptr) return tavrin::ffi::invalid_argument("out_port is null");
    uint16_t port = 0;
    TAVRIN_TRY(tavrin::ffi::stack_frame({stack}, [&](StackCall& call) -> Outcome {
      tavrin::engine::RtpPortReservation reservation;
      if (call.state.engine) reservation = call.state.engine->reserve_rtp_port();
      switch (reservation.kind) {
        case tavrin::engine::RtpPortReservation::Kind::NoRange:
          return tavrin::ffi::refuse(Status::WrongState,
                                     "this stack was created without rtp_port_min and rtp_port_max, so it hands "
                                     "out no ports: the application chooses its own");
        case tavrin::engine::RtpPortReservation::Kind::Exhausted:
          return tavrin::ffi::refuse(Status::Exhausted, reservation.exhausted_text());
        case tavrin::engine::RtpPortReservation::Kind::Reserved:
          port = reservation.port;
          return {};
      }
      return {};
    }));
    *out_port = port;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_rtp_port_release(tavrin_handle_t stack, uint32_t port) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    return tavrin::ffi::stack_frame({stack}, [&](StackCall& call) -> Outcome {
      bool released = port <= UINT16_MAX && call.state.engine &&
                      call.state.engine->release_rtp_port(static_cast<uint16_t>(port));
      if (!released) {
        return tavrin::ffi::invalid_argument(
            tavrin::util::format("port {} is not one this stack has reserved", {uint64_t{port}}));
      }
      return {};
    });
  });
}
