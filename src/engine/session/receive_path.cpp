// The receive path: a datagram of the call's media socket or of its TURN
// relay is sorted by its first byte to the ICE arm, the DTLS association,
// the RTP stream's RTCP reader or its playout buffer. RTCP steers the Opus
// encoder's expected loss; RTP ends a stall, reaches the recording forks and
// the RFC 4733 receiver; ICE events become the stream's path.
#include <algorithm>
#include <limits>

#include "dtls/dtls_session.hpp"
#include "engine/session/dtls_slot.hpp"
#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"
#include "media/opus_codec.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/stun_credentials.hpp"
#include "rtp/rtp_header.hpp"

namespace tavrin::engine {
namespace {

// The largest UDP payload; a longer datagram cannot have come from a socket.
constexpr size_t kMaxDatagram = 65535;
constexpr uint32_t kMaxLossHint = 30;

// The RTP stream's refusals are the session's outcomes of the same number.
static_assert(static_cast<uint8_t>(rtp::ReceiveOutcomeKind::Malformed) == static_cast<uint8_t>(MediaInput::Malformed));
// receive_rtp casts the kinds it has no case for straight to MediaInput, so renumbering either
// enum would report a wrong outcome with nothing else to catch it. AwaitingKeys has a case of its
// own there and needs no check.
static_assert(static_cast<uint8_t>(rtp::ReceiveOutcomeKind::WrongSource) ==
              static_cast<uint8_t>(MediaInput::WrongSource));
static_assert(static_cast<uint8_t>(rtp::ReceiveOutcomeKind::Late) == static_cast<uint8_t>(MediaInput::Late));
static_assert(static_cast<uint8_t>(rtp::ReceiveOutcomeKind::SrtpFailed) == static_cast<uint8_t>(MediaInput::SrtpFailed));
static_assert(static_cast<uint8_t>(rtp::ReceiveOutcomeKind::Accepted) == static_cast<uint8_t>(MediaInput::Accepted));

// The fraction lost of an RFC 3550 report block as a percentage, rounded up.
uint32_t loss_percent(uint8_t fraction) { return fraction * 100u / 256u + (fraction % 64 != 0 ? 1u : 0u); }

}  // namespace

// --- Datagrams of the media socket ---

MediaInput CallMediaSession::receive_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                              util::Instant now) {
  return sort_datagram(bytes, source, now).input;
}

CallMediaSession::DatagramInput CallMediaSession::sort_datagram(std::span<const uint8_t> bytes,
                                                                const util::SocketAddress& source,
                                                                util::Instant now) {
  // Without ICE nothing here looks for STUN: the whole datagram goes on to the media sorting, and
  // the RTP and DTLS arms judge its source.
  if (std::holds_alternative<NoSessionIce>(ice_)) return {receive_media(bytes, source, now)};
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) top_up_transaction_ids(*full);
  const IceInput input = receive_stun(media_socket_.value_or(util::SocketAddress{}), source, bytes, now);
  // The events are drained before the payload is handled, so a path this datagram got chosen is
  // already the RTP stream's remote address, and the DTLS peer, when the media is read.
  drain_ice_events();
  switch (input.kind) {
    case IceInput::Kind::Media: {
      // subspan is undefined for a range outside the span, so the offsets are checked first; a
      // datagram whose range does not fit is dropped as taken.
      if (input.start > input.end || input.end > bytes.size()) return {MediaInput::StunTaken};
      // Media of a relay comes out of a Data indication or ChannelData.
      const bool unwrapped = input.start != 0 || input.end != bytes.size();
      // With start 4 and end 104 of a 104-byte datagram, 100 bytes go on and unwrapped is true;
      // with 0 and 104 it is false. The source handed on is still the sender of the outer
      // datagram.
      return {receive_media(bytes.subspan(input.start, input.end - input.start), source, now), unwrapped};
    }
    case IceInput::Kind::Consumed: return {MediaInput::StunTaken};
    case IceInput::Kind::NotForIce: break;
  }
  return {MediaInput::WrongSource};
}

// Tells what the datagram is to ICE and leaves its media to the caller, as offsets into `bytes`.
// The lite arm never answers NotForIce; that comes from the full agent alone, and sort_datagram
// turns it into WrongSource.
IceInput CallMediaSession::receive_stun(const util::SocketAddress& local, const util::SocketAddress& source,
                                        std::span<const uint8_t> bytes, util::Instant now) {
  if (auto* lite = std::get_if<LiteSessionIce>(&ice_)) {
    // Whatever is not STUN is media in its full length, and so is STUN itself while the lite
    // session has no responder to serve it.
    if (nat::ice_demux_first_byte(bytes) != nat::DatagramKind::Stun || !lite->responder) {
      return IceInput{.kind = IceInput::Kind::Media, .start = 0, .end = bytes.size()};
    }
    nat::IceLite& responder = *lite->responder;
    // A request that names the pending credentials' ufrag cannot be served by the running ones, so
    // it is held. Its bytes are copied because the span belongs to the caller and ends with this
    // call.
    if (responder.pending() && nat::stun_request_matches_ufrag(bytes, responder.pending()->first)) {
      responder.hold_early_request(nat::EarlyRequest{{bytes.begin(), bytes.end()}, source, now});
    } else {
      serve_lite_request(responder, local, source, bytes);
    }
    // Held or served, the request is used up; the kind serve_lite_request returns does not reach
    // the caller.
    return IceInput{.kind = IceInput::Kind::Consumed};
  }
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    const nat::IceReceive received = full->agent->receive(local, source, bytes, now);
    switch (received.kind) {
      case nat::IceReceive::Kind::Data:
        return IceInput{.kind = IceInput::Kind::Media, .start = received.start, .end = received.end};
      case nat::IceReceive::Kind::Consumed: return IceInput{.kind = IceInput::Kind::Consumed};
      case nat::IceReceive::Kind::NotOurs: break;
    }
    return IceInput{.kind = IceInput::Kind::NotForIce};
  }
  // Reached without ICE, or with full ICE that has no agent yet: nothing can read STUN then, so
  // the datagram passes whole as media.
  return IceInput{.kind = IceInput::Kind::Media, .start = 0, .end = bytes.size()};
}

nat::IceLiteOutcome::Kind CallMediaSession::serve_lite_request(nat::IceLite& responder,
                                                               const util::SocketAddress& local,
                                                               const util::SocketAddress& source,
                                                               std::span<const uint8_t> bytes) {
  // Serves the request for component 1, queues the answer for its sender, then looks at whether
  // the request moved the selected path.
  const nat::IceLiteOutcome outcome = responder.serve_request(1, local, source, bytes);
  responder.queue_outcome(outcome, source);
  const auto path = responder.selected_path(1);
  // A changed path is stored twice: lite_path_ stays and judges the source of later packets, while
  // lite_path_event_ lasts until drain_ice_events takes it. Repeated checks on the same path raise
  // no event, and a responder without a path leaves the last one standing.
  if (path && path != lite_path_) {
    lite_path_ = path;
    lite_path_event_ = path;
  }
  return outcome.kind;
}

// --- Media ---

MediaInput CallMediaSession::receive_media(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                           util::Instant now) {
  // First bytes 20 to 63 are DTLS records; RTP and RTCP of version 2 start at 128 to 191, so the
  // ranges cannot meet. An empty datagram fails both tests and ends in receive_rtp.
  if (!bytes.empty() && bytes[0] >= 20 && bytes[0] <= 63) return receive_dtls(bytes, source, now);
  // RTP and RTCP share the port and differ in the second byte. A sender report's type 200 would
  // read in RTP as the marker with payload type 72, which is why payload types 64 to 95 cannot be
  // used on a shared port.
  if (bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223) return receive_rtcp(bytes, source, now);
  return receive_rtp(bytes, source, now);
}

MediaInput CallMediaSession::receive_dtls(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                          util::Instant now) {
  // Without ICE only the far end's IP address may speak DTLS (any port).
  if (std::holds_alternative<NoSessionIce>(ice_) && source.ip != rtp_.peer_address().ip) {
    return MediaInput::WrongSource;
  }
  // The associations are started by the session's DTLS keying.
  if (!dtls_) return MediaInput::WrongSource;
  // This check holds with ICE and without it, and stands before the bytes can reach an association
  // or start a second one.
  if (!dtls_source_allowed(bytes, source)) return MediaInput::WrongSource;
  // A fresh ClientHello to a connected server starts a second association,
  // whose keys replace the running ones once its handshake ends.
  if (!dtls_next_ && dtls_->is_server && dtls_->session.state() == dtls::DtlsState::Connected &&
      is_fresh_client_hello(bytes)) {
    // A repeated ClientHello starts no third association, because dtls_next_ is then set.
    start_dtls_next(now);
  }
  // Chosen after the possible start above, so the ClientHello that opened the second association
  // is also the first datagram it gets. While that one exists, the running association receives
  // nothing.
  DtlsSlot& target = dtls_next_ ? *dtls_next_ : *dtls_;
  // The order matters: the association reads the datagram, the poll collects what came of it, and
  // then the keys are installed. A handshake finished here thus need not wait for another datagram
  // before its keys are used.
  target.session.handle_datagram(bytes, now);
  poll_dtls(target);
  install_srtp_keys();
  return MediaInput::DtlsTaken;
}

// As the send side's rule, except that ICE-lite goes by the path the session
// last took from its responder (it needs no socket of its own to receive).
bool CallMediaSession::ice_runs_without_selected_path() const {
  if (std::holds_alternative<LiteSessionIce>(ice_)) return !lite_path_;
  return ice_without_path();
}

// The address must match in full, port included. Without ICE, or with no agent or path, the answer
// is false, so receive_rtp asks this only once ICE has a path.
bool CallMediaSession::from_selected_path(const util::SocketAddress& source) const {
  if (std::holds_alternative<LiteSessionIce>(ice_)) return lite_path_ && lite_path_->remote == source;
  if (const auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    const auto path = full->agent->send_path(full->stream, 1);
    return path && path->remote == source;
  }
  return false;
}

MediaInput CallMediaSession::receive_rtp(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                         util::Instant now) {
  if (bytes.size() > kMaxDatagram) return MediaInput::Malformed;
  // With ICE the session judges the source: any while no path is chosen (so
  // early media plays during the checks), then only the chosen path's.
  const bool ice_runs = !std::holds_alternative<NoSessionIce>(ice_);
  if (ice_runs && !ice_runs_without_selected_path() && !from_selected_path(source)) {
    // The counter stays at its maximum instead of wrapping to zero.
    if (packets_off_path_ != UINT64_MAX) ++packets_off_path_;
    return MediaInput::WrongSource;
  }
  // The stream needs a buffer it may write to, and `bytes` is read-only. The buffer grows and
  // never shrinks here, so it can be longer than the packet; that is why the packet's size is
  // passed beside it.
  if (receive_buffer_.size() < bytes.size()) receive_buffer_.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), receive_buffer_.begin());
  // With ICE the source was judged above, so the stream's own source check is turned off; without
  // ICE it stays on and is the one that yields WrongSource.
  rtp_.set_accept_any_source(ice_runs);
  const rtp::ReceiveOutcome outcome =
      rtp_.receive_rtp(receive_buffer_, bytes.size(), source, now.saturating_since(started_at_));
  // From here on the packet is what the stream left in the buffer, not the received bytes. The
  // minimum keeps the view within this packet, clear of older data behind it.
  const std::span<const uint8_t> packet = std::span<const uint8_t>(receive_buffer_).first(
      std::min(outcome.length, bytes.size()));
  switch (outcome.kind) {
    case rtp::ReceiveOutcomeKind::Late:
      // The key of a late event packet still counts.
      receive_telephone_event(packet, util::Duration{});
      return MediaInput::Late;
    case rtp::ReceiveOutcomeKind::AwaitingKeys: return MediaInput::AwaitingKeys;
    case rtp::ReceiveOutcomeKind::Accepted: break;
    default: return static_cast<MediaInput>(outcome.kind);
  }
  // The length of the stall is measured before last_rtp_at_ is overwritten below; the other way
  // round it would come out as zero. Packets that were not accepted do not end a stall.
  if (stalled_) {
    stalled_ = false;
    queue_event(media_events::Resumed{last_rtp_at_ ? now.saturating_since(*last_rtp_at_) : util::Duration{}});
  }
  last_rtp_at_ = now;
  if (forks_) {
    // The forks get the fields of the unprotected packet. Its payload lies in receive_buffer_,
    // which the next datagram overwrites.
    if (auto header = rtp::RtpHeader::parse(packet)) {
      send_to_forks(ForkSide::Remote, ForkPacket{.timestamp = header->timestamp,
                                                 .ssrc = header->ssrc,
                                                 .sequence = header->sequence,
                                                 .payload_type = header->payload_type,
                                                 .marker = header->marker,
                                                 .payload = header->payload});
    }
  }
  // No delay is given, so the playout buffer's current one is used: the audio of this moment has
  // yet to be played.
  if (telephone_event_receiver_) receive_telephone_event(packet, std::nullopt);
  return MediaInput::Accepted;
}

// --- RTCP ---

uint64_t CallMediaSession::ntp_now(util::Instant now) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const util::Duration since = now.saturating_since(ntp_base_at_);
  // The seconds must fit the upper 32 bits of the NTP value; a longer span gives the maximum
  // instead of losing its top bits in the shift.
  if (since.secs() > std::numeric_limits<uint32_t>::max()) return kMax;
  // The nanoseconds stay below 2^30, so the shift fits 64 bits. 2.5 s gives the fraction
  // 0x80000000 and the offset 0x0000000280000000.
  const uint64_t fraction = (uint64_t{since.subsec_nanos()} << 32) / util::Duration::kNanosPerSecond;
  const uint64_t offset = since.secs() << 32 | fraction;
  // Compared by subtraction, since the sum itself could wrap; past the end of the range the result
  // stays at the maximum.
  return ntp_base_ > kMax - offset ? kMax : ntp_base_ + offset;
}

MediaInput CallMediaSession::receive_rtcp(std::span<const uint8_t> bytes, const util::SocketAddress& source,
                                          util::Instant now) {
  if (bytes.size() > kMaxDatagram) return MediaInput::RtcpRefused;
  if (receive_buffer_.size() < bytes.size()) receive_buffer_.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), receive_buffer_.begin());
  const rtp::RtcpOutcome outcome =
      rtp_.receive_rtcp(receive_buffer_, bytes.size(), source, now.saturating_since(started_at_), ntp_now(now));
  switch (outcome.kind) {
    case rtp::RtcpOutcomeKind::Processed:
    case rtp::RtcpOutcomeKind::FeedbackOnly:
      // These two kinds count as a sign of life. A BYE or a refused packet leaves last_rtcp_at_
      // and the loss hint as they were.
      last_rtcp_at_ = now;
      steer_loss_hint();
      return MediaInput::RtcpRead;
    case rtp::RtcpOutcomeKind::Bye: return MediaInput::RtcpBye;
    case rtp::RtcpOutcomeKind::AwaitingKeys: return MediaInput::AwaitingKeys;
    default: return MediaInput::RtcpRefused;
  }
}

// A new report block from the far end moves the hint: up at once, down by
// halves, never above 30 %.
void CallMediaSession::steer_loss_hint() {
  // Without this a packet that brings no new report, such as feedback alone, would halve the hint
  // again on old figures.
  if (!rtp_.have_report() || rtp_.reports_received() == last_report_id_) return;
  last_report_id_ = rtp_.reports_received();
  // A fraction of 26 is 10.2 % and gives 11; 102 gives 40, which the cap below turns into 30.
  uint32_t percent = loss_percent(rtp_.fraction_lost());
  // After a hint of 20, reports of no loss give 10, 5, 2, 1 and 0. The division rounds down, so
  // the hint does reach zero.
  if (percent < loss_hint_) percent += (loss_hint_ - percent) / 2;
  loss_hint_ = std::min(percent, kMaxLossHint);
  // With another codec the hint is still kept up to date, though no encoder takes it.
  if (codec_state_.kind == CodecStateKind::Opus && codec_state_.opus_encoder) {
    (void)codec_state_.opus_encoder->set_packet_loss_perc(loss_hint_);
  }
}

// --- Telephone events ---

void CallMediaSession::receive_telephone_event(std::span<const uint8_t> packet,
                                               std::optional<util::Duration> playout_delay) {
  if (!telephone_event_receiver_) return;
  // A packet of another payload type (the audio) tells the receiver nothing:
  // the type is read from the plain header before the whole header is.
  if (packet.size() < 2 || (packet[1] & 0x7F) != telephone_event_receiver_->payload_type()) return;
  const auto header = rtp::RtpHeader::parse(packet);
  if (!header) return;
  const auto outcome = telephone_event_receiver_->receive(header->payload_type, header->timestamp, header->payload);
  // An event that has no key is not reported as a digit.
  if (!outcome || outcome->kind != rtp::TelephoneEventOutcomeKind::Report || !outcome->report.key) return;
  const rtp::TelephoneEventReport& report = outcome->report;
  const util::Duration held = telephone_event_held(report.duration);
  // The duplicates go before the digit is queued, so a tone waiting to be reported is removed in
  // favour of the named event.
  drop_in_band_duplicates(report.key, held, playout_delay ? *playout_delay : rtp_.playout_stats().delay);
  queue_event(media_events::DigitReceived{report.key, report.event, held, DigitSource::Rtp});
}

util::Duration CallMediaSession::telephone_event_held(uint32_t duration) const {
  // The floor of 1 prevents a division by zero while no rate is set. 800 ticks at 8000 Hz give
  // 100,000 µs, which is 100 ms.
  const uint64_t rate = std::max<uint32_t>(telephone_event_rate_, 1);
  return util::Duration::from_micros(uint64_t{duration} * 1'000'000 / rate);
}

void CallMediaSession::drop_in_band_duplicates(std::optional<char> key, util::Duration held, util::Duration delay) {
  if (!key) return;
  // The tone's audio is analysed only after the playout delay, so the key's span is moved ahead by
  // it. With the clock at 10 s, a delay of 60 ms and 100 ms held, it runs from 9.96 s to 10.06 s.
  const util::Duration end = inband_.clock.now().saturating_add(delay);
  const util::Duration start = end.saturating_sub(held);
  // Kept for the tones still to be heard; the loop below deals with those already heard and
  // waiting.
  inband_.named_digits.push(NamedDigit{*key, start, end});
  auto& waiting = inband_.unreported_digits;
  const size_t count = waiting.size();
  const util::Duration latest_first = end.saturating_add(kNamedDigitSlack);
  // The queue is turned round once: a digit is popped, and put back at the end unless it has the
  // same key and overlaps the span. The count is fixed beforehand, so digits put back are not seen
  // twice and their order holds.
  for (size_t i = 0; i < count; ++i) {
    const PendingInbandDigit digit = *waiting.pop_front();
    if (digit.key == *key && digit.first <= latest_first && digit.last >= start) continue;
    waiting.push_back(digit);
  }
}

// --- The TURN relay ---

void CallMediaSession::receive_from_relay(std::span<const uint8_t> bytes, util::Instant now) {
  if (std::holds_alternative<NoSessionIce>(ice_) || !relay_server_) return;
  auto* full = std::get_if<FullSessionIce>(&ice_);
  // ICE-lite has no agent to read a relay's datagram, so the bytes are dropped, yet a path event
  // it left is still delivered.
  if (!full || !full->agent) {
    drain_ice_events();
    return;
  }
  top_up_transaction_ids(*full);
  const nat::IceReceive received =
      full->agent->receive_relay_datagram(media_socket_.value_or(util::SocketAddress{}), *relay_server_, bytes, now);
  drain_ice_events();
  // The offsets are checked as in sort_datagram, and the relay's address stands as the source of
  // the media.
  if (received.kind == nat::IceReceive::Kind::Data && received.start <= received.end &&
      received.end <= bytes.size()) {
    (void)receive_media(bytes.subspan(received.start, received.end - received.start), *relay_server_, now);
  }
}

RelayStreamOutcome CallMediaSession::receive_from_relay_stream(std::span<const uint8_t> bytes,
                                                               std::vector<uint8_t>& out, util::Instant now) {
  // Emptied before the first return, so no outcome leaves an earlier frame in the caller's buffer.
  out.clear();
  if (std::holds_alternative<NoSessionIce>(ice_)) return RelayStreamOutcome::NotTaken;
  auto* full = std::get_if<FullSessionIce>(&ice_);
  if (!full || !full->agent) {
    drain_ice_events();
    return RelayStreamOutcome::NotTaken;
  }
  top_up_transaction_ids(*full);
  if (!relay_server_) return RelayStreamOutcome::NotTaken;
  const util::SocketAddress local = media_socket_.value_or(util::SocketAddress{});
  // New bytes are added to what the agent already holds, and at most one frame is taken out per
  // call. Since one read can bring several frames, an empty span is allowed: it fetches the next
  // frame without adding anything.
  if (!bytes.empty() && !full->agent->append_relay_stream(local, *relay_server_, bytes)) {
    return RelayStreamOutcome::NotTaken;
  }
  // The agent reads the frame as it takes it out: the far end's payload it
  // unwrapped is played here, and the frame is not to be read again.
  const auto next = full->agent->receive_relay_stream(local, *relay_server_, out, now);
  drain_ice_events();
  if (!next) {
    // The outcome says only that framing broke; the error itself is kept here.
    relay_stream_failure_ = next.error();
    return RelayStreamOutcome::FramingError;
  }
  if (!*next) return RelayStreamOutcome::Nothing;
  const nat::IceReceive& received = **next;
  // The offsets refer to `out`, which holds the frame, and not to the bytes just passed in.
  if (received.kind == nat::IceReceive::Kind::Data && received.start <= received.end && received.end <= out.size()) {
    (void)receive_media(std::span<const uint8_t>(out).subspan(received.start, received.end - received.start),
                        *relay_server_, now);
  }
  return RelayStreamOutcome::Frame;
}

// --- ICE events ---

void CallMediaSession::drain_ice_events() {
  // Events are gathered first and acted on afterwards: of several chosen paths the last wins, and
  // several failures make one Failed event.
  std::optional<nat::IcePath> path;
  bool failed = false;
  if (std::holds_alternative<LiteSessionIce>(ice_)) {
    if (lite_path_event_) path = nat::IcePath{lite_path_event_->local, lite_path_event_->remote};
    lite_path_event_.reset();
  } else if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    // The breaks inside leave the switch, not the loop, so the agent's queue is emptied in one go.
    while (auto event = full->agent->poll_event()) {
      switch (event->kind) {
        case nat::IceEventKind::Selected: path = nat::IcePath{event->local, event->remote}; break;
        case nat::IceEventKind::StreamFailed:
        case nat::IceEventKind::AllFailed:
        case nat::IceEventKind::ConsentLost: failed = true; break;
        case nat::IceEventKind::GatheringComplete:
        case nat::IceEventKind::AllCompleted:
        case nat::IceEventKind::RoleChanged: break;
      }
    }
  }
  if (path) {
    // The stream and the DTLS peer are moved before the event is queued, so whoever reads
    // PathChosen finds the session already using that path.
    rtp_.set_remote_address(path->remote);
    if (dtls_) dtls_peer_ = path->remote;
    queue_event(media_events::PathChosen{path->local, path->remote});
  }
  if (failed) queue_event(media_events::Failed{engine_errors::ice_path_lost()});
}

}  // namespace tavrin::engine
