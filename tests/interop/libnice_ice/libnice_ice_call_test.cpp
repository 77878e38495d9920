// libnice as the far end's ICE agent of a call our stack runs through
// tavrin.h, in both roles. The signalling runs between two stacks on the
// in-memory link of the media tests: alice is the stack under test (full
// ICE, the description her stack writes, media on a real UDP socket of
// 10.99.0.1 that this test owns); bob's stack carries descriptions this test
// writes from what libnice (data/nice_ice_peer.c, on 10.99.0.2) printed, and
// libnice is handed alice's credentials and candidates from her offer or
// answer. The media then runs on the monotonic clock: what alice's media
// hands out leaves from the socket, what arrives goes to tavrin_media_receive.
// libnice sends every datagram back on its selected pair, so alice's own
// 400 Hz tone comes back to her. The call passes when both agents selected
// the same pair and the echoed RTP arrives from libnice's end of it and is
// played.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nice_peer.hpp"
#include "support/media_call_pair.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr double kTone = 400;

uint64_t real_ms() { return clock_now().since_origin().as_millis(); }

// The value after `key` on the first line of `body` that starts with it.
std::string attribute(std::string_view body, std::string_view key) {
  for (size_t at = 0; at < body.size();) {
    const size_t end = std::min(body.find("\r\n", at), body.size());
    const std::string_view line = body.substr(at, end - at);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    at = end + 2;
  }
  return {};
}

// The candidate lines of `body`, "a=candidate:..." each.
std::vector<std::string> candidate_lines(std::string_view body) {
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size();) {
    const size_t end = std::min(body.find("\r\n", at), body.size());
    const std::string_view line = body.substr(at, end - at);
    if (line.starts_with("a=candidate:")) out.emplace_back(line);
    at = end + 2;
  }
  return out;
}

// A description of libnice's end: PCMU on its first candidate's address,
// RTCP multiplexed, its credentials and candidates.
std::string nice_sdp(const Description& d) {
  const std::string address = d.candidates.empty() ? std::string(kPeerIp) : d.candidates[0].address.ip.to_string();
  const uint16_t port = d.candidates.empty() ? 9 : d.candidates[0].address.port;
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
                    "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
                    " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=rtcp-mux\r\na=ice-ufrag:" + d.ufrag +
                    "\r\na=ice-pwd:" + d.password + "\r\n";
  for (const std::string& line : d.candidate_lines) sdp += line + "\r\n";
  return sdp;
}

class LibniceIceCall : public ::testing::TestWithParam<bool> {
 protected:
  // Whether alice offers (her agent controlling) or answers libnice's offer.
  bool we_offer() const { return GetParam(); }

  void run() {
    socket.emplace(*util::SocketAddress::parse(std::string(kOurIp) + ":0"));
    ASSERT_TRUE(socket->bound());
    const std::string media = socket->local().to_string();
    pair.alice = MediaEnd{"alice", std::string(kOurIp) + ":5070", media, media, media};
    pair.bob = MediaEnd{"bob", std::string(kPeerIp) + ":5090", std::string(kPeerIp) + ":9",
                        std::string(kPeerIp) + ":9", std::string(kPeerIp) + ":9"};
    pair.alice.ice = TAVRIN_ICE_REQUIRED;
    // The last description alice sent.
    pair.elsewhere = [this](MediaEnd& from, const std::string&, std::string_view bytes) {
      const size_t body = bytes.find("\r\n\r\n");
      if (&from == &pair.alice && body != std::string_view::npos && bytes.find("a=ice-ufrag:") != bytes.npos) {
        alice_sdp = std::string(bytes.substr(body + 4));
      }
      return false;
    };
    peer.emplace(we_offer() ? std::vector<std::string>{"--timeout", "30", kPeerIp}
                            : std::vector<std::string>{"--controlling", "--timeout", "30", kPeerIp});
    ASSERT_TRUE(peer->running());
    std::optional<Description> theirs;
    for (int k = 0; k < 500 && !(theirs = peer_description(peer->lines())); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(theirs) << "libnice printed no description: " << peer->lines().size() << " lines";
    ASSERT_TRUE(pair.create()) << pair.failure;
    pair.now_ms = real_ms();
    const std::string their_sdp = nice_sdp(*theirs);

    if (we_offer()) {
      ASSERT_TRUE(pair.place(CallShape{.codec = "PCMU"}, media, &pair.alice.call)) << pair.failure;
      const tavrin_handle_t incoming = wait_for_call(pair.bob);
      ASSERT_NE(incoming, TAVRIN_HANDLE_NONE) << pair.failure;
      describe_alice_to_libnice();
      ASSERT_EQ(tavrin_call_answer(pair.bob.stack, incoming, reinterpret_cast<const uint8_t*>(their_sdp.data()),
                                   their_sdp.size(), pair.now_ms),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
    } else {
      tavrin_call_config_t c{};
      c.size = sizeof c;
      const std::string target = "sip:alice@" + pair.alice.bind;
      c.target = target.c_str();
      c.target_len = target.size();
      c.destination = pair.alice.bind.c_str();
      c.destination_len = pair.alice.bind.size();
      c.sdp = reinterpret_cast<const uint8_t*>(their_sdp.data());
      c.sdp_len = their_sdp.size();
      ASSERT_EQ(tavrin_call_place(pair.bob.stack, pair.bob.account, &c, &pair.bob.call, pair.now_ms),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
      pair.alice.call = wait_for_call(pair.alice);
      ASSERT_NE(pair.alice.call, TAVRIN_HANDLE_NONE) << pair.failure;
      tavrin_call_config_t answer{};
      answer.size = sizeof answer;
      answer.media_address = media.c_str();
      answer.media_address_len = media.size();
      answer.codecs = "PCMU";
      answer.codecs_len = 4;
      ASSERT_EQ(tavrin_call_answer_with(pair.alice.stack, pair.alice.call, &answer, pair.now_ms), TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
      ASSERT_TRUE(pair.step(0)) << pair.failure;
      describe_alice_to_libnice();
    }
    for (int k = 0; k < 500 && pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) == 0; ++k) {
      ASSERT_TRUE(pair.step(0)) << pair.failure;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pair.now_ms = real_ms();
    }
    ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice), TAVRIN_STATUS_OK)
        << MediaCallPair::last_error();
    media_loop();
  }

  void TearDown() override {
    if (alice != TAVRIN_HANDLE_NONE) tavrin_media_release(alice);
  }

  // Steps the link until `end` has an incoming call; its handle, or none.
  tavrin_handle_t wait_for_call(MediaEnd& end) {
    for (int k = 0; k < 100; ++k) {
      if (!pair.step(20)) return TAVRIN_HANDLE_NONE;
      for (const PairEvent& event : end.events) {
        if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) return event.call;
      }
    }
    pair.failure = end.name + " had no incoming call";
    return TAVRIN_HANDLE_NONE;
  }

  void describe_alice_to_libnice() {
    ASSERT_FALSE(alice_sdp.empty()) << "alice sent no description with ICE";
    peer->write_line("ufrag " + attribute(alice_sdp, "a=ice-ufrag:"));
    peer->write_line("pwd " + attribute(alice_sdp, "a=ice-pwd:"));
    for (const std::string& line : candidate_lines(alice_sdp)) peer->write_line(line);
    peer->write_line("end");
  }

  // Real time, for up to ten seconds: datagrams in, alice's media out, a
  // frame of her tone captured and one played every 20 ms; done once both
  // agents selected a pair and a second was played after that.
  void media_loop() {
    const std::vector<int16_t> frame = tone(160, kTone, 8000, 8000);
    uint64_t next_frame = real_ms();
    size_t frames_after = 0;
    for (const uint64_t until = real_ms() + 10000; real_ms() < until && frames_after < 50;) {
      if (auto got = socket->receive(util::Duration::from_millis(2))) {
        const std::string source = got->source.to_string();
        uint32_t outcome = 0;
        ASSERT_EQ(tavrin_media_receive(alice, got->bytes.data(), got->bytes.size(), source.c_str(), source.size(),
                                       real_ms(), &outcome),
                  TAVRIN_STATUS_OK)
            << MediaCallPair::last_error();
        const bool rtp = !got->bytes.empty() && (got->bytes[0] & 0xC0) == 0x80;
        if (rtp && chosen()) ++(rtp_from[source]);
      }
      pair.now_ms = real_ms();
      ASSERT_TRUE(pair.step(0)) << pair.failure;
      send_out(tavrin_media_poll_transmit);
      if (pair.now_ms < next_frame) continue;
      next_frame += 20;
      std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(tavrin_media_capture(alice, pair.now_ms, frame.data(), frame.size(), &p), TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
      if (p.len > 0) send(p);
      send_out(tavrin_media_poll_rtcp);
      std::vector<int16_t> out(160);
      ASSERT_EQ(tavrin_media_playback(alice, out.data(), out.size(), nullptr, nullptr), TAVRIN_STATUS_OK);
      if (chosen() && peer->printed("selected ")) {
        played.insert(played.end(), out.begin(), out.end());
        ++frames_after;
      }
    }
  }

  template <class Poll>
  void send_out(Poll poll) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    for (int k = 0; k < 64; ++k) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(poll(alice, pair.now_ms, &p), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      if (p.len == 0) return;
      send(p);
    }
  }

  void send(const tavrin_media_packet_t& p) {
    const auto to = util::SocketAddress::parse(std::string(p.destination, p.destination_len));
    ASSERT_TRUE(to) << std::string(p.destination, p.destination_len);
    socket->send_to(std::span(p.data, p.len), *to);
  }

  bool chosen() const { return pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN) > 0; }

  MediaCallPair pair;
  std::optional<UdpSocket> socket;
  std::optional<NicePeer> peer;
  std::string alice_sdp;
  tavrin_handle_t alice = TAVRIN_HANDLE_NONE;
  std::map<std::string, size_t> rtp_from;
  std::vector<int16_t> played;
};

TEST_P(LibniceIceCall, BothAgentsSelectOnePairAndLibnicesDatagramsArriveOnIt) {
  REQUIRE_LIBNICE_AND_ADDRESSES();
  run();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(chosen()) << "alice chose no path";
  // "selected LOCAL REMOTE" from libnice's side: its remote is alice's socket.
  std::string selected;
  for (const std::string& line : peer->lines()) {
    if (line.starts_with("selected ")) selected = line;
  }
  ASSERT_FALSE(selected.empty()) << "libnice selected no pair";
  const size_t space = selected.find(' ', 9);
  ASSERT_NE(space, std::string::npos) << selected;
  const std::string nice_local = selected.substr(9, space - 9);
  EXPECT_EQ(selected.substr(space + 1), socket->local().to_string());
  // libnice's echoes come from its end of the pair, and from nowhere else.
  EXPECT_GE(rtp_from[nice_local], 25u) << "RTP from libnice's end of the pair";
  EXPECT_EQ(rtp_from.size(), 1u);
  EXPECT_GE(tone_share(played, kTone, 8000), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Roles, LibniceIceCall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WeOffer" : "LibniceOffers");
                         });

}  // namespace
}  // namespace tavrin::test
