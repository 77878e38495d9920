// Fuzz target for the RTP reader and writer and the playout buffer.
// The input is read as one RTP datagram (whatever parses is written back and
// must read back the same), then as a script of playout buffer operations whose
// invariants are checked after each step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/playout_buffer.hpp"
#include "rtp/rtp_header.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const uint8_t* data, size_t size) {
  const auto parsed = rtp::RtpHeader::parse(std::span<const uint8_t>(data, size));
  if (!parsed) {
    (void)parsed.error().message();
    return;
  }
  const rtp::RtpHeader& h = *parsed;
  check(h.payload.size() <= size);
  check(h.payload.empty() || (h.payload.data() >= data && h.payload.data() + h.payload.size() <= data + size));
  std::vector<uint8_t> out(h.encoded_len());
  const auto written = h.write(out);
  check(written && *written == out.size());
  const auto back = rtp::RtpHeader::parse(out);
  check(back.has_value());
  check(back->sequence == h.sequence && back->timestamp == h.timestamp && back->ssrc == h.ssrc);
  check(back->payload_type == h.payload_type && back->marker == h.marker);
  check(back->csrcs.size() == h.csrcs.size() && back->extension.has_value() == h.extension.has_value());
  check(back->payload.size() == h.payload.size() &&
        (h.payload.empty() || std::memcmp(back->payload.data(), h.payload.data(), h.payload.size()) == 0));
}

void playout(const uint8_t* data, size_t size) {
  if (size < 5) return;
  const rtp::PlayoutConfig config{.frame_ticks = uint32_t{data[0]} * 8,
                                  .capacity = static_cast<uint16_t>(data[1] * 3),
                                  .min_delay = static_cast<uint16_t>(data[2] & 15),
                                  .initial_delay = static_cast<uint16_t>(data[3] & 31),
                                  .max_delay = static_cast<uint16_t>(data[4] & 63)};
  const uint32_t rate = 8000;
  rtp::PlayoutBuffer buffer(rate, config);
  uint64_t now_ms = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (size_t at = 5; at + 4 <= size; at += 4) {
    const uint8_t op = data[at];
    const uint16_t arg = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    now_ms += data[at + 3];
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // insert relative to the last sequence number
        seq = static_cast<uint16_t>(seq + static_cast<int8_t>(arg >> 8));
        ts += (arg & 0xff) * buffer.frame_ticks();
        const std::vector<uint8_t> payload(op >> 3, op);
        buffer.insert(seq, ts, (op & 0x80) != 0, op & 0x7f, payload, util::Duration::from_millis(now_ms));
        break;
      }
      case 3:
      case 4:
      case 5: {
        const auto d = buffer.next((op & 8) != 0);
        if (d.kind == rtp::PlayoutDecisionKind::Packet) check(d.packet.payload.size() <= 31);
        break;
      }
      case 6:
        buffer.flush();
        break;
      default:
        if (op & 0x80) buffer.reconfigure(arg, config);
        (void)buffer.quality();
        break;
    }
    check(buffer.held() <= buffer.capacity());
    check(buffer.min_delay() <= buffer.target() && buffer.target() <= buffer.max_delay());
    check(buffer.max_delay() < buffer.capacity() || buffer.capacity() == 1);
    const auto head = buffer.peek();
    check(!head || head->payload.size() <= 31);
    const rtp::Quality q = buffer.quality();
    check(q.loss_rate >= 0.0f && q.loss_rate <= 1.0f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  round_trip(data, size);
  playout(data, size);
  return 0;
}
