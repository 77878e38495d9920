// Real-time text receiving (T.140 in RTP, RFC 4103): blocks from plain or RED
// packets are put back in sequence order, a missing packet is waited for a
// while (its redundancy may still come) and then shown as lost, and the bytes
// are decoded as UTF-8 with T.140's control functions filtered out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rtp/red_payload.hpp"
#include "util/time.hpp"

namespace tavrin::rtp {

struct TextItem {
  enum class Kind : uint8_t { Character, Erase, NewLine, Bell, Lost };
  Kind kind = Kind::Character;
  char32_t character = 0;  // for Character
  friend bool operator==(const TextItem&, const TextItem&) = default;
};

enum class T140ReceiveOutcome : uint8_t { Dropped, AcceptedNew, AcceptedNothingNew, NotText };

struct T140ReceiverConfig {
  std::optional<uint8_t> red_payload_type;
  uint8_t t140_payload_type = 0;
  util::Duration wait = util::Duration::from_secs(1);
  size_t max_buffered = 64;
  size_t max_output = 4096;
};

class T140Receiver {
 public:
  explicit T140Receiver(const T140ReceiverConfig& config);

  // One received packet's payload type, sequence number and payload, and when it arrived.
  T140ReceiveOutcome receive(uint8_t payload_type, uint16_t sequence, std::span<const uint8_t> payload,
                             util::Duration arrival);
  // Nothing while nothing waits, else when the oldest waiting block gives up.
  std::optional<util::Duration> next_deadline() const;
  // Gives up every gap whose wait has passed.
  void advance(util::Duration now);
  std::optional<TextItem> pop_char();

 private:
  struct Stored {
    std::vector<uint8_t> bytes;
    util::Duration arrival;
  };
  enum class FilterState : uint8_t { Normal, Escape, ControlSequence };

  void give_up_first_gap();
  void deliver();
  void reset_decoding();
  void decode_byte(uint8_t byte);
  void filter(char32_t c);
  void emit(TextItem item);

  T140ReceiverConfig config_;
  std::optional<uint64_t> expected_;
  std::map<uint64_t, Stored> store_;
  std::deque<TextItem> output_;
  bool overflow_ = false;
  std::vector<RedBlock> blocks_;
  // UTF-8 decoder
  std::array<uint8_t, 4> sequence_{};
  uint8_t sequence_length_ = 0;  // expected length; 0 when none is in progress
  uint8_t sequence_fill_ = 0;
  // control filter
  FilterState state_ = FilterState::Normal;
  uint8_t control_bytes_ = 0;
  bool last_was_cr_ = false;
};

// The receiver's step for one packet, as the media session calls it.
T140ReceiveOutcome t140_receive(T140Receiver& receiver, uint8_t payload_type, uint16_t sequence,
                                std::span<const uint8_t> payload, util::Duration arrival);

// The number of redundant generations a RED format parameter ("98/98/98")
// announces for the T.140 payload type, or nothing when it names another
// type or is not such a list.
std::optional<uint32_t> red_generations(std::string_view fmtp, uint8_t t140_payload_type);

}  // namespace tavrin::rtp
