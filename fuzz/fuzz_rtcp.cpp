// Fuzz target for the RTCP readers and writers. The input is read as a
// received datagram (validators, demultiplexing, the packet reader over each
// packet), then as the description of a compound and a NACK to write, whose
// output the validators must accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void read(std::span<const uint8_t> datagram) {
  (void)rtp::looks_like_rtcp(datagram);
  const auto compound = rtp::rtcp_validate_compound(datagram);
  if (!compound) (void)compound.error().message();
  for (bool agreed : {false, true}) {
    const auto reduced = rtp::rtcp_validate_reduced_size(datagram, agreed);
    if (!reduced) (void)reduced.error().message();
    // A regular compound is never called reduced-size.
    if (compound && reduced) check(!*reduced);
  }
  size_t at = 0;
  while (datagram.size() - at >= 4) {
    const size_t len = 4 * (size_t{static_cast<uint16_t>(datagram[at + 2] << 8 | datagram[at + 3])} + 1);
    if (len > datagram.size() - at) break;
    const auto packet = rtp::RtcpPacket::parse(datagram.subspan(at, len));
    if (packet) {
      if (const auto* sdes = std::get_if<rtp::Sdes>(&packet->body)) check(sdes->chunks.size() <= len);
      if (const auto* bye = std::get_if<rtp::Bye>(&packet->body)) check(!bye->reason || bye->reason->size() < 256);
    }
    at += len;
  }
}

void write(std::span<const uint8_t> data) {
  if (data.size() < 8) return;
  const uint8_t shape = data[0];
  std::vector<rtp::ReportBlock> blocks(data[1] % 33);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].ssrc = static_cast<uint32_t>(i * 2654435761u);
    blocks[i].cumulative_lost = static_cast<int32_t>(uint32_t{data[i % data.size()]} << 24 | data[2]);
  }
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<rtp::SdesItem> items;
  for (size_t i = 0; i < (data[3] & 7u); ++i) {
    items.push_back(rtp::SdesItem{static_cast<uint8_t>(data[4 + i % 4] % 9), text.substr(0, data[5 + i % 3])});
  }
  std::vector<rtp::SdesChunk> chunks(data[6] % 33, rtp::SdesChunk{1, items});
  std::vector<uint32_t> leaving(data[7] % 33, 0x12345678);
  rtp::RtcpCompound compound{.reporter_ssrc = 9, .report_blocks = blocks, .sdes = chunks};
  if (shape & 1) compound.sender = rtp::SenderInfo{.ntp_timestamp = 1, .rtp_timestamp = 2};
  if (shape & 2) compound.xr = rtp::XrReport{.sender_ssrc = 9};
  if (shape & 4) compound.xr = rtp::XrReport{.sender_ssrc = 9, .block = rtp::VoipMetricsBlock{.ssrc = 3}};
  if (shape & 8) compound.bye = rtp::ByeReport{.ssrcs = leaving};
  if (shape & 16) compound.bye = rtp::ByeReport{.ssrcs = leaving, .reason = text.substr(0, data[2])};
  std::vector<uint8_t> out((shape & 32) ? compound.encoded_len() : data.size() * 4);
  const auto written = compound.write(out);
  if (written) {
    check(*written == compound.encoded_len());
    const std::span<const uint8_t> bytes(out.data(), *written);
    check(rtp::rtcp_validate_compound(bytes).has_value());
    const auto reduced = rtp::rtcp_validate_reduced_size(bytes, true);
    check(reduced && !*reduced);
  } else {
    (void)written.error().message();
  }

  std::vector<rtp::NackEntry> entries(data[1] % 40, rtp::NackEntry{data[2], data[3]});
  std::vector<uint8_t> nack(12 + 4 * entries.size());
  const auto nack_len = rtp::write_generic_nack(rtp::GenericNack{1, 2, entries}, nack);
  if (nack_len) {
    const auto reduced = rtp::rtcp_validate_reduced_size(std::span<const uint8_t>(nack.data(), *nack_len), true);
    check(reduced && *reduced);
  } else {
    check(entries.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  read(input);
  write(input);
  return 0;
}
