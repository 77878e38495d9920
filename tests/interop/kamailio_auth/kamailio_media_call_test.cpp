// A PCMU call with audio between two stacks driven through tavrin.h alone
// over real loopback UDP sockets, as applications drive them: each has a SIP
// socket and an RTP and an RTCP socket on the pair its stack reserved; both
// register with kamailio (record-routing proxy), alice calls bob's address
// of record through it, bob answers with his stack's own description. For
// two seconds each end captures a tone every 20 ms (alice 400 Hz, bob
// 1000 Hz), sends what capture and RTCP polls hand out from its media
// sockets, hands what they receive to tavrin_media_receive and plays a
// frame. tshark captures loopback throughout: its `rtp,streams` report
// shows one stream each way with the agreed payload type, no loss, no
// sequence problem; each end hears the other's tone and not its own.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "../../ffi/records/support_last_error.hpp"
#include "kamailio_peer.hpp"
#include "support/c_stack_setup.hpp"
#include "support/loopback_capture.hpp"
#include "support/media_call_pair.hpp"
#include "support/peer_programs.hpp"
#include "support/rtp_streams.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

std::string last_error() { return last_error_text(); }

util::SocketAddress address(const std::string& text) { return *util::SocketAddress::parse(text); }

struct Seen {
  uint32_t kind = 0;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
};

// One application: its stack and account, its SIP socket, and for its call
// the media handle and the RTP and RTCP sockets.
class Phone {
 public:
  Phone(uint8_t seed, const std::string& user, const std::string& password, const KamailioPeer& kamailio)
      : user_(user), password_(password), server_(kamailio.address()), sip_(address("127.0.0.1:0")) {
    bind_ = sip_.local().to_string();
    entropy_.fill(seed);
    media_seed_.fill(static_cast<uint8_t>(seed + 1));
    tavrin_stack_config_t c = loopback_stack_config(&Phone::on_event, this, entropy_.data(), media_seed_.data());
    c.bind_address = bind_.c_str();
    c.bind_address_len = bind_.size();
    // A block of ports no other test of this run uses.
    EXPECT_TRUE(ports_.held());
    c.rtp_port_min = ports_.first();
    c.rtp_port_max = ports_.last();
    EXPECT_EQ(tavrin_stack_create(&c, &stack), TAVRIN_STATUS_OK) << last_error();
    aor_ = "sip:" + user + "@sip.test";
    contact_ = "sip:" + user + "@" + bind_;
    server_text_ = server_.to_string();
    tavrin_account_config_t a{};
    a.size = sizeof a;
    auto text = [](const std::string& s, const char** p, size_t* n) {
      *p = s.c_str();
      *n = s.size();
    };
    text(aor_, &a.aor, &a.aor_len);
    text(registrar_, &a.registrar, &a.registrar_len);
    text(contact_, &a.contact, &a.contact_len);
    text(server_text_, &a.registrar_address, &a.registrar_address_len);
    text(user_, &a.auth_user, &a.auth_user_len);
    text(password_, &a.auth_password, &a.auth_password_len);
    EXPECT_EQ(tavrin_account_add(stack, &a, &account), TAVRIN_STATUS_OK) << last_error();
  }
  ~Phone() {
    if (media != TAVRIN_HANDLE_NONE) tavrin_media_release(media);
    tavrin_stack_destroy(stack);
  }

  // A pair of the stack's range whose two ports this application could
  // bind (another test may hold some), as "127.0.0.1:PORT".
  bool reserve_media() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      uint32_t port = 0;
      if (tavrin_stack_rtp_port_reserve(stack, &port) != TAVRIN_STATUS_OK) return false;
      auto rtp = std::make_unique<UdpSocket>(address("127.0.0.1:" + std::to_string(port)));
      auto rtcp = std::make_unique<UdpSocket>(address("127.0.0.1:" + std::to_string(port + 1)));
      if (rtp->bound() && rtcp->bound()) {
        rtp_ = std::move(rtp);
        rtcp_ = std::move(rtcp);
        media_address = "127.0.0.1:" + std::to_string(port);
        media_port = port;
        return true;
      }
      tavrin_stack_rtp_port_release(stack, port);
    }
    return false;
  }

  // The stack polled, its datagrams sent toward kamailio, and what its SIP
  // socket holds handed in.
  void signal(uint64_t now_ms) {
    ASSERT_EQ(tavrin_stack_poll(stack, now_ms, nullptr), TAVRIN_STATUS_OK) << last_error();
    flush();
    while (auto datagram = sip_.receive(util::Duration::from_millis(0))) {
      const std::string from = datagram->source.to_string();
      ASSERT_EQ(tavrin_stack_receive_datagram(stack, TAVRIN_TRANSPORT_MAIN, datagram->bytes.data(),
                                              datagram->bytes.size(), from.c_str(), from.size(), nullptr, 0, now_ms),
                TAVRIN_STATUS_OK)
          << last_error();
      flush();
    }
  }

  // One 20 ms step of the call's media: `frame` captured and sent, RTCP
  // when due, what arrived handed in, and one frame played into `heard`.
  void media_step(uint64_t now_ms, const int16_t* frame) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    ASSERT_EQ(tavrin_media_capture(media, now_ms, frame, 160, &p), TAVRIN_STATUS_OK) << last_error();
    if (p.len > 0) {
      ++sent;
      rtp_->send_to({p.data, p.len}, address(std::string(destination, p.destination_len)));
    }
    p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    ASSERT_EQ(tavrin_media_poll_rtcp(media, now_ms, &p), TAVRIN_STATUS_OK) << last_error();
    if (p.len > 0) rtcp_->send_to({p.data, p.len}, address(std::string(destination, p.destination_len)));
    for (UdpSocket* socket : {rtp_.get(), rtcp_.get()}) {
      while (auto datagram = socket->receive(util::Duration::from_millis(0))) {
        const std::string from = datagram->source.to_string();
        uint32_t outcome = 0;
        ASSERT_EQ(tavrin_media_receive(media, datagram->bytes.data(), datagram->bytes.size(), from.c_str(), from.size(),
                                       now_ms, &outcome),
                  TAVRIN_STATUS_OK)
            << last_error();
      }
    }
    std::vector<int16_t> played(160);
    ASSERT_EQ(tavrin_media_playback(media, played.data(), played.size(), nullptr, nullptr), TAVRIN_STATUS_OK)
        << last_error();
    heard.insert(heard.end(), played.begin(), played.end());
  }

  // The RTCP goodbyes of the ended call, sent from the RTCP socket.
  void send_farewells() {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    for (;;) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      tavrin_handle_t of = TAVRIN_HANDLE_NONE;
      ASSERT_EQ(tavrin_stack_poll_farewell(stack, &of, &p), TAVRIN_STATUS_OK) << last_error();
      if (p.len == 0) return;
      rtcp_->send_to({p.data, p.len}, address(std::string(destination, p.destination_len)));
    }
  }

  const Seen* first(uint32_t kind) const {
    for (const Seen& event : events) {
      if (event.kind == kind) return &event;
    }
    return nullptr;
  }
  uint32_t registration() const {
    uint32_t state = 0;
    tavrin_account_registration_state(stack, account, &state);
    return state;
  }

  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t media = TAVRIN_HANDLE_NONE;
  std::string media_address;
  uint32_t media_port = 0;
  std::vector<Seen> events;
  std::vector<int16_t> heard;
  uint64_t sent = 0;

 private:
  static void on_event(const tavrin_event_t* event, void* user_data) {
    static_cast<Phone*>(user_data)->events.push_back({event->kind, event->call});
  }
  void flush() {
    for (;;) {
      TakenTransmit t = take_transmit(stack);
      ASSERT_EQ(t.status, TAVRIN_STATUS_OK) << last_error();
      if (t.bytes.empty()) return;
      sip_.send_to({reinterpret_cast<const uint8_t*>(t.bytes.data()), t.bytes.size()}, server_);
    }
  }

  UdpPortBlock ports_;
  std::string user_, password_;
  util::SocketAddress server_;
  UdpSocket sip_;
  std::unique_ptr<UdpSocket> rtp_, rtcp_;
  std::string bind_, aor_, contact_, server_text_;
  const std::string registrar_ = "sip:sip.test";
  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
};

TEST(TwoStacksAudioThroughKamailio, APcmuCallOverUdpSocketsCarriesBothTonesWithoutLoss) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  Phone alice(0x41, "alice", "alicepw", kamailio);
  Phone bob(0x61, "bob", "bobpw", kamailio);
  const auto start = std::chrono::steady_clock::now();
  auto now_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // Both stacks signal until `done` or five seconds pass.
  auto signal_until = [&](const std::function<bool()>& done) {
    const uint64_t deadline = now_ms() + 5000;
    while (!done() && now_ms() < deadline) {
      alice.signal(now_ms());
      bob.signal(now_ms());
      if (::testing::Test::HasFatalFailure()) return false;
      ::usleep(2000);
    }
    return done();
  };
  for (Phone* phone : {&alice, &bob}) {
    ASSERT_EQ(tavrin_account_register(phone->stack, phone->account, now_ms()), TAVRIN_STATUS_OK) << last_error();
  }
  ASSERT_TRUE(signal_until([&] {
    return alice.registration() == TAVRIN_REGISTRATION_STATE_REGISTERED &&
           bob.registration() == TAVRIN_REGISTRATION_STATE_REGISTERED;
  })) << kamailio.log_tail();

  ASSERT_TRUE(alice.reserve_media());
  ASSERT_TRUE(bob.reserve_media());
  // Only this call's media ports: other tests' calls share loopback.
  RunDirectory directory("tavrin-kamailio-media");
  std::string filter = "udp and (";
  for (uint32_t port : {alice.media_port, alice.media_port + 1, bob.media_port, bob.media_port + 1}) {
    filter += (filter.ends_with("(") ? "port " : " or port ") + std::to_string(port);
  }
  LoopbackCapture capture(directory, filter + ")");
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  const std::string target = "sip:bob@sip.test";
  const std::string proxy = kamailio.address().to_string();
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.destination = proxy.c_str();
  c.destination_len = proxy.size();
  c.media_address = alice.media_address.c_str();
  c.media_address_len = alice.media_address.size();
  c.codecs = "PCMU";
  c.codecs_len = 4;
  ASSERT_EQ(tavrin_call_place(alice.stack, alice.account, &c, &alice.call, now_ms()), TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_TRUE(signal_until([&] { return bob.first(TAVRIN_EVENT_KIND_INCOMING_CALL) != nullptr; }))
      << kamailio.log_tail();
  bob.call = bob.first(TAVRIN_EVENT_KIND_INCOMING_CALL)->call;
  tavrin_call_config_t answer{};
  answer.size = sizeof answer;
  answer.media_address = bob.media_address.c_str();
  answer.media_address_len = bob.media_address.size();
  answer.codecs = "PCMU";
  answer.codecs_len = 4;
  ASSERT_EQ(tavrin_call_answer_with(bob.stack, bob.call, &answer, now_ms()), TAVRIN_STATUS_OK) << last_error();
  ASSERT_TRUE(signal_until([&] {
    return alice.first(TAVRIN_EVENT_KIND_MEDIA_STARTED) != nullptr && bob.first(TAVRIN_EVENT_KIND_MEDIA_STARTED) != nullptr;
  })) << kamailio.log_tail();
  for (Phone* phone : {&alice, &bob}) {
    ASSERT_EQ(tavrin_call_media(phone->stack, phone->call, &phone->media), TAVRIN_STATUS_OK) << last_error();
  }

  // Two seconds of audio on a 20 ms clock, signalling in between.
  constexpr size_t kFrames = 100;
  const std::vector<int16_t> from_alice = tone(160 * kFrames, 400, 8000, 8000);
  const std::vector<int16_t> from_bob = tone(160 * kFrames, 1000, 8000, 8000);
  const uint64_t media_start = now_ms();
  for (size_t k = 0; k < kFrames; ++k) {
    while (now_ms() < media_start + 20 * k) {
      alice.signal(now_ms());
      bob.signal(now_ms());
      ::usleep(1000);
    }
    alice.media_step(now_ms(), from_alice.data() + 160 * k);
    bob.media_step(now_ms(), from_bob.data() + 160 * k);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(tavrin_call_hangup(alice.stack, alice.call, now_ms()), TAVRIN_STATUS_OK) << last_error();
  ASSERT_TRUE(signal_until([&] {
    return alice.first(TAVRIN_EVENT_KIND_CALL_ENDED) != nullptr && bob.first(TAVRIN_EVENT_KIND_CALL_ENDED) != nullptr;
  }));
  signal_until([&] {
    return alice.first(TAVRIN_EVENT_KIND_MEDIA_STATISTICS) != nullptr &&
           bob.first(TAVRIN_EVENT_KIND_MEDIA_STATISTICS) != nullptr;
  });
  alice.send_farewells();
  bob.send_farewells();
  ::usleep(200000);
  capture.stop();

  // Each hears the other after the first half second, and not itself.
  struct Heard {
    const char* who;
    const Phone* phone;
    double other, own;
  };
  for (const Heard& h : {Heard{"alice", &alice, 1000, 400}, Heard{"bob", &bob, 400, 1000}}) {
    SCOPED_TRACE(h.who);
    const std::span<const int16_t> after = std::span<const int16_t>(h.phone->heard).subspan(4000);
    const double other = tone_share(after, h.other, 8000), own = tone_share(after, h.own, 8000);
    std::printf("%s hears %.0f Hz %.3f, its own %.0f Hz %.4f\n", h.who, h.other, other, h.own, own);
    EXPECT_GE(other, 0.9);
    EXPECT_LT(own, 0.01);
  }

  // One stream each way, PCMU, nothing lost, no sequence problem.
  std::string report;
  const std::vector<RtpStreamRow> streams = rtp_streams(capture.file(), &report);
  ASSERT_EQ(streams.size(), 2u) << report << (capture.stopped_cleanly() ? "" : "(tshark was killed)");
  for (const RtpStreamRow& stream : streams) {
    SCOPED_TRACE(stream.source + " to " + stream.destination);
    const bool from_alice_end = stream.source == alice.media_address;
    EXPECT_EQ(stream.destination, from_alice_end ? bob.media_address : alice.media_address) << report;
    EXPECT_EQ(stream.payload, "g711U") << report;
    EXPECT_EQ(stream.lost, 0) << report;
    EXPECT_FALSE(stream.problem) << report;
    // Every packet captured was sent, and none is missing but those sent
    // while the capture was still starting (a loaded machine can take a
    // few frames' time to start it): nothing lost on the way is checked
    // by the sequence numbers above and the receivers' counts.
    const uint64_t sent = from_alice_end ? alice.sent : bob.sent;
    EXPECT_LE(stream.packets, sent) << report;
    EXPECT_GE(stream.packets + 5, sent) << report;
    std::printf("%s -> %s: %llu packets, lost %lld, mean jitter %.2f ms\n", stream.source.c_str(),
                stream.destination.c_str(), static_cast<unsigned long long>(stream.packets),
                static_cast<long long>(stream.lost), stream.mean_jitter_ms);
  }
}

}  // namespace
}  // namespace tavrin::test
