// RtpStream: one RTP media stream of a call. It numbers, times, protects and
// counts what is sent; checks, unprotects, validates and counts what is
// received (RFC 3550 A.1 sequence validation and A.8 jitter), follows the far
// end's source address and SSRC, and hands accepted packets to its playout
// buffer. It also carries the stream's RTCP: report timing with
// reconsideration, the reports it builds and reads, RTP/AVPF feedback and the
// RTCP XR VoIP metrics.
//
// The stream is passive: the caller hands in packets, buffers, the time (a
// duration since an epoch of its choosing), random numbers in [0, 1) and NTP
// timestamps, and gets back packets, outcomes and due times. It owns no
// socket, clock or thread and draws no random number; the SSRC, first
// sequence number, first timestamp and CNAME are the caller's. Per packet it
// allocates nothing beyond the playout slot's payload copy.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtp/call_quality_score.hpp"
#include "rtp/feedback_state.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_interval.hpp"
#include "rtp/rtp_error.hpp"
#include "rtp/srtp/srtp_session.hpp"
#include "rtp/telephone_event.hpp"
#include "rtp/voip_metrics_block.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::rtp {

struct RtpHeader;

using PayloadTypeSet = std::bitset<128>;

struct RtpStreamConfig {
  util::SocketAddress remote{};
  PayloadTypeSet accepted_payload_types{};
  std::string cname;
  double rtcp_bandwidth = 0.0;  // octets per second
  uint32_t ssrc = 0;
  uint32_t clock_rate = 8000;
  uint32_t first_timestamp = 0;
  PlayoutConfig playout{};
  uint16_t first_sequence = 0;
  bool marker_on_talkspurt = true;
  bool voip_metrics = false;  // RTCP XR VoIP metrics were agreed
  uint8_t payload_type = 0;
};

struct StreamCodec {
  util::SocketAddress remote{};
  PayloadTypeSet accepted_payload_types{};
  uint32_t clock_rate = 8000;
  PlayoutConfig playout{};
  bool marker_on_talkspurt = true;
  uint8_t payload_type = 0;
};

enum class SrtpMode : uint8_t { Plain, AwaitingKeys, Keyed };

enum class ReceiveOutcomeKind : uint8_t {
  Malformed,
  UnexpectedPayloadType,
  WrongSource,
  ForeignSsrc,
  Probation,
  SequenceJump,
  Duplicate,
  Late,
  SrtpFailed,
  AwaitingKeys,
  Accepted,
};

struct ReceiveOutcome {
  ReceiveOutcomeKind kind = ReceiveOutcomeKind::Accepted;
  RtpParseError parse_error{RtpParseErrorKind::Truncated};  // Malformed
  srtp::SrtpError srtp_error{srtp::SrtpErrorKind::BadLength};  // SrtpFailed
  uint32_t ssrc = 0;          // ForeignSsrc
  uint8_t payload_type = 0;   // UnexpectedPayloadType
  size_t length = 0;          // Late and Accepted: the packet's length once unprotected
};

enum class RtcpOutcomeKind : uint8_t { Processed, Bye, WrongSource, Malformed, SrtpFailed, AwaitingKeys, FeedbackOnly };

struct RtcpOutcome {
  RtcpOutcomeKind kind = RtcpOutcomeKind::Processed;
  std::string_view bye_reason{};  // Bye with a reason: borrowed from the datagram
  bool has_bye_reason = false;
  RtcpParseError parse_error{RtcpParseErrorKind::Truncated};   // Malformed
  srtp::SrtpError srtp_error{srtp::SrtpErrorKind::BadLength};  // SrtpFailed
};

struct RtcpDue {
  bool due = false;
  util::Duration at{};  // when not due: the time it is due at
};

struct RtcpBuilt {
  size_t length = 0;  // 0: nothing to send now
  util::Duration next_due{};
};

// The same source for address filtering: IPv4 address and port; IPv6 also
// flow info and scope id.
bool same_source(const util::SocketAddress& a, const util::SocketAddress& b);

// A time in RTP clock units, truncated to 32 bits.
uint32_t duration_to_ticks(util::Duration time, uint32_t clock_rate);

// The far end's last VoIP metrics block about this stream.
using RemoteVoipMetrics = VoipMetricsBlock;

class RtpStream {
 public:
  // x: a random number in [0, 1) for the first RTCP interval.
  RtpStream(const RtpStreamConfig& config, double x);
  // SRTP agreed, keys still to come (DTLS-SRTP): sends nothing, takes nothing.
  static RtpStream with_srtp_keys(const RtpStreamConfig& config, double x, srtp::SrtpParams awaited);
  static RtpStream with_srtp_session(const RtpStreamConfig& config, double x, srtp::SrtpSession session);

  RtpStream(RtpStream&&) noexcept;
  RtpStream& operator=(RtpStream&&) noexcept;
  ~RtpStream();

  // Keys for a stream that awaits them; false (and the session dropped, its
  // keys wiped) for any other stream.
  bool set_srtp(srtp::SrtpSession session);
  // A key change of one direction of a keyed stream; otherwise the keys are dropped.
  void set_send_keys(srtp::SrtpParams params, srtp::SrtpMasterKey key, bool keep_index);
  void set_receive_keys(srtp::SrtpParams params, srtp::SrtpMasterKey key, bool keep_index);

  void set_codec(const StreamCodec& codec);
  void set_remote_address(const util::SocketAddress& remote);
  // Forgets the far end (a restart of its stream).
  void reset_receive();

  // Sending: writes into out (its size is the capacity) and gives the length to send.
  std::expected<size_t, RtpError> send_audio(std::span<const uint8_t> payload, uint32_t timestamp_advance,
                                             std::span<uint8_t> out);
  std::expected<size_t, RtpError> send_telephone_event(const TelephoneEventPacket& event, uint8_t payload_type,
                                                       std::span<uint8_t> out);
  // The caller's duties when it skips or drops frames, and on each captured frame.
  void skip_timestamp(uint32_t ticks) { next_timestamp_ += ticks; }
  void set_marker_pending(bool pending) { marker_pending_ = pending; }
  void set_last_capture(util::Duration time, uint32_t timestamp) { last_capture_ = Capture{time, timestamp}; }

  // Receiving: the datagram is `length` bytes at the start of `buffer`, and is
  // unprotected in place.
  ReceiveOutcome receive_rtp(std::span<uint8_t> buffer, size_t length, const util::SocketAddress& source,
                             util::Duration now);
  PlayoutDecision playout_next(bool pause) { return playout_.next(pause); }
  std::optional<PlayoutPacket> peek_next_frame() const { return playout_.peek(); }
  Quality playout_stats() const { return playout_.quality(); }
  // Where RTP (and multiplexed RTCP) goes: the latched address, else the remote one.
  const util::SocketAddress& peer_address() const { return latched_ ? *latched_ : remote_; }
  void set_accept_any_source(bool on) { accept_any_source_ = on; }

  // RTCP.
  RtcpDue rtcp_due(util::Duration now, double x);
  util::Duration next_rtcp_time() const;
  std::expected<RtcpBuilt, RtcpError> build_rtcp(std::span<uint8_t> out, util::Duration now, double x, uint64_t ntp_now,
                                                 const EmodelInput& emodel);
  std::expected<size_t, RtcpError> build_bye(std::span<uint8_t> out, util::Duration now, double x,
                                             std::optional<std::string_view> reason);
  RtcpOutcome receive_rtcp(std::span<uint8_t> buffer, size_t length, const util::SocketAddress& source,
                           util::Duration now, uint64_t ntp_arrival);
  void start_rtcp(const Negotiated& options, util::Duration now, double x);

  // The VoIP metrics block of what was received; none before the far end's
  // SSRC is known. The codec's E-model parameters come with the input
  // (present, Ie, Bpl); the loss and delay are the stream's.
  std::optional<VoipMetricsBlock> voip_metrics(const EmodelInput& codec) const;

  // Reading.
  uint32_t ssrc() const { return ssrc_; }
  SrtpMode srtp_mode() const { return mode_; }
  const srtp::SrtpSession* srtp_session() const { return session_.get(); }
  uint16_t next_sequence() const { return next_sequence_; }
  uint32_t next_timestamp() const { return next_timestamp_; }
  uint32_t clock_rate() const { return clock_rate_; }
  uint8_t payload_type() const { return payload_type_; }
  bool marker_pending() const { return marker_pending_; }
  uint32_t packets_sent() const { return packets_sent_; }
  uint32_t octets_sent() const { return octets_sent_; }
  const util::SocketAddress& remote() const { return remote_; }
  const std::optional<util::SocketAddress>& latched() const { return latched_; }
  const std::optional<util::SocketAddress>& rtcp_source() const { return rtcp_source_; }
  std::optional<uint32_t> remote_ssrc() const { return remote_ssrc_; }
  std::optional<uint32_t> rtcp_ssrc() const { return rtcp_ssrc_; }
  // RFC 3550 A.1 and A.8 figures of what was received.
  uint64_t received() const { return received_; }
  uint32_t extended_max_sequence() const { return cycles_ * 65536u + max_seq_; }
  uint64_t expected() const;
  int64_t cumulative_lost() const;
  uint32_t jitter() const { return jitter_ >> 4; }  // in timestamp units
  uint32_t cycles() const { return cycles_; }
  const std::optional<util::Duration>& round_trip() const { return round_trip_; }
  uint8_t fraction_lost() const { return fraction_lost_; }
  uint64_t reports_received() const { return reports_received_; }
  bool have_report() const { return have_report_; }
  bool remote_is_member() const { return remote_is_member_; }
  bool remote_is_sender() const { return remote_is_sender_; }
  bool remote_said_bye() const { return remote_said_bye_; }
  const std::optional<RemoteVoipMetrics>& remote_voip_metrics() const { return remote_voip_metrics_; }
  const RtcpInterval& interval() const { return interval_; }
  const FeedbackState* feedback() const { return feedback_.get(); }
  const PlayoutBuffer& playout() const { return playout_; }
  std::string_view cname() const { return cname_; }

 private:
  struct Capture {
    util::Duration time{};
    uint32_t timestamp = 0;
  };
  struct LastSr {
    uint64_t ntp = 0;
    uint64_t arrival_ntp = 0;
  };
  struct Previous {
    util::SocketAddress address{};
    uint16_t count = 0;
  };
  struct SsrcCandidate {
    uint32_t ssrc = 0;
    uint16_t next_sequence = 0;
    uint8_t count = 0;
  };
  // A source other than the remote address, heard while nothing is latched,
  // and its run of consecutive packets of one SSRC.
  struct SourceCandidate {
    util::SocketAddress address{};
    std::optional<SsrcCandidate> run;
  };
  enum class SequenceVerdict : uint8_t { Taken, Probation, Jump };
  struct Built;

  size_t rtp_trailer() const;
  size_t rtcp_trailer() const;
  std::expected<size_t, RtpError> finish_send(std::span<uint8_t> out, size_t length);
  void count_sent_packet(size_t payload_len);
  SequenceVerdict validate_sequence(uint16_t seq);
  // Every case of the sequence check; the steady ones are inline in
  // validate_sequence, which keeps a packet's path short in the code cache.
  [[gnu::cold, gnu::noinline]] SequenceVerdict validate_sequence_slow(uint16_t seq);
  // Address learning and the SSRC followed, for a packet that is not from
  // the latched source with the SSRC followed: the outcome when the packet
  // goes no further.
  [[gnu::cold, gnu::noinline]] std::optional<ReceiveOutcome> follow_source(const RtpHeader& header,
                                                                           const util::SocketAddress& source);
  // The far end becomes a member and a sender, as its first accepted packet
  // makes it.
  [[gnu::cold, gnu::noinline]] void count_remote_sender();
  // The arrival in the playout buffer's clock units, where they are not the
  // stream's.
  [[gnu::cold, gnu::noinline]] uint32_t playout_ticks(util::Duration now) const;
  // Whether an arrival in the stream's clock units is also the playout
  // buffer's.
  bool same_ticks(util::Duration now) const {
    return clock_rate_ != 0 && now.secs() < PlayoutBuffer::kWholeSecondsBelowSaturation;
  }
  void restart_sequence(uint16_t seq);
  void forget_far_end();
  // arrival: the packet's arrival in clock units.
  void update_jitter(uint32_t timestamp, uint32_t arrival);
  bool learn_source(const util::SocketAddress& source, uint32_t ssrc, uint16_t sequence);
  // Counts `sequence` of `ssrc` into a run of consecutive packets of one
  // SSRC (a new run when it does not follow on); whether it holds `needed`.
  static bool count_run(std::optional<SsrcCandidate>& run, uint32_t ssrc, uint16_t sequence, uint8_t needed);
  bool rtcp_source_allowed(const util::SocketAddress& source) const;
  void learn_rtcp_source(const util::SocketAddress& source);
  std::expected<size_t, RtcpError> write_compound(std::span<uint8_t> out, util::Duration now, uint64_t ntp_now,
                                                  const VoipMetricsBlock* xr, const NackList& nack,
                                                  bool sender_report);
  std::expected<size_t, RtcpError> write_reduced_nack(std::span<uint8_t> out, const NackList& nack);
  void read_rtcp_packets(std::span<const uint8_t> datagram, util::Duration now, uint64_t ntp_arrival,
                         RtcpOutcome& outcome);
  void read_report_blocks(std::span<const uint8_t> blocks, uint64_t ntp_arrival);
  void read_xr(std::span<const uint8_t> blocks);
  void remote_left(util::Duration now);

  // Protection.
  SrtpMode mode_ = SrtpMode::Plain;
  std::unique_ptr<srtp::SrtpSession> session_;
  std::optional<srtp::SrtpParams> awaited_;

  // Addresses.
  util::SocketAddress remote_{};
  std::optional<util::SocketAddress> latched_;
  std::optional<util::SocketAddress> rtcp_source_;
  std::optional<Previous> previous_;
  std::optional<SourceCandidate> source_candidate_;
  bool accept_any_source_ = false;
  PayloadTypeSet accepted_payload_types_{};

  // Far end.
  std::optional<uint32_t> remote_ssrc_;
  bool learned_from_previous_ = false;
  std::optional<uint32_t> rtcp_ssrc_;
  std::optional<SsrcCandidate> ssrc_candidate_;

  // Sequence validation (RFC 3550 A.1).
  bool initialised_ = false;
  uint8_t probation_ = 0;
  uint16_t base_seq_ = 0;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  uint64_t received_ = 0;
  std::optional<uint16_t> bad_seq_;

  // Jitter (RFC 3550 A.8), 16 times the jitter in timestamp units.
  bool have_transit_ = false;
  int32_t last_transit_ = 0;
  uint32_t jitter_ = 0;

  // Reception reports.
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  std::optional<LastSr> last_sr_;

  // Membership.
  bool remote_is_member_ = false;
  bool remote_is_sender_ = false;
  bool remote_said_bye_ = false;

  PlayoutBuffer playout_;

  // RTCP.
  RtcpInterval interval_;
  bool voip_metrics_ = false;
  std::optional<util::Duration> round_trip_;
  uint8_t fraction_lost_ = 0;
  uint64_t reports_received_ = 0;
  bool have_report_ = false;
  std::string cname_;
  std::optional<RemoteVoipMetrics> remote_voip_metrics_;
  std::unique_ptr<FeedbackState> feedback_;

  // Sending.
  uint32_t ssrc_ = 0;
  uint32_t clock_rate_ = 8000;
  uint32_t next_timestamp_ = 0;
  uint16_t next_sequence_ = 0;
  uint8_t payload_type_ = 0;
  bool marker_on_talkspurt_ = true;
  bool marker_pending_ = true;
  uint32_t packets_sent_ = 0;
  uint32_t octets_sent_ = 0;
  bool sent_since_report_ = false;
  std::optional<Capture> last_capture_;
};

}  // namespace tavrin::rtp
