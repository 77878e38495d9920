// Fuzz target for a stream's RTCP reading: received compounds and
// reduced-size feedback go through RtpStream::receive_rtcp on a stream that
// knows its far end, with RTP/AVPF on or off. Input: one byte of options, then
// datagrams, each a 2-byte big-endian length and its bytes.
//
// Properties: the outcome agrees with the validators; membership stays within
// the two ends; report and NACK counts grow by no more than the datagram can
// name; a BYE reason lies inside the datagram; the far end's metrics are
// about this stream; the average RTCP size stays within the sizes seen; and a
// report built afterwards is a compound our own validator accepts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/rtcp_validate.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"

using namespace tavrin;

namespace {

constexpr uint32_t kOurSsrc = 0x11111111;
constexpr uint32_t kFarSsrc = 0x22222222;

void check(bool ok) {
  if (!ok) std::abort();
}

util::SocketAddress peer() { return *util::SocketAddress::parse("192.0.2.20:5004"); }

rtp::RtpStream make_stream(uint8_t options) {
  rtp::RtpStreamConfig config;
  config.remote = peer();
  config.accepted_payload_types.set(0);
  config.cname = "tavrin@192.0.2.10";
  config.rtcp_bandwidth = 200;
  config.ssrc = kOurSsrc;
  config.clock_rate = 8000;
  config.playout = {.frame_ticks = 160, .capacity = 16, .min_delay = 1, .initial_delay = 2, .max_delay = 8};
  config.voip_metrics = options & 2;
  rtp::RtpStream stream(config, 0.5);
  if (options & 1) {
    stream.start_rtcp({.trr_interval = util::Duration::from_millis(options & 4 ? 2000 : 0),
                       .generic_nack = true,
                       .reduced_size = (options & 8) != 0},
                      {}, 0.5);
  }
  // The far end is known: three packets of its source.
  const uint8_t payload[20] = {};
  for (uint16_t s = 1; s <= 3; ++s) {
    rtp::RtpHeader header{.payload = payload, .timestamp = s * 160u, .ssrc = kFarSsrc, .sequence = s};
    uint8_t bytes[64];
    const size_t len = *header.write(bytes);
    stream.receive_rtp({bytes, len}, len, peer(), util::Duration::from_millis(20 * s));
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  rtp::RtpStream stream = make_stream(options);
  const bool avpf = options & 1;
  const double initial_avg = stream.interval().avg_rtcp_size;
  double largest = initial_avg;
  size_t at = 1;
  uint64_t now_ms = 100;
  std::vector<uint8_t> out(1500);
  while (size - at >= 2) {
    const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    std::vector<uint8_t> datagram(data + at + 2, data + at + 2 + len);
    const std::vector<uint8_t> original = datagram;
    at += 2 + len;
    now_ms += 20;
    const util::Duration now = util::Duration::from_millis(now_ms);

    const uint64_t reports_before = stream.reports_received();
    const uint64_t nacks_before = stream.feedback() ? stream.feedback()->counts().nacks_received : 0;
    const rtp::RtcpOutcome outcome =
        stream.receive_rtcp(datagram, datagram.size(), peer(), now, uint64_t{now_ms} << 22);

    const auto compound = rtp::rtcp_validate_compound(original);
    const auto reduced = rtp::rtcp_validate_reduced_size(
        original, stream.feedback() && stream.feedback()->options().reduced_size);
    switch (outcome.kind) {
      case rtp::RtcpOutcomeKind::Processed:
      case rtp::RtcpOutcomeKind::Bye:
        check(compound.has_value());
        break;
      case rtp::RtcpOutcomeKind::FeedbackOnly:
        check(avpf && reduced && *reduced);
        break;
      case rtp::RtcpOutcomeKind::Malformed:
        check(!compound && outcome.parse_error == compound.error());
        check(!avpf || !reduced || !*reduced);
        break;
      default:
        check(false);  // plain stream, peer's own address: nothing else can come
    }
    if (outcome.kind == rtp::RtcpOutcomeKind::Bye && outcome.has_bye_reason) {
      check(outcome.bye_reason.size() <= 255);
      check(outcome.bye_reason.empty() ||
            (reinterpret_cast<const uint8_t*>(outcome.bye_reason.data()) >= datagram.data() &&
             reinterpret_cast<const uint8_t*>(outcome.bye_reason.data()) + outcome.bye_reason.size() <=
                 datagram.data() + datagram.size()));
    }
    if (outcome.kind != rtp::RtcpOutcomeKind::Malformed) largest = std::max(largest, static_cast<double>(len));
    check(stream.reports_received() - reports_before <= len / 24);
    if (stream.feedback()) check(stream.feedback()->counts().nacks_received - nacks_before <= len / 12);
    check(stream.interval().members >= 1 && stream.interval().members <= 2);
    check(stream.interval().senders <= 2);
    check(std::isfinite(stream.interval().avg_rtcp_size) && stream.interval().avg_rtcp_size <= largest + 1e-6);
    if (stream.remote_voip_metrics()) check(stream.remote_voip_metrics()->ssrc == kOurSsrc);
    if (stream.round_trip()) check(stream.round_trip()->secs() < 65536);

    // Whatever came in, our next report is a valid compound (or a lone NACK).
    if (stream.rtcp_due(now, 0.5).due) {
      auto built = stream.build_rtcp(out, now, 0.5, uint64_t{now_ms} << 22, {.present = true, .bpl = 25.1});
      check(built.has_value());
      if (built->length > 0) {
        const std::span<const uint8_t> written(out.data(), built->length);
        const bool lone_nack = out[1] == 205;
        check(lone_nack ? rtp::rtcp_validate_reduced_size(written, true).value_or(false)
                        : rtp::rtcp_validate_compound(written).has_value());
      }
    }
  }
  return 0;
}
