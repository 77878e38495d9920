// RtpStream: creation, keying, addressing, sending and receiving RTP.
#include "rtp/saturating.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/playout_insert.hpp"

#include <algorithm>
#include <cstring>

#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr uint8_t kMinSequential = 2;
constexpr uint16_t kPreviousAddressPackets = 24;
constexpr uint8_t kSsrcSwitchPackets = 3;
// Consecutive packets of one SSRC a source other than the remote address
// sends before it is latched.
constexpr uint8_t kSourceLearnPackets = 3;
// An RTP header of version 2 with no padding, extension or CSRCs.
constexpr size_t kFixedHeaderBytes = 12;
constexpr uint8_t kPlainFirstByte = 0x80;

// The length an RR with no blocks and one SDES chunk holding the CNAME takes.
size_t initial_report_size(std::string_view cname) {
  const SdesItem item{kSdesCname, cname.substr(0, 255)};
  const SdesChunk chunk{0, {&item, 1}};
  RtcpCompound compound;
  compound.sdes = {&chunk, 1};
  return compound.encoded_len();
}

}  // namespace

bool same_source(const util::SocketAddress& a, const util::SocketAddress& b) {
  // Every received packet asks this of the latched address: the 16 address
  // bytes are compared as two words rather than through a library call.
  if (a.port != b.port || a.ip.family() != b.ip.family()) return false;
  uint64_t a_words[2];
  uint64_t b_words[2];
  std::memcpy(a_words, a.ip.octets(), sizeof a_words);
  std::memcpy(b_words, b.ip.octets(), sizeof b_words);
  if (((a_words[0] ^ b_words[0]) | (a_words[1] ^ b_words[1])) != 0) return false;
  return a.ip.is_v4() || (a.flow_info == b.flow_info && a.scope_id == b.scope_id);
}

uint32_t duration_to_ticks(util::Duration time, uint32_t clock_rate) {
  // Only the low 32 bits are kept, so the seconds' product may wrap.
  const uint64_t whole = time.secs() * clock_rate;
  const uint64_t part = uint64_t{time.subsec_nanos()} * clock_rate / util::Duration::kNanosPerSecond;
  return static_cast<uint32_t>(whole + part);
}

RtpStream::RtpStream(const RtpStreamConfig& config, double x)
    : remote_(config.remote),
      accepted_payload_types_(config.accepted_payload_types),
      playout_(config.clock_rate, config.playout),
      interval_(config.rtcp_bandwidth, initial_report_size(config.cname), x),
      voip_metrics_(config.voip_metrics),
      cname_(config.cname),
      ssrc_(config.ssrc),
      clock_rate_(config.clock_rate),
      next_timestamp_(config.first_timestamp),
      next_sequence_(config.first_sequence),
      payload_type_(config.payload_type),
      marker_on_talkspurt_(config.marker_on_talkspurt) {}

RtpStream RtpStream::with_srtp_keys(const RtpStreamConfig& config, double x, srtp::SrtpParams awaited) {
  RtpStream stream(config, x);
  stream.mode_ = SrtpMode::AwaitingKeys;
  stream.awaited_ = std::move(awaited);
  return stream;
}

RtpStream RtpStream::with_srtp_session(const RtpStreamConfig& config, double x, srtp::SrtpSession session) {
  RtpStream stream(config, x);
  stream.mode_ = SrtpMode::Keyed;
  stream.session_ = std::make_unique<srtp::SrtpSession>(std::move(session));
  return stream;
}

RtpStream::RtpStream(RtpStream&&) noexcept = default;
RtpStream& RtpStream::operator=(RtpStream&&) noexcept = default;
RtpStream::~RtpStream() = default;

bool RtpStream::set_srtp(srtp::SrtpSession session) {
  if (mode_ != SrtpMode::AwaitingKeys) return false;  // the session's keys are wiped as it goes
  session_ = std::make_unique<srtp::SrtpSession>(std::move(session));
  awaited_.reset();
  mode_ = SrtpMode::Keyed;
  return true;
}

void RtpStream::set_send_keys(srtp::SrtpParams params, srtp::SrtpMasterKey key, bool keep_index) {
  if (session_) session_->set_send_keys(std::move(params), std::move(key), keep_index);
}

void RtpStream::set_receive_keys(srtp::SrtpParams params, srtp::SrtpMasterKey key, bool keep_index) {
  if (session_) session_->set_receive_keys(std::move(params), std::move(key), keep_index);
}

void RtpStream::set_codec(const StreamCodec& codec) {
  payload_type_ = codec.payload_type;
  clock_rate_ = codec.clock_rate;
  marker_on_talkspurt_ = codec.marker_on_talkspurt;
  accepted_payload_types_ = codec.accepted_payload_types;
  last_capture_.reset();
  marker_pending_ = true;
  playout_.reconfigure(codec.clock_rate, codec.playout);
  if (codec.remote != remote_) {
    set_remote_address(codec.remote);
    reset_receive();
  }
}

void RtpStream::set_remote_address(const util::SocketAddress& remote) {
  const util::SocketAddress before = latched_ ? *latched_ : remote_;
  if (before == remote) {
    previous_.reset();
  } else {
    previous_ = Previous{before, 0};
  }
  remote_ = remote;
  latched_.reset();
  source_candidate_.reset();
  rtcp_source_.reset();
}

void RtpStream::forget_far_end() {
  initialised_ = false;
  probation_ = 0;
  base_seq_ = max_seq_ = 0;
  cycles_ = 0;
  received_ = 0;
  bad_seq_.reset();
  have_transit_ = false;
  last_transit_ = 0;
  jitter_ = 0;
  expected_prior_ = received_prior_ = 0;
  last_sr_.reset();
}

void RtpStream::reset_receive() {
  remote_ssrc_.reset();
  learned_from_previous_ = false;
  rtcp_ssrc_.reset();
  ssrc_candidate_.reset();
  forget_far_end();
  playout_.flush();
  playout_.restart_rfc3611();
  if (remote_said_bye_) {
    remote_is_member_ = remote_is_sender_ = remote_said_bye_ = false;
  }
}

size_t RtpStream::rtp_trailer() const {
  if (mode_ != SrtpMode::Keyed) return 0;
  const srtp::SrtpParams& params = session_->send().params();
  const srtp::SuiteInfo suite = srtp::suite_info(params.suite);
  return (suite.aead || params.authenticate_rtp ? suite.srtp_tag : 0) + params.mki_length();
}

size_t RtpStream::rtcp_trailer() const {
  if (mode_ != SrtpMode::Keyed) return 0;
  const srtp::SrtpParams& params = session_->send().params();
  return 4 + srtp::suite_info(params.suite).srtcp_tag + params.mki_length();
}

void RtpStream::count_sent_packet(size_t payload_len) {
  ++next_sequence_;
  if (packets_sent_ == 0 && !interval_.we_sent) {
    interval_.we_sent = true;
    increment(interval_.senders);
  }
  ++packets_sent_;
  octets_sent_ += static_cast<uint32_t>(payload_len);
  sent_since_report_ = true;
}

std::expected<size_t, RtpError> RtpStream::finish_send(std::span<uint8_t> out, size_t length) {
  if (mode_ != SrtpMode::Keyed) return length;
  auto protected_len = session_->protect_rtp(out, length);
  if (!protected_len) return std::unexpected(RtpError{.kind = RtpErrorKind::Srtp, .srtp = protected_len.error()});
  return *protected_len;
}

std::expected<size_t, RtpError> RtpStream::send_audio(std::span<const uint8_t> payload, uint32_t timestamp_advance,
                                                      std::span<uint8_t> out) {
  if (mode_ == SrtpMode::AwaitingKeys) return std::unexpected(RtpError{.kind = RtpErrorKind::AwaitingKeys});
  const size_t trailer = rtp_trailer();
  const size_t needed = payload.size() + trailer + 12;
  if (out.size() < trailer || out.size() < needed) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  RtpHeader header;
  header.payload = payload;
  header.sequence = next_sequence_;
  header.timestamp = next_timestamp_;
  header.ssrc = ssrc_;
  header.payload_type = payload_type_;
  header.marker = marker_on_talkspurt_ && marker_pending_;
  auto written = header.write(out.first(out.size() - trailer));
  if (!written) return std::unexpected(written.error());
  auto sent = finish_send(out, *written);
  if (!sent) return sent;
  marker_pending_ = false;
  next_timestamp_ += timestamp_advance;
  count_sent_packet(payload.size());
  return sent;
}

std::expected<size_t, RtpError> RtpStream::send_telephone_event(const TelephoneEventPacket& event,
                                                                uint8_t payload_type, std::span<uint8_t> out) {
  if (mode_ == SrtpMode::AwaitingKeys) return std::unexpected(RtpError{.kind = RtpErrorKind::AwaitingKeys});
  if (event.volume > kMaxEventVolume) {
    return std::unexpected(RtpError{.kind = RtpErrorKind::VolumeTooLarge, .value = event.volume});
  }
  uint8_t payload[kTelephoneEventPayloadLen];
  TelephoneEventPayload{.event = event.event, .end = event.end, .volume = event.volume, .duration = event.duration}
      .write(payload);
  const size_t trailer = rtp_trailer();
  if (out.size() < trailer + 16) {
    return std::unexpected(
        RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = trailer + 16, .capacity = out.size()});
  }
  RtpHeader header;
  header.payload = payload;
  header.sequence = next_sequence_;
  header.timestamp = event.start_timestamp;
  header.ssrc = ssrc_;
  header.payload_type = payload_type;
  header.marker = event.marker;
  auto written = header.write(out.first(out.size() - trailer));
  if (!written) return std::unexpected(written.error());
  auto sent = finish_send(out, *written);
  if (!sent) return sent;
  const uint32_t event_end = event.start_timestamp + event.duration;
  if (static_cast<int32_t>(event_end - next_timestamp_) > 0) next_timestamp_ = event_end;
  marker_pending_ = true;
  count_sent_packet(kTelephoneEventPayloadLen);
  return sent;
}

void RtpStream::restart_sequence(uint16_t seq) {
  base_seq_ = max_seq_ = seq;
  bad_seq_.reset();
  cycles_ = 0;
  received_ = 1;
}

[[gnu::always_inline]] inline RtpStream::SequenceVerdict RtpStream::validate_sequence(uint16_t seq) {
  // The steady case, a packet at most 2999 ahead of or 99 behind the highest
  // of a valid sequence, here; the rest out of line.
  if (initialised_ && probation_ == 0) [[likely]] {
    const uint16_t delta = static_cast<uint16_t>(seq - max_seq_);
    if (delta < kMaxDropout) [[likely]] {
      if (seq < max_seq_) [[unlikely]] increment(cycles_);
      max_seq_ = seq;
      increment(received_);
      return SequenceVerdict::Taken;
    }
    if (delta > 65536 - kMaxMisorder) {
      increment(received_);
      return SequenceVerdict::Taken;
    }
  }
  return validate_sequence_slow(seq);
}

RtpStream::SequenceVerdict RtpStream::validate_sequence_slow(uint16_t seq) {
  if (!initialised_) {
    base_seq_ = max_seq_ = seq;
    bad_seq_.reset();
    cycles_ = 0;
    received_ = 0;
    probation_ = kMinSequential - 1;
    initialised_ = true;
    return SequenceVerdict::Probation;
  }
  if (probation_ > 0) {
    if (seq == static_cast<uint16_t>(max_seq_ + 1)) {
      --probation_;
      max_seq_ = seq;
      if (probation_ == 0) {
        restart_sequence(seq);
        return SequenceVerdict::Taken;
      }
    } else {
      probation_ = kMinSequential - 1;
      max_seq_ = seq;
    }
    return SequenceVerdict::Probation;
  }
  const uint16_t delta = static_cast<uint16_t>(seq - max_seq_);
  if (delta < kMaxDropout) {
    if (seq < max_seq_) increment(cycles_);
    max_seq_ = seq;
  } else if (delta <= 65536 - kMaxMisorder) {
    if (bad_seq_ && *bad_seq_ == seq) {
      // Two packets in a row agree on the jump: the far end restarted.
      restart_sequence(seq);
      playout_.flush();
      last_sr_.reset();
      expected_prior_ = received_prior_ = 0;
      if (feedback_) feedback_->reset_loss_tracking();
      return SequenceVerdict::Taken;
    }
    bad_seq_ = static_cast<uint16_t>(seq + 1);
    return SequenceVerdict::Jump;
  }
  increment(received_);
  return SequenceVerdict::Taken;
}

[[gnu::always_inline]] inline void RtpStream::update_jitter(uint32_t timestamp, uint32_t arrival) {
  const auto transit = static_cast<int32_t>(arrival - timestamp);
  if (have_transit_) {
    const int64_t d = static_cast<int64_t>(transit) - last_transit_;
    const uint64_t magnitude = static_cast<uint64_t>(d < 0 ? -d : d);
    const uint64_t next = uint64_t{jitter_} + magnitude;
    // The decay, (J + 8) / 16, is never above J, so never above next.
    const uint64_t decay = (uint64_t{jitter_} + 8) >> 4;
    jitter_ = static_cast<uint32_t>(std::min<uint64_t>(next - decay, UINT32_MAX));
  }
  have_transit_ = true;
  last_transit_ = transit;
}

ReceiveOutcome RtpStream::receive_rtp(std::span<uint8_t> buffer, size_t length, const util::SocketAddress& source,
                                      util::Duration now) {
  using Kind = ReceiveOutcomeKind;
  length = std::min(length, buffer.size());
  if (!accept_any_source_ && latched_ && !same_source(source, *latched_)) [[unlikely]] {
    return {.kind = Kind::WrongSource};
  }
  if (mode_ != SrtpMode::Plain) {
    if (mode_ == SrtpMode::AwaitingKeys) [[unlikely]] return {.kind = Kind::AwaitingKeys};
    auto opened = session_->unprotect_rtp(buffer.first(length));
    if (!opened) [[unlikely]] return {.kind = Kind::SrtpFailed, .srtp_error = opened.error()};
    length = *opened;
  }
  // The fields the stream reads. A fixed 12-byte header with no padding,
  // extension or CSRCs, what a running stream gets, is read here; any other
  // shape goes through the full parser.
  std::span<const uint8_t> payload;
  uint32_t timestamp;
  uint32_t ssrc;
  uint16_t sequence;
  uint8_t payload_type;
  bool marker;
  const uint8_t* p = buffer.data();
  if (length >= kFixedHeaderBytes && p[0] == kPlainFirstByte) [[likely]] {
    payload = std::span<const uint8_t>(buffer).subspan(kFixedHeaderBytes, length - kFixedHeaderBytes);
    timestamp = util::load_be32(p + 4);
    ssrc = util::load_be32(p + 8);
    sequence = util::load_be16(p + 2);
    payload_type = static_cast<uint8_t>(p[1] & 0x7f);
    marker = (p[1] & 0x80) != 0;
  } else {
    auto parsed = RtpHeader::parse(buffer.first(length));
    if (!parsed) [[unlikely]] return {.kind = Kind::Malformed, .parse_error = parsed.error()};
    payload = parsed->payload;
    timestamp = parsed->timestamp;
    ssrc = parsed->ssrc;
    sequence = parsed->sequence;
    payload_type = parsed->payload_type;
    marker = parsed->marker;
  }
  if (!accepted_payload_types_.test(payload_type & 0x7f)) [[unlikely]] {
    return {.kind = Kind::UnexpectedPayloadType, .payload_type = payload_type};
  }

  // The steady case: the latched source sends the SSRC already followed.
  if (latched_ && remote_ssrc_ && ssrc == *remote_ssrc_) [[likely]] {
    ssrc_candidate_.reset();
  } else if (const auto refused = follow_source(RtpHeader{.ssrc = ssrc, .sequence = sequence}, source)) {
    return *refused;
  }

  switch (validate_sequence(sequence)) {
    case SequenceVerdict::Taken:
      break;
    case SequenceVerdict::Probation:
      return {.kind = Kind::Probation};
    case SequenceVerdict::Jump:
      return {.kind = Kind::SequenceJump};
  }

  if (!(remote_is_member_ & remote_is_sender_)) [[unlikely]] count_remote_sender();
  // The arrival in clock units, once for the jitter and the playout buffer:
  // the buffer has the stream's clock rate (set with it at construction and
  // by set_codec, except that it takes a rate of 0 as 1), so its conversion
  // gives the same while the time is below its saturation.
  const uint32_t arrival = duration_to_ticks(now, clock_rate_);
  update_jitter(timestamp, arrival);
  const InsertOutcome inserted = playout_.insert_ticks(sequence, timestamp, marker, payload_type, payload,
                                                       same_ticks(now) ? arrival : playout_ticks(now));
  if (inserted.result != InsertResult::Inserted) [[unlikely]] {
    if (inserted.result == InsertResult::Duplicate) return {.kind = Kind::Duplicate};
    return {.kind = Kind::Late, .length = length};
  }
  if (accept_any_source_) latched_ = source;
  if (feedback_) feedback_->track_loss(sequence, now);
  return {.kind = Kind::Accepted, .length = length};
}

void RtpStream::count_remote_sender() {
  if (!remote_is_member_) {
    remote_is_member_ = true;
    increment(interval_.members);
  }
  if (!remote_is_sender_) {
    remote_is_sender_ = true;
    increment(interval_.senders);
  }
}

uint32_t RtpStream::playout_ticks(util::Duration now) const { return playout_.arrival_ticks(now); }

std::optional<ReceiveOutcome> RtpStream::follow_source(const RtpHeader& header, const util::SocketAddress& source) {
  using Kind = ReceiveOutcomeKind;
  const uint32_t ssrc = header.ssrc;
  const uint16_t sequence = header.sequence;
  bool from_previous = false;
  if (!latched_) {
    if (previous_ && same_source(source, previous_->address)) {
      increment(previous_->count);
      from_previous = previous_->count <= kPreviousAddressPackets;
    }
    if (!from_previous) {
      // The remote address latches at once; another source (a far end
      // behind a NAT) only after a run of consecutive packets, so that a
      // stray datagram from anywhere cannot take the stream and be sent
      // this end's media before the far end is heard.
      if (!accept_any_source_ && !same_source(source, remote_) &&
          !learn_source(source, ssrc, sequence)) {
        return ReceiveOutcome{.kind = Kind::Probation};
      }
      source_candidate_.reset();
      if (learned_from_previous_ && remote_ssrc_ && *remote_ssrc_ != ssrc) reset_receive();
      latched_ = source;
      previous_.reset();
    }
  }

  if (!remote_ssrc_) {
    remote_ssrc_ = ssrc;
    learned_from_previous_ = from_previous;
  } else if (ssrc != *remote_ssrc_) {
    if (!latched_ || !same_source(source, *latched_)) return ReceiveOutcome{.kind = Kind::ForeignSsrc, .ssrc = ssrc};
    if (!count_run(ssrc_candidate_, ssrc, sequence, kSsrcSwitchPackets)) {
      return ReceiveOutcome{.kind = Kind::ForeignSsrc, .ssrc = ssrc};
    }
    // Three consecutive packets of the new source: follow it.
    reset_receive();
    remote_ssrc_ = ssrc;
    learned_from_previous_ = false;
  } else {
    ssrc_candidate_.reset();
  }
  return std::nullopt;
}

bool RtpStream::count_run(std::optional<SsrcCandidate>& run, uint32_t ssrc, uint16_t sequence, uint8_t needed) {
  if (run && run->ssrc == ssrc && run->next_sequence == sequence) {
    increment(run->count);
  } else {
    run = SsrcCandidate{ssrc, 0, 1};
  }
  run->next_sequence = static_cast<uint16_t>(sequence + 1);
  return run->count >= needed;
}

bool RtpStream::learn_source(const util::SocketAddress& source, uint32_t ssrc, uint16_t sequence) {
  if (!source_candidate_ || !same_source(source, source_candidate_->address)) {
    source_candidate_ = SourceCandidate{source, std::nullopt};
  }
  return count_run(source_candidate_->run, ssrc, sequence, kSourceLearnPackets);
}

uint64_t RtpStream::expected() const {
  if (!initialised_) return 0;
  const uint64_t extended = uint64_t{cycles_} * 65536 + max_seq_;
  return (extended > base_seq_ ? extended - base_seq_ : 0) + 1;
}

int64_t RtpStream::cumulative_lost() const {
  const uint64_t want = expected();
  const uint64_t got = std::min<uint64_t>(received_, INT64_MAX);
  return std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(want, INT64_MAX)) - static_cast<int64_t>(got),
                             -8388608, 8388607);
}

}  // namespace tavrin::rtp
