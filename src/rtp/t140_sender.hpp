// Real-time text sending (T.140 in RTP, RFC 4103): a queue of typed
// characters leaves in one block per buffering period, limited to a character
// rate, optionally with earlier blocks repeated as RED redundancy (RFC 2198)
// so that the receiver can fill in lost packets. The RTP clock is 1000 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace tavrin::rtp {

struct T140Red {
  uint8_t payload_type = 0;
  uint8_t generations = 0;
};

struct T140Config {
  std::optional<uint32_t> cps;  // characters per second
  util::Duration buffering = util::Duration::from_millis(300);
  uint64_t capacity = 4096;     // code points the send queue holds at most
  std::optional<T140Red> red;
  bool send_bom = true;
  uint8_t t140_payload_type = 0;
};

enum class T140ConfigErrorKind : uint8_t {
  BadPayloadType,     // value: the payload type
  SamePayloadType,    // RED and T.140 share a payload type
  BufferingTooShort,  // value: the period in milliseconds
  TooMuchRedundancy,  // value: the generations
  ZeroCps,
};

struct T140ConfigError {
  T140ConfigErrorKind kind;
  uint64_t value = 0;
  std::string message() const;
  friend bool operator==(const T140ConfigError&, const T140ConfigError&) = default;
};

// A refused text: the code points it needed and the room left.
struct T140QueueFull {
  uint64_t needed = 0;
  uint64_t room = 0;
  friend bool operator==(const T140QueueFull&, const T140QueueFull&) = default;
};

// The parts of one packet to send.
struct T140Packet {
  std::vector<uint8_t> payload;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
};

class T140Sender {
 public:
  static std::expected<T140Sender, T140ConfigError> create(const T140Config& config, uint32_t ssrc,
                                                           uint16_t initial_sequence, uint32_t initial_timestamp);
  // Applies a new configuration, or refuses it and changes nothing.
  std::expected<void, T140ConfigError> configure(const T140Config& config);
  // Queues the whole text (CR, LF and CR LF become U+2028; bytes that are not
  // UTF-8 become U+FFFD) or none of it.
  std::expected<void, T140QueueFull> queue_text(std::string_view text);
  // When send() has something to do: nothing when idle, zero before the first send.
  std::optional<util::Duration> next_deadline() const;
  // The next packet's parts at time now, or nothing.
  std::optional<T140Packet> send(util::Duration now);
  // The next packet written as RTP (12-byte header, then the payload), or nothing.
  std::optional<std::vector<uint8_t>> poll_packet(util::Duration now);

  const T140Config& config() const { return config_; }
  size_t queued() const { return queue_.size(); }

 private:
  struct Generation {
    std::vector<uint8_t> bytes;
    uint32_t timestamp = 0;
  };
  T140Sender(const T140Config& config, uint32_t ssrc, uint16_t sequence, uint32_t timestamp);
  uint64_t bucket_cap() const;
  size_t generation_limit() const { return config_.red ? config_.red->generations : 0; }

  T140Config config_;
  std::deque<char32_t> queue_;
  std::deque<Generation> generations_;
  std::optional<util::Duration> last_attempt_;
  std::optional<util::Duration> last_packet_;
  std::optional<util::Duration> last_fill_;
  uint64_t bucket_ = 0;  // thousandths of a character
  uint32_t ssrc_;
  uint32_t initial_timestamp_;
  uint16_t next_sequence_;
  bool bom_pending_;
  uint8_t redundancy_due_ = 0;
  bool last_was_cr_ = false;
};

// The sender's step at time now, as the media session calls it.
std::optional<T140Packet> t140_send(T140Sender& sender, util::Duration now);

}  // namespace tavrin::rtp
