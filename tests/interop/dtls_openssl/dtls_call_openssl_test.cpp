// A call's media session keyed by DTLS-SRTP against openssl as the far end
// of its media socket (loopback UDP), both roles: openssl s_server (this end
// the client, far end a=setup:passive) and s_client (this end the server,
// a=setup:active), offering SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM to
// a session whose suites ask for AES_CM_128_HMAC_SHA1_80. The keying
// material openssl exports (60 bytes) equals the keys the session installed,
// and libsrtp2 keyed from openssl's numbers decrypts 30 packets the session
// sends of a 1 kHz tone, which decode (mu-law, written here) at 30 dB or
// better.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "crypto/support/hex_bytes.hpp"
#include "engine/dtls/dtls_ends.hpp"
#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "openssl_peer.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using namespace ::tavrin::engine::dtls_ends;
using engine::CallMediaSession;
using engine::dtls_ends::DtlsEnds;

std::string upper_hex(std::span<const uint8_t> bytes) {
  std::string text = crypto::testing::hex(bytes);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// G.711 mu-law to linear (ITU-T G.711).
int16_t mulaw_decode(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  const int sign = code & 0x80;
  const int exponent = (code >> 4) & 7;
  const int mantissa = code & 15;
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>(sign ? -magnitude : magnitude);
}

// A UDP socket on 127.0.0.1 that carries a media session's datagrams.
class MediaSocket {
 public:
  MediaSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length);
    port_ = ntohs(any.sin_port);
    timeval wait{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~MediaSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Sends what the session has, hands it what arrives and runs its timers,
  // until `done` or the timeout.
  template <class Done>
  void run(CallMediaSession& session, std::chrono::milliseconds timeout, Done done) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
      const util::Instant now = steady_now();
      while (auto out = session.poll_transmit(now)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(out->destination.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, out->payload.data(), out->payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::vector<uint8_t> buffer(2048);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        buffer.resize(static_cast<size_t>(n));
        const util::SocketAddress source = addr("127.0.0.1:" + std::to_string(ntohs(from.sin_port)));
        (void)session.receive_datagram(buffer, source, steady_now());
      }
      session.handle_timers(steady_now());
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(DtlsCallOpenssl, ExportedKeysEqualTheInstalledOnesAndLibsrtp2DecryptsTheTone) {
  TAVRIN_REQUIRE_PROGRAM("openssl", "openssl");
  size_t roles = 0;
  for (bool we_are_client : {true, false}) {
    SCOPED_TRACE(we_are_client ? "openssl s_server" : "openssl s_client");
    OpensslPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.error();
    MediaSocket socket;
    const uint16_t peer_port = we_are_client ? free_udp_port() : 9;
    // The call as the far end would have answered it: openssl's fingerprint
    // and role, its address as the media destination.
    DtlsEnds ends;
    const util::Instant start = steady_now();
    const engine::MediaOptions options =
        dtls_catalogue(engine::SrtpPolicy::DtlsRequired, std::vector{sdp::CryptoSuite::AesCm128HmacSha1_80});
    ends.describe(options, options, start);
    if (HasFatalFailure()) return;
    engine::EngineCall record = *ends.a.call(engine::two_ends::kCallA);
    record.media_address = addr("127.0.0.1:" + std::to_string(socket.port()));
    sdp::SessionDescription& far = *record.remote_description;
    far.connection = sdp::SdpConnection::from_ip(addr("127.0.0.1:1").ip);
    far.media.front().connection.reset();
    far.media.front().port = peer_port;
    auto& attributes = far.media.front().attributes;
    std::erase_if(attributes, [](const sdp::SdpAttribute& a) { return a.name == "setup" || a.name == "fingerprint"; });
    attributes.emplace_back("fingerprint", peer.fingerprint());
    attributes.emplace_back("setup", we_are_client ? "passive" : "active");
    ends.a.set_call(engine::two_ends::kCallA, std::move(record));
    ends.a.apply_agreed_description(engine::two_ends::kCallA, start);
    auto session = engine::two_ends::call_session(ends.a, engine::two_ends::kCallA);
    ASSERT_TRUE(session && session->dtls());
    EXPECT_EQ(session->dtls()->is_server, !we_are_client);

    std::vector<std::string> arguments;
    if (we_are_client) {
      arguments = {"s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(peer_port), "-verify", "1"};
    } else {
      arguments = {"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(socket.port())};
    }
    for (const char* more : {"-use_srtp", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", "-keymatexport",
                             "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"}) {
      arguments.emplace_back(more);
    }
    for (const std::string& file : {std::string("-cert"), (peer.dir() / "peer.crt").string(), std::string("-key"),
                                    (peer.dir() / "peer.key").string()}) {
      arguments.push_back(file);
    }
    ASSERT_TRUE(peer.start(arguments));
    if (we_are_client) {
      for (int wait = 0; wait < 250 && !udp_port_listening(peer_port); ++wait) std::this_thread::sleep_for(20ms);
    }
    socket.run(*session, 10s, [&] { return session->encryption_report().front().encrypted; });
    ASSERT_TRUE(session->encryption_report().front().encrypted) << peer.output();
    // The last flight still goes out, and the socket keeps answering until
    // openssl has finished too.
    socket.run(*session, 5s, [&] { return peer.output().find("Keying material") != std::string::npos; });
    const std::optional<std::string> exported = peer.keying_material();
    ASSERT_TRUE(exported.has_value()) << peer.output();
    ASSERT_EQ(exported->size(), 120u);

    const auto& keys = **session->dtls()->outcome;
    EXPECT_EQ(keys.suite, sdp::CryptoSuite::AesCm128HmacSha1_80);
    const srtp::SrtpMasterKey& client = we_are_client ? keys.send : keys.receive;
    const srtp::SrtpMasterKey& server = we_are_client ? keys.receive : keys.send;
    EXPECT_EQ(*exported, upper_hex(client.key()) + upper_hex(server.key()) + upper_hex(client.salt()) +
                             upper_hex(server.salt()));

    // libsrtp2 with our write key and salt as openssl states them.
    const std::vector<uint8_t> material = hex_bytes(*exported);
    const size_t key_at = we_are_client ? 0 : 16, salt_at = we_are_client ? 32 : 46;
    srtp::SrtpParams params;
    params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
    const std::span<const uint8_t> bytes(material);
    const srtp::SrtpMasterKey ours(bytes.subspan(key_at, 16), bytes.subspan(salt_at, 14));
    srtp::peer::LibSrtp opener(params, ours, true);
    const std::vector<int16_t> audio = tone(160 * 30, 1000, 8000, 8000);
    std::vector<int16_t> decoded;
    size_t opened = 0;
    for (size_t k = 0; k < 30; ++k) {
      auto sent = session->capture(std::span(audio).subspan(160 * k, 160), steady_now());
      ASSERT_TRUE(sent && *sent);
      std::vector<uint8_t> packet((*sent)->payload.begin(), (*sent)->payload.end());
      packet.resize(packet.size() + 64);
      size_t length = (*sent)->payload.size();
      ASSERT_EQ(opener.unprotect(packet, length), srtp_err_status_ok) << "packet " << k;
      ASSERT_EQ(length, 12u + 160u);
      ++opened;
      for (size_t i = 12; i < length; ++i) decoded.push_back(mulaw_decode(packet[i]));
    }
    EXPECT_EQ(opened, 30u);
    EXPECT_GE(tone_snr_db(std::span(decoded).last(160 * 20), 1000, 8000), 30.0);
    peer.stop();
    ++roles;
  }
  EXPECT_EQ(roles, 2u);
}

}  // namespace
}  // namespace tavrin::test
