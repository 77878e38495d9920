// Two stacks in one process calling each other over loopback UDP sockets:
// alice runs her audio in device mode, with a device engine over the
// loopback backend put on her stack through its internal seam (this build
// refuses device mode at creation), and bob in application mode. Each side
// has one socket for SIP and one for its call's media. The test thread
// polls both stacks, carries their SIP datagrams, hands every datagram that
// reaches a media socket to that call's media, and runs bob's audio in real
// time: one 400 Hz frame captured and sent, and one frame played, per 20 ms.
// Alice's frames come from the engine's pump, and its transmit callback
// sends them from her media socket on the pump's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/loopback_backend.hpp"
#include "ffi/device_audio.hpp"
#include "ffi/stack.hpp"
#include "support/c_stack_setup.hpp"
#include "support/socket_application.hpp"
#include "support/time_and_address.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {

// One device, the default for both directions.
inline constexpr const char* kHeadset = "device\thw:a\tHeadset\t1\t2\tio\n";

struct SeenAudioEvent {
  uint32_t change = 0;
  uint32_t role = 0;
};

// What the transmit callback saw: every record's members checked against
// what a packet of this call must carry, and the packets sent.
struct TransmitLog {
  std::mutex mutex;
  size_t packets = 0;
  size_t sent = 0;
  // Records whose size, call, protocol, reserved or destination were not
  // what the call's packets carry.
  size_t malformed = 0;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  std::string destination;
};

struct DeviceCallEnd {
  explicit DeviceCallEnd(uint8_t seed) {
    entropy.fill(seed);
    media_seed.fill(static_cast<uint8_t>(seed + 1));
  }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<DeviceCallEnd*>(user_data);
    self->kinds.push_back(event->kind);
    if (event->kind == TAVRIN_EVENT_KIND_INCOMING_CALL) self->incoming = event->call;
    if (event->kind == TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED) {
      self->audio_events.push_back({event->payload.audio.change, event->payload.audio.role});
    }
  }

  bool saw(uint32_t kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
  bool saw_opened(uint32_t role) const {
    for (const SeenAudioEvent& event : audio_events) {
      if (event.change == TAVRIN_AUDIO_CHANGE_ROLE_OPENED && event.role == role) return true;
    }
    return false;
  }
  uint64_t now_ms() const { return util::monotonic_now().saturating_since(creation).as_millis(); }

  UdpSocket sip{addr("127.0.0.1:0")};
  UdpSocket media{addr("127.0.0.1:0")};
  std::string bind;
  std::string media_address;
  std::array<uint8_t, 32> entropy{};
  std::array<uint8_t, 32> media_seed{};
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t media_handle = TAVRIN_HANDLE_NONE;
  tavrin_handle_t incoming = TAVRIN_HANDLE_NONE;
  util::Instant creation;
  std::vector<uint32_t> kinds;
  std::vector<SeenAudioEvent> audio_events;
  // Media datagrams that reached this side's socket, and those its call
  // took for playout (tavrin_media_receive outcome 1), by source.
  size_t media_arrived = 0;
  size_t media_taken = 0;
  size_t arrived_from_peer = 0;
};

class DeviceCallPair {
 public:
  explicit DeviceCallPair(const char* codec) : codec_(codec) {}
  ~DeviceCallPair() {
    control->release_hangs();
    // The stacks go first: alice's engine stops its pump, whose callback
    // sends from her socket.
    for (DeviceCallEnd* end : {&alice, &bob}) {
      if (end->media_handle != TAVRIN_HANDLE_NONE) tavrin_media_release(end->media_handle);
      if (end->stack != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(end->stack);
    }
    EXPECT_TRUE(control->wait_quiet(std::chrono::seconds(5))) << "a loopback stream outlived the stacks";
  }
  DeviceCallPair(const DeviceCallPair&) = delete;
  DeviceCallPair& operator=(const DeviceCallPair&) = delete;

  // Both stacks, alice's engine over the loopback headset and the accounts.
  void create() {
    for (DeviceCallEnd* end : {&alice, &bob}) {
      ASSERT_TRUE(end->sip.bound() && end->media.bound());
      end->bind = end->sip.local().to_string();
      end->media_address = end->media.local().to_string();
      tavrin_stack_config_t c =
          loopback_stack_config(&DeviceCallEnd::on_event, end, end->entropy.data(), end->media_seed.data());
      c.bind_address = end->bind.c_str();
      c.bind_address_len = end->bind.size();
      c.codecs = codec_;
      c.codecs_len = std::strlen(codec_);
      ASSERT_EQ(tavrin_stack_create(&c, &end->stack), TAVRIN_STATUS_OK) << last_error();
      auto stack = ffi::stack_registry().resolve(end->stack);
      ASSERT_TRUE(stack.has_value());
      end->creation = (*stack)->state().creation;
      if (end == &alice) {
        ASSERT_TRUE(control->load_script(kHeadset).has_value());
        ffi::DeviceAudioSetup setup;
        setup.engine.probe_ms = 1000;
        setup.engine.own_device = {true, true, true};
        setup.backend = std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control));
        setup.clock = util::monotonic_now;
        setup.transmit = &DeviceCallPair::on_transmit;
        setup.transmit_user_data = this;
        (*stack)->set_audio_engine(ffi::make_device_engine(std::move(setup)));
      }
      add_account(*end, end == &alice ? "alice" : "bob");
    }
  }

  // alice places a call with her media socket's address; bob answers with
  // his once it rings; the pair runs until both media started, alice's
  // microphone and speaker opened and both ends hold media handles.
  void connect() {
    const std::string target = "sip:bob@" + bob.bind;
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = target.c_str();
    c.target_len = target.size();
    c.destination = bob.bind.c_str();
    c.destination_len = bob.bind.size();
    c.media_address = alice.media_address.c_str();
    c.media_address_len = alice.media_address.size();
    ASSERT_EQ(tavrin_call_place(alice.stack, alice.account, &c, &alice.call, alice.now_ms()), TAVRIN_STATUS_OK)
        << last_error();
    {
      std::lock_guard lock(transmits.mutex);
      transmits.call = alice.call;
      transmits.destination = bob.media_address;
    }
    ASSERT_TRUE(run_until([&] { return bob.incoming != TAVRIN_HANDLE_NONE; }, 5000));
    bob.call = bob.incoming;
    tavrin_call_config_t answer{};
    answer.size = sizeof answer;
    answer.media_address = bob.media_address.c_str();
    answer.media_address_len = bob.media_address.size();
    ASSERT_EQ(tavrin_call_answer_with(bob.stack, bob.call, &answer, bob.now_ms()), TAVRIN_STATUS_OK) << last_error();
    ASSERT_TRUE(run_until(
        [&] {
          return alice.saw(TAVRIN_EVENT_KIND_MEDIA_STARTED) && bob.saw(TAVRIN_EVENT_KIND_MEDIA_STARTED) &&
                 alice.saw_opened(TAVRIN_AUDIO_ROLE_MICROPHONE) && alice.saw_opened(TAVRIN_AUDIO_ROLE_SPEAKER);
        },
        5000))
        << "media started at alice " << alice.saw(TAVRIN_EVENT_KIND_MEDIA_STARTED) << ", at bob "
        << bob.saw(TAVRIN_EVENT_KIND_MEDIA_STARTED) << "; audio events at alice " << alice.audio_events.size();
    for (DeviceCallEnd* end : {&alice, &bob}) {
      ASSERT_EQ(tavrin_call_media(end->stack, end->call, &end->media_handle), TAVRIN_STATUS_OK) << last_error();
    }
    size_t frame = 0;
    ASSERT_EQ(tavrin_media_playback(bob.media_handle, nullptr, 0, &frame, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    bob_frame_ = frame;
    bob_rate_ = static_cast<uint32_t>(frame * 50);
    // 20 ms of 400 Hz is 8 whole cycles: every frame is the same.
    bob_tone_ = tone(frame, 400, 8000, bob_rate_);
    bob_started_ = std::chrono::steady_clock::now();
  }

  // One round: both stacks polled and their SIP carried, the media sockets
  // emptied into the calls, and bob's frames due by now sent and played.
  void step() {
    for (DeviceCallEnd* end : {&alice, &bob}) {
      ASSERT_EQ(tavrin_stack_poll(end->stack, end->now_ms(), nullptr), TAVRIN_STATUS_OK) << last_error();
      for (;;) {
        TakenTransmit out = take_transmit(end->stack);
        ASSERT_EQ(out.status, TAVRIN_STATUS_OK) << last_error();
        if (out.bytes.empty()) break;
        auto destination = util::SocketAddress::parse(out.destination);
        ASSERT_TRUE(destination.has_value()) << out.destination;
        ASSERT_TRUE(end->sip.send_to(
            std::span(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size()), *destination));
      }
    }
    for (DeviceCallEnd* end : {&alice, &bob}) {
      while (auto datagram = end->sip.receive(util::Duration::zero())) {
        const std::string from = datagram->source.to_string();
        ASSERT_EQ(tavrin_stack_receive_datagram(end->stack, TAVRIN_TRANSPORT_MAIN, datagram->bytes.data(),
                                                datagram->bytes.size(), from.c_str(), from.size(), nullptr, 0,
                                                end->now_ms()),
                  TAVRIN_STATUS_OK)
            << last_error();
      }
      DeviceCallEnd& peer = end == &alice ? bob : alice;
      while (auto datagram = end->media.receive(util::Duration::zero())) {
        ++end->media_arrived;
        if (datagram->source == peer.media.local()) ++end->arrived_from_peer;
        if (end->media_handle == TAVRIN_HANDLE_NONE) continue;
        const std::string from = datagram->source.to_string();
        uint32_t outcome = 0;
        const uint32_t status = tavrin_media_receive(end->media_handle, datagram->bytes.data(),
                                                     datagram->bytes.size(), from.c_str(), from.size(),
                                                     end->now_ms(), &outcome);
        if (status == TAVRIN_STATUS_WRONG_STATE) {
          media_ended(*end);
          continue;
        }
        ASSERT_EQ(status, TAVRIN_STATUS_OK) << last_error();
        if (outcome == 1) ++end->media_taken;
      }
    }
    if (bob.media_handle != TAVRIN_HANDLE_NONE) run_bob();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Steps until `done` holds or `ms` milliseconds have passed.
  bool run_until(const std::function<bool()>& done, uint64_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      step();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }
  void run_for(uint64_t ms) {
    (void)run_until([] { return false; }, ms);
  }

  size_t transmitted() {
    std::lock_guard lock(transmits.mutex);
    return transmits.sent;
  }

  size_t bob_frame() const { return bob_frame_; }
  uint32_t bob_rate() const { return bob_rate_; }

  DeviceCallEnd alice{0x41};
  DeviceCallEnd bob{0x62};
  std::shared_ptr<audio::LoopbackControl> control = std::make_shared<audio::LoopbackControl>();
  TransmitLog transmits;
  // What bob played, one frame per 20 ms since his media started.
  std::vector<int16_t> heard_by_bob;

 private:
  static void on_transmit(const tavrin_audio_transmit_t* packet, void* user_data) {
    auto* self = static_cast<DeviceCallPair*>(user_data);
    TransmitLog& log = self->transmits;
    std::lock_guard lock(log.mutex);
    ++log.packets;
    const std::string destination(packet->destination, packet->destination_len);
    if (packet->size != sizeof(tavrin_audio_transmit_t) || packet->call != log.call ||
        packet->protocol != TAVRIN_TRANSPORT_UDP || packet->reserved != 0 || destination != log.destination) {
      ++log.malformed;
      return;
    }
    auto to = util::SocketAddress::parse(destination);
    if (to && self->alice.media.send_to(std::span(packet->payload, packet->payload_len), *to)) ++log.sent;
  }

  // The call's media is over (it hung up): its handle goes.
  static void media_ended(DeviceCallEnd& end) {
    tavrin_media_release(end.media_handle);
    end.media_handle = TAVRIN_HANDLE_NONE;
  }

  void add_account(DeviceCallEnd& end, const std::string& user) {
    const std::string aor = "sip:" + user + "@" + end.bind;
    const std::string registrar = "sip:" + end.bind;
    tavrin_account_config_t c = alice_account_config();
    c.aor = aor.c_str();
    c.aor_len = aor.size();
    c.registrar = registrar.c_str();
    c.registrar_len = registrar.size();
    c.contact = aor.c_str();
    c.contact_len = aor.size();
    ASSERT_EQ(tavrin_account_add(end.stack, &c, &end.account), TAVRIN_STATUS_OK) << last_error();
  }

  // bob keeps pace with the clock: every 20 ms since his media started one
  // frame of the 400 Hz tone is captured and sent, and one is played.
  void run_bob() {
    const auto elapsed = std::chrono::steady_clock::now() - bob_started_;
    const auto due = static_cast<size_t>(elapsed / std::chrono::milliseconds(20));
    std::vector<int16_t> frame(bob_frame_);
    while (bob_frames_ < due) {
      std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_media_packet_t p{};
      p.size = sizeof p;
      p.data = storage.data();
      p.capacity = storage.size();
      p.destination = destination;
      p.destination_capacity = sizeof destination;
      const uint32_t status =
          tavrin_media_capture(bob.media_handle, bob.now_ms(), bob_tone_.data(), bob_tone_.size(), &p);
      if (status == TAVRIN_STATUS_WRONG_STATE) {
        media_ended(bob);
        return;
      }
      ASSERT_EQ(status, TAVRIN_STATUS_OK) << last_error();
      if (p.len != 0) {
        auto to = util::SocketAddress::parse(std::string_view(destination, p.destination_len));
        ASSERT_TRUE(to.has_value());
        ASSERT_TRUE(bob.media.send_to(std::span(storage.data(), p.len), *to));
      }
      ASSERT_EQ(tavrin_media_playback(bob.media_handle, frame.data(), frame.size(), nullptr, nullptr),
                TAVRIN_STATUS_OK)
          << last_error();
      heard_by_bob.insert(heard_by_bob.end(), frame.begin(), frame.end());
      ++bob_frames_;
    }
  }

  const char* codec_;
  size_t bob_frame_ = 0;
  uint32_t bob_rate_ = 0;
  size_t bob_frames_ = 0;
  std::vector<int16_t> bob_tone_;
  std::chrono::steady_clock::time_point bob_started_;
};

}  // namespace tavrin::test
