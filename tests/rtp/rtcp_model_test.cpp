// The RTCP packet reader and the compound validator against an independent
// model of what they must read and refuse, over thousands of seeded random
// datagrams: well-formed compounds of SR, RR, SDES, BYE, XR and other packets
// with random counts, items, reasons, blocks and padding, most of them then
// damaged (bits flipped, bytes cut or added, a length field changed). The
// model reads the bytes its own way (offsets into the packet, no spans) and
// the two must agree on every answer: which error with which numbers, or the
// fields and where each borrowed part lies.
#include <gtest/gtest.h>

#include <optional>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::rtp {
namespace {

using test_support::SeededDraws;
using K = RtcpParseErrorKind;

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// What the model reads: a kind of packet, its numbers, and where its borrowed
// parts lie as (offset, length) into the packet.
struct Reading {
  int kind = 0;  // 0 SR, 1 RR, 2 SDES, 3 BYE, 4 XR, 5 other
  uint64_t numbers[5] = {};
  size_t part_offset = 0, part_length = 0;
  std::optional<std::pair<size_t, size_t>> reason;
  friend bool operator==(const Reading&, const Reading&) = default;
};

std::string text_of(const Reading& r) {
  std::string out = "kind " + std::to_string(r.kind);
  for (uint64_t n : r.numbers) out += " " + std::to_string(n);
  out += " part " + std::to_string(r.part_offset) + "+" + std::to_string(r.part_length);
  if (r.reason) out += " reason " + std::to_string(r.reason->first) + "+" + std::to_string(r.reason->second);
  return out;
}

std::string text_of(const RtcpParseError& e) {
  return "error " + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.first) + " " +
         std::to_string(e.second);
}

using ModelAnswer = std::variant<Reading, RtcpParseError>;

// Truncated names the size of the packet as given, padding included.
ModelAnswer model_parse(const std::vector<uint8_t>& p) {
  const size_t size = p.size();
  if (size < 4) return RtcpParseError{K::Truncated, size};
  size_t length = size;
  if (p[0] & 0x20) {
    const size_t count = p[size - 1];
    if (count == 0 || count > size - 4) return RtcpParseError{K::BadPadding, count, size - 4};
    length = size - count;
  }
  const size_t count = p[0] & 0x1f;
  Reading r;
  switch (p[1]) {
    case 200:
      if (length < 28) return RtcpParseError{K::Truncated, size};
      if (count * 24 > length - 28) return RtcpParseError{K::ReportBlocksOverrun};
      r.kind = 0;
      r.numbers[0] = be32(p, 4);
      r.numbers[1] = uint64_t{be32(p, 8)} << 32 | be32(p, 12);
      r.numbers[2] = be32(p, 16);
      r.numbers[3] = be32(p, 20);
      r.numbers[4] = be32(p, 24);
      r.part_offset = 28;
      r.part_length = count * 24;
      return r;
    case 201:
      if (length < 8) return RtcpParseError{K::Truncated, size};
      if (count * 24 > length - 8) return RtcpParseError{K::ReportBlocksOverrun};
      r.kind = 1;
      r.numbers[0] = be32(p, 4);
      r.part_offset = 8;
      r.part_length = count * 24;
      return r;
    case 202: {
      size_t at = 4;
      for (size_t chunk = 0; chunk < count; ++chunk) {
        if (at + 5 > length) return RtcpParseError{K::BadSdes, count};
        at += 4;
        for (;;) {
          if (at >= length) return RtcpParseError{K::BadSdes, count};
          if (p[at] == 0) {
            ++at;
            break;
          }
          if (at + 2 > length || at + 2 + p[at + 1] > length) return RtcpParseError{K::BadSdes, count};
          at += 2 + p[at + 1];
        }
        at = (at + 3) / 4 * 4;
        if (at > length) return RtcpParseError{K::BadSdes, count};
      }
      r.kind = 2;
      r.numbers[0] = count;
      r.part_offset = 4;
      r.part_length = at - 4;
      return r;
    }
    case 203: {
      if (4 + count * 4 > length) return RtcpParseError{K::ByeOverrun};
      r.kind = 3;
      r.part_offset = 4;
      r.part_length = count * 4;
      const size_t at = 4 + count * 4;
      if (at < length) {
        if (at + 1 + p[at] > length) return RtcpParseError{K::ByeReasonOverrun};
        r.reason = std::pair<size_t, size_t>{at + 1, p[at]};
      }
      return r;
    }
    case 207: {
      if (length < 8) return RtcpParseError{K::XrTruncated};
      for (size_t at = 8; at < length;) {
        if (length - at < 4) return RtcpParseError{K::XrBlockTruncated};
        const size_t block = 4 * ((size_t{p[at + 2]} << 8 | p[at + 3]) + 1);
        if (block > length - at) return RtcpParseError{K::XrBlockOverrun};
        at += block;
      }
      r.kind = 4;
      r.numbers[0] = be32(p, 4);
      r.part_offset = 8;
      r.part_length = length - 8;
      return r;
    }
    default:
      r.kind = 5;
      r.numbers[0] = p[1];
      return r;
  }
}

std::optional<RtcpParseError> model_validate(const std::vector<uint8_t>& d) {
  const size_t size = d.size();
  if (size < 4) return RtcpParseError{K::Truncated, size};
  if ((d[0] >> 6) != 2) return RtcpParseError{K::BadVersion, size_t{d[0]} >> 6};
  const size_t first = 4 * ((size_t{d[2]} << 8 | d[3]) + 1);
  if (first > size) return RtcpParseError{K::Overrun, first, size};
  if (d[1] != 200 && d[1] != 201) return RtcpParseError{K::FirstNotReport, d[1]};
  bool cname = false;
  size_t at = 0;
  while (size - at >= 4) {
    if ((d[at] >> 6) != 2) return RtcpParseError{K::BadVersion, size_t{d[at]} >> 6};
    const size_t length = 4 * ((size_t{d[at + 2]} << 8 | d[at + 3]) + 1);
    if (length > size - at) return RtcpParseError{K::Overrun, length, size - at};
    if ((d[at] & 0x20) && at + length != size) return RtcpParseError{K::PaddingNotLast};
    const std::vector<uint8_t> packet(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + length));
    const ModelAnswer answer = model_parse(packet);
    if (const auto* error = std::get_if<RtcpParseError>(&answer)) return *error;
    if (packet[1] == 202 && (packet[0] & 0x1f) != 0) {
      // The first chunk's items, after its SSRC (the reader checked that they fit).
      for (size_t item = 8; packet[item] != 0; item += 2 + packet[item + 1]) {
        if (packet[item] == 1) cname = true;
      }
    }
    at += length;
  }
  if (at != size) return RtcpParseError{K::LengthMismatch, size, at};
  if (!cname) return RtcpParseError{K::NoCname};
  return std::nullopt;
}

ModelAnswer code_parse(const std::vector<uint8_t>& p) {
  const auto parsed = RtcpPacket::parse(p);
  if (!parsed) return parsed.error();
  Reading r;
  const auto offset = [&](std::span<const uint8_t> part) {
    return part.empty() ? size_t{0} : static_cast<size_t>(part.data() - p.data());
  };
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          r.kind = 0;
          r.numbers[0] = body.ssrc, r.numbers[1] = body.ntp_timestamp, r.numbers[2] = body.rtp_timestamp;
          r.numbers[3] = body.packet_count, r.numbers[4] = body.octet_count;
          r.part_offset = body.report_blocks.empty() ? 28 : offset(body.report_blocks);
          r.part_length = body.report_blocks.size();
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          r.kind = 1;
          r.numbers[0] = body.ssrc;
          r.part_offset = body.report_blocks.empty() ? 8 : offset(body.report_blocks);
          r.part_length = body.report_blocks.size();
        } else if constexpr (std::is_same_v<T, Sdes>) {
          r.kind = 2;
          r.numbers[0] = body.chunk_count;
          r.part_offset = body.chunks.empty() ? 4 : offset(body.chunks);
          r.part_length = body.chunks.size();
        } else if constexpr (std::is_same_v<T, Bye>) {
          r.kind = 3;
          r.part_offset = body.sources.empty() ? 4 : offset(body.sources);
          r.part_length = body.sources.size();
          if (body.reason) {
            const size_t at = body.reason->empty()
                                  ? 4 + body.sources.size() + 1
                                  : static_cast<size_t>(reinterpret_cast<const uint8_t*>(body.reason->data()) - p.data());
            r.reason = std::pair<size_t, size_t>{at, body.reason->size()};
          }
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          r.kind = 4;
          r.numbers[0] = body.ssrc;
          r.part_offset = body.blocks.empty() ? 8 : offset(body.blocks);
          r.part_length = body.blocks.size();
        } else {
          r.kind = 5;
          r.numbers[0] = body.packet_type;
        }
      },
      parsed->body);
  return r;
}

std::string text_of(const ModelAnswer& a) {
  return std::holds_alternative<Reading>(a) ? text_of(std::get<Reading>(a)) : text_of(std::get<RtcpParseError>(a));
}

// A well-formed packet of a random kind, with padding when `pad`.
std::vector<uint8_t> random_packet(SeededDraws& draws, bool first, bool pad) {
  const uint64_t kind = first ? draws.below(2) : draws.below(7);
  std::vector<uint8_t> body;  // after the 4-byte header
  const auto push_random = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(draws.next()));
  };
  uint8_t count = 0;
  uint8_t type = 0;
  switch (kind) {
    case 0:
    case 1:
      type = kind == 0 ? 200 : 201;
      count = static_cast<uint8_t>(draws.percent(70) ? draws.below(3) : draws.below(32));
      push_random(kind == 0 ? 24 : 4);
      push_random(24u * count);
      if (draws.percent(10)) push_random(4 * draws.between(1, 3));  // a profile extension
      break;
    case 2: {
      type = 202;
      count = static_cast<uint8_t>(draws.below(4));
      for (uint8_t chunk = 0; chunk < count; ++chunk) {
        push_random(4);
        const size_t items = draws.below(4);
        for (size_t i = 0; i < items; ++i) {
          body.push_back(static_cast<uint8_t>(draws.percent(50) ? 1 : draws.between(1, 8)));
          const size_t length = draws.below(draws.percent(90) ? 20 : 256);
          body.push_back(static_cast<uint8_t>(length));
          push_random(length);
        }
        body.push_back(0);
        while (body.size() % 4 != 0) body.push_back(0);
      }
      break;
    }
    case 3:
      type = 203;
      count = static_cast<uint8_t>(draws.below(4));
      push_random(4u * count);
      if (draws.percent(50)) {
        const size_t length = draws.below(40);
        body.push_back(static_cast<uint8_t>(length));
        push_random(length);
      }
      while (body.size() % 4 != 0) body.push_back(0);
      break;
    case 4: {
      type = 207;
      push_random(4);
      const size_t blocks = draws.below(3);
      for (size_t i = 0; i < blocks; ++i) {
        const size_t words = draws.below(9);
        body.push_back(static_cast<uint8_t>(draws.between(1, 8)));
        body.push_back(static_cast<uint8_t>(draws.next()));
        body.push_back(0);
        body.push_back(static_cast<uint8_t>(words));
        push_random(4 * words);
      }
      break;
    }
    default:
      type = static_cast<uint8_t>(draws.percent(70) ? draws.between(204, 206) : draws.between(192, 223));
      count = static_cast<uint8_t>(draws.below(32));
      push_random(4 * draws.below(6));
      break;
  }
  if (pad) {
    const size_t padding = 4 * draws.between(0, 2) + 4;
    for (size_t i = 1; i < padding; ++i) body.push_back(0);
    body.push_back(static_cast<uint8_t>(padding));
  }
  const size_t words = body.size() / 4;
  std::vector<uint8_t> packet{static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | count), type,
                              static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

void damage(SeededDraws& draws, std::vector<uint8_t>& d) {
  const uint64_t how = draws.below(5);
  if (how == 0 && !d.empty()) {
    for (uint64_t i = draws.between(1, 3); i > 0; --i) {
      const size_t bit = draws.below(d.size() * 8);
      d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  } else if (how == 1 && !d.empty()) {
    d.resize(draws.below(d.size()));
  } else if (how == 2) {
    for (uint64_t i = draws.between(1, 7); i > 0; --i) d.push_back(static_cast<uint8_t>(draws.next()));
  } else if (how == 3 && d.size() >= 4) {
    const size_t at = draws.below(d.size() / 4) * 4;  // some packet's length field, or a word looking like one
    if (at + 3 < d.size()) d[at + 3] = static_cast<uint8_t>(d[at + 3] + draws.between(1, 3) * (draws.percent(50) ? 1 : 255));
  } else if (!d.empty()) {
    d[draws.below(d.size())] = static_cast<uint8_t>(draws.next());
  }
}

TEST(RtcpModel, ReaderAndValidatorFollowTheModelOverRandomDatagrams) {
  const uint64_t seed = SeededDraws::announce_seed(0x47c9);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  SeededDraws draws(seed);
  size_t accepted = 0, packets_read = 0;
  for (size_t round = 0; round < 5000; ++round) {
    std::vector<uint8_t> datagram;
    const size_t packets = draws.between(1, 5);
    for (size_t i = 0; i < packets; ++i) {
      const bool last = i + 1 == packets;
      const auto packet = random_packet(draws, i == 0, last && draws.percent(15));
      datagram.insert(datagram.end(), packet.begin(), packet.end());
    }
    if (draws.percent(60)) damage(draws, datagram);
    SCOPED_TRACE("round " + std::to_string(round) + " datagram of " + std::to_string(datagram.size()) + " bytes");

    const auto want = model_validate(datagram);
    const auto got = rtcp_validate_compound(datagram);
    ASSERT_EQ(got.has_value(), !want.has_value()) << (want ? text_of(*want) : "model accepts");
    if (want) {
      ASSERT_EQ(text_of(got.error()), text_of(*want));
    }
    accepted += got.has_value();

    // Each packet the datagram's length fields cut out, through the reader.
    for (size_t at = 0; datagram.size() - at >= 4;) {
      const size_t length = 4 * ((size_t{datagram[at + 2]} << 8 | datagram[at + 3]) + 1);
      const std::vector<uint8_t> packet(datagram.begin() + static_cast<long>(at),
                                        datagram.begin() + static_cast<long>(std::min(at + length, datagram.size())));
      ASSERT_EQ(text_of(code_parse(packet)), text_of(model_parse(packet))) << "packet at " << at;
      ++packets_read;
      at += std::min(length, datagram.size() - at);
    }
  }
  // Both outcomes in quantity.
  EXPECT_GT(accepted, 250u);
  EXPECT_LT(accepted, 4500u);
  EXPECT_GT(packets_read, 10000u);
}

}  // namespace
}  // namespace tavrin::rtp
