// Real-time text: tavrin_media_send_text queues text for the far end,
// tavrin_media_receive_text hands in one datagram of the call's text socket,
// tavrin_media_poll_text hands out the next text packet. Received text
// reaches the application as the "text received" event of the poll.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/session/call_media_session.hpp"
#include "ffi/address_memo.hpp"
#include "ffi/arguments.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

inline constexpr size_t kLongestTextDatagram = 1500;

uint32_t receive_text(uint64_t media, const uint8_t* data, size_t data_len, const char* from, size_t from_len,
                      uint64_t now_ms, uint32_t* out_taken) {
  return run_export([&]() -> Outcome {
    if (data == nullptr || data_len == 0 || data_len > kLongestTextDatagram) {
      return invalid_argument(util::format("data says it is {} bytes, and a datagram is 1 to {}",
                                           {data_len, kLongestTextDatagram}));
    }
    TAVRIN_TRY_READ(source, read_socket_address_memo("from", from, from_len));
    bool taken = false;
    TAVRIN_TRY(media_frame(media, now_ms, [&](MediaCall& call) -> Outcome {
      taken = call.session.receive_text(std::span(data, data_len), *source, call.now);
      return {};
    }));
    if (out_taken != nullptr) *out_taken = taken ? 1 : 0;
    return {};
  });
}

uint32_t send_text(uint64_t media, const uint8_t* text, size_t text_len) {
  return run_export([&]() -> Outcome {
    if (text == nullptr || text_len == 0) return invalid_argument("text is empty");
    std::span<const uint8_t> bytes(text, text_len);
    if (!util::is_utf8(bytes)) return invalid_argument("text is not UTF-8");
    std::string_view words(reinterpret_cast<const char*>(text), text_len);
    return media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      auto queued = call.session.send_text(words);
      if (!queued) return std::unexpected(engine_error_status(queued.error()));
      return {};
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_send_text(tavrin_handle_t media, const uint8_t* text,
                                                        size_t text_len) {
  return tavrin::ffi::send_text(media, text, text_len);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_receive_text(tavrin_handle_t media, const uint8_t* data,
                                                           size_t data_len, const char* from, size_t from_len,
                                                           uint64_t now_ms, uint32_t* out_taken) {
  return tavrin::ffi::receive_text(media, data, data_len, from, from_len, now_ms, out_taken);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_poll_text(tavrin_handle_t media, uint64_t now_ms,
                                                        tavrin_media_packet_t* packet) {
  return tavrin::ffi::run_export([&] {
    return tavrin::ffi::poll_media_datagram(media, now_ms, packet,
                                            [](tavrin::ffi::MediaCall& call) { return call.session.poll_text(call.now); });
  });
}
