// Nothing on the per-packet path allocates once a stream runs: the RTP reader
// and writer, the RTCP validators and writers, the playout buffer's inserts and
// pulls (after its slots have grown to the largest payload) and G.711.
// Counts calls of the global operator new while a guard is active.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "media/g711.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_header.hpp"
#include "support/allocation_counter.hpp"


namespace tavrin::rtp {
namespace {

class CountAllocations {
 public:
  CountAllocations() : start_(static_cast<long>(test::allocations_on_this_thread())) {}
  long count() const { return static_cast<long>(test::allocations_on_this_thread()) - start_; }

 private:
  long start_;
};

TEST(PerPacketPath, AllocatesNothingOnceRunning) {
  const PlayoutConfig config{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25};
  PlayoutBuffer buffer(8000, config);
  std::vector<uint8_t> packet(12 + 160);
  std::vector<uint8_t> rtcp(256);
  std::vector<int16_t> pcm(160, 1000);
  std::vector<uint8_t> codes(160);
  const SdesItem cname[] = {{kSdesCname, "tavrin@192.0.2.1"}};
  const SdesChunk chunks[] = {{1, cname}};
  const NackEntry nack_entries[] = {{5, 1}};

  auto step = [&](uint16_t seq, bool lose) {
    media::g711_encode(media::G711Law::MuLaw, pcm, codes);
    const RtpHeader out{.payload = codes, .timestamp = seq * 160u, .ssrc = 7, .sequence = seq, .payload_type = 0};
    const size_t n = *out.write(packet);
    const auto in = RtpHeader::parse(std::span(packet).first(n));
    if (!lose) {
      buffer.insert(in->sequence, in->timestamp, in->marker, in->payload_type, in->payload,
                    util::Duration::from_millis(uint64_t{seq} * 20 + (seq % 7) * 3));
    }
    const PlayoutDecision d = buffer.next(seq % 50 > 40);
    if (d.kind == PlayoutDecisionKind::Packet) media::g711_decode(media::G711Law::MuLaw, d.packet.payload, pcm);
    const ReportBlock block{.ssrc = 7, .cumulative_lost = 3};
    const RtcpCompound compound{.reporter_ssrc = 1, .report_blocks = {&block, 1}, .sdes = chunks,
                                .xr = XrReport{.sender_ssrc = 1, .block = VoipMetricsBlock{}}};
    const size_t len = *compound.write(rtcp);
    (void)rtcp_validate_compound(std::span(rtcp).first(len));
    const size_t nack_len = *write_generic_nack(GenericNack{1, 7, nack_entries}, rtcp);
    (void)rtcp_validate_reduced_size(std::span(rtcp).first(nack_len), true);
  };

  uint16_t seq = 0;
  for (; seq < 300; ++seq) step(seq, false);  // every slot has held a full payload
  CountAllocations guard;
  for (; seq < 3000; ++seq) step(seq, seq % 13 == 0);
  EXPECT_EQ(guard.count(), 0);
  EXPECT_GT(buffer.quality().lost, 0u);

  // The counter sees allocations: a payload larger than any before grows a slot.
  const std::vector<uint8_t> large(2000, 0);
  buffer.insert(seq, seq * 160u, false, 0, large, util::Duration::from_secs(100));
  EXPECT_GT(guard.count(), 0);
}

}  // namespace
}  // namespace tavrin::rtp
