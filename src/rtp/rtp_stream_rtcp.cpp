// RtpStream's RTCP: when reports are due (RFC 3550 6.3 with reconsideration,
// RFC 4585 3.5 under RTP/AVPF), the reports and the BYE it builds, and the
// reading of received compounds and reduced-size feedback.
#include <algorithm>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/saturating.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {

namespace {

// The first member count at which a BYE is held back; with up to 50 members it counts as an
// ordinary report.
constexpr uint32_t kByeMembersLimit = 51;

// The RTP timestamp that belongs to `now`, from a captured frame's time and timestamp.
uint32_t timestamp_at(util::Duration now, util::Duration captured, uint32_t timestamp, uint32_t clock_rate) {
  // The gap is taken from the later time to the earlier, and its sign is put back below. At 8000
  // Hz, 20 ms after a frame stamped 1000 gives 1160; the uint32_t sum wraps as RTP timestamps do.
  const bool ahead = now >= captured;
  const util::Duration gap = ahead ? now.saturating_sub(captured) : captured.saturating_sub(now);
  const uint32_t moved = duration_to_ticks(gap, clock_rate);
  return ahead ? timestamp + moved : timestamp - moved;
}

// v is in units of 1/65536 second: whole seconds in the upper half, the fraction in the lower.
// 0x00018000 gives 1 s and 500000000 ns. The product needs 64 bits before the shift.
util::Duration round_trip_of(uint32_t v) {
  return util::Duration::from_parts(v >> 16, (uint64_t{v & 0xffff} * util::Duration::kNanosPerSecond) >> 16);
}

}  // namespace

// Under feedback this picks the kind of report and leaves it in `pending` for build_rtcp, so call
// it before each build. Without feedback it does the timer reconsideration: the interval is
// computed again from the current member count, and the report is either due or moved to the new
// time.
RtcpDue RtpStream::rtcp_due(util::Duration now, double x) {
  if (feedback_) {
    FeedbackTiming& timing = feedback_->timing();
    // An early report is looked at first, so it goes ahead of a regular one that is due at the
    // same moment.
    if (timing.early_at && now >= *timing.early_at) {
      timing.pending = PendingReport::Early;
      return {true, now};
    }
    if (now < timing.t_next) return {false, timing.early_at ? std::min(timing.t_next, *timing.early_at) : timing.t_next};
    timing.pending = PendingReport::Regular;
    return {true, now};
  }
  const util::Duration t = interval_.tp.saturating_add(interval_.interval(interval_.current_min(), x));
  // The member count that this interval was computed from; remote_left compares against it to see
  // whether the session has shrunk.
  interval_.pmembers = interval_.members;
  if (now >= t) return {true, now};
  interval_.tn = t;
  return {false, t};
}

// The same choice of time as in rtcp_due, but with no reconsideration and no change to `pending`,
// so it can be asked at any point.
util::Duration RtpStream::next_rtcp_time() const {
  if (!feedback_) return interval_.tn;
  const FeedbackTiming& timing = feedback_->timing();
  return timing.early_at ? std::min(timing.t_next, *timing.early_at) : timing.t_next;
}

void RtpStream::start_rtcp(const Negotiated& options, util::Duration now, double x) {
  // Feedback is already running: take the new options but keep the timing, or a renegotiation
  // would restart the report schedule.
  if (feedback_) {
    feedback_->update(options);
    return;
  }
  interval_.avpf = true;
  // The minimum applies just to the first report; after that the interval follows from bandwidth
  // and members alone.
  const util::Duration t = interval_.interval(interval_.initial ? kAvpfInitialMinInterval : util::Duration{}, x);
  if (interval_.initial) interval_.tn = interval_.tp.saturating_add(t);
  FeedbackTiming timing;
  timing.trr = options.trr_interval;
  timing.point_to_point = true;
  timing.t_last = now;
  timing.t_next = now.saturating_add(t);
  timing.t_interval = t;
  feedback_ = std::make_unique<FeedbackState>(options, timing);
}

// Writes the report and SDES, with the optional XR, then appends the NACK and protects the result
// as one SRTCP packet. The loss baselines move at the very end, so a failed write leaves the next
// report covering the same interval.
std::expected<size_t, RtcpError> RtpStream::write_compound(std::span<uint8_t> out, util::Duration now,
                                                           uint64_t ntp_now, const VoipMetricsBlock* xr,
                                                           const NackList& nack, bool sender_report) {
  ReportBlock block;
  const bool with_block = remote_ssrc_.has_value();
  uint64_t expected_now = 0;
  if (with_block) {
    expected_now = expected();
    // Both differences are clamped at 0, so a count below its earlier value can't wrap to a huge
    // interval.
    const uint64_t expected_interval = expected_now - std::min(expected_now, expected_prior_);
    const uint64_t received_interval = received_ - std::min(received_, received_prior_);
    uint8_t fraction = 0;
    // Loss since the last report in 256ths: 100 expected and 95 received give 5 x 256 / 100 = 12.
    // Duplicates can push the received count past the expected one, and the fraction then stays 0.
    if (expected_interval > received_interval) {
      fraction = static_cast<uint8_t>(
          std::min<uint64_t>(255, (expected_interval - received_interval) * 256 / expected_interval));
    }
    block.ssrc = *remote_ssrc_;
    block.fraction_lost = fraction;
    block.cumulative_lost = static_cast<int32_t>(cumulative_lost());
    block.extended_highest_sequence = extended_max_sequence();
    // The running jitter is kept scaled by 16 to hold its fraction; the report carries whole
    // timestamp units.
    block.jitter = jitter_ >> 4;
    if (last_sr_) {
      // The middle 32 bits of the NTP time, which the far end sends us as LSR and which we send
      // back the same way. The delay below is in the same 1/65536 second units: half a second is
      // 0x8000. Both stay at their defaults until a sender report has come.
      block.last_sr = static_cast<uint32_t>(last_sr_->ntp >> 16);
      block.delay_since_last_sr = static_cast<uint32_t>((ntp_now - last_sr_->arrival_ntp) >> 16);
    }
  }
  const SdesItem cname{kSdesCname, cname_};
  // The compound refers to the block, the name and the chunk through spans, so these locals have
  // to live until it is written.
  const SdesChunk chunk{ssrc_, {&cname, 1}};
  RtcpCompound compound;
  compound.reporter_ssrc = ssrc_;
  if (sender_report) {
    compound.sender = SenderInfo{
        .ntp_timestamp = ntp_now,
        .rtp_timestamp = last_capture_ ? timestamp_at(now, last_capture_->time, last_capture_->timestamp, clock_rate_)
                                       : next_timestamp_,
        .packet_count = packets_sent_,
        .octet_count = octets_sent_};
  }
  if (with_block) compound.report_blocks = {&block, 1};
  compound.sdes = {&chunk, 1};
  if (xr) compound.xr = XrReport{ssrc_, *xr};

  const size_t trailer = rtcp_trailer();
  // A 12-byte header with both SSRCs, then 4 bytes per entry: 3 entries take 24 bytes.
  const size_t nack_len = nack.count ? 12 + 4 * nack.count : 0;
  const size_t needed = trailer + compound.encoded_len() + nack_len;
  // The full size is checked before the first byte is written, and the error tells the caller how
  // much room to bring.
  if (out.size() < trailer || out.size() < needed) {
    return std::unexpected(RtcpError{.kind = RtcpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  // The trailer's bytes are held back at the end of the buffer, since protect_rtcp extends the
  // packet in place.
  auto written = compound.write(out.first(out.size() - trailer));
  if (!written) return written;
  size_t length = *written;
  if (nack.count) {
    const GenericNack generic{ssrc_, remote_ssrc_.value_or(0), nack.view()};
    auto nack_written = write_generic_nack(generic, out.subspan(length, out.size() - trailer - length));
    if (!nack_written) return nack_written;
    length += *nack_written;
  }
  if (mode_ == SrtpMode::Keyed) {
    auto protected_len = session_->protect_rtcp(out, length);
    if (!protected_len) return std::unexpected(RtcpError{.kind = RtcpErrorKind::Srtp, .srtp = protected_len.error()});
    length = *protected_len;
  }
  // Reached on success alone: from here the next fraction lost counts from this report.
  if (with_block) {
    expected_prior_ = expected_now;
    received_prior_ = received_;
  }
  return length;
}

// A NACK on its own, without the report and SDES of a compound. build_rtcp uses it once a compound
// has been sent and reduced size was agreed. It leaves the loss baselines alone because it carries
// no report block.
std::expected<size_t, RtcpError> RtpStream::write_reduced_nack(std::span<uint8_t> out, const NackList& nack) {
  const size_t trailer = rtcp_trailer();
  const size_t needed = trailer + 12 + 4 * nack.count;
  if (out.size() < needed) {
    return std::unexpected(RtcpError{.kind = RtcpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  const GenericNack generic{ssrc_, remote_ssrc_.value_or(0), nack.view()};
  auto written = write_generic_nack(generic, out.first(out.size() - trailer));
  if (!written || mode_ != SrtpMode::Keyed) return written;
  auto protected_len = session_->protect_rtcp(out, *written);
  if (!protected_len) return std::unexpected(RtcpError{.kind = RtcpErrorKind::Srtp, .srtp = protected_len.error()});
  return *protected_len;
}

// Builds what rtcp_due found to be due. A length of 0 is a success with nothing to send, so the
// caller has to check it before sending. On failure the feedback state is put back and the send
// flag and interval stay untouched, which lets the same report be tried again.
std::expected<RtcpBuilt, RtcpError> RtpStream::build_rtcp(std::span<uint8_t> out, util::Duration now, double x,
                                                          uint64_t ntp_now, const EmodelInput& emodel) {
  if (mode_ == SrtpMode::AwaitingKeys) return std::unexpected(RtcpError{.kind = RtcpErrorKind::AwaitingKeys});
  // Under AVPF no fixed minimum applies, so the interval may fall below the one used for plain
  // RTP/AVP.
  const util::Duration t = interval_.interval(interval_.avpf ? util::Duration{} : kRtcpMinInterval, x);

  if (!feedback_) {
    std::optional<VoipMetricsBlock> xr = voip_metrics_ ? voip_metrics(emodel) : std::nullopt;
    auto length = write_compound(out, now, ntp_now, xr ? &*xr : nullptr, NackList{}, sent_since_report_);
    if (!length) return std::unexpected(length.error());
    // Cleared after a successful build, so a failed one still asks for a sender report next time.
    sent_since_report_ = false;
    return RtcpBuilt{*length, interval_.after_report(*length, now, x)};
  }

  // A failed build leaves the feedback state as it was: nothing went out.
  const FeedbackState before = *feedback_;
  FeedbackTiming& timing = feedback_->timing();
  const PendingReport pending = timing.pending;
  // Taken and cleared at once: a build without a new rtcp_due counts as regular.
  timing.pending = PendingReport::None;
  bool early = pending == PendingReport::Early;
  bool full = false;
  NackList nack;
  if (early) {
    timing.early_at.reset();
    nack = feedback_->build_nack();
    // The losses may have been repaired since the early report was planned. Its time is already
    // cleared, so the answer falls back to the regular schedule.
    if (nack.count == 0) return RtcpBuilt{0, next_rtcp_time()};
  } else {
    // Slot 2 leaves the report out and counts it as suppressed, slot 0 sends it with the VoIP
    // metrics, and any other value sends it without them. Waiting losses are passed in because
    // they bear on whether the slot may be skipped.
    const int slot = timing.regular_slot(t, x, !feedback_->missing().empty());
    if (slot == 2) {
      increment(feedback_->counts().suppressed);
      return RtcpBuilt{0, next_rtcp_time()};
    }
    nack = feedback_->build_nack();
    full = slot == 0;
  }

  std::expected<size_t, RtcpError> length;
  // Reduced size needs three things: an early report, the option agreed, and a compound sent
  // before. Without them the NACK travels inside a full compound.
  const bool reduced = early && feedback_->options().reduced_size && feedback_->compound_sent();
  if (reduced) {
    length = write_reduced_nack(out, nack);
  } else {
    std::optional<VoipMetricsBlock> xr = full && voip_metrics_ ? voip_metrics(emodel) : std::nullopt;
    length = write_compound(out, now, ntp_now, xr ? &*xr : nullptr, nack, sent_since_report_);
  }
  if (!length) {
    *feedback_ = before;
    return std::unexpected(length.error());
  }
  FeedbackCounts& counts = feedback_->counts();
  if (early) increment(counts.early_packets);
  // An early packet adds to the average size but doesn't count as the regular report:
  // sent_since_report_ stays set and after_report is not run, so the next regular report keeps its
  // role.
  if (early) {
    interval_.average_in(*length);
  } else {
    sent_since_report_ = false;
    interval_.after_report(*length, now, x);
  }
  // Counted after the write succeeded, so packets that failed to build don't show up in the
  // feedback counts.
  feedback_->count_sent(reduced, nack);
  return RtcpBuilt{*length, next_rtcp_time()};
}

// Builds the BYE and marks the stream as leaving. In a small session it counts as a report; in a
// large one the caller has to wait for the new tn before sending the bytes.
std::expected<size_t, RtcpError> RtpStream::build_bye(std::span<uint8_t> out, util::Duration now, double x,
                                                      std::optional<std::string_view> reason) {
  if (mode_ == SrtpMode::AwaitingKeys) return std::unexpected(RtcpError{.kind = RtcpErrorKind::AwaitingKeys});
  const SdesItem cname{kSdesCname, cname_};
  const SdesChunk chunk{ssrc_, {&cname, 1}};
  RtcpCompound compound;
  compound.reporter_ssrc = ssrc_;
  compound.sdes = {&chunk, 1};
  compound.bye = ByeReport{{&ssrc_, 1}, reason};
  const size_t trailer = rtcp_trailer();
  const size_t needed = trailer + compound.encoded_len();
  if (out.size() < needed) {
    return std::unexpected(RtcpError{.kind = RtcpErrorKind::BufferTooSmall, .needed = needed, .capacity = out.size()});
  }
  auto written = compound.write(out.first(out.size() - trailer));
  if (!written) return written;
  size_t length = *written;
  if (mode_ == SrtpMode::Keyed) {
    auto protected_len = session_->protect_rtcp(out, length);
    if (!protected_len) return std::unexpected(RtcpError{.kind = RtcpErrorKind::Srtp, .srtp = protected_len.error()});
    length = *protected_len;
  }
  if (interval_.members < kByeMembersLimit) {
    interval_.after_report(length, now, x);
  } else {
    // RFC 3550 6.3.7: a large session holds its BYE back as if it had just joined.
    interval_.tp = now;
    // Just ourselves again. From now on remote_left raises this count for a BYE it hears, so the
    // timer adapts to how many others are leaving.
    interval_.members = interval_.pmembers = 1;
    interval_.senders = 0;
    interval_.we_sent = false;
    interval_.initial = true;
    interval_.avg_rtcp_size = static_cast<double>(length);
    const util::Duration tmin = interval_.avpf ? kAvpfInitialMinInterval : kRtcpInitialMinInterval;
    // Receivers share three quarters of the RTCP bandwidth. With rtcp_bw at 400, a BYE of 120
    // bytes takes 120 / 300 = 0.4 s, raised to tmin if that is longer. A bandwidth of 0 falls back
    // to tmin rather than dividing by it.
    const double share_bw = 0.75 * interval_.rtcp_bw;
    const double td = share_bw > 0.0 ? std::max(static_cast<double>(length) / share_bw, tmin.as_secs_f64())
                                     : tmin.as_secs_f64();
    interval_.tn = now.saturating_add(rtcp_randomised(td, x));
  }
  // Set last, so a BYE that failed to build leaves the stream a normal member.
  interval_.leaving = true;
  return length;
}

// Until a source is learned, any port at the peer's address will do, as RTCP may come from another
// port than media. After that the learned source has to match, but just while the peer keeps its
// address: if the peer moves, the old source no longer binds.
bool RtpStream::rtcp_source_allowed(const util::SocketAddress& source) const {
  const util::SocketAddress& peer = peer_address();
  if (rtcp_source_ && rtcp_source_->ip == peer.ip) return same_source(source, *rtcp_source_);
  return source.ip == peer.ip;
}

// Called once a datagram has passed both validation and the source check; learning earlier would
// let a malformed one fix the port.
void RtpStream::learn_rtcp_source(const util::SocketAddress& source) { rtcp_source_ = source; }

// Goes through the 24-byte blocks and takes those about our own SSRC; a short rest at the end is
// ignored. Blocks about other sources say nothing about our stream.
void RtpStream::read_report_blocks(std::span<const uint8_t> blocks, uint64_t ntp_arrival) {
  for (size_t at = 0; at + 24 <= blocks.size(); at += 24) {
    const uint8_t* block = blocks.data() + at;
    if (util::load_be32(block) != ssrc_) continue;
    const uint32_t lsr = util::load_be32(block + 16);
    const uint32_t dlsr = util::load_be32(block + 20);
    // An LSR of 0 means the far end has had no sender report from us, so an older round trip is
    // dropped rather than kept as current.
    if (lsr == 0) {
      round_trip_.reset();
    } else {
      // Arrival minus the far end's holding time minus our sending time, modulo 2^32. Arrival
      // 0x00050000, DLSR 0x00010000 and LSR 0x00038000 leave 0x00008000, half a second.
      round_trip_ = round_trip_of(static_cast<uint32_t>(ntp_arrival >> 16) - dlsr - lsr);
    }
    fraction_lost_ = block[4];
    increment(reports_received_);
    have_report_ = true;
  }
}

void RtpStream::read_xr(std::span<const uint8_t> blocks) {
  size_t at = 0;
  while (blocks.size() - at >= 4) {
    // The length field counts 32-bit words after the 4-byte header: 8 gives 36 bytes.
    const size_t len = 4 + 4 * size_t{util::load_be16(blocks.data() + at + 2)};
    // A block that runs past the end stops the reading, which also keeps `at` within the size, so
    // the subtraction in the loop condition can't wrap.
    if (len > blocks.size() - at) return;
    if (blocks[at] == kVoipMetricsBlockType) {
      const std::optional<VoipMetricsBlock> block = read_voip_metrics(blocks.subspan(at, len));
      if (block && block->ssrc == ssrc_) remote_voip_metrics_ = *block;
      // The first VoIP metrics block ends the search, even when it describes another source.
      return;
    }
    at += len;
  }
}

void RtpStream::remote_left(util::Duration now) {
  remote_said_bye_ = true;
  // After our own BYE the count starts again from 1 and grows with the BYEs heard, instead of
  // shrinking.
  if (interval_.leaving) {
    increment(interval_.members);
    return;
  }
  // We are a member ourselves, so the count doesn't go below 1.
  if (interval_.members > 1) {
    --interval_.members;
    // With fewer members than the timer was computed for, the next report is brought forward;
    // otherwise the old, longer interval would run on.
    if (interval_.members < interval_.pmembers) interval_.reverse_reconsider(now);
  }
  if (remote_is_sender_ && interval_.senders > 0) --interval_.senders;
}

// Takes the packets of a datagram that receive_rtcp has already validated. It stops quietly at the
// first one that doesn't fit or parse; what came before it stays applied.
void RtpStream::read_rtcp_packets(std::span<const uint8_t> datagram, util::Duration now, uint64_t ntp_arrival,
                                  RtcpOutcome& outcome) {
  size_t at = 0;
  while (datagram.size() - at >= 4) {
    // The length field is the number of 32-bit words minus one: 6 gives 28 bytes.
    const size_t len = 4 * (size_t{util::load_be16(datagram.data() + at + 2)} + 1);
    if (len > datagram.size() - at) return;
    auto packet = RtcpPacket::parse(datagram.subspan(at, len));
    if (!packet) return;
    // Moved on before the packet is handled, because the `continue` in the BYE branch would
    // otherwise read the same packet again without end.
    at += len;
    if (const auto* sr = std::get_if<SenderReport>(&packet->body)) {
      // Kept for the LSR and DLSR of our next report, so a sender report of another source must
      // not replace it.
      if (remote_ssrc_ && *remote_ssrc_ == sr->ssrc) last_sr_ = LastSr{sr->ntp_timestamp, ntp_arrival};
      read_report_blocks(sr->report_blocks, ntp_arrival);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&packet->body)) {
      read_report_blocks(rr->report_blocks, ntp_arrival);
    } else if (const auto* bye = std::get_if<Bye>(&packet->body)) {
      bool from_far_end = false;
      for (size_t i = 0; i + 4 <= bye->sources.size() && !from_far_end; i += 4) {
        const uint32_t leaving = util::load_be32(bye->sources.data() + i);
        // The far end may leave under its media SSRC or under the one its RTCP used; a BYE that
        // names neither is passed over.
        from_far_end = (remote_ssrc_ && *remote_ssrc_ == leaving) || (rtcp_ssrc_ && *rtcp_ssrc_ == leaving);
      }
      if (!from_far_end) continue;
      outcome.kind = RtcpOutcomeKind::Bye;
      outcome.has_bye_reason = bye->reason.has_value();
      outcome.bye_reason = bye->reason.value_or(std::string_view{});
      // A repeated BYE still sets the outcome but must not take the far end out of the member
      // count twice.
      if (!remote_said_bye_) remote_left(now);
    } else if (const auto* xr = std::get_if<ExtendedReport>(&packet->body)) {
      read_xr(xr->blocks);
    }
  }
}

// Works on the buffer in place: SRTCP is opened first, then the datagram is validated, then state
// changes. A refused datagram leaves the learned source, the averages and the members as they
// were.
RtcpOutcome RtpStream::receive_rtcp(std::span<uint8_t> buffer, size_t length, const util::SocketAddress& source,
                                    util::Duration now, uint64_t ntp_arrival) {
  using Kind = RtcpOutcomeKind;
  length = std::min(length, buffer.size());
  // With SRTP the source is checked before decryption, so a foreign datagram never reaches the
  // session. In plain mode this waits until after validation, so malformed input is reported as
  // such.
  if (mode_ != SrtpMode::Plain && !rtcp_source_allowed(source)) return {.kind = Kind::WrongSource};
  if (mode_ == SrtpMode::AwaitingKeys) return {.kind = Kind::AwaitingKeys};
  if (mode_ == SrtpMode::Keyed) {
    auto opened = session_->unprotect_rtcp(buffer.first(length));
    if (!opened) return {.kind = Kind::SrtpFailed, .srtp_error = opened.error()};
    length = *opened;
  }
  const std::span<const uint8_t> datagram = buffer.first(length);

  // Remembers that the feedback check accepted the datagram, so NACKs inside a full compound are
  // counted under that condition alone.
  bool feedback_checked = false;
  if (feedback_) {
    auto reduced = rtcp_validate_reduced_size(datagram, feedback_->options().reduced_size);
    feedback_checked = reduced.has_value();
    // True means a reduced-size packet, which ends here: it carries no report, so members and
    // rtcp_ssrc_ don't change. False or an error goes on to the compound check.
    if (reduced && *reduced) {
      if (!rtcp_source_allowed(source)) return {.kind = Kind::WrongSource};
      learn_rtcp_source(source);
      interval_.average_in(length);
      count_received_nacks(ssrc_, feedback_->counts(), datagram);
      return {.kind = Kind::FeedbackOnly};
    }
  }
  if (auto valid = rtcp_validate_compound(datagram); !valid) return {.kind = Kind::Malformed, .parse_error = valid.error()};
  if (!rtcp_source_allowed(source)) return {.kind = Kind::WrongSource};
  learn_rtcp_source(source);
  if (feedback_checked) count_received_nacks(ssrc_, feedback_->counts(), datagram);
  interval_.average_in(length);
  // The sender's SSRC in the first packet, which follows its 4-byte header. read_rtcp_packets
  // matches a BYE against it, so it has to be set first.
  rtcp_ssrc_ = util::load_be32(datagram.data() + 4);
  // The far end joins the member count once, with its first valid compound.
  if (!remote_is_member_) {
    remote_is_member_ = true;
    increment(interval_.members);
  }
  RtcpOutcome outcome{.kind = Kind::Processed};
  read_rtcp_packets(datagram, now, ntp_arrival, outcome);
  return outcome;
}

}  // namespace tavrin::rtp
