// The RTCP compound and generic NACK writers.
#include "rtp/rtcp_writer.hpp"

#include <algorithm>
#include <cstring>

#include "rtp/rtcp_packet.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

constexpr size_t kMaxCount = 31;
constexpr size_t kMaxText = 255;
constexpr size_t kNackLimit = 0x40004;

size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

size_t report_len(const RtcpCompound& c) { return (c.sender ? 28 : 8) + 24 * c.report_blocks.size(); }

size_t chunk_len(const SdesChunk& chunk) {
  size_t len = 4 + 1;
  for (const SdesItem& item : chunk.items) len += 2 + item.text.size();
  return round4(len);
}

size_t sdes_len(const RtcpCompound& c) {
  size_t len = 4;
  for (const SdesChunk& chunk : c.sdes) len += chunk_len(chunk);
  return len;
}

size_t xr_len(const RtcpCompound& c) {
  if (!c.xr) return 0;
  return c.xr->block ? kXrVoipMetricsLen : kXrEmptyLen;
}

size_t bye_len(const RtcpCompound& c) {
  if (!c.bye) return 0;
  size_t len = 4 + 4 * c.bye->ssrcs.size();
  if (c.bye->reason) len += 1 + c.bye->reason->size();
  return round4(len);
}

std::unexpected<RtcpError> fail(RtcpErrorKind kind, size_t value = 0) {
  return std::unexpected(RtcpError{.kind = kind, .value = value});
}

void write_packet_header(uint8_t* p, size_t count, uint8_t type, size_t len) {
  p[0] = static_cast<uint8_t>(0x80 | count);
  p[1] = type;
  util::store_be16(p + 2, static_cast<uint16_t>(len / 4 - 1));
}

void write_report_block(uint8_t* p, const ReportBlock& block) {
  const int32_t lost = std::clamp<int32_t>(block.cumulative_lost, -8388608, 8388607);
  util::store_be32(p, block.ssrc);
  p[4] = block.fraction_lost;
  const uint32_t lost24 = static_cast<uint32_t>(lost) & 0xffffff;
  p[5] = static_cast<uint8_t>(lost24 >> 16);
  p[6] = static_cast<uint8_t>(lost24 >> 8);
  p[7] = static_cast<uint8_t>(lost24);
  util::store_be32(p + 8, block.extended_highest_sequence);
  util::store_be32(p + 12, block.jitter);
  util::store_be32(p + 16, block.last_sr);
  util::store_be32(p + 20, block.delay_since_last_sr);
}

}  // namespace

size_t RtcpCompound::encoded_len() const { return report_len(*this) + sdes_len(*this) + xr_len(*this) + bye_len(*this); }

std::expected<size_t, RtcpError> RtcpCompound::write(std::span<uint8_t> out) const {
  const bool cname = std::ranges::any_of(sdes, [](const SdesChunk& chunk) {
    return std::ranges::any_of(chunk.items, [](const SdesItem& item) { return item.type == kSdesCname; });
  });
  if (!cname) return fail(RtcpErrorKind::NoCname);
  const size_t needed = encoded_len();
  if (needed > out.size()) {
    return std::unexpected(RtcpError{.kind = RtcpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  if (report_blocks.size() > kMaxCount) return fail(RtcpErrorKind::TooManyReportBlocks, report_blocks.size());
  if (sdes.size() > kMaxCount) return fail(RtcpErrorKind::TooManySdesChunks, sdes.size());
  for (const SdesChunk& chunk : sdes) {
    for (const SdesItem& item : chunk.items) {
      if (item.text.size() > kMaxText) return fail(RtcpErrorKind::SdesItemTooLong, item.text.size());
    }
  }
  if (bye) {
    if (bye->ssrcs.size() > kMaxCount) return fail(RtcpErrorKind::TooManyByeSources, bye->ssrcs.size());
    if (bye->reason && bye->reason->size() > kMaxText) return fail(RtcpErrorKind::ByeReasonTooLong, bye->reason->size());
  }

  uint8_t* p = out.data();
  // SR or RR.
  const size_t report = report_len(*this);
  write_packet_header(p, report_blocks.size(), sender ? kRtcpSenderReport : kRtcpReceiverReport, report);
  util::store_be32(p + 4, reporter_ssrc);
  size_t at = 8;
  if (sender) {
    util::store_be64(p + 8, sender->ntp_timestamp);
    util::store_be32(p + 16, sender->rtp_timestamp);
    util::store_be32(p + 20, sender->packet_count);
    util::store_be32(p + 24, sender->octet_count);
    at = 28;
  }
  for (const ReportBlock& block : report_blocks) {
    write_report_block(p + at, block);
    at += 24;
  }

  // SDES.
  write_packet_header(p + at, sdes.size(), kRtcpSdes, sdes_len(*this));
  at += 4;
  for (const SdesChunk& chunk : sdes) {
    const size_t chunk_end = at + chunk_len(chunk);
    util::store_be32(p + at, chunk.ssrc);
    at += 4;
    for (const SdesItem& item : chunk.items) {
      p[at] = item.type;
      p[at + 1] = static_cast<uint8_t>(item.text.size());
      if (!item.text.empty()) std::memcpy(p + at + 2, item.text.data(), item.text.size());
      at += 2 + item.text.size();
    }
    std::memset(p + at, 0, chunk_end - at);
    at = chunk_end;
  }

  // XR.
  if (xr) {
    const VoipMetricsBlock* block = xr->block ? &*xr->block : nullptr;
    at += *write_xr(block, xr->sender_ssrc, out.subspan(at));
  }

  // BYE.
  if (bye) {
    const size_t len = bye_len(*this);
    const size_t bye_end = at + len;
    write_packet_header(p + at, bye->ssrcs.size(), kRtcpBye, len);
    at += 4;
    for (uint32_t ssrc : bye->ssrcs) {
      util::store_be32(p + at, ssrc);
      at += 4;
    }
    if (bye->reason) {
      p[at] = static_cast<uint8_t>(bye->reason->size());
      if (!bye->reason->empty()) std::memcpy(p + at + 1, bye->reason->data(), bye->reason->size());
      at += 1 + bye->reason->size();
    }
    std::memset(p + at, 0, bye_end - at);
    at = bye_end;
  }
  return at;
}

std::expected<size_t, RtcpError> write_generic_nack(const GenericNack& nack, std::span<uint8_t> out) {
  const size_t entries = nack.entries.size();
  if (entries == 0) return fail(RtcpErrorKind::EmptyNack);
  const size_t needed = 12 + 4 * entries;
  if (needed >= kNackLimit) return fail(RtcpErrorKind::NackTooLong, entries);
  if (out.size() < needed) {
    return std::unexpected(RtcpError{.kind = RtcpErrorKind::NackBufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  uint8_t* p = out.data();
  p[0] = 0x81;
  p[1] = kRtcpTransportFeedback;
  util::store_be16(p + 2, static_cast<uint16_t>(entries + 2));
  util::store_be32(p + 4, nack.sender_ssrc);
  util::store_be32(p + 8, nack.media_ssrc);
  size_t at = 12;
  for (const NackEntry& entry : nack.entries) {
    util::store_be16(p + at, entry.pid);
    util::store_be16(p + at + 2, entry.blp);
    at += 4;
  }
  return at;
}

}  // namespace tavrin::rtp
