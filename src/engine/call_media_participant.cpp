#include "engine/call_media_participant.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "engine/media_session.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "engine/call_setup.hpp"

namespace tavrin::engine {

namespace {

constexpr size_t kPacketCapacity = 1500;
constexpr size_t kDestinationCapacity = 64;
// The C interface's transport numbers a packet names.
constexpr uint32_t kUdp = 1;
constexpr uint32_t kTcp = 2;

uint32_t transport_of(const MediaTransmit& transmit) { return transmit.over_stream ? kTcp : kUdp; }

// The thread's reusable packet: its payload keeps its storage from packet
// to packet, and the destination's text is written again only when the
// destination changes.
struct PacketBuffer {
  audio::AudioPacket packet;
  std::optional<util::SocketAddress> written_for;
  bool borrowed = false;

  // "a.b.c.d:port" written into the string's own storage, so packets to
  // several calls in turn allocate nothing; other forms take the address's
  // text.
  void write_destination(const util::SocketAddress& address) {
    if (!address.ip.is_v4()) {
      packet.destination.assign(address.to_string());
      return;
    }
    std::string& text = packet.destination;
    text.clear();
    std::array<char, 8> digits{};
    auto append_number = [&](unsigned value) {
      const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
      text.append(digits.data(), written.ptr);
    };
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) text.push_back('.');
      append_number(address.ip.octets()[i]);
    }
    text.push_back(':');
    append_number(address.port);
  }

  void copy(const MediaTransmit& transmit) {
    if (packet.destination.capacity() < kDestinationCapacity) packet.destination.reserve(kDestinationCapacity);
    if (packet.payload.capacity() < kPacketCapacity) packet.payload.reserve(kPacketCapacity);
    packet.protocol = transport_of(transmit);
    if (written_for != transmit.destination) {
      write_destination(transmit.destination);
      written_for = transmit.destination;
    }
    packet.payload.assign(transmit.payload.begin(), transmit.payload.end());
  }
};

thread_local PacketBuffer tls_packet;

// The session entered for one operation, or nothing when it is gone, ended,
// not a call's media, or already held by this thread.
struct Entered {
  MediaEntry entry;
  CallMediaSession& session;
};

std::optional<Entered> enter(const std::weak_ptr<MediaSession>& weak) {
  std::expected<MediaEntry, MediaRefusal> entry = enter_media(weak);
  if (!entry) return std::nullopt;
  auto* session = dynamic_cast<CallMediaSession*>(&entry->session());
  if (session == nullptr) return std::nullopt;
  return Entered{std::move(*entry), *session};
}

class CallMediaAdapter final : public audio::AudioParticipant {
 public:
  explicit CallMediaAdapter(std::weak_ptr<MediaSession> session) : session_(std::move(session)) {}

  std::optional<uint32_t> sample_rate() override {
    std::optional<Entered> in = enter(session_);
    if (!in) return std::nullopt;
    return codec_decode_rate(in->session.codec());
  }

  std::optional<size_t> frame_samples() override {
    std::optional<Entered> in = enter(session_);
    if (!in) return std::nullopt;
    return static_cast<size_t>(in->session.codec_frame_samples());
  }

  audio::CapturedPacket capture(std::span<const int16_t> frame, util::Instant now) override {
    std::optional<Entered> in = enter(session_);
    if (!in) return {.gone = true, .packet = std::nullopt};
    audio::CapturedPacket out;
    auto sent = in->session.capture_frame(frame, now);
    if (sent && *sent) {
      out.packet = audio::AudioPacket{.protocol = transport_of(**sent),
                                      .destination = (*sent)->destination.to_string(),
                                      .payload = std::vector<uint8_t>((*sent)->payload.begin(), (*sent)->payload.end())};
    }
    return out;
  }

  bool playback(std::span<int16_t> buffer) override {
    std::optional<Entered> in = enter(session_);
    if (!in) return true;
    (void)in->session.playback_frame(buffer);
    return false;
  }

  bool capture_into(uint64_t key, std::span<const int16_t> frame, util::Instant now,
                    audio::TransmitSink& sink) override {
    // A sink that comes back here on this thread gets a buffer of its own
    // rather than the one it is reading.
    PacketBuffer nested;
    PacketBuffer& buffer = tls_packet.borrowed ? nested : tls_packet;
    const bool outer = &buffer == &tls_packet;
    if (outer) buffer.borrowed = true;
    bool produced = false;
    {
      std::optional<Entered> in = enter(session_);
      if (!in) {
        if (outer) buffer.borrowed = false;
        return true;
      }
      auto sent = in->session.capture_frame(frame, now);
      if (sent && *sent) {
        buffer.copy(**sent);
        produced = true;
      }
    }  // unlocked, out of the held set, released
    if (produced) sink.transmit(key, buffer.packet);
    if (outer) buffer.borrowed = false;
    return false;
  }

  void set_render_delay(util::Duration delay) override {
    if (delay > kMostDeviceRenderDelay) return;
    std::optional<Entered> in = enter(session_);
    if (!in) return;
    in->session.set_render_delay(delay);
  }

 private:
  std::weak_ptr<MediaSession> session_;
};

}  // namespace

std::unique_ptr<audio::AudioParticipant> call_media_participant(audio::CallMediaParticipant call) {
  return std::make_unique<CallMediaAdapter>(std::move(call.session));
}

// The session's side, kept here with the adapter that uses it.
void CallMediaSession::set_render_delay(util::Duration delay) {
  render_delay_ = delay;
  if (processor_) processor_->render_delay = render_delay_samples(delay, codec_decode_rate(codec_));
}

}  // namespace tavrin::engine
