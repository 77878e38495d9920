// Fuzz target for a running call media session: datagrams of every kind
// (RTP with a fuzzed header and payload, RTCP, STUN, DTLS, anything), frames
// captured and frames played, TURN relay datagrams, ICE events and the
// passing of time with the timers it brings due, in the order the input gives. Input: one byte of options
// (codec, ICE arm, telephone events, in-band DTMF detection, application
// rate, SRTP), then operations, each a byte naming it and its arguments.
//
// Properties: every receive outcome is one of MediaInput's numbers; an
// accepted packet adds one to the stream's received count and nothing else
// adds more; every pull fills exactly one frame of the buffer and leaves the
// rest alone, with one of the four PlaybackKinds; the loss hint stays within
// 30 %; counters never go down (no silent wrap); FEC recoveries never exceed
// the pulls; one operation queues a bounded number of events, so the queue
// stays bounded when the engine drains it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/session/call_media_session.hpp"
#include "nat/ice/ice_agent.hpp"
#include "nat/ice/ice_records.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_session.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

util::SocketAddress address(uint8_t choice) {
  switch (choice % 4) {
    case 0: return *util::SocketAddress::parse("192.0.2.20:5004");
    case 1: return *util::SocketAddress::parse("192.0.2.20:6000");
    case 2: return *util::SocketAddress::parse("198.51.100.9:7000");
    default: return *util::SocketAddress::parse("[2001:db8::20]:5004");
  }
}

// A bytes reader over the input that gives zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size - at);
    const std::span<const uint8_t> out(data + at, n);
    at += n;
    return out;
  }
};

// The full ICE agent as the fuzzer plays it: what it makes of a datagram and
// the events it raises come from the input.
class FuzzAgent : public nat::IceAgent {
 public:
  std::optional<nat::IcePath> path;
  nat::IceReceive answer{};
  std::deque<nat::IceEvent> events;

  std::optional<nat::IcePath> send_path(size_t, uint16_t) const override { return path; }
  std::optional<nat::IceWrapped> wrap_for_path(size_t, uint16_t, std::span<const uint8_t> payload,
                                               std::span<uint8_t> out, util::Instant) override {
    if (!path || payload.size() > out.size()) return std::nullopt;
    std::copy(payload.begin(), payload.end(), out.begin());
    return nat::IceWrapped{path->remote, payload.size(), false};
  }
  std::optional<nat::IceTransmit> poll_transmit(util::Instant) override { return std::nullopt; }
  size_t transaction_ids_wanted() const override { return wanted; }
  void supply_transaction_id(std::span<const uint8_t, nat::kIceTransactionIdSize>) override {
    if (wanted > 0) --wanted;
  }
  ice::IceClaim claims_datagram(const util::SocketAddress&, const util::SocketAddress&,
                                std::span<const uint8_t>) const override {
    return ice::IceClaim::NotOurs;
  }
  nat::IceReceive receive(const util::SocketAddress&, const util::SocketAddress&, std::span<const uint8_t>,
                          util::Instant) override {
    return answer;
  }
  nat::IceReceive receive_relay_datagram(const util::SocketAddress&, const util::SocketAddress&,
                                         std::span<const uint8_t>, util::Instant) override {
    return answer;
  }
  // The bytes appended last come out as one frame, which the agent reads
  // as it reads a relayed datagram.
  bool append_relay_stream(const util::SocketAddress&, const util::SocketAddress&,
                           std::span<const uint8_t> bytes) override {
    stream_bytes.assign(bytes.begin(), bytes.end());
    return true;
  }
  std::expected<std::optional<nat::IceReceive>, nat::TurnFramingError> receive_relay_stream(
      const util::SocketAddress&, const util::SocketAddress&, std::vector<uint8_t>& frame, util::Instant) override {
    frame = std::move(stream_bytes);
    stream_bytes.clear();
    if (frame.empty()) return std::optional<nat::IceReceive>{};
    return std::optional<nat::IceReceive>{answer};
  }
  void relay_stream_closed(const util::SocketAddress&, const util::SocketAddress&, util::Instant) override {}
  std::expected<void, nat::IceError> set_remote_stream(size_t, const nat::IceSdpAttributes&, util::Instant) override {
    return {};
  }
  std::expected<void, nat::IceError> restart(const nat::IceCredentialsText&) override { return {}; }
  void announce_credentials(std::optional<nat::IceCredentialsText>) override {}
  std::vector<nat::SdpCandidate> local_candidates(size_t) const override { return {}; }
  std::optional<nat::IcePath> selected_pair(size_t, uint16_t) const override { return std::nullopt; }
  std::vector<std::shared_ptr<nat::SharedRelay>> live_relays() const override { return {}; }
  std::vector<nat::BareRelay> into_live_relays() override { return {}; }
  std::optional<util::Instant> poll_timeout() const override { return std::nullopt; }
  void handle_timeout(util::Instant) override {}
  void release_relays(util::Instant) override {}
  std::vector<nat::PathCandidateRecord> path_candidates(size_t) const override { return {}; }
  std::vector<nat::RelaySummary> relay_summaries() const override { return {}; }
  std::optional<nat::IceEvent> poll_event() override {
    if (events.empty()) return std::nullopt;
    nat::IceEvent next = events.front();
    events.pop_front();
    return next;
  }
  size_t wanted = 0;
  std::vector<uint8_t> stream_bytes;
};

constexpr media::CodecKind kCodecs[] = {media::CodecKind::Pcmu, media::CodecKind::Pcma, media::CodecKind::G722,
                                        media::CodecKind::G729, media::CodecKind::Opus, media::CodecKind::L16_16000};
constexpr uint8_t kPayloadTypes[] = {0, 8, 9, 18, 96, 97};
constexpr uint8_t kEventPayloadType = 101;

srtp::SrtpSession srtp_session() {
  srtp::SrtpParams params;
  params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  const std::vector<uint8_t> key(16, 3), salt(14, 4);
  return srtp::SrtpSession(params, srtp::SrtpMasterKey(key, salt), params, srtp::SrtpMasterKey(key, salt));
}

bool known_input(engine::MediaInput input) {
  const auto n = static_cast<uint8_t>(input);
  return n <= 8 || n == 10 || (n >= 12 && n <= 17);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size};
  const uint8_t options = in.byte();
  const size_t codec_index = options % 6;
  const media::CodecKind codec = kCodecs[codec_index];
  const uint8_t payload_type = kPayloadTypes[codec_index];
  const uint8_t ice_arm = (options >> 3) % 3;
  const bool events = options & 0x20;
  const bool keyed = options & 0x40;

  rtp::RtpStreamConfig config;
  config.remote = address(0);
  config.accepted_payload_types.set(payload_type);
  config.accepted_payload_types.set(13);
  config.accepted_payload_types.set(kEventPayloadType);
  if (codec == media::CodecKind::Pcmu) config.accepted_payload_types.set(8);
  config.cname = "tavrin@192.0.2.10";
  config.rtcp_bandwidth = 200;
  config.ssrc = 0x5e55a11d;
  config.clock_rate = codec == media::CodecKind::Opus ? 48000 : codec == media::CodecKind::L16_16000 ? 16000 : 8000;
  const uint32_t ticks = config.clock_rate / 50;
  config.playout = {.frame_ticks = ticks, .capacity = 64, .min_delay = 1, .initial_delay = 2, .max_delay = 25};
  config.payload_type = payload_type;
  rtp::RtpStream stream = keyed ? rtp::RtpStream::with_srtp_session(config, 0.5, srtp_session())
                                : rtp::RtpStream(config, 0.5);

  engine::SessionIce ice = engine::NoSessionIce{};
  FuzzAgent* agent = nullptr;
  if (ice_arm == 1) {
    ice = engine::LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 77)};
  } else if (ice_arm == 2) {
    auto owned = std::make_unique<FuzzAgent>();
    agent = owned.get();
    ice = engine::FullSessionIce{std::move(owned), endpoint::SeededRng(std::array<uint8_t, 32>{9}, false), 0};
  }
  engine::CallMediaSetup setup{.codec = codec, .frame_ms = 20};
  setup.stall_after = util::Duration::from_secs(5);
  setup.rtcp_rng = options;
  if (events) setup.telephone_event_payload_type = kEventPayloadType;
  auto made = engine::make_call_media_session(1, nullptr, setup, std::move(stream), std::move(ice));
  check(made.has_value());
  engine::CallMediaSession& session = **made;
  session.set_media_socket(*util::SocketAddress::parse("10.0.0.1:4000"));
  session.set_relay_server(*util::SocketAddress::parse("203.0.113.1:3478"));
  if (options & 0x80) session.set_dtmf_detection(engine::DtmfDetectionMode::Always);
  if (options & 0x04) {
    check(session.set_app_rate(true, 48000).has_value());
  }

  const size_t frame = static_cast<size_t>(session.frame_samples());
  std::vector<int16_t> captured(frame);
  std::vector<int16_t> played(frame + 16);
  std::vector<uint8_t> packet(2048);
  std::vector<uint8_t> relay_out;
  uint64_t now_ms = 1000;
  uint64_t pulls = 0;
  uint64_t received = 0, packets_sent = 0, octets_sent = 0, fec = 0;
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  size_t operations = 0;
  size_t refused = 0;
  size_t taken = 0;
  while (in.more() && operations < 4000) {
    ++operations;
    const uint8_t op = in.byte();
    const util::Instant now = util::Instant::from_offset(util::Duration::from_millis(now_ms));
    const uint64_t received_before = session.rtp().received();
    bool datagram = false;
    engine::MediaInput input = engine::MediaInput::Malformed;
    switch (op % 9) {
      case 0: {  // RTP: a header from the input, the sequence mostly in order
        const uint8_t shape = in.byte();
        sequence = static_cast<uint16_t>(sequence + (shape & 3));  // 0 repeats, 2 and 3 skip
        timestamp += ticks;
        const uint8_t pt = shape & 0x40 ? in.byte() & 0x7f : (shape & 0x20 ? kEventPayloadType : payload_type);
        const std::span<const uint8_t> payload = in.bytes(in.byte() * 4u);
        rtp::RtpHeader header{.payload = payload, .timestamp = timestamp, .ssrc = 0x11223344,
                              .sequence = sequence, .payload_type = pt, .marker = (shape & 0x10) != 0};
        auto length = header.write(packet);
        if (!length) break;
        size_t total = *length;
        if (keyed) {
          srtp::SrtpSession far = srtp_session();
          auto protected_length = far.protect_rtp(packet, total);
          if (!protected_length) break;
          total = *protected_length;
        }
        input = session.receive_datagram(std::span(packet).first(total), address(shape >> 7 ? in.byte() : 0), now);
        datagram = true;
        break;
      }
      case 1:  // any datagram
      case 2: {
        const auto source = address(in.byte());
        const std::span<const uint8_t> bytes = in.bytes(in.u16() % 1600);
        input = session.receive_datagram(bytes, source, now);
        datagram = true;
        break;
      }
      case 3: {  // a captured frame
        const uint8_t level = in.byte();
        for (size_t i = 0; i < frame; ++i) captured[i] = static_cast<int16_t>((i * level * 37) & 0x3fff);
        (void)session.capture(captured, now);
        break;
      }
      case 4: {  // a pulled frame into a buffer longer or shorter than a frame
        const size_t length = std::min<size_t>(played.size(), frame + (in.byte() % 32) - 8);
        std::fill(played.begin(), played.end(), int16_t{0x5a5a});
        const engine::PlaybackKind kind = session.playback(std::span(played).first(length));
        check(static_cast<uint8_t>(kind) <= 3);
        const size_t filled = std::min(length, frame);
        check(std::all_of(played.begin() + static_cast<ptrdiff_t>(filled), played.end(),
                          [](int16_t s) { return s == 0x5a5a; }));
        ++pulls;
        break;
      }
      case 5: {  // time passes: the timers that fell due run, and a report goes when due
        now_ms += 1 + in.byte() * 4u;
        const util::Instant later = util::Instant::from_offset(util::Duration::from_millis(now_ms));
        if (auto due = session.poll_timeout(); due && *due <= later) session.handle_timeout(later);
        if (auto report = session.poll_rtcp(later)) check(!report->payload.empty());
        break;
      }
      case 6: {  // the TURN relay, as a datagram or stream bytes
        const std::span<const uint8_t> bytes = in.bytes(in.byte() * 4u);
        if (in.byte() & 1) {
          session.receive_from_relay(bytes, now);
        } else {
          (void)session.receive_from_relay_stream(bytes, relay_out, now);
          check(relay_out.size() <= bytes.size());
        }
        break;
      }
      case 7: {  // the ICE agent's answer and events
        if (agent == nullptr) break;
        const uint8_t what = in.byte();
        agent->answer = nat::IceReceive{.kind = static_cast<nat::IceReceive::Kind>(what % 3),
                                        .start = in.byte(),
                                        .end = in.u16()};
        if (what & 0x08) agent->path = nat::IcePath{address(1), address(what >> 4)};
        if (what & 0x10) agent->path.reset();
        if (what & 0x20) {
          agent->events.push_back(nat::IceEvent{.kind = static_cast<nat::IceEventKind>(in.byte() % 7),
                                                .local = address(1),
                                                .remote = address(in.byte())});
        }
        agent->wanted = what >> 6;
        session.drain_ice_events();
        break;
      }
      default: {  // RTCP: an RR about our stream with a fuzzed fraction, or raw
        std::vector<uint8_t> rr = {0x81, 201, 0, 7, 0x11, 0x22, 0x33, 0x44, 0x5e, 0x55, 0xa1, 0x1d, in.byte()};
        rr.resize(32, 0);
        input = session.receive_datagram(rr, address(0), now);
        datagram = true;
        break;
      }
    }
    if (datagram) {
      check(known_input(input));
      (media_input_taken(input) ? taken : refused) += 1;
    }
    const uint64_t received_now = session.rtp().received();
    check(received_now >= received_before && received_now - received_before <= 1);
    // Counters only grow.
    check(received_now >= received);
    check(session.packets_sent() >= packets_sent && session.octets_sent() >= octets_sent);
    check(session.fec_recoveries() >= fec && session.fec_recoveries() <= pulls);
    received = received_now;
    packets_sent = session.packets_sent();
    octets_sent = session.octets_sent();
    fec = session.fec_recoveries();
    check(session.loss_hint() <= 30);
    // What the engine would drain: a bounded number per operation.
    size_t queued = 0;
    while (session.pop_event()) ++queued;
    check(queued <= 40);
  }
  check(taken + refused <= operations);
  // The end of media: the last telephone event and the BYE.
  (void)session.farewell(util::Instant::from_offset(util::Duration::from_millis(now_ms)));
  size_t queued = 0;
  while (session.pop_event()) ++queued;
  check(queued <= 40);
  return 0;
}
