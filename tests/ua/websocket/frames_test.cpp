// The frame writer and reader: length forms at their boundaries, the
// reader's rules in their order, fragments with control frames between
// them, and the same messages whatever way the bytes are split.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ua/websocket/frames.hpp"

namespace tavrin::ua {
namespace {

// Checks WebSocket framing from both ends. Writer tests call the library's frame and masking
// functions with the fixed key and compare the output with a plain byte loop. Reader tests build
// server frames by hand, append them to a WebSocketReader and call read() until it gives a frame,
// an error or NeedMore. Because a reader carries its buffer, its half-built message and its error
// from call to call, each scenario starts a fresh one. The last test feeds one stream under many
// cuts and expects the frames of the uncut run.
constexpr std::array<uint8_t, 4> kKey{0x37, 0xfa, 0x21, 0x3d};

// A server frame: never masked, any first byte and length field.
std::vector<uint8_t> server_frame(uint8_t first, std::span<const uint8_t> payload,
                                  int length_form = -1) {
  std::vector<uint8_t> out{first};
  const uint64_t n = payload.size();
  const int form = length_form >= 0 ? length_form : (n <= 125 ? 0 : n <= 65535 ? 126 : 127);
  if (form == 0) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (form == 126) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(127);
    // Most significant byte first: the shift runs from 56 down to 0, so 65536 becomes 0 0 0 0 0 1
    // 0 0.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WebSocketFrames, WriterLengthFormsAndMask) {
  struct Case {
    size_t length;
    size_t header;
  };
  // Each length sits on an edge of a length form: 125 is the last to fit the 7-bit field, 65535
  // the last to fit 16 bits. The header count leaves out the four key bytes, which are added
  // separately below.
  for (const auto& c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> payload(c.length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const auto frame = write_websocket_frame(1, payload, kKey);
    // An ASSERT, because the lines after it index into the frame and would read past the end of a
    // short one.
    ASSERT_EQ(frame.size(), c.header + 4 + c.length);
    // 0x81 is the final-fragment bit 0x80 plus opcode 1, so the writer sends the message as a
    // single frame.
    EXPECT_EQ(frame[0], 0x81);
    EXPECT_EQ(frame[1] & 0x80, 0x80);
    const uint8_t field = frame[1] & 0x7f;
    if (c.header == 2) {
      EXPECT_EQ(field, c.length);
    }
    if (c.header == 4) {
      EXPECT_EQ(field, 126);
      // The two bytes are joined high byte first: for 126 they are 0x00 and 0x7e.
      EXPECT_EQ((frame[2] << 8) | frame[3], static_cast<int>(c.length));
    }
    if (c.header == 10) {
      EXPECT_EQ(field, 127);
      uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | frame[2 + i];
      EXPECT_EQ(n, c.length);
    }
    EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), frame.begin() + static_cast<long>(c.header)));
    for (size_t i = 0; i < c.length; ++i) {
      // XOR undoes itself, so applying the key again must give the payload back. The key index
      // starts at 0 with the first payload byte, not with the start of the frame.
      ASSERT_EQ(frame[c.header + 4 + i] ^ kKey[i % 4], payload[i]) << i;
    }
  }
}

TEST(WebSocketFrames, MaskingAtEveryPhaseAndLength) {
  // The block, word and byte paths agree with a plain byte loop.
  for (size_t length = 0; length < 140; ++length) {
    // The phase is the key position used for the first byte. With phase 3 the bytes take key[3],
    // key[0], key[1] and so on, as when a payload is masked in pieces.
    for (size_t phase = 0; phase < 4; ++phase) {
      std::vector<uint8_t> bytes(length);
      for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
      std::vector<uint8_t> expected = bytes;
      for (size_t i = 0; i < length; ++i) expected[i] ^= kKey[(phase + i) % 4];
      mask_websocket_payload(bytes, kKey, phase);
      ASSERT_EQ(bytes, expected) << length << " " << phase;
    }
  }
}

TEST(WebSocketFrames, MaskingAtEveryAlignment) {
  // In place and into a frame, from every start within a 32-byte stretch, at
  // lengths around the vector block sizes: 64 to 200 bytes, 32 starts, 4
  // phases, against a plain byte loop.
  size_t cases = 0;
  for (size_t start = 0; start < 32; ++start) {
    // Steps of 7 from 64 give 20 lengths, the last being 197. As 7 shares no factor with 16, they
    // leave every possible tail after 16-byte blocks.
    for (size_t length = 64; length <= 200; length += 7) {
      for (size_t phase = 0; phase < 4; ++phase) {
        // The filler before `start` and the 32 bytes after the payload act as guards. The whole
        // buffer is compared, so a masking loop that writes outside its span fails even if the
        // payload is right.
        std::vector<uint8_t> buffer(start + length + 32, 0xa5);
        for (size_t i = 0; i < length; ++i) buffer[start + i] = static_cast<uint8_t>(i * 13 + 7);
        std::vector<uint8_t> expected = buffer;
        for (size_t i = 0; i < length; ++i) expected[start + i] ^= kKey[(phase + i) % 4];
        mask_websocket_payload(std::span(buffer).subspan(start, length), kKey, phase);
        ASSERT_EQ(buffer, expected) << start << " " << length << " " << phase;
        ++cases;
      }
      // A frame appended after `start` bytes already held.
      std::vector<uint8_t> payload(length);
      for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<uint8_t> out(start, 0x11);
      append_websocket_frame(out, 2, payload, kKey);
      // Two header bytes plus the four-byte key make 6. From 126 bytes on, the 16-bit length adds
      // two more, and no length here needs the 64-bit form.
      const size_t header = length <= 125 ? 6 : 8;
      ASSERT_EQ(out.size(), start + header + length);
      for (size_t i = 0; i < start; ++i) ASSERT_EQ(out[i], 0x11) << start << " " << length;
      for (size_t i = 0; i < length; ++i) {
        ASSERT_EQ(out[start + header + i] ^ kKey[i % 4], payload[i]) << start << " " << length << " " << i;
      }
      // The same frame appended to a reused sender buffer that holds the same bytes.
      WebSocketFrameBuffer reused(start, 0x11);
      append_websocket_frame(reused, 2, payload, kKey);
      // The two containers differ in type, so they are compared by range. Passing both ends makes
      // a difference in size fail as well.
      ASSERT_TRUE(std::equal(reused.begin(), reused.end(), out.begin(), out.end())) << start << " " << length;
    }
  }
  // Pins the coverage: 2560 cases. A change to the loop bounds that drops some of them fails here
  // instead of passing unnoticed.
  EXPECT_EQ(cases, 32u * 20u * 4u);
}

// Reads once from a new reader, so the caller sees just the first result of the bytes.
WebSocketReader::Result read_all(std::span<const uint8_t> bytes) {
  WebSocketReader reader;
  reader.append(bytes);
  return reader.read();
}

TEST(WebSocketFrames, ReaderRefusalsInOrder) {
  using K = WebSocketError::Kind;
  const std::vector<uint8_t> none;
  // One byte over what a control frame may carry. The helper therefore writes it with the 16-bit
  // length, and the reader must still report the control frame rule.
  std::vector<uint8_t> long_control(126, 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    K kind;
    const char* text;
    uint16_t close;
  };
  std::vector<uint8_t> too_long_header{0x82, 127, 0, 0, 0, 0, 0, 4, 0, 1};  // 262145, no payload yet
  // These three headers have no payload after them, so the refusal has to come from the length
  // field alone and not from waiting for data.
  std::vector<uint8_t> top_bit{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> short_64{0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<uint8_t> short_16{0x82, 126, 0, 125};
  const std::vector<uint8_t> one_byte{0x03};
  const std::vector<uint8_t> bad_code{0x03, 0xec};  // 1004
  // 0x03e8 is the valid code 1000, so the code passes and the fault lies in the reason: 0xff
  // occurs nowhere in UTF-8.
  const std::vector<uint8_t> bad_reason{0x03, 0xe8, 0xff};
  // Some rows break two rules at once to fix which is reported. 0x93 has reserved bit 0x10 and
  // reserved opcode 3, and the bit must win. The close codes differ by cause: 1007 for bad text,
  // 1009 for size, and 1002 for the other breaches.
  const Case cases[] = {
      {"reserved bit", server_frame(0xc1, none), K::ReservedBits,
       "a reserved bit set with no extension agreed", 1002},
      {"reserved bit before reserved opcode", server_frame(0x93, none), K::ReservedBits,
       "a reserved bit set with no extension agreed", 1002},
      {"reserved opcode", server_frame(0x8b, none), K::ReservedOpcode, "opcode 0xb, which is reserved", 1002},
      {"masked", {0x81, 0x80, 1, 2, 3, 4}, K::MaskedFrame, "a masked frame from the server", 1002},
      {"fragmented ping", server_frame(0x09, none), K::ControlFrame,
       "a control frame fragmented or over 125 bytes", 1002},
      {"long ping", server_frame(0x89, long_control), K::ControlFrame,
       "a control frame fragmented or over 125 bytes", 1002},
      {"16-bit form for 125", short_16, K::LengthForm, "a payload length not written in its minimal form", 1002},
      {"64-bit form for 65535", short_64, K::LengthForm, "a payload length not written in its minimal form", 1002},
      {"64-bit top bit", top_bit, K::LengthForm, "a payload length not written in its minimal form", 1002},
      {"too long from the header", too_long_header, K::TooLong, "a message over 262144 bytes", 1009},
      {"continuation first", server_frame(0x80, none), K::FragmentOrder, "a fragment out of order", 1002},
      {"bad utf-8 text", server_frame(0x81, text_bytes("\xc3(")), K::BadUtf8, "text that is not UTF-8", 1007},
      {"one-byte close", server_frame(0x88, one_byte), K::CloseBody,
       "a close frame with a body no close may carry", 1002},
      {"close code 1004", server_frame(0x88, bad_code), K::CloseBody,
       "a close frame with a body no close may carry", 1002},
      {"close reason not utf-8", server_frame(0x88, bad_reason), K::BadUtf8, "text that is not UTF-8", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_all(c.bytes);
    ASSERT_EQ(result.kind, WebSocketReader::Result::Kind::Error);
    EXPECT_EQ(result.error.kind, c.kind);
    EXPECT_EQ(result.error.text(), c.text);
    EXPECT_EQ(result.error.close_code(), c.close);
  }
}

TEST(WebSocketFrames, ErrorLatchesAndDropsInput) {
  WebSocketReader reader;
  const auto bad = server_frame(0xc1, std::vector<uint8_t>{});
  reader.append(bad);
  EXPECT_EQ(reader.read().kind, WebSocketReader::Result::Kind::Error);
  const auto good = server_frame(0x81, text_bytes("hi"));
  reader.append(good);
  // Zero shows that neither the refused frame nor the good one after it is kept, so a peer that
  // goes on sending cannot grow the buffer of a failed reader.
  EXPECT_EQ(reader.buffered(), 0u);
  const auto again = reader.read();
  EXPECT_EQ(again.kind, WebSocketReader::Result::Kind::Error);
  EXPECT_EQ(again.error.kind, WebSocketError::Kind::ReservedBits);
}

TEST(WebSocketFrames, FragmentsAroundControlFrames) {
  std::vector<uint8_t> stream;
  // Clear high bits in 0x01 and 0x00 mark unfinished fragments, and 0x80 is the final
  // continuation. The ping falls between them, which control frames are allowed to do.
  for (const auto& part : {server_frame(0x01, text_bytes("INVITE ")), server_frame(0x89, text_bytes("p")),
                           server_frame(0x00, text_bytes("sip:a")), server_frame(0x80, text_bytes("@b")),
                           server_frame(0x88, std::vector<uint8_t>{0x03, 0xe8, 'b', 'y', 'e'})}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  WebSocketReader reader;
  reader.append(stream);
  // The ping comes out first although the text began earlier, since the text is complete only with
  // its last fragment.
  auto r = reader.read();
  ASSERT_EQ(r.kind, WebSocketReader::Result::Kind::Frame);
  EXPECT_EQ(r.frame.kind, WebSocketFrame::Kind::Ping);
  EXPECT_EQ(r.frame.payload, text_bytes("p"));
  r = reader.read();
  ASSERT_EQ(r.kind, WebSocketReader::Result::Kind::Frame);
  // Continuations have opcode 0, so the kind must be remembered from the first fragment.
  EXPECT_EQ(r.frame.kind, WebSocketFrame::Kind::Text);
  EXPECT_EQ(r.frame.payload, text_bytes("INVITE sip:a@b"));
  r = reader.read();
  ASSERT_EQ(r.kind, WebSocketReader::Result::Kind::Frame);
  EXPECT_EQ(r.frame.kind, WebSocketFrame::Kind::Close);
  EXPECT_EQ(r.frame.close_code, 1000);
  EXPECT_EQ(r.frame.close_reason, "bye");
  EXPECT_EQ(reader.read().kind, WebSocketReader::Result::Kind::NeedMore);
  // A text frame inside a fragmented message is out of order.
  WebSocketReader second;
  auto a = server_frame(0x02, text_bytes("x"));
  auto b = server_frame(0x81, text_bytes("y"));
  second.append(a);
  second.append(b);
  // A single read() takes in the unfinished binary fragment, goes on to the next frame and fails
  // there, because a new message may not start before the open one ends.
  EXPECT_EQ(second.read().error.kind, WebSocketError::Kind::FragmentOrder);
}

TEST(WebSocketFrames, MessageLimitCountsAssembledBytes) {
  // Two halves of 131072 make exactly 262144, the limit, so the first read still waits for more.
  // The single byte in the third frame takes the sum over it, though each frame alone is well
  // within bounds.
  std::vector<uint8_t> half(131072, 'a');
  WebSocketReader reader;
  auto first = server_frame(0x01, half);
  auto second = server_frame(0x00, half);
  auto third = server_frame(0x80, text_bytes("a"));
  reader.append(first);
  reader.append(second);
  EXPECT_EQ(reader.read().kind, WebSocketReader::Result::Kind::NeedMore);
  reader.append(third);
  const auto r = reader.read();
  ASSERT_EQ(r.kind, WebSocketReader::Result::Kind::Error);
  EXPECT_EQ(r.error.kind, WebSocketError::Kind::TooLong);
  // Exactly the limit in one frame is accepted.
  std::vector<uint8_t> limit(kWebSocketMessageLimit, 'b');
  const auto ok = read_all(server_frame(0x82, limit));
  ASSERT_EQ(ok.kind, WebSocketReader::Result::Kind::Frame);
  EXPECT_EQ(ok.frame.payload.size(), kWebSocketMessageLimit);
}

struct Collected {
  std::vector<std::pair<WebSocketFrame::Kind, std::vector<uint8_t>>> frames;
  bool error = false;
};

// Cuts are offsets into the stream and must be in ascending order and no greater than its size,
// since each piece is taken as cut - start in unsigned arithmetic. Draining after each piece makes
// the reader stop and resume at that point.
Collected feed(std::span<const uint8_t> stream, const std::vector<size_t>& cuts) {
  Collected out;
  WebSocketReader reader;
  size_t start = 0;
  auto drain = [&] {
    while (true) {
      auto r = reader.read();
      if (r.kind == WebSocketReader::Result::Kind::NeedMore) return;
      // Return here is needed to end the loop: a failed reader gives the same error on each
      // further read.
      if (r.kind == WebSocketReader::Result::Kind::Error) {
        out.error = true;
        return;
      }
      out.frames.emplace_back(r.frame.kind, std::move(r.frame.payload));
    }
  };
  for (size_t cut : cuts) {
    reader.append(stream.subspan(start, cut - start));
    drain();
    start = cut;
  }
  reader.append(stream.subspan(start));
  drain();
  return out;
}

TEST(WebSocketFrames, SameMessagesWhateverTheSplit) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> big(300, 'z');
  // Five frames make four messages: the 300 bytes of 'z' and "tail" join into one of 304. The
  // 300-byte frame also brings a 16-bit length into the stream, so some cuts fall inside a length
  // field.
  for (const auto& part : {server_frame(0x81, text_bytes("OPTIONS sip:a SIP/2.0\r\n\r\n")),
                           server_frame(0x89, text_bytes("ping")), server_frame(0x02, big),
                           server_frame(0x80, text_bytes("tail")), server_frame(0x8a, std::vector<uint8_t>{})}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  const Collected whole = feed(stream, {});
  ASSERT_EQ(whole.frames.size(), 4u);
  EXPECT_FALSE(whole.error);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(feed(stream, {cut}).frames, whole.frames) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  // One byte per append, so each header, length and payload is met in every state of partial
  // arrival.
  EXPECT_EQ(feed(stream, every).frames, whole.frames);
  // The fixed seed gives the same cuts on each run, so a failing round number can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      // Steps are 1 to 40 bytes, so the cuts rise strictly and no piece before the last is empty.
      at += 1 + rng() % 40;
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(feed(stream, cuts).frames, whole.frames) << "round " << round;
  }
}

}  // namespace
}  // namespace tavrin::ua
