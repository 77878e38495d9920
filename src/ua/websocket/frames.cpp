#include "ua/websocket/frames.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace tavrin::ua {

std::string WebSocketError::text() const {
  switch (kind) {
    case Kind::ReservedBits:
      return "a reserved bit set with no extension agreed";
    case Kind::ReservedOpcode: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "opcode 0x";
      if (opcode >= 16) out.push_back(kHex[opcode >> 4]);
      out.push_back(kHex[opcode & 15]);
      return out + ", which is reserved";
    }
    case Kind::MaskedFrame:
      return "a masked frame from the server";
    case Kind::ControlFrame:
      return "a control frame fragmented or over 125 bytes";
    case Kind::FragmentOrder:
      return "a fragment out of order";
    case Kind::LengthForm:
      return "a payload length not written in its minimal form";
    case Kind::TooLong:
      return "a message over " + util::decimal(kWebSocketMessageLimit) + " bytes";
    case Kind::BadUtf8:
      return "text that is not UTF-8";
    case Kind::CloseBody:
      return "a close frame with a body no close may carry";
  }
  return {};
}

uint16_t WebSocketError::close_code() const {
  switch (kind) {
    case Kind::TooLong:
      return 1009;
    case Kind::BadUtf8:
      return 1007;
    default:
      return 1002;
  }
}

namespace {

using MaskBlock = uint64_t __attribute__((vector_size(32)));

// The four key bytes from key byte `phase` on, repeated into a word whose
// first byte in memory masks the first byte; made by a rotation rather than
// byte by byte through memory.
[[gnu::always_inline]] inline uint64_t key_word(std::array<uint8_t, 4> key, size_t phase) {
  uint32_t word;
  std::memcpy(&word, key.data(), 4);
  const unsigned shift = static_cast<unsigned>(phase & 3) * 8;
  if (shift != 0) {
    if constexpr (std::endian::native == std::endian::little) {
      word = (word >> shift) | (word << (32 - shift));
    } else {
      word = (word << shift) | (word >> (32 - shift));
    }
  }
  return uint64_t{word} | (uint64_t{word} << 32);
}

// (Vectors go by reference: passed by value they would change the calling
// convention between the two builds.)
[[gnu::always_inline]] inline void key_block(std::array<uint8_t, 4> key, size_t phase, MaskBlock& block) {
  const uint64_t word = key_word(key, phase);
  block = MaskBlock{word, word, word, word};
}

// The masked 32 bytes of `in` from byte `at` on (key byte phase + at first).
[[gnu::always_inline]] inline void masked_block(const uint8_t* in, size_t at, const MaskBlock& key,
                                                MaskBlock& block) {
  std::memcpy(&block, in + at, 32);
  block ^= key;
}

// XORs `length` bytes of `in` with the key, starting at key byte `phase`, into
// `out`, which is `in` itself or does not overlap it. From 64 bytes on, the
// vector stores fall on 32-byte boundaries of `out`, so that none splits a
// cache line: the first and the last 32 bytes are masked from the input
// before anything is stored and written last, over the aligned stretch
// between, whose stores they overlap with the same values (so this holds in
// place too). Shorter runs go by words, then bytes. Built twice, for AVX2 and
// for any x86-64; mask_bytes picks one.
[[gnu::always_inline]] inline void mask_bytes_body(const uint8_t* in, uint8_t* out, size_t length,
                                                   std::array<uint8_t, 4> key, size_t phase) {
  if (length >= 64) {
    MaskBlock first_key, last_key, aligned_key, first, last;
    key_block(key, phase, first_key);
    key_block(key, phase + length - 32, last_key);
    masked_block(in, 0, first_key, first);
    masked_block(in, length - 32, last_key, last);
    size_t i = (32 - (reinterpret_cast<uintptr_t>(out) & 31)) & 31;
    key_block(key, phase + i, aligned_key);
    for (; i + 64 <= length; i += 64) {
      MaskBlock low, high;
      masked_block(in, i, aligned_key, low);
      masked_block(in, i + 32, aligned_key, high);
      std::memcpy(out + i, &low, 32);
      std::memcpy(out + i + 32, &high, 32);
    }
    if (i + 32 <= length) {
      MaskBlock block;
      masked_block(in, i, aligned_key, block);
      std::memcpy(out + i, &block, 32);
    }
    std::memcpy(out + length - 32, &last, 32);
    std::memcpy(out, &first, 32);
    return;
  }
  const uint64_t word_key = key_word(key, phase);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    word ^= word_key;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < length; ++i) out[i] = in[i] ^ key[(phase + i) & 3];
}

[[gnu::target("avx2")]] void mask_bytes_avx2(const uint8_t* in, uint8_t* out, size_t length,
                                             std::array<uint8_t, 4> key, size_t phase) {
  mask_bytes_body(in, out, length, key, phase);
}

void mask_bytes_portable(const uint8_t* in, uint8_t* out, size_t length, std::array<uint8_t, 4> key,
                         size_t phase) {
  mask_bytes_body(in, out, length, key, phase);
}

// The choice is made on first use, in ordinary code: a resolver run by the
// dynamic loader (target_clones) runs before the sanitizers' run-times are
// ready, and ThreadSanitizer's instrumented resolver crashes there.
void mask_bytes(const uint8_t* in, uint8_t* out, size_t length, std::array<uint8_t, 4> key, size_t phase) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    mask_bytes_avx2(in, out, length, key, phase);
  } else {
    mask_bytes_portable(in, out, length, key, phase);
  }
}

// The frame's header and masked payload appended to `out`, with the payload
// masked straight into place.
template <class Bytes>
void append_frame(Bytes& out, uint8_t opcode, std::span<const uint8_t> payload, std::array<uint8_t, 4> key) {
  const uint64_t length = payload.size();
  const size_t length_bytes = length <= 125 ? 0 : length <= 65535 ? 2 : 8;
  const size_t used = 2 + length_bytes + 4;
  const size_t start = out.size();
  out.resize(start + used + payload.size());
  // The header goes straight into place too: assembled on the stack byte by
  // byte and copied as words, it would stall on the loads of the copy.
  uint8_t* header = out.data() + start;
  header[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  if (length_bytes == 0) {
    header[1] = static_cast<uint8_t>(0x80 | length);
  } else if (length_bytes == 2) {
    header[1] = 0x80 | 126;
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = static_cast<uint8_t>(length);
  } else {
    header[1] = 0x80 | 127;
    for (size_t i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  }
  std::memcpy(header + 2 + length_bytes, key.data(), 4);
  mask_bytes(payload.data(), header + used, payload.size(), key, 0);
}

}  // namespace

void mask_websocket_payload(std::span<uint8_t> bytes, std::array<uint8_t, 4> key, size_t phase) {
  mask_bytes(bytes.data(), bytes.data(), bytes.size(), key, phase);
}

void append_websocket_frame(std::vector<uint8_t>& out, uint8_t opcode,
                            std::span<const uint8_t> payload, std::array<uint8_t, 4> key) {
  append_frame(out, opcode, payload, key);
}

void append_websocket_frame(WebSocketFrameBuffer& out, uint8_t opcode, std::span<const uint8_t> payload,
                            std::array<uint8_t, 4> key) {
  append_frame(out, opcode, payload, key);
}

std::vector<uint8_t> write_websocket_frame(uint8_t opcode, std::span<const uint8_t> payload,
                                           std::array<uint8_t, 4> key) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 14);
  append_websocket_frame(out, opcode, payload, key);
  return out;
}

void WebSocketReader::append(std::span<const uint8_t> bytes) {
  if (error_) return;
  compact();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void WebSocketReader::compact() {
  if (consumed_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
}

WebSocketReader::Result WebSocketReader::fail(WebSocketError error) {
  error_ = error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  assembled_.reset();
  Result result;
  result.kind = Result::Kind::Error;
  result.error = error;
  return result;
}

namespace {

bool valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

WebSocketReader::Result WebSocketReader::read() {
  using Kind = WebSocketError::Kind;
  if (error_) {
    Result result;
    result.kind = Result::Kind::Error;
    result.error = *error_;
    return result;
  }
  while (true) {
    const std::span<const uint8_t> data = std::span<const uint8_t>(buffer_).subspan(consumed_);
    if (data.size() < 2) return {};
    const uint8_t first = data[0];
    const uint8_t second = data[1];
    const bool fin = (first & 0x80) != 0;
    const uint8_t opcode = first & 0x0f;
    if ((first & 0x70) != 0) return fail({Kind::ReservedBits});
    const bool control = opcode >= 8;
    if (!(opcode <= 2 || (opcode >= 8 && opcode <= 10))) return fail({Kind::ReservedOpcode, opcode});
    if ((second & 0x80) != 0) return fail({Kind::MaskedFrame});
    const uint8_t field = second & 0x7f;
    if (control && (!fin || field >= 126)) return fail({Kind::ControlFrame});

    size_t header = 2;
    uint64_t length = field;
    if (field == 126) {
      header = 4;
      if (data.size() < header) return {};
      length = (uint64_t{data[2]} << 8) | data[3];
      if (length < 126) return fail({Kind::LengthForm});
    } else if (field == 127) {
      header = 10;
      if (data.size() < header) return {};
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
      if (length < 65536 || (length >> 63) != 0) return fail({Kind::LengthForm});
      if (length > kWebSocketMessageLimit) return fail({Kind::TooLong});
    }
    if (!control) {
      const uint64_t already = assembled_ ? assembled_->size() : 0;
      if (length + already > kWebSocketMessageLimit) return fail({Kind::TooLong});
    }
    if (data.size() - header < length) return {};
    const std::span<const uint8_t> payload = data.subspan(header, static_cast<size_t>(length));
    consumed_ += header + static_cast<size_t>(length);

    Result result;
    result.kind = Result::Kind::Frame;
    auto complete = [&](uint8_t kind, std::vector<uint8_t> bytes) -> Result {
      if (kind == 1 && !util::is_utf8(std::span<const uint8_t>(bytes))) return fail({Kind::BadUtf8});
      result.frame.kind = kind == 1 ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
      result.frame.payload = std::move(bytes);
      assembled_.reset();
      if (consumed_ == buffer_.size()) compact();
      return result;
    };

    switch (opcode) {
      case 0:
        if (!assembled_) return fail({Kind::FragmentOrder});
        assembled_->insert(assembled_->end(), payload.begin(), payload.end());
        if (!fin) continue;
        return complete(message_kind_, std::move(*assembled_));
      case 1:
      case 2:
        if (assembled_) return fail({Kind::FragmentOrder});
        if (fin) return complete(opcode, std::vector<uint8_t>(payload.begin(), payload.end()));
        message_kind_ = opcode == 1 ? 1 : 0;
        assembled_.emplace(payload.begin(), payload.end());
        continue;
      case 8: {
        result.frame.kind = WebSocketFrame::Kind::Close;
        if (payload.size() == 1) return fail({Kind::CloseBody});
        if (payload.size() >= 2) {
          const uint16_t code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
          if (!valid_close_code(code)) return fail({Kind::CloseBody});
          const auto reason = payload.subspan(2);
          if (!util::is_utf8(reason)) return fail({Kind::BadUtf8});
          result.frame.close_code = code;
          result.frame.close_reason.assign(reason.begin(), reason.end());
        }
        return result;
      }
      default:
        result.frame.kind = opcode == 9 ? WebSocketFrame::Kind::Ping : WebSocketFrame::Kind::Pong;
        result.frame.payload.assign(payload.begin(), payload.end());
        return result;
    }
  }
}

}  // namespace tavrin::ua
