// The real-time text part of a call's media session: what the negotiation
// agreed for the text stream (AgreedText) and what the session keeps while
// the stream runs (SessionText): the T.140 sender and receiver, the instant
// their clocks count from, the far end's latched source, the received text
// not yet reported and the last outgoing packet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/media_event.hpp"
#include "rtp/t140_receiver.hpp"
#include "rtp/t140_sender.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct AgreedText {
  std::optional<uint32_t> cps = std::nullopt;  // the far end's characters-per-second limit; none means 30
  util::SocketAddress remote_address;
  std::optional<uint8_t> send_red_pt = std::nullopt;
  std::optional<uint8_t> recv_red_pt = std::nullopt;
  MediaDirection direction = MediaDirection::SendRecv;
  uint8_t send_t140_pt = 0;
  uint8_t recv_t140_pt = 0;
  friend bool operator==(const AgreedText&, const AgreedText&) = default;
};

struct SessionText {
  rtp::T140Receiver receiver;
  rtp::T140Sender sender;
  AgreedText agreed;
  util::Instant epoch;
  // The source of the first packet taken; then the only source taken and
  // where text is sent.
  std::optional<util::SocketAddress> source;
  std::string received;  // UTF-8, not yet reported
  uint32_t missing = 0;  // gaps in `received` that could not be recovered
  std::vector<uint8_t> out;
};

}  // namespace tavrin::engine
