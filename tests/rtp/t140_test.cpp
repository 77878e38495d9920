// Real-time text: the sender's blocks, rate limit, redundancy and
// configuration checks; the receiver's reordering, loss markers, UTF-8 and
// control-function filter; and a lossy link between the two on which RED
// redundancy recovers one and two lost packets in a row, and three show as lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/red_payload.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/t140_receiver.hpp"
#include "rtp/t140_sender.hpp"

namespace tavrin::rtp {
namespace {

using util::Duration;
using Kind = TextItem::Kind;

constexpr uint8_t kT140 = 98;
constexpr uint8_t kRed = 100;

Duration ms(uint64_t v) { return Duration::from_millis(v); }

T140Config red_config(uint8_t generations = 2, uint64_t buffering_ms = 300) {
  return T140Config{.cps = std::nullopt,
                    .buffering = ms(buffering_ms),
                    .capacity = 4096,
                    .red = T140Red{kRed, generations},
                    .send_bom = true,
                    .t140_payload_type = kT140};
}

std::vector<RedBlock> red_blocks(const T140Packet& p) {
  std::vector<RedBlock> blocks;
  EXPECT_TRUE(read_red_payload(p.payload, blocks));
  return blocks;
}

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The receiver's items as text: characters as UTF-8, the others as markers.
std::string drain(T140Receiver& receiver) {
  std::string out;
  while (const std::optional<TextItem> item = receiver.pop_char()) {
    switch (item->kind) {
      case Kind::Character:
        if (item->character < 0x80) {
          out += static_cast<char>(item->character);
        } else {
          out += "<U+" + std::to_string(static_cast<uint32_t>(item->character)) + ">";
        }
        break;
      case Kind::Erase: out += "<BS>"; break;
      case Kind::NewLine: out += "<NL>"; break;
      case Kind::Bell: out += "<BEL>"; break;
      case Kind::Lost: out += "<LOST>"; break;
    }
  }
  return out;
}

TEST(T140Sender, OneLetterThenRedundancyOnly) {
  auto sender = T140Sender::create(red_config(), 0x1234, 100, 5000);
  ASSERT_TRUE(sender.has_value());
  EXPECT_FALSE(sender->next_deadline().has_value());
  ASSERT_TRUE(sender->queue_text("a"));
  EXPECT_EQ(sender->next_deadline(), Duration::zero());
  const auto first = t140_send(*sender, ms(1000));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload_type, kRed);
  EXPECT_TRUE(first->marker);
  EXPECT_EQ(first->sequence, 100);
  EXPECT_EQ(first->timestamp, 6000u);
  EXPECT_EQ(first->ssrc, 0x1234u);
  auto blocks = red_blocks(*first);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(text_of(blocks[0].data), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(sender->next_deadline(), ms(1300));
  EXPECT_FALSE(t140_send(*sender, ms(1299)).has_value());

  const auto second = t140_send(*sender, ms(1300));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->marker);
  EXPECT_EQ(second->sequence, 101);
  blocks = red_blocks(*second);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].timestamp_offset, 300u);
  EXPECT_EQ(text_of(blocks[0].data), "\xEF\xBB\xBF" "a");
  EXPECT_TRUE(blocks[1].data.empty());

  const auto third = t140_send(*sender, ms(1600));
  ASSERT_TRUE(third.has_value());
  blocks = red_blocks(*third);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].timestamp_offset, 600u);
  EXPECT_EQ(text_of(blocks[0].data), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(blocks[1].timestamp_offset, 300u);
  EXPECT_TRUE(blocks[1].data.empty());
  EXPECT_TRUE(blocks[2].data.empty());

  EXPECT_FALSE(sender->next_deadline().has_value());
  EXPECT_FALSE(t140_send(*sender, ms(1900)).has_value());
  // Typing again after a pause of at least two periods sets the marker.
  ASSERT_TRUE(sender->queue_text("b"));
  const auto again = t140_send(*sender, ms(2300));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->marker);
  blocks = red_blocks(*again);
  EXPECT_EQ(text_of(blocks.back().data), "b");
}

TEST(T140Sender, RateLimitAndBlockLength) {
  // cps 30 with 300 ms buffering: at most 9 characters per packet.
  T140Config limited = red_config();
  limited.red.reset();
  limited.cps = 30;
  limited.send_bom = false;
  auto sender = T140Sender::create(limited, 1, 0, 0);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->queue_text(std::string(40, 'x')));
  size_t sent = 0;
  for (uint64_t t = 0; sent < 40; t += 300) {
    const auto p = t140_send(*sender, ms(t));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload_type, kT140);
    EXPECT_LE(p->payload.size(), 9u);
    EXPECT_GE(p->payload.size(), 1u);
    sent += p->payload.size();
  }
  EXPECT_EQ(sent, 40u);

  // No limit: a paste of 2000 bytes leaves in blocks of at most 1023 bytes,
  // one per buffering period.
  T140Config open = limited;
  open.cps.reset();
  sender = T140Sender::create(open, 1, 0, 0);
  std::string paste;
  for (int i = 0; i < 500; ++i) paste += "\xC3\xA9" "ab";  // 2000 bytes, 1500 characters
  ASSERT_TRUE(sender->queue_text(paste));
  std::string got;
  for (uint64_t t = 0; got.size() < paste.size(); t += 300) {
    if (t > 0) {
      EXPECT_FALSE(t140_send(*sender, ms(t - 1)).has_value());
    }
    const auto p = t140_send(*sender, ms(t));
    ASSERT_TRUE(p.has_value());
    EXPECT_LE(p->payload.size(), 1023u);
    got += text_of(p->payload);
  }
  EXPECT_EQ(got, paste);
}

TEST(T140Sender, ConfigurationChecks) {
  struct Case {
    const char* name;
    T140Config config;
    std::optional<T140ConfigError> error;
  };
  auto with = [](auto change) {
    T140Config c = red_config();
    change(c);
    return c;
  };
  using E = T140ConfigErrorKind;
  const Case cases[] = {
      {"defaults", red_config(), std::nullopt},
      {"T.140 type 128", with([](T140Config& c) { c.t140_payload_type = 128; }), T140ConfigError{E::BadPayloadType, 128}},
      {"RED type 200", with([](T140Config& c) { c.red->payload_type = 200; }), T140ConfigError{E::BadPayloadType, 200}},
      {"same types", with([](T140Config& c) { c.red->payload_type = kT140; }), T140ConfigError{E::SamePayloadType}},
      {"99 ms", with([](T140Config& c) { c.buffering = ms(99); }), T140ConfigError{E::BufferingTooShort, 99}},
      {"100 ms", with([](T140Config& c) { c.buffering = ms(100); }), std::nullopt},
      {"2 x 8192 ms", with([](T140Config& c) { c.buffering = ms(8192); }), T140ConfigError{E::TooMuchRedundancy, 2}},
      {"2 x 8191 ms", with([](T140Config& c) { c.buffering = ms(8191); }), std::nullopt},
      {"cps 0", with([](T140Config& c) { c.cps = 0; }), T140ConfigError{E::ZeroCps}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = T140Sender::create(c.config, 1, 0, 0);
    auto sender = T140Sender::create(red_config(), 1, 0, 0);
    const auto configured = sender->configure(c.config);
    if (c.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), *c.error);
      EXPECT_FALSE(created.error().message().empty());
      ASSERT_FALSE(configured.has_value());
      EXPECT_EQ(sender->config().buffering, ms(300));  // nothing changed
    } else {
      EXPECT_TRUE(created.has_value());
      EXPECT_TRUE(configured.has_value());
    }
  }
}

TEST(T140Sender, LineBreaksAndAFullQueue) {
  T140Config config = red_config();
  config.red.reset();
  config.send_bom = false;
  config.capacity = 5;
  auto sender = T140Sender::create(config, 1, 0, 0);
  ASSERT_TRUE(sender->queue_text("a\r"));
  ASSERT_TRUE(sender->queue_text("\nb\n"));  // the LF after the CR of the first call is dropped
  EXPECT_EQ(sender->queued(), 4u);
  EXPECT_EQ(sender->queue_text("cd"), std::unexpected(T140QueueFull{2, 1}));
  EXPECT_EQ(sender->queued(), 4u);
  const auto p = t140_send(*sender, ms(0));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(text_of(p->payload), "a\xE2\x80\xA8" "b\xE2\x80\xA8");
}

T140Receiver red_receiver() { return T140Receiver(T140ReceiverConfig{.red_payload_type = kRed, .t140_payload_type = kT140}); }

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(T140Receiver, ReorderingWaitingAndLoss) {
  T140Receiver r = red_receiver();
  const auto one = bytes("1"), two = bytes("2"), three = bytes("3");
  EXPECT_EQ(r.receive(kT140, 10, one, ms(0)), T140ReceiveOutcome::AcceptedNew);
  EXPECT_EQ(r.receive(kT140, 12, three, ms(20)), T140ReceiveOutcome::AcceptedNew);
  EXPECT_EQ(r.next_deadline(), ms(1020));
  EXPECT_EQ(r.receive(kT140, 11, two, ms(40)), T140ReceiveOutcome::AcceptedNew);
  EXPECT_EQ(drain(r), "123");
  EXPECT_FALSE(r.next_deadline().has_value());

  T140Receiver gap = red_receiver();
  gap.receive(kT140, 10, one, ms(0));
  gap.receive(kT140, 12, three, ms(20));
  EXPECT_EQ(drain(gap), "1");
  gap.advance(ms(1019));
  EXPECT_EQ(drain(gap), "");
  gap.advance(ms(1020));
  EXPECT_EQ(drain(gap), "<LOST>3");

  // A jump of more than 1024 shows as one loss.
  EXPECT_EQ(gap.receive(kT140, 2000, one, ms(2000)), T140ReceiveOutcome::AcceptedNew);
  EXPECT_EQ(drain(gap), "<LOST>1");
  // Neither payload type, an empty RED payload, a header past the end.
  EXPECT_EQ(gap.receive(0, 2001, one, ms(2000)), T140ReceiveOutcome::NotText);
  EXPECT_EQ(gap.receive(kRed, 2001, {}, ms(2000)), T140ReceiveOutcome::Dropped);
  EXPECT_EQ(gap.receive(kRed, 2001, bytes("\xE2\x00"), ms(2000)), T140ReceiveOutcome::Dropped);
  EXPECT_EQ(gap.receive(kRed, 2001, bytes("\xE2\x00\x04\x05\x62" "ab"), ms(2000)), T140ReceiveOutcome::Dropped);
}

TEST(T140Receiver, RedundancyOfDeliveredBlocksAddsNothing) {
  T140Receiver r = red_receiver();
  std::vector<uint8_t> packet;
  const auto a = bytes("a"), b = bytes("b");
  const RedBlock old[] = {{kT140, 300, a}};
  ASSERT_TRUE(write_red_payload(old, kT140, b, packet));
  // The first packet delivers its redundancy too.
  EXPECT_EQ(r.receive(kRed, 7, packet, ms(0)), T140ReceiveOutcome::AcceptedNew);
  EXPECT_EQ(drain(r), "ab");
  EXPECT_EQ(r.receive(kRed, 7, packet, ms(10)), T140ReceiveOutcome::AcceptedNothingNew);
  EXPECT_EQ(drain(r), "");
}

TEST(T140Receiver, DecodingAndControlFunctions) {
  struct Case {
    const char* name;
    std::string received;
    std::string shown;
  };
  const Case cases[] = {
      {"plain and two-byte", "h\xC3\xA9", "h<U+233>"},
      {"CR LF is one line break", "a\r\nb", "a<NL>b"},
      {"LF alone", "a\nb", "a<NL>b"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "<NL><NL>"},
      {"bell and erase", "\x07x\x08", "<BEL>x<BS>"},
      {"byte order mark dropped", "\xEF\xBB\xBFok", "ok"},
      {"SGR sequence leaves no trace", "a\x1B[1;31mb", "ab"},
      {"ESC and another byte are dropped", "a\x1BZb", "ab"},
      {"a sequence ends at its 33rd byte", "\x1B[" + std::string(32, '1') + "2x", "x"},
      {"C0 and C1 controls dropped", "a\x01\xC2\x85" "b", "ab"},
      {"overlong form", "\xC0\xAF" "a", "<U+65533><U+65533>a"},
      {"encoded surrogate", "\xED\xA0\x80" "a", "<U+65533>a"},
      {"sequence cut by an ASCII byte", "\xE2\x82" "a", "<U+65533>a"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "<U+65533>"},
      {"four bytes", "\xF0\x9F\x98\x80", "<U+128512>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T140Receiver r = red_receiver();
    r.receive(kT140, 1, bytes(c.received), ms(0));
    EXPECT_EQ(drain(r), c.shown);
  }
  // A character split across two packets is put together.
  T140Receiver r = red_receiver();
  r.receive(kT140, 1, bytes("\xE2\x82"), ms(0));
  r.receive(kT140, 2, bytes("\xAC"), ms(0));
  EXPECT_EQ(drain(r), "<U+8364>");
}

TEST(T140Receiver, FullOutputShowsOneLossAfterTheRest) {
  T140Receiver r(T140ReceiverConfig{.red_payload_type = std::nullopt, .t140_payload_type = kT140, .max_output = 3});
  r.receive(kT140, 1, bytes("abcde"), ms(0));
  EXPECT_EQ(drain(r), "abc<LOST>");
  r.receive(kT140, 2, bytes("f"), ms(0));
  EXPECT_EQ(drain(r), "f");
}

TEST(T140Receiver, RedGenerationsParameter) {
  struct Case {
    std::string fmtp;
    std::optional<uint32_t> generations;
  };
  const Case cases[] = {
      {"98/98/98", 2}, {"98", 0}, {" 98 / +98 ", 1}, {"98/99", std::nullopt}, {"98//98", std::nullopt},
      {"98/+", std::nullopt}, {"", std::nullopt}, {"98/9a", std::nullopt}, {"0098/98", 1}, {"354/98", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(red_generations(c.fmtp, kT140), c.generations) << c.fmtp;
  std::string many = "98";
  for (int i = 0; i < 255; ++i) many += "/98";
  EXPECT_EQ(red_generations(many, kT140), 255u);
  EXPECT_EQ(red_generations(many + "/98", kT140), std::nullopt);
}

// Typing one character per period, sending through a link that loses the
// given packets, and reading what the receiver shows.
TEST(T140Link, RedundancyRecoversLostPackets) {
  struct Case {
    const char* name;
    std::vector<uint16_t> lost;  // packet indexes
    std::string shown;
  };
  const Case cases[] = {
      {"no loss", {}, "abcdefgh"},
      {"one packet lost", {3}, "abcdefgh"},
      {"two in a row lost", {3, 4}, "abcdefgh"},
      {"three in a row lost", {3, 4, 5}, "abc<LOST>efgh"},
      {"two lost apart", {1, 5}, "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T140Config config = red_config();
    config.send_bom = false;
    auto sender = T140Sender::create(config, 9, 65533, 0);  // the sequence numbers wrap on the way
    ASSERT_TRUE(sender.has_value());
    T140Receiver receiver = red_receiver();
    std::string shown;
    uint16_t index = 0;
    const std::string typed = "abcdefgh";
    for (uint64_t t = 0; t < 6000; t += 100) {
      if (t % 300 == 0 && t / 300 < typed.size()) {
        ASSERT_TRUE(sender->queue_text(typed.substr(t / 300, 1)));
      }
      if (const auto datagram = sender->poll_packet(ms(t))) {
        const bool dropped = std::find(c.lost.begin(), c.lost.end(), index++) != c.lost.end();
        if (!dropped) {
          const auto header = RtpHeader::parse(*datagram);
          ASSERT_TRUE(header.has_value());
          EXPECT_NE(t140_receive(receiver, header->payload_type, header->sequence, header->payload, ms(t + 40)),
                    T140ReceiveOutcome::Dropped);
        }
      }
      receiver.advance(ms(t));
      shown += drain(receiver);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace tavrin::rtp
