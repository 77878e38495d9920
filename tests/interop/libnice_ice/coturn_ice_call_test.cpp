// A call with ICE whose audio crosses two TURN allocations on coturn: two
// stacks through tavrin.h, signalling on the in-memory link of the media
// tests, each with coturn (10.99.0.3:3478) as its STUN and TURN server and
// its media on a real UDP socket (alice 10.99.0.1, bob 10.99.0.2) that the
// stack maps and holds a relay for before the call. This test carries every
// datagram but drops those from one end's socket straight to the other's
// and those to a relayed address (any port of coturn's but 3478: a host
// that reaches only the TURN server's own port), so that only the relayed
// candidates can connect on both sides. Each end's tone must
// cross on a pair of relayed candidates; when alice hangs up, each stack's
// farewells release its allocation with a Refresh of lifetime zero, which
// tshark sees leave each socket for coturn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nice_peer.hpp"
#include "support/loopback_capture.hpp"
#include "support/media_call_pair.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr double kAliceTone = 400;
constexpr double kBobTone = 1000;

uint64_t real_ms() { return clock_now().since_origin().as_millis(); }

bool is_stun_or_turn(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && (bytes[0] < 4 || (bytes[0] >= 0x40 && bytes[0] < 0x80));
}

// One end's socket and media handle, and what it played.
struct SocketEnd {
  MediaEnd* end = nullptr;
  std::optional<UdpSocket> socket;
  tavrin_handle_t media = TAVRIN_HANDLE_NONE;
  std::vector<int16_t> played;
  size_t direct_dropped = 0;
  size_t relay_dropped = 0;  // from the host candidate to the far end's relayed one
};

class CoturnIceCall : public ::testing::Test {
 protected:
  void TearDown() override {
    for (SocketEnd* s : {&alice, &bob}) {
      if (s->media != TAVRIN_HANDLE_NONE) tavrin_media_release(s->media);
    }
  }

  void open_end(SocketEnd& s, MediaEnd& end, const char* ip, const char* name) {
    s.end = &end;
    s.socket.emplace(*util::SocketAddress::parse(std::string(ip) + ":0"));
    ASSERT_TRUE(s.socket->bound());
    const std::string media = s.socket->local().to_string();
    end = MediaEnd{name, std::string(ip) + ":50" + (s.end == &pair.alice ? "70" : "90"), media, media, media};
    end.ice = TAVRIN_ICE_REQUIRED;
    end.stun_server = end.turn_server = std::string(kTurnIp) + ":3478";
    end.turn_username = "turnuser";
    end.turn_password = "turnpass";
  }

  // Sends from `s`'s socket unless it goes straight to the other end's or to
  // a relayed address.
  void send(SocketEnd& s, const uint8_t* data, size_t len, std::string_view destination) {
    const auto to = util::SocketAddress::parse(destination);
    ASSERT_TRUE(to) << destination;
    if (to->ip == turn_server.ip && to->port != turn_server.port) {
      ++s.relay_dropped;
      return;
    }
    const SocketEnd& other = &s == &alice ? bob : alice;
    if (to->ip == other.socket->local().ip) {
      ++s.direct_dropped;
      return;
    }
    s.socket->send_to(std::span(data, len), *to);
  }

  // What one stack's NAT block and calls hand out before media runs.
  void send_stun(SocketEnd& s) {
    for (int k = 0; k < 64; ++k) {
      std::vector<uint8_t> buffer(65536);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t = transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
      ASSERT_EQ(tavrin_stack_poll_stun(s.end->stack, &t), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      if (t.len == 0) return;
      send(s, buffer.data(), t.len, std::string_view(destination, t.destination_len));
    }
  }

  template <class Poll>
  void send_media(SocketEnd& s, Poll poll) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    for (int k = 0; k < 64; ++k) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(poll(s.media, pair.now_ms, &p), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      if (p.len == 0) return;
      send(s, p.data, p.len, std::string_view(destination, p.destination_len));
    }
  }

  // The farewells of ended calls (RTCP goodbyes, relay releases).
  void send_farewells(SocketEnd& s) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    for (int k = 0; k < 64; ++k) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      tavrin_handle_t call = TAVRIN_HANDLE_NONE;
      ASSERT_EQ(tavrin_stack_poll_farewell(s.end->stack, &call, &p), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      if (p.len == 0) return;
      send(s, p.data, p.len, std::string_view(destination, p.destination_len));
    }
  }

  void receive(SocketEnd& s) {
    const std::string local = s.socket->local().to_string();
    while (auto got = s.socket->receive(util::Duration::from_millis(0))) {
      const std::string source = got->source.to_string();
      if (is_stun_or_turn(got->bytes)) {
        const uint32_t status = tavrin_stack_receive_stun(s.end->stack, got->bytes.data(), got->bytes.size(),
                                                          source.c_str(), source.size(), local.c_str(), local.size(),
                                                          pair.now_ms);
        // What coturn still sends for an allocation its call released is
        // nobody's once the call has ended.
        if (s.end->count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0 && status == TAVRIN_STATUS_INVALID_ARGUMENT) continue;
        EXPECT_EQ(status, TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      } else if (s.media != TAVRIN_HANDLE_NONE) {
        uint32_t outcome = 0;
        EXPECT_EQ(tavrin_media_receive(s.media, got->bytes.data(), got->bytes.size(), source.c_str(), source.size(),
                                       pair.now_ms, &outcome),
                  TAVRIN_STATUS_OK)
            << MediaCallPair::last_error();
      }
    }
  }

  // Real time until `done` or `limit_ms`: the signalling, every socket read,
  // the stacks' STUN and farewells, and every 20 ms for each end with media a
  // frame of its tone captured and one played (kept when `keep`).
  template <class Done>
  bool pump(Done done, uint64_t limit_ms, bool keep = false) {
    for (const uint64_t until = real_ms() + limit_ms; real_ms() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pair.now_ms = real_ms();
      if (!pair.step(0)) {
        ADD_FAILURE() << pair.failure;
        return false;
      }
      for (SocketEnd* s : {&alice, &bob}) {
        // An ended call's media handle is only to be released.
        if (s->media != TAVRIN_HANDLE_NONE && s->end->count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0) {
          tavrin_media_release(s->media);
          s->media = TAVRIN_HANDLE_NONE;
        }
        receive(*s);
        send_stun(*s);
        send_farewells(*s);
        if (s->media == TAVRIN_HANDLE_NONE) continue;
        send_media(*s, tavrin_media_poll_transmit);
      }
      if (pair.now_ms < next_frame) continue;
      next_frame = pair.now_ms + 20;
      for (SocketEnd* s : {&alice, &bob}) {
        if (s->media == TAVRIN_HANDLE_NONE) continue;
        const std::vector<int16_t> frame = tone(160, s == &alice ? kAliceTone : kBobTone, 8000, 8000);
        std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
        char destination[TAVRIN_ADDRESS_BYTES];
        tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
        EXPECT_EQ(tavrin_media_capture(s->media, pair.now_ms, frame.data(), frame.size(), &p), TAVRIN_STATUS_OK);
        if (p.len > 0) send(*s, p.data, p.len, std::string_view(destination, p.destination_len));
        send_media(*s, tavrin_media_poll_rtcp);
        std::vector<int16_t> out(160);
        EXPECT_EQ(tavrin_media_playback(s->media, out.data(), out.size(), nullptr, nullptr), TAVRIN_STATUS_OK);
        if (keep) s->played.insert(s->played.end(), out.begin(), out.end());
      }
      if (HasFailure()) return false;
    }
    return done();
  }

  MediaCallPair pair;
  SocketEnd alice, bob;
  const util::SocketAddress turn_server = *util::SocketAddress::parse(std::string(kTurnIp) + ":3478");
  uint64_t next_frame = 0;
  RunDirectory directory{"tavrin-coturn-ice-call"};
};

// The selected pair of a call's path report: its local and remote kinds.
std::optional<std::pair<uint32_t, uint32_t>> selected_kinds(tavrin_handle_t media) {
  size_t count = 0;
  if (tavrin_media_path_candidate_count(media, &count) != TAVRIN_STATUS_OK) return std::nullopt;
  for (size_t k = 0; k < count; ++k) {
    tavrin_path_candidate_t path{};
    path.size = sizeof path;
    if (tavrin_media_path_candidate_at(media, k, &path) != TAVRIN_STATUS_OK) return std::nullopt;
    if (path.kind == TAVRIN_PATH_KIND_PAIR && path.outcome == TAVRIN_PATH_OUTCOME_SELECTED) {
      return std::pair{path.local_kind, path.remote_kind};
    }
  }
  return std::nullopt;
}

TEST_F(CoturnIceCall, TheAudioCrossesTwoAllocationsAndEachIsReleasedAsAFarewell) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  if (!addresses_present()) {
    if (ran_in_namespace()) return;
    TAVRIN_PEER_MISSING("10.99.0.1 to 10.99.0.3 are not here and no namespace could be made");
  }
  Coturn coturn;
  ASSERT_TRUE(coturn.running());
  open_end(alice, pair.alice, kOurIp, "alice");
  open_end(bob, pair.bob, kPeerIp, "bob");
  if (HasFatalFailure()) return;
  LoopbackCapture capture(directory, "udp port 3478");
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  // The signalling sockets are the link's own: the stacks' Binding requests
  // from them (for the SIP Contact's mapping) go nowhere.
  pair.elsewhere = [this](MediaEnd& from, const std::string& destination, std::string_view) {
    return destination != (&from == &pair.alice ? pair.bob.bind : pair.alice.bind);
  };
  pair.keep_farewells = true;
  ASSERT_TRUE(pair.create()) << pair.failure;
  pair.now_ms = real_ms();
  for (SocketEnd* s : {&alice, &bob}) {
    ASSERT_EQ(tavrin_stack_nat_map(s->end->stack, s->end->media.c_str(), s->end->media.size(), pair.now_ms),
              TAVRIN_STATUS_OK)
        << MediaCallPair::last_error();
  }
  // Each stack holds its relay before the call.
  ASSERT_TRUE(pump([&] { return pair.alice.count(TAVRIN_EVENT_KIND_NAT_RELAY) > 0 &&
                                pair.bob.count(TAVRIN_EVENT_KIND_NAT_RELAY) > 0; },
                   5000));

  ASSERT_TRUE(pair.place(CallShape{.codec = "PCMU"}, pair.alice.media, &pair.alice.call)) << pair.failure;
  ASSERT_TRUE(pump([&] { return pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL) > 0; }, 3000));
  for (const PairEvent& event : pair.bob.events) {
    if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) pair.bob.call = event.call;
  }
  ASSERT_TRUE(pair.answer(pair.bob.call, CallShape{.codec = "PCMU"}, pair.bob.media)) << pair.failure;
  ASSERT_TRUE(pump([&] { return pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0 &&
                                pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0; },
                   3000));
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice.media), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &bob.media), TAVRIN_STATUS_OK);
  ASSERT_TRUE(pump([&] { return pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN) > 0 &&
                                pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN) > 0; },
                   10000))
      << "alice chose " << pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN) << ", bob "
      << pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN);
  EXPECT_GT(alice.direct_dropped + bob.direct_dropped, 0u) << "the direct checks were never tried";
  EXPECT_GT(alice.relay_dropped + bob.relay_dropped, 0u) << "the checks to the relayed candidates were never tried";
  for (SocketEnd* s : {&alice, &bob}) {
    const auto kinds = selected_kinds(s->media);
    ASSERT_TRUE(kinds) << s->end->name << " reports no selected pair";
    EXPECT_EQ(kinds->first, TAVRIN_CANDIDATE_KIND_RELAYED) << s->end->name;
  }

  // A second and a half of audio each way on the relayed pair.
  const uint64_t listen_until = real_ms() + 1500;
  pump([&] { return real_ms() >= listen_until; }, 2000, true);
  EXPECT_GE(tone_share(bob.played, kAliceTone, 8000), 0.9);
  EXPECT_GE(tone_share(alice.played, kBobTone, 8000), 0.9);

  // alice hangs up; both calls end and their farewells leave.
  ASSERT_EQ(tavrin_call_hangup(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK)
      << MediaCallPair::last_error();
  ASSERT_TRUE(pump([&] { return pair.alice.count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0 &&
                                pair.bob.count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0; },
                   3000));
  const uint64_t settle_until = real_ms() + 500;
  pump([&] { return real_ms() >= settle_until; }, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();

  // Refresh requests (method 0x004, class request) with LIFETIME 0, by source.
  const std::string refreshes = command_output("tshark -r '" + capture.file() +
                                               "' -Y 'stun.type == 0x0004 && stun.att.lifetime == 0' "
                                               "-T fields -e ip.src -e udp.srcport 2>/dev/null")
                                    .value_or("");
  for (SocketEnd* s : {&alice, &bob}) {
    const util::SocketAddress local = s->socket->local();
    const std::string row = local.ip.to_string() + "\t" + std::to_string(local.port);
    EXPECT_NE(refreshes.find(row), std::string::npos) << s->end->name << " released no allocation:\n" << refreshes;
  }
}

}  // namespace
}  // namespace tavrin::test
