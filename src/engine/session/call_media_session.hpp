// CallMediaSession: the media session of one call, on the shared shell of
// MediaSession (lock, events, wake-up). It holds the RTP stream, the session's
// ICE arm, the codec instance, the RFC 4733 sender and the in-band digit
// queues and tones, the processor slot, the recording taps and the output
// buffers; and it runs the capture and transmit path: one captured frame
// becomes at most one packet (processor, hold, tones, recording, direction,
// telephone events, speech detection, encoder, RTP and SRTP, forks) addressed
// along the ICE path; the receive path sorts arriving datagrams to ICE, DTLS,
// RTCP and RTP; and the playback path turns the playout buffer into one frame
// for the loudspeaker (decoding, FEC, concealment, comfort noise, in-band
// analysis, recording, echo reference). It also runs the session's timers
// (RTCP reports, the stall watchdog, the ICE agent's and the text stream's
// timers), the BYE at the end, the path report, the encryption report,
// the stream statistics and the RTCP restart, and the real-time text
// stream beside the audio. Every operation runs with the session's lock held
// and, once the buffers have grown to the frame, allocates nothing per audio
// frame.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/agreed_stream.hpp"
#include "engine/keying_update.hpp"
#include "engine/media_session.hpp"
#include "engine/nat/session_stun_port.hpp"
#include "engine/session/codec_state.hpp"
#include "engine/session/digit_queues.hpp"
#include "engine/session/frame_processor.hpp"
#include "engine/session/inband_state.hpp"
#include "engine/session/receive_outcomes.hpp"
#include "engine/session/session_ice.hpp"
#include "engine/session/path_report.hpp"
#include "engine/session/session_outputs.hpp"
#include "engine/session/session_text.hpp"
#include "engine/session/telephone_event_sender.hpp"
#include "media/comfort_noise.hpp"
#include "media/inband/dtmf.hpp"
#include "media/inband/tone_player.hpp"
#include "media/resample.hpp"
#include "media/speech_detector.hpp"
#include "rtp/rtp_stream.hpp"

namespace tavrin::dtls {
class DtlsSession;
enum class DtlsRole : uint8_t;
}

namespace tavrin::engine {

struct DtlsSlot;

// Where the session's RTCP goes: to the RTP address (multiplexed), to an
// address of its own, or nowhere.
struct RtcpToRtpAddress {};
struct NoRtcp {};
using RtcpTarget = std::variant<RtcpToRtpAddress, util::SocketAddress, NoRtcp>;

// What a session starts with (the agreed description's outcome and the
// stack's settings).
struct CallMediaSetup {
  media::CodecKind codec = media::CodecKind::Pcmu;
  uint32_t frame_ms = 20;
  std::optional<uint8_t> telephone_event_payload_type = std::nullopt;
  MediaDirection direction = MediaDirection::SendRecv;
  util::Instant started_at{};
  bool silence_suppression = false;
  bool held_audio_frames = false;
  bool g729_annex_b = false;
  size_t packet_buffer_size = 1500;
  // How long inbound audio may stop before Stalled; none: no watchdog.
  std::optional<util::Duration> stall_after = std::nullopt;
  RtcpTarget rtcp_target = RtcpToRtpAddress{};
  uint64_t rtcp_rng = 0;  // the SplitMix64 state of the session's draws
  // The description gave the other G.711 law's static payload type to
  // another format, so that number is not played as that law.
  bool other_law_payload_taken = false;
};

struct AppRateConverters {
  media::RateConverter to_app;
  media::RateConverter from_app;
  std::vector<int16_t> scratch;
  uint64_t frame_samples = 0;
  uint64_t app_frame_samples = 0;
  uint32_t codec_rate = 0;
};

// Whether digits are being sent, and how many wait (the one under way not
// counted).
struct DiallingReport {
  bool dialling = false;
  size_t waiting = 0;
};

class CallMediaSession : public MediaSession, public SessionStunPort {
 public:
  static constexpr uint32_t kMinDigitMillis = 40;
  static constexpr uint32_t kMaxDigitMillis = 10000;
  static constexpr uint32_t kToneGapMillis = 60;
  static constexpr double kToneLevelDbm0 = -10.0;
  // How long speech detection keeps reporting speech after it stops.
  static constexpr uint32_t kSpeechHangoverMillis = 200;

  CallMediaSession(uint32_t call, std::shared_ptr<MediaWakeList> wake_list, const CallMediaSetup& setup,
                   rtp::RtpStream rtp, CodecState codec_state, SessionIce ice);
  ~CallMediaSession() override;

  // --- Capture and transmit ---

  // A frame at the application rate (the exported function has checked its
  // length is frame_samples()).
  std::expected<std::optional<MediaTransmit>, EngineError> capture(std::span<const int16_t> samples,
                                                                   util::Instant now);
  // A frame at the codec's decode rate.
  std::expected<std::optional<MediaTransmit>, EngineError> capture_frame(std::span<const int16_t> samples,
                                                                         util::Instant now);
  // The pipeline proper; a length n means packet_buffer holds an n-byte packet.
  std::expected<std::optional<size_t>, EngineError> capture_pipeline(std::span<const int16_t> samples,
                                                                     util::Instant now);
  // The first `length` bytes of the kind's buffer, addressed along the ICE path.
  std::optional<MediaTransmit> route_packet(PacketKind kind, size_t length, const util::SocketAddress& destination,
                                            util::Instant now);
  // ICE answers and the agent's datagrams, then DTLS flights.
  std::optional<MediaTransmit> poll_transmit(util::Instant now);
  // Copies a sent (Local) or received (Remote) RTP packet to the recording forks.
  void send_to_forks(ForkSide side, const ForkPacket& packet);

  // --- Receive ---

  // A datagram from the call's media socket.
  MediaInput receive_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  // ICE input: the ICE-lite responder or the full agent of the session.
  IceInput receive_stun(const util::SocketAddress& local, const util::SocketAddress& source,
                        std::span<const uint8_t> bytes, util::Instant now);
  // One request for the ICE-lite responder: answered or refused into its
  // queue, and the path it selects noted for drain_ice_events.
  nat::IceLiteOutcome::Kind serve_lite_request(nat::IceLite& responder, const util::SocketAddress& local,
                                               const util::SocketAddress& source, std::span<const uint8_t> bytes);
  // A datagram that is not STUN: DTLS, RTCP or RTP.
  MediaInput receive_media(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  MediaInput receive_rtcp(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  // Offers an unprotected RTP packet to the RFC 4733 receiver; playout_delay:
  // how long its audio still waits before it is played, none for the playout
  // buffer's delay, read only when the packet reports a digit.
  void receive_telephone_event(std::span<const uint8_t> packet, std::optional<util::Duration> playout_delay);
  // Drops waiting in-band digits of the key that the event, ending after the
  // delay, covers (or ends at most 60 ms before).
  void drop_in_band_duplicates(std::optional<char> key, util::Duration held, util::Duration delay);
  // A datagram from the call's TURN server.
  void receive_from_relay(std::span<const uint8_t> bytes, util::Instant now);
  // Bytes of the stream to the call's TURN server; `out` receives the next
  // frame the framing completed, already read by the agent, whose media it
  // carried is played at once (call again with no bytes until nothing is
  // left; the frame is not to be handed to receive_from_relay).
  RelayStreamOutcome receive_from_relay_stream(std::span<const uint8_t> bytes, std::vector<uint8_t>& out,
                                               util::Instant now);
  // Turns the ICE arm's events into the stream's path and media events.
  void drain_ice_events();
  // The NTP time of `now` (32.32 fixed point, saturating).
  uint64_t ntp_now(util::Instant now) const;

  // --- Playback ---

  // A frame at the application rate.
  PlaybackKind playback(std::span<int16_t> buffer);
  // A frame at the codec's decode rate: min(buffer length, frame) samples.
  PlaybackKind playback_frame(std::span<int16_t> buffer);
  // A finished in-band digit: dropped when an RFC 4733 digit of the key
  // overlaps it, else waiting until its end (plus 250 ms when the call
  // agreed telephone events).
  void report_inband_digit(const media::inband::DtmfPress& press);

  // --- DTLS keying (session_dtls.cpp) ---
  // The association media start made; the stream waits for its keys.
  void set_dtls(std::unique_ptr<DtlsSlot> slot);
  // A second association in the server role for a fresh ClientHello while
  // the first is connected, seeded from the first's generator; false when it
  // could not be started.
  bool start_dtls_next(util::Instant now);
  // The far end of the path ICE chose (full agent or ICE-lite); none before
  // one is chosen or without ICE.
  std::optional<util::SocketAddress> ice_path_remote() const;
  // Whether a DTLS datagram from `source` is the association's peer's: once
  // ICE has a path, its far end (dtls_peer follows it); before, the peer the
  // first handshake datagram named, which a handshake datagram names when
  // none is known.
  bool dtls_source_allowed(std::span<const uint8_t> bytes, const util::SocketAddress& source);
  // Acts once on an association's outcome: the first one's keys become the
  // stream's SRTP session (Secured), its failure a Failed event; a second
  // one's keys replace the running keys in place (Secured), its failure
  // drops it silently.
  void install_srtp_keys();
  // The DTLS timer step of both associations, then install_srtp_keys.
  void dtls_timers(util::Instant now);
  // At the end of the call's media: both associations send close_notify,
  // which poll_transmit then hands out.
  void close_dtls();
  std::optional<util::Instant> dtls_deadline() const;
  const DtlsSlot* dtls() const { return dtls_.get(); }
  const DtlsSlot* dtls_next() const { return dtls_next_.get(); }

  // --- Application rate ---
  std::expected<void, EngineError> set_app_rate(bool enable, uint32_t rate);
  uint32_t app_sample_rate() const;
  // Samples in one frame at app_sample_rate().
  uint64_t frame_samples() const;
  AppRateConverters* app_rate_converters();

  // --- Processor ---
  void attach_processor(std::unique_ptr<FrameProcessor> processor, uint64_t render_delay_samples);
  void detach_processor() { processor_.reset(); }
  bool has_processor() const { return processor_.has_value(); }
  // Tells the attached processor to forget what it learned and empties the
  // echo reference; false, and nothing is called, when none is attached.
  bool reset_processor();
  // The audio played out, for the echo reference.
  void record_played(std::span<const int16_t> samples);

  // --- Digits ---
  // Digits through the media: named events when the call agreed them, else tones.
  std::expected<size_t, EngineError> send_dtmf(std::string_view digits, util::Duration duration);
  // Digits as tones.
  std::expected<size_t, EngineError> queue_dtmf_digits(std::string_view digits, util::Duration duration);
  // One frame of the RFC 4733 sender: the event packet's length, or none.
  std::expected<std::optional<size_t>, EngineError> send_telephone_events(util::Instant now);
  void stop_dialling();
  DiallingReport dialling() const;

  // --- In-band analysis ---
  // At the start and at every newly agreed stream: moves the analysis to the
  // audio rate (rebuilding what depends on it, dropping waiting tone digits)
  // and applies the DTMF detection mode.
  void setup_detectors(uint32_t rate, bool named_events);
  void set_dtmf_detection(DtmfDetectionMode mode);
  // Installs progress analysis for the settings, or stops it.
  void detect_progress(std::optional<ProgressSettings> settings);
  // The call was answered: with progress analysis on and no answer noted
  // yet, notes the answer at the analysis clock's time; then a new
  // answering-machine detector starts from it when the settings ask for one,
  // else progress-tone detection ends.
  void note_answer();
  const InBandState& inband() const { return inband_; }

  // --- Consent tone ---
  std::expected<void, EngineError> set_consent_tone(std::optional<ConsentToneSettings> settings);
  void start_consent_tone();

  // --- Recording taps ---
  // A recording starting here is the hook of everything a recording brings
  // with it: the consent tone starts (when one is set) as it is stored.
  void set_recording(std::unique_ptr<CaptureRecording> recording);
  void end_recording(EngineError reason);
  bool recording() const { return recording_ != nullptr; }
  // The running recording, taken out (none when none runs); the consent
  // tone stops with it.
  std::unique_ptr<CaptureRecording> take_recording();
  // The next output of the session's SplitMix64 generator.
  uint64_t next_draw();
  void set_forks(std::unique_ptr<RecordingForks> forks) { forks_ = std::move(forks); }
  // The recording forks, taken out of the session (which copies nothing
  // more); null when it had none.
  std::unique_ptr<RecordingForks> take_forks() { return std::move(forks_); }
  RecordingForks* forks() { return forks_.get(); }
  // The oldest copy waiting for the recording server; null without forks
  // or when none waits. Valid until the next operation on the session.
  const ForkCopy* poll_recording() { return forks_ ? forks_->pop_copy() : nullptr; }

  // --- The agreed stream ---
  // What the description in force settled, and what became of each codec of
  // the call's catalogue; none before the engine starts the session from an
  // agreed description.
  const std::optional<AgreedStream>& agreed_stream() const { return agreed_stream_; }
  const std::vector<CodecCandidate>& codec_candidates() const { return codec_candidates_; }
  void set_agreed(AgreedStream stream, std::vector<CodecCandidate> candidates) {
    agreed_stream_ = std::move(stream);
    codec_candidates_ = std::move(candidates);
  }
  // --- Applying a newly agreed stream ---
  // The same codec agreed anew: the keying checked against the running one
  // (KeyingChanged, DtlsFingerprintChanged, UnusableKeying; the session is
  // then left as it was), G.729's Annex B switched to the outcome with the
  // silence switches (the call's silence suppression when Annex B is off), a
  // moved far end set on the stream with its receive side reset, changed
  // SDES keys installed, the stream, its RTCP destination, telephone events
  // and candidates stored, the detectors rebuilt, and the direction taken
  // (a direction that stops receiving clears the stall without an event; one
  // that starts receiving again, or a move, restarts the stall clock at now).
  std::expected<void, EngineError> update_agreed_stream(AgreedStream stream,
                                                        std::vector<CodecCandidate> candidates, bool annex_b,
                                                        bool silence_suppression, util::Instant now);
  // An ICE-lite session given the call's credentials when its fragment
  // differs: the responder takes them (the previous ones stay acceptable for
  // the change), and checks held for exactly these credentials are answered
  // when they arrived less than 39.5 s before now; other held checks are
  // dropped. Nothing for a session without ICE-lite.
  void take_lite_credentials(const std::string& ufrag, const std::string& password, util::Instant now);
  // Credentials of this end that the session's ICE also accepts checks for
  // before they are in force (an answer to a restart not yet complete);
  // none: no longer. The ICE-lite responder holds such checks until the
  // credentials are taken; the full agent claims and holds them until its
  // restart.
  void set_alternate_ice_credentials(std::optional<std::pair<std::string, std::string>> credentials);
  // The full agent takes the call's parameters in force: a restart when
  // this end's credentials changed since it last took them, then the far
  // end's ICE attributes of the agreed description, when it has them. The
  // agent's refusal is the result (RestartRequired when the far end changed
  // its credentials without a restart: the agent then keeps the old ones).
  // Nothing without a full agent.
  std::expected<void, nat::IceError> take_full_ice(const nat::IceCredentialsText& local,
                                                   const std::optional<nat::IceSdpAttributes>& far, util::Instant now);
  // The role the session's DTLS association runs; none without one.
  std::optional<dtls::DtlsRole> dtls_role() const;
  // --- Changing the codec in place ---
  // What a codec change takes: the new codec's instance and the RTP
  // stream's terms under it, the agreed stream it came from with its RTCP
  // feedback and text terms, the changed SDES keys, and the call's settings
  // that the session derives from the codec.
  struct CodecChange {
    media::CodecKind codec = media::CodecKind::Pcmu;
    CodecState codec_state;
    uint32_t frame_ms = 20;
    bool annex_b = false;
    bool silence_suppression = false;
    util::Duration render_delay{};
    rtp::StreamCodec stream;
    AgreedStream agreed;
    std::vector<CodecCandidate> candidates;
    std::optional<rtp::Negotiated> feedback;
    std::optional<TextTerms> text;
    KeyingUpdate keys;
  };
  // Runs the session on another codec with the same RTP stream (SSRC,
  // sequence numbers and SRTP contexts go on): the stream takes the new
  // payload numbers and clock and its receive side starts afresh, changed
  // keys are installed, a local recording is told the new rate (ending it
  // when it cannot follow), the detectors, an attached processor's buffers
  // (the processor reset) and everything sized by the frame are rebuilt,
  // RTCP restarts and the text stream is rebuilt.
  void change_codec(CodecChange change, util::Instant now);
  // The payload numbers of the agreed stream: this end's numbers of the
  // codec and of telephone events are what arrives, the far end's
  // telephone-event number is what is sent.
  void use_payload_numbers(const AgreedStream& agreed);
  // Where RTCP goes under an agreed arrangement.
  static RtcpTarget rtcp_target_of(const RtcpArrangement& rtcp);
  // --- Settings applied by the engine ---
  void set_holding(bool holding) { holding_ = holding; }
  void set_direction(MediaDirection direction) { direction_ = direction; }
  void set_media_socket(std::optional<util::SocketAddress> socket) { media_socket_ = socket; }
  const std::optional<util::SocketAddress>& media_socket() const { return media_socket_; }
  void set_relay_server(std::optional<util::SocketAddress> server) { relay_server_ = server; }

  // --- Reading ---
  rtp::RtpStream& rtp() { return rtp_; }
  const rtp::RtpStream& rtp() const { return rtp_; }
  CodecState& codec_state() { return codec_state_; }
  SessionIce& ice() { return ice_; }
  const TelephoneEventSender& telephone_events() const { return sender_; }
  const std::optional<rtp::TelephoneEventReceiver>& telephone_event_receiver() const {
    return telephone_event_receiver_;
  }
  const ToneDigitQueue& inband_digits() const { return inband_digits_; }
  const media::inband::DtmfGenerator& dtmf_generator() const { return dtmf_generator_; }
  const std::optional<ConsentToneSettings>& consent_tone_settings() const { return consent_settings_; }
  bool consent_tone_playing() const { return consent_tone_.has_value(); }
  uint64_t packets_sent() const { return packets_sent_; }
  // RTP packets dropped because they came from another address than the
  // one ICE chose (saturating).
  uint64_t packets_off_path() const { return packets_off_path_; }
  uint64_t octets_sent() const { return octets_sent_; }
  uint32_t frame_ticks() const { return frame_ticks_; }
  util::Instant started_at() const { return started_at_; }
  media::CodecKind codec() const { return codec_; }
  std::optional<uint32_t> app_rate() const { return app_rate_; }
  uint32_t loss_hint() const { return loss_hint_; }
  uint64_t fec_recoveries() const { return fec_recoveries_; }
  bool far_end_quiet() const { return far_end_quiet_; }
  bool stalled() const { return stalled_; }
  const std::optional<util::SocketAddress>& dtls_peer() const { return dtls_peer_; }
  const std::optional<nat::IceLitePath>& lite_path() const { return lite_path_; }

  // --- What the media views read ---
  MediaDirection direction() const { return direction_; }
  const RtcpTarget& rtcp_target() const { return rtcp_target_; }
  // The payload type telephone events are sent with; none when the call
  // agreed none.
  std::optional<uint8_t> telephone_event_payload_type() const { return telephone_event_payload_type_; }
  // The audio the local recording has taken; none while none runs.
  std::optional<util::Duration> recording_duration() const {
    if (!recording_) return std::nullopt;
    return recording_->written();
  }

  // --- Timers, RTCP and the end of media ---

  // The earliest of the session's deadlines; none when nothing is timed.
  std::optional<util::Instant> poll_timeout() const;
  // The timer step: ICE, text, the stall watchdog.
  void handle_timeout(util::Instant now);
  // An RTCP report when one is due.
  std::optional<MediaTransmit> poll_rtcp(util::Instant now);
  // When the call's media ends: the last telephone event, the sender
  // cleared, and an RTCP BYE.
  std::optional<MediaTransmit> farewell(util::Instant now);
  // The datagrams a retired agent leaves behind: its relays released, then
  // everything it has to send. Empty when `skip` is set.
  static std::vector<nat::IceTransmit> ice_farewell_datagrams(bool skip, FullSessionIce& ice, util::Instant now);
  // The pairs and relays ICE tried, relays last.
  std::vector<PathRecord> path_report() const;

  // --- Real-time text ---

  // At the start of media and at every agreed description: installs,
  // reshapes or drops the text stream.
  void setup_text_stream(const std::optional<AgreedText>& agreed, util::Instant now);
  // True when the datagram was taken as text of this call.
  bool receive_text(std::span<const uint8_t> datagram, const util::SocketAddress& source, util::Instant now);
  // The next text datagram and where it goes.
  std::optional<MediaTransmit> poll_text(util::Instant now);
  std::expected<void, EngineError> send_text(std::string_view text);
  // Reports the received text not yet reported as TextReceived.
  void flush_received_text();
  const std::optional<SessionText>& text() const { return text_; }

  // --- Reports and the RTCP restart ---

  // One entry, for the audio stream: its key exchange, and the suite while
  // an SRTP session runs.
  std::vector<StreamEncryption> encryption_report() const override;
  // The session's counters, the playout buffer's figures and the VoIP
  // metrics block as this end would send it; silent_for counts from the last
  // packet that arrived (from the start before any did).
  StreamStatistics stream_statistics(util::Instant now) const override;
  // After a newly agreed description: RTCP goes to `target` and starts again
  // from now, with the feedback terms when the description agreed them, its
  // first interval randomised by one fresh factor of the session's generator.
  void restart_rtcp(const RtcpTarget& target, const std::optional<rtp::Negotiated>& feedback, util::Instant now);

  // --- The audio device engine (call_media_participant.cpp) ---
  // The codec's frame in samples at its decode rate.
  uint64_t codec_frame_samples() const { return codec_frame_samples_; }
  // The loudspeaker-to-microphone delay of the devices; an attached
  // processor's echo reference takes it in samples at the decode rate.
  void set_render_delay(util::Duration delay);
  util::Duration render_delay() const { return render_delay_; }
  // The echo reference's delay in samples; none without a processor.
  std::optional<uint64_t> processor_render_delay() const {
    return processor_ ? std::optional<uint64_t>(processor_->render_delay) : std::nullopt;
  }

  // --- The stack's STUN switch (session_stun.cpp) ---
  // Whose a datagram handed to the stack is, by the session's ICE: a full
  // agent's claim on the media socket; for ICE-lite, a check to credentials
  // of a restart not yet applied or one from the far end of its path;
  // without ICE, one from the far end's RTP address (as described or as
  // latched) or from its own RTCP address.
  StunClaim claim_datagram(const util::SocketAddress& source, std::span<const uint8_t> bytes) override;
  // receive_datagram, counted as taken from Accepted on except a refused RTCP;
  // a TURN message whose payload the agent's relay unwrapped is taken
  // whatever the stream made of that payload (the first packet of a stream
  // is in probation, for instance).
  bool take_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now) override;
  // The relay over a stream of a full agent: relay_server while the session
  // runs one; its bytes and frames through receive_from_relay_stream, its
  // close told to the agent (then the ICE events drained, whatever the
  // session's ICE).
  std::optional<util::SocketAddress> relay_stream_server() override;
  RelayStreamRead read_relay_stream(std::span<const uint8_t> bytes, std::vector<uint8_t>& frame,
                                    util::Instant now) override;
  void relay_stream_closed(util::Instant now) override;

  // MediaSession.
  std::optional<util::SocketAddress> remote_address() const override;
  void set_wall_clock(const WallClock& clock) override {
    wall_clock_ = clock;
    ntp_base_ = clock.ntp;
    ntp_base_at_ = clock.at;
  }
  void handle_timers(util::Instant now) override;
  std::optional<util::Instant> next_timer() const override;

 private:
  // What receive_datagram made of a datagram, and whether the agent took a
  // TURN framing off the media it passed on.
  struct DatagramInput {
    MediaInput input;
    bool unwrapped = false;
  };
  DatagramInput sort_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  bool ice_without_path() const;
  // The pipeline on a frame at the codec's decode rate and, when it gives a
  // packet, the packet routed to the stream's far end.
  std::expected<std::optional<MediaTransmit>, EngineError> send_captured(std::span<const int16_t> samples,
                                                                         util::Instant now);
  static void top_up_transaction_ids(FullSessionIce& full);
  std::span<const uint8_t> packet_kind_buffer(PacketKind kind) const;
  // Pipeline steps.
  std::span<int16_t> run_processor(std::span<int16_t> frame);
  bool play_tones(std::span<int16_t> frame);
  void tap_recording(std::span<const int16_t> frame);
  std::expected<std::optional<size_t>, EngineError> encode_and_send(std::span<const int16_t> frame);
  std::optional<size_t> no_packet();
  void count_sent(uint64_t octets);
  void apply_dtmf_mode();
  bool sends() const { return direction_ == MediaDirection::SendRecv || direction_ == MediaDirection::SendOnly; }
  bool receives() const { return direction_ == MediaDirection::SendRecv || direction_ == MediaDirection::RecvOnly; }
  // Timers.
  std::optional<util::SocketAddress> rtcp_destination() const;
  bool rtcp_blocked() const;
  util::Instant stall_reference() const;
  // Text.
  void append_received_text(rtp::T140Receiver& receiver);
  void drop_text_stream();

  // Receive steps.
  bool ice_runs_without_selected_path() const;
  // Whether a datagram from `source` arrived on the path ICE chose: from the
  // far end of the pair, or from the TURN server of a relayed one.
  bool from_selected_path(const util::SocketAddress& source) const;
  // How long an RFC 4733 event of this many timestamp units lasted.
  util::Duration telephone_event_held(uint32_t duration) const;
  MediaInput receive_dtls(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  MediaInput receive_rtp(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now);
  void steer_loss_hint();
  // Playback steps.
  PlaybackKind produce_frame(std::span<int16_t> frame);
  PlaybackKind decode_packet(const rtp::PlayoutPacket& packet, std::span<int16_t> frame);
  PlaybackKind conceal(std::span<int16_t> frame);
  PlaybackKind rebuild_or_conceal(std::span<int16_t> frame);
  PlaybackKind g729_fill(std::span<int16_t> frame);
  void restart_concealment_history();
  bool g729_dtx_active() const;
  void analyse(std::span<const int16_t> frame);
  void analyse_at_rate(std::span<const int16_t> samples);
  void queue_due_inband_digits();

  friend struct CallMediaSessionTestAccess;

  rtp::RtpStream rtp_;
  SessionIce ice_;
  std::optional<util::SocketAddress> media_socket_;
  std::unique_ptr<DtlsSlot> dtls_;
  std::unique_ptr<DtlsSlot> dtls_next_;
  std::optional<util::SocketAddress> dtls_peer_;
  util::Instant started_at_;
  media::CodecKind codec_;
  CodecState codec_state_;
  uint64_t codec_frame_samples_;
  uint32_t frame_ticks_;
  MediaDirection direction_;
  std::optional<uint8_t> telephone_event_payload_type_;
  TelephoneEventSender sender_;
  ToneDigitQueue inband_digits_;
  media::inband::DtmfGenerator dtmf_generator_;
  uint32_t tone_rate_;
  std::vector<int16_t> tone_buffer_;
  std::optional<ConsentToneSettings> consent_settings_;
  std::optional<media::inband::TonePlayer> consent_tone_;
  std::optional<media::inband::TonePlayer> local_tone_;
  InBandState inband_;
  media::SpeechDetector speech_detector_;
  bool silence_suppression_;
  bool holding_ = false;
  bool held_audio_frames_;
  std::optional<ProcessorSlot> processor_;
  std::unique_ptr<CaptureRecording> recording_;
  std::unique_ptr<RecordingForks> forks_;
  std::vector<int16_t> frame_;    // the captured frame as the pipeline changes it
  std::vector<int16_t> silence_;  // zeros for the recording of a frame not sent
  std::vector<uint8_t> packet_buffer_;
  std::vector<uint8_t> rtcp_buffer_;
  std::vector<uint8_t> encode_buffer_;
  std::vector<uint8_t> wrap_buffer_;
  std::vector<uint8_t> ice_out_;
  std::vector<uint8_t> dtls_out_;
  uint64_t packets_sent_ = 0;
  uint64_t packets_off_path_ = 0;
  uint64_t octets_sent_ = 0;
  // --- Receive state (read by the timers) ---
  std::optional<util::Instant> last_rtp_at_;
  std::optional<util::Instant> last_rtcp_at_;
  // The stall clock counts from here when it is later than the last packet.
  std::optional<util::Instant> stall_clock_from_;
  bool stalled_ = false;
  uint64_t ntp_base_ = 0;
  util::Instant ntp_base_at_{};
  uint32_t loss_hint_ = 0;
  uint64_t last_report_id_ = 0;  // the count of far-end report blocks read at the last hint
  std::optional<rtp::TelephoneEventReceiver> telephone_event_receiver_;
  uint32_t telephone_event_rate_ = 8000;
  // The receive path's own.
  std::vector<uint8_t> receive_buffer_;  // a datagram being unprotected in place
  std::optional<util::SocketAddress> relay_server_;
  // Why the connection to relay_server_ could no longer be framed; none
  // while it can.
  std::optional<nat::TurnFramingError> relay_stream_failure_;
  // --- Timers ---
  std::optional<util::Duration> stall_after_;
  RtcpTarget rtcp_target_;
  uint64_t rtcp_rng_;
  // The random factor of the report interval running now: drawn at the
  // first due test after a report and kept until the next report, so that
  // testing often does not pull the interval towards its shortest draw.
  std::optional<double> rtcp_due_x_;
  // --- Real-time text ---
  std::optional<SessionText> text_;
  std::optional<nat::IceLitePath> lite_path_;
  std::optional<nat::IceLitePath> lite_path_event_;
  // The playback path's.
  uint8_t codec_payload_type_;
  bool other_law_payload_taken_;
  media::ComfortNoise comfort_noise_{media::ComfortNoise::kSessionSeed};
  bool far_end_quiet_ = false;
  media::SpeechDetector far_end_speech_;
  uint64_t fec_recoveries_ = 0;
  std::vector<int16_t> played_;  // one decoded frame
  std::optional<media::Resampler> analysis_resampler_;
  bool analysis_resampler_failed_ = false;
  std::vector<int16_t> analysis_buffer_;
  std::optional<uint32_t> app_rate_;
  std::optional<AppRateConverters> app_converters_;
  WallClock wall_clock_{};
  std::optional<AgreedStream> agreed_stream_;
  std::vector<CodecCandidate> codec_candidates_;
  // The audio device engine's.
  util::Duration render_delay_{};
};

// The codec's E-model impairment pair (ITU-T G.113) for the VoIP metrics:
// G.711 with concealment has Ie 0 and Bpl 25.1; other codecs have none, and
// their R factor and MOS read as unavailable.
rtp::EmodelInput codec_emodel(media::CodecKind codec);

// One step of the session's SplitMix64 generator as the factor in [0, 1)
// that randomises the first RTCP interval: the output's upper 32 bits, their
// lowest bit flipped by the output's top bit, over 2^32.
double rtcp_start_factor(uint64_t& state);

// A session for the agreed codec; the codec's error when it cannot be built.
std::expected<std::shared_ptr<CallMediaSession>, EngineError> make_call_media_session(
    uint32_t call, std::shared_ptr<MediaWakeList> wake_list, const CallMediaSetup& setup, rtp::RtpStream rtp,
    SessionIce ice = NoSessionIce{});

}  // namespace tavrin::engine
