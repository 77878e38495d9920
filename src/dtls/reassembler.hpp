// HandshakeReassembler: collects received handshake fragments under fixed
// memory limits and hands out whole messages strictly in message_seq order,
// each once. A pending message keeps a body buffer of its declared length and
// a sorted list of disjoint, non-touching received ranges. The byte budget
// counts declared lengths, so a peer cannot make it allocate more than the
// limit however it cuts or repeats its fragments; when a message ahead in the
// window needs room, pending messages further ahead are evicted first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dtls/dtls_error.hpp"
#include "dtls/handshake_fragment.hpp"

namespace tavrin::dtls {

struct ReassemblyLimits {
  uint32_t max_message = 16384;
  size_t max_fragment_ranges = 32;
  size_t max_reassembly_bytes = 32768;
  uint16_t max_messages_ahead = 8;
};

enum class InsertOutcome : uint8_t { Added, Replaced, Old, BeyondWindow };

struct CompleteMessage {
  uint8_t msg_type = 0;
  uint16_t message_seq = 0;
  std::vector<uint8_t> body;
};

class HandshakeReassembler {
 public:
  explicit HandshakeReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // IllegalValue for a fragment inconsistent with its header, TooLarge for a
  // message over the limits; a refused fragment changes nothing.
  std::expected<InsertOutcome, DtlsError> insert(const HandshakeFragment& fragment);
  std::optional<CompleteMessage> next_complete();
  void reset(uint16_t next_expected);

  uint16_t next_expected() const { return next_expected_; }
  size_t buffered_bytes() const { return buffered_; }
  size_t pending_count() const { return pending_.size(); }

 private:
  struct Range {
    uint32_t start;
    uint32_t end;
  };
  struct PendingMessage {
    uint8_t msg_type;
    uint16_t message_seq;
    uint32_t length;
    std::vector<uint8_t> body;
    std::vector<Range> ranges;
  };

  bool make_room(uint16_t message_seq, uint32_t length, size_t freed);
  std::expected<void, DtlsError> add_range(PendingMessage& message, const HandshakeFragment& fragment) const;
  static bool overlap_matches(const PendingMessage& message, const HandshakeFragment& fragment);

  ReassemblyLimits limits_;
  uint16_t next_expected_ = 0;
  size_t buffered_ = 0;
  std::vector<PendingMessage> pending_;
};

}  // namespace tavrin::dtls
