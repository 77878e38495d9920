// The real-time text sender: queueing, rate limit, blocks, redundancy.
#include "rtp/t140_sender.hpp"

#include <algorithm>

#include "rtp/red_payload.hpp"
#include "rtp/rtp_header.hpp"
#include "util/unicode.hpp"

namespace tavrin::rtp {

namespace {

// Text is decoded into code points and queued whole or refused, and send() turns the queue into at
// most one packet per buffering period. A bucket counted in thousandths of a character limits how
// much text a block takes, and past blocks are kept so that RED packets can repeat them. After the
// last new text, packets with an empty block go on until the redundancy owed is sent.
// poll_packet() wraps send(), so both use up the same queue, timers and sequence numbers.
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kReplacement = 0xFFFD;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::expected<void, T140ConfigError> validate(const T140Config& c) {
  using K = T140ConfigErrorKind;
  if (c.t140_payload_type >= 128) return std::unexpected(T140ConfigError{K::BadPayloadType, c.t140_payload_type});
  if (c.red) {
    if (c.red->payload_type >= 128) return std::unexpected(T140ConfigError{K::BadPayloadType, c.red->payload_type});
    if (c.red->payload_type == c.t140_payload_type) return std::unexpected(T140ConfigError{K::SamePayloadType});
  }
  if (c.buffering < util::Duration::from_millis(100)) {
    return std::unexpected(T140ConfigError{K::BufferingTooShort, c.buffering.as_millis()});
  }
  // The oldest repeated block is about generations times the buffering period old, and that age
  // must fit the RED timestamp offset: 2 generations at 300 ms need 600. Saturation keeps a huge
  // period from wrapping to a small product that would pass.
  if (c.red && saturating_mul(c.red->generations, c.buffering.as_millis()) > kRedMaxTimestampOffset) {
    return std::unexpected(T140ConfigError{K::TooMuchRedundancy, c.red->generations});
  }
  if (c.cps && *c.cps == 0) return std::unexpected(T140ConfigError{K::ZeroCps});
  return {};
}

}  // namespace

std::string T140ConfigError::message() const {
  switch (kind) {
    case T140ConfigErrorKind::BadPayloadType:
      return "payload type " + std::to_string(value) + " is not below 128";
    case T140ConfigErrorKind::SamePayloadType:
      return "the RED payload type is the T.140 payload type";
    case T140ConfigErrorKind::BufferingTooShort:
      return "a buffering period of " + std::to_string(value) + " ms is below 100 ms";
    case T140ConfigErrorKind::TooMuchRedundancy:
      return std::to_string(value) + " generations of redundancy reach past the largest RED timestamp offset";
    case T140ConfigErrorKind::ZeroCps:
      return "cps is 0";
  }
  return "unknown real-time text configuration error";
}

std::expected<T140Sender, T140ConfigError> T140Sender::create(const T140Config& config, uint32_t ssrc,
                                                              uint16_t initial_sequence,
                                                              uint32_t initial_timestamp) {
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  return T140Sender(config, ssrc, initial_sequence, initial_timestamp);
}

T140Sender::T140Sender(const T140Config& config, uint32_t ssrc, uint16_t sequence, uint32_t timestamp)
    : config_(config),
      ssrc_(ssrc),
      initial_timestamp_(timestamp),
      next_sequence_(sequence),
      bom_pending_(config.send_bom) {
  bucket_ = bucket_cap();
}

uint64_t T140Sender::bucket_cap() const {
  if (!config_.cps) return UINT64_MAX;
  // The bucket holds one period of text: 30 cps at 300 ms gives 9000, or 9 characters. Without the
  // floor of 1000, 2 cps at 100 ms would cap it at 200, and no character could ever be paid for.
  return std::max<uint64_t>(1000, saturating_mul(*config_.cps, config_.buffering.as_millis()));
}

std::expected<void, T140ConfigError> T140Sender::configure(const T140Config& config) {
  if (auto valid = validate(config); !valid) return valid;
  config_ = config;
  while (generations_.size() > generation_limit()) generations_.pop_front();
  // Fewer generations mean fewer repeats owed; with RED switched off this becomes 0, so no empty
  // packets follow.
  redundancy_due_ = static_cast<uint8_t>(std::min<size_t>(redundancy_due_, generation_limit()));
  if (config_.cps) bucket_ = std::min(bucket_, bucket_cap());
  return {};
}

std::expected<void, T140QueueFull> T140Sender::queue_text(std::string_view text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  // Carried over from the last accepted text, so a CR LF pair split between two calls still gives
  // one separator.
  bool previous_cr = last_was_cr_;
  bool any = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    if (const std::optional<char32_t> decoded = util::decode_utf8(text, pos)) {
      c = *decoded;
    } else {
      c = kReplacement;
      // Steps over one byte only, so decoding is tried again at the very next byte.
      ++pos;
    }
    any = true;
    if (c == U'\r') {
      points.push_back(kLineSeparator);
    } else if (c == U'\n') {
      if (!previous_cr) points.push_back(kLineSeparator);
    } else {
      points.push_back(c);
    }
    previous_cr = c == U'\r';
  }
  const uint64_t queued = queue_.size();
  // Room is counted after conversion, so CR LF takes one place. Nothing is stored yet, so a
  // refusal leaves the queue and last_was_cr_ as they were. After configure() lowers the capacity
  // the queue may exceed it, and the room is then 0 instead of a wrapped difference.
  if (queued + points.size() > config_.capacity) {
    return std::unexpected(T140QueueFull{points.size(), config_.capacity > queued ? config_.capacity - queued : 0});
  }
  queue_.insert(queue_.end(), points.begin(), points.end());
  if (any) last_was_cr_ = previous_cr;
  return {};
}

std::optional<util::Duration> T140Sender::next_deadline() const {
  if (queue_.empty() && redundancy_due_ == 0) return std::nullopt;
  if (!last_attempt_) return util::Duration::zero();
  return last_attempt_->saturating_add(config_.buffering);
}

std::optional<T140Packet> T140Sender::send(util::Duration now) {
  if (queue_.empty() && redundancy_due_ == 0) return std::nullopt;
  if (last_attempt_ && now < last_attempt_->saturating_add(config_.buffering)) return std::nullopt;
  if (config_.cps) {
    if (last_fill_) {
      const uint64_t elapsed = now.saturating_sub(*last_fill_).as_millis();
      const uint64_t added = saturating_mul(*config_.cps, elapsed);
      // Milliseconds times cps is already in thousandths of a character: 300 ms at 30 cps adds
      // 9000.
      bucket_ = bucket_ > UINT64_MAX - added ? UINT64_MAX : bucket_ + added;
    }
    bucket_ = std::min(bucket_, bucket_cap());
    last_fill_ = now;
  }
  // Set even when no packet results, so next_deadline() moves on by a period and a caller waiting
  // on it does not spin while the bucket is low.
  last_attempt_ = now;
  const uint64_t allowance = config_.cps ? bucket_ / 1000 : UINT64_MAX;

  std::string block;
  if (!queue_.empty() && allowance != 0) {
    if (bom_pending_) {
      block = "\xEF\xBB\xBF";
      bom_pending_ = false;
    }
    uint64_t taken = 0;
    std::string encoded;
    while (!queue_.empty() && taken < allowance) {
      encoded.clear();
      util::append_utf8(queue_.front(), encoded);
      // A character that does not fit stays at the front of the queue for the next block, so none
      // is split between packets.
      if (block.size() + encoded.size() > kRedMaxBlockLength) break;
      block += encoded;
      queue_.pop_front();
      ++taken;
    }
    // The byte order mark is not charged. A bucket of 9500 allows 9 characters and keeps 500
    // towards the next.
    if (config_.cps) bucket_ -= std::min(bucket_, saturating_mul(taken, 1000));
  }
  // Returns before a sequence number is used, so a period without a packet does not look like a
  // loss.
  if (block.empty() && redundancy_due_ == 0) return std::nullopt;

  T140Packet packet;
  packet.timestamp = static_cast<uint32_t>(initial_timestamp_ + now.as_millis());
  packet.ssrc = ssrc_;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  if (config_.red) {
    std::vector<RedBlock> redundant;
    redundant.reserve(generations_.size());
    for (const Generation& g : generations_) {
      // Unsigned subtraction gives the right age even when the timestamp has wrapped. Blocks too
      // old for the offset field, as after a long pause, are left out.
      const uint32_t offset = packet.timestamp - g.timestamp;
      if (offset <= kRedMaxTimestampOffset) redundant.push_back(RedBlock{config_.t140_payload_type, offset, g.bytes});
    }
    write_red_payload(redundant, config_.t140_payload_type, bytes, packet.payload);
    packet.payload_type = config_.red->payload_type;
  } else {
    packet.payload.assign(bytes.begin(), bytes.end());
    packet.payload_type = config_.t140_payload_type;
  }
  // Marks the first packet and one that follows a pause of at least two periods, 600 ms at the
  // default 300. It must be worked out before last_packet_ is overwritten.
  packet.marker = !last_packet_ || now >= last_packet_->saturating_add(config_.buffering.saturating_mul(2));
  last_packet_ = now;
  packet.sequence = next_sequence_++;
  if (!block.empty()) {
    // New text renews the full debt. With 2 generations and a last text at 0 ms, empty blocks go
    // out at 300 and 600 ms, and then the sender is idle.
    redundancy_due_ = static_cast<uint8_t>(generation_limit());
  } else if (redundancy_due_ > 0) {
    --redundancy_due_;
  }
  if (config_.red) {
    // Empty blocks are stored too, so each generation stands for one sent packet.
    generations_.push_back(Generation{std::vector<uint8_t>(bytes.begin(), bytes.end()), packet.timestamp});
    while (generations_.size() > generation_limit()) generations_.pop_front();
  }
  return packet;
}

std::optional<std::vector<uint8_t>> T140Sender::poll_packet(util::Duration now) {
  std::optional<T140Packet> packet = send(now);
  if (!packet) return std::nullopt;
  const RtpHeader header{.payload = packet->payload,
                         .timestamp = packet->timestamp,
                         .ssrc = packet->ssrc,
                         .sequence = packet->sequence,
                         .payload_type = packet->payload_type,
                         .marker = packet->marker};
  std::vector<uint8_t> out(header.encoded_len());
  if (!header.write(out)) return std::nullopt;  // the payload type was checked at configuration
  return out;
}

std::optional<T140Packet> t140_send(T140Sender& sender, util::Duration now) { return sender.send(now); }

}  // namespace tavrin::rtp
