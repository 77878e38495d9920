// The recording server's copies of a call's RTP.
#include "engine/session/recording_forks.hpp"

#include <utility>

#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::engine {

namespace {

// a comes before b in 16-bit serial order (RFC 1982).
bool sequence_before(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

}  // namespace

// The ring gets its full size at once; queue() and pop_copy() index into it and never resize it.
ServerForks::ServerForks(uint8_t sent, uint8_t received, uint8_t offered) : offered_(offered), ring_(kQueueLimit) {
  local_.payload_type = sent;
  remote_.payload_type = received;
}

void ServerForks::take_fork(Side& side, std::optional<RecordingFork> fork) {
  if (fork && side.fork && side.fork->id == fork->id) {
    // The same stream answered again: its numbering and SRTP context run on
    // (the new one's keys are wiped with it).
    side.fork->destination = fork->destination;
    return;
  }
  // A new fork, or none, starts afresh: with the offsets gone, the first packet copied gets the
  // fork's first_sequence and first_timestamp.
  side.fork = std::move(fork);
  side.sequence_offset.reset();
  side.timestamp_offset.reset();
  side.last_source.reset();
  side.last_written.reset();
}

void ServerForks::attach(std::optional<RecordingFork> local, std::optional<RecordingFork> remote) {
  take_fork(local_, std::move(local));
  take_fork(remote_, std::move(remote));
}

// The numbering is left alone, so a fork's stream runs on through a change of payload type.
void ServerForks::use_payload_types(uint8_t sent, uint8_t received) {
  local_.payload_type = sent;
  remote_.payload_type = received;
}

const RecordingFork* ServerForks::fork(ForkSide side) const {
  const Side& held = side == ForkSide::Local ? local_ : remote_;
  // The pointer leads into the side's own fork, so a later attach() can change or end what it
  // points to.
  return held.fork ? &*held.fork : nullptr;
}

void ServerForks::send(ForkSide which, const ForkPacket& packet) {
  Side& side = side_of(which);
  if (!side.fork || packet.payload_type != side.payload_type) {
    ++passed_over_;
    return;
  }
  RecordingFork& fork = *side.fork;
  // Another source (the far end changed SSRC): the fork's stream goes on
  // from the last packet written.
  if (side.last_source && *side.last_source != packet.ssrc && side.last_written) {
    // If sequence 41 and timestamp 1000 were written last, the new source's first packet becomes
    // 42 and 1001, whatever numbers it came with.
    fork.first_sequence = side.last_written->next_sequence;
    fork.first_timestamp = side.last_written->next_timestamp;
    side.sequence_offset.reset();
    side.timestamp_offset.reset();
  }
  side.last_source = packet.ssrc;
  // The offsets wrap on purpose. With first_sequence 10 and a packet numbered 65530 the offset is
  // 16, and 65530 + 16 is 10 again in 16 bits.
  if (!side.sequence_offset) side.sequence_offset = static_cast<uint16_t>(fork.first_sequence - packet.sequence);
  if (!side.timestamp_offset) side.timestamp_offset = fork.first_timestamp - packet.timestamp;
  const auto sequence = static_cast<uint16_t>(packet.sequence + *side.sequence_offset);
  const uint32_t timestamp = packet.timestamp + *side.timestamp_offset;
  // A packet older than one already written is not copied: an SRTP
  // sender's packet index must only grow.
  if (side.last_written && sequence_before(sequence, side.last_written->next_sequence)) {
    ++passed_over_;
    return;
  }
  const rtp::RtpHeader header{.payload = packet.payload,
                              .timestamp = timestamp,
                              .ssrc = fork.ssrc,
                              .sequence = sequence,
                              .payload_type = offered_,
                              .marker = packet.marker};
  size_t trailer = 0;
  // SRTP lengthens the packet in place, so room for the MKI and the tag is made beforehand.
  // Without AEAD or RTP authentication there is no tag to count.
  if (fork.srtp) {
    const srtp::SuiteInfo info = srtp::suite_info(fork.srtp->params().suite);
    trailer = fork.srtp->params().mki_length() + (info.aead || fork.srtp->params().authenticate_rtp ? info.srtp_tag : 0);
  }
  std::vector<uint8_t> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.resize(header.encoded_len() + trailer);
  auto written = header.write(bytes);
  if (!written) {
    spare_.push_back(std::move(bytes));
    ++passed_over_;
    return;
  }
  size_t length = *written;
  if (fork.srtp) {
    auto sealed = srtp::srtp_protect(*fork.srtp, bytes, length);
    if (!sealed) {
      spare_.push_back(std::move(bytes));
      ++passed_over_;
      return;
    }
    length = *sealed;
  }
  bytes.resize(length);
  // Recorded only once the packet is written and sealed, so a failure above uses up no sequence
  // number.
  side.last_written = Written{static_cast<uint16_t>(sequence + 1), timestamp + 1};
  queue(ForkCopy{fork.destination, which, std::move(bytes)});
}

void ServerForks::queue(ForkCopy copy) {
  // The dropped copy's buffer goes to the spares first, and the freed slot is the one the new copy
  // takes: with 100 waiting from slot 99 on, the oldest becomes 0 and the copy goes to 99.
  if (waiting_ == kQueueLimit) {
    // The oldest goes to make room.
    spare_.push_back(std::move(ring_[oldest_].bytes));
    oldest_ = (oldest_ + 1) % kQueueLimit;
    --waiting_;
    ++dropped_;
  }
  ring_[(oldest_ + waiting_) % kQueueLimit] = std::move(copy);
  ++waiting_;
}

const ForkCopy* ServerForks::pop_copy() {
  // The copy returned by the previous call ends here, as its buffer is taken back for reuse. The
  // caller must be done with it before calling again, even if the queue turns out empty.
  if (handed_out_.bytes.capacity() != 0) spare_.push_back(std::move(handed_out_.bytes));
  handed_out_.bytes = {};
  if (waiting_ == 0) return nullptr;
  handed_out_ = std::move(ring_[oldest_]);
  ring_[oldest_].bytes = {};
  oldest_ = (oldest_ + 1) % kQueueLimit;
  --waiting_;
  return &handed_out_;
}

}  // namespace tavrin::engine
