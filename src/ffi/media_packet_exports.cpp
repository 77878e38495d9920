// Media packets: tavrin_media_receive hands one datagram of the call's media
// socket in and reports what the session made of it; tavrin_media_poll_transmit
// and tavrin_media_poll_rtcp hand the next datagram of their kind out by the
// packet convention. Each runs in the media frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/session/call_media_session.hpp"
#include "ffi/address_memo.hpp"
#include "ffi/arguments.hpp"
#include "ffi/config_common.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

inline constexpr size_t kLongestRtcpDatagram = 8192;
inline constexpr size_t kLongestDatagram = 1500;

// The receive outcome the export reports.
uint32_t receive_outcome_number(engine::MediaInput input) {
  using engine::MediaInput;
  switch (input) {
    case MediaInput::StunTaken: return 0;
    case MediaInput::Accepted: return 1;
    case MediaInput::RtcpRead: return 3;
    case MediaInput::RtcpBye: return 4;
    case MediaInput::RtcpRefused: return 5;
    case MediaInput::DtlsTaken: return 6;
    case MediaInput::AwaitingKeys: return 7;
    case MediaInput::Malformed:
    case MediaInput::UnexpectedPayloadType:
    case MediaInput::WrongSource:
    case MediaInput::ForeignSsrc:
    case MediaInput::Probation:
    case MediaInput::SequenceJump:
    case MediaInput::Duplicate:
    case MediaInput::Late:
    case MediaInput::SrtpFailed: return 2;
  }
  return 2;
}

// RTCP's packet types (192-223) and RTP with payload types 64-95 may be
// longer than an RTP datagram: their second byte masked with 0x60 is 0x40.
size_t longest_datagram(const uint8_t* data, size_t data_len) {
  return data_len >= 2 && (data[1] & 0x60) == 0x40 ? kLongestRtcpDatagram : kLongestDatagram;
}

uint32_t receive(uint64_t media, const uint8_t* data, size_t data_len, const char* from, size_t from_len,
                 uint64_t now_ms, uint32_t* out_outcome) {
  return run_export([&]() -> Outcome {
    if (data == nullptr) return invalid_argument("data is null");
    const size_t limit = longest_datagram(data, data_len);
    if (data_len == 0 || data_len > limit) {
      return invalid_argument(
          util::format("data says it is {} bytes, and a datagram is 1 to {}", {data_len, limit}));
    }
    TAVRIN_TRY_READ(source, read_socket_address_memo("from", from, from_len));
    uint32_t outcome = 0;
    TAVRIN_TRY(media_frame(media, now_ms, [&](MediaCall& call) -> Outcome {
      outcome = receive_outcome_number(call.session.receive_datagram(std::span(data, data_len), *source, call.now));
      return {};
    }));
    if (out_outcome != nullptr) *out_outcome = outcome;
    return {};
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_receive(tavrin_handle_t media, const uint8_t* data, size_t data_len,
                                                      const char* from, size_t from_len, uint64_t now_ms,
                                                      uint32_t* out_outcome) {
  return tavrin::ffi::receive(media, data, data_len, from, from_len, now_ms, out_outcome);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_poll_transmit(tavrin_handle_t media, uint64_t now_ms,
                                                            tavrin_media_packet_t* packet) {
  return tavrin::ffi::run_export([&] {
    return tavrin::ffi::poll_media_datagram(media, now_ms, packet,
                                            [](tavrin::ffi::MediaCall& call) { return call.session.poll_transmit(call.now); });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_poll_rtcp(tavrin_handle_t media, uint64_t now_ms,
                                                        tavrin_media_packet_t* packet) {
  return tavrin::ffi::run_export([&] {
    return tavrin::ffi::poll_media_datagram(media, now_ms, packet,
                                            [](tavrin::ffi::MediaCall& call) { return call.session.poll_rtcp(call.now); });
  });
}
