// Fuzz target for real-time text. The input is read three ways: as a RED
// payload (whatever parses is written back and must give the same bytes); as
// a script of received packets (payload type, sequence number, arrival step,
// payload) fed to a receiver whose output must hold only printable scalar
// values and never more items than its queue plus one loss marker; and as
// typed text, sent through a sender whose packets must parse as RTP with
// blocks of at most 1023 bytes and arrive at a receiver as the typed text.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rtp/red_payload.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/t140_receiver.hpp"
#include "rtp/t140_sender.hpp"
#include "util/unicode.hpp"

using namespace tavrin;

namespace {

constexpr uint8_t kT140 = 98;
constexpr uint8_t kRed = 100;
// Stands for an item that is not a character (never a scalar value).
constexpr char32_t kMarker = 0x110000;

void check(bool ok) {
  if (!ok) std::abort();
}

void red_round_trip(std::span<const uint8_t> input) {
  std::vector<rtp::RedBlock> blocks;
  if (!rtp::read_red_payload(input, blocks)) return;
  check(!blocks.empty());
  std::vector<uint8_t> out;
  const rtp::RedBlock primary = blocks.back();
  blocks.pop_back();
  check(rtp::write_red_payload(blocks, primary.payload_type, primary.data, out));
  check(out.size() == input.size() && std::equal(out.begin(), out.end(), input.begin()));
}

// Drains the receiver; every character is printable.
size_t drain(rtp::T140Receiver& receiver, std::u32string* text) {
  size_t items = 0;
  while (const auto item = receiver.pop_char()) {
    ++items;
    if (item->kind != rtp::TextItem::Kind::Character) {
      if (text) text->push_back(kMarker);
      continue;
    }
    const char32_t c = item->character;
    check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0xFEFF && c != 0x2028 && c != 0x2029);
    check(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    if (text) text->push_back(c);
  }
  return items;
}

void receive_script(std::span<const uint8_t> input) {
  rtp::T140Receiver receiver(rtp::T140ReceiverConfig{
      .red_payload_type = kRed, .t140_payload_type = kT140, .max_buffered = 8, .max_output = 16});
  uint64_t now = 0;
  while (input.size() >= 5) {
    const uint8_t type = input[0] & 1 ? kRed : (input[0] & 2 ? kT140 : input[0] >> 2);
    const auto sequence = static_cast<uint16_t>(input[1] << 8 | input[2]);
    now += input[3] * 10;
    const size_t length = std::min<size_t>(input[4], input.size() - 5);
    const auto payload = input.subspan(5, length);
    input = input.subspan(5 + length);
    receiver.receive(type, sequence, payload, util::Duration::from_millis(now));
    receiver.advance(util::Duration::from_millis(now));
    if (const auto deadline = receiver.next_deadline()) check(*deadline > util::Duration::from_millis(now));
    check(drain(receiver, nullptr) <= 17);
  }
}

void send_text(std::span<const uint8_t> input) {
  if (input.empty()) return;
  const uint8_t flags = input[0];
  const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
  const rtp::T140Config config{.cps = flags & 1 ? std::optional<uint32_t>(1 + (flags >> 4)) : std::nullopt,
                               .buffering = util::Duration::from_millis(300),
                               .capacity = 4096,
                               .red = flags & 2 ? std::optional(rtp::T140Red{kRed, 2}) : std::nullopt,
                               .send_bom = (flags & 4) != 0,
                               .t140_payload_type = kT140};
  auto sender = rtp::T140Sender::create(config, 1, 65000, 0);
  check(sender.has_value());
  if (!sender->queue_text(text)) return;
  rtp::T140Receiver receiver(rtp::T140ReceiverConfig{
      .red_payload_type = config.red ? std::optional<uint8_t>(kRed) : std::nullopt, .t140_payload_type = kT140});
  std::u32string received;
  uint64_t now = 0;
  std::vector<rtp::RedBlock> blocks;
  for (int step = 0; step < 20000; ++step, now += 300) {
    const auto deadline = sender->next_deadline();
    if (!deadline) break;
    const auto datagram = sender->poll_packet(util::Duration::from_millis(now));
    if (!datagram) continue;
    const auto header = rtp::RtpHeader::parse(*datagram);
    check(header.has_value());
    if (header->payload_type == kRed) {
      check(rtp::read_red_payload(header->payload, blocks));
      for (const auto& b : blocks) check(b.data.size() <= rtp::kRedMaxBlockLength);
    } else {
      check(header->payload.size() <= rtp::kRedMaxBlockLength);
    }
    receiver.receive(header->payload_type, header->sequence, header->payload, util::Duration::from_millis(now));
    drain(receiver, &received);
  }
  check(sender->queued() == 0);
  // What arrives is the typed text with its controls filtered: every
  // printable character typed arrives, in order.
  std::u32string typed;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t before = pos;
    auto c = util::decode_utf8(text, pos);
    if (!c) {
      pos = before + 1;
      c = 0xFFFD;
    }
    if (*c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F) && *c != 0xFEFF && *c != 0x2028 && *c != 0x2029 && *c != 0x1B) {
      typed.push_back(*c);
    }
  }
  // With no ESC typed the filter keeps every printable character.
  if (text.find('\x1B') == std::string_view::npos) {
    std::u32string printable;
    for (char32_t c : received) {
      if (c != kMarker) printable.push_back(c);
    }
    check(printable == typed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  red_round_trip(input);
  receive_script(input);
  send_text(input);
  (void)rtp::red_generations(std::string_view(reinterpret_cast<const char*>(data), size), kT140);
  return 0;
}
