// Bad input during a call: two tavrin_call example processes call each other
// directly on loopback (alice sends 400 Hz and hangs up after 4 s, bob
// answers and sends 1000 Hz), while the test sends bob three datagrams every
// 20 ms from a socket of its own, from before the call until bob exits: one
// to his SIP socket, one to his RTP socket and one to his RTCP socket (bob
// takes his RTP pair from a range of exactly one pair the test found free,
// alice hers from another).
// The datagrams are drawn from a seeded generator: random bytes; RTP headers
// of random payload type (PCMU among them), sequence, timestamp and SSRC;
// RTCP of random packet type and length; STUN binding requests; SIP-shaped
// text (a request or status line with broken, truncated or binary header
// fields). Cases: plain RTP and SDES-keyed SRTP. Both processes must exit 0
// (each heard the other's tone by the tone check, the call ended with no
// error, alice hanging up); bob's call took no junk as audio (no more packets
// received than alice sent, none lost), and his `counters` line reports the
// junk he refused, no more than was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/seeded_draws.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

using test_support::SeededDraws;

// The rest of the first output line that starts with `prefix`.
std::optional<std::string> line_after(const CallProgram& program, const std::string& prefix) {
  for (const std::string& line : lines_of(program.output())) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// The `key=value` fields of an output line.
std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) out[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return out;
}

uint64_t number(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto found = fields.find(key);
  return found == fields.end() ? UINT64_MAX : std::strtoull(found->second.c_str(), nullptr, 10);
}

// An even port whose pair is free on loopback just now; 0 when none is.
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(free_udp_port() & ~1u);
    if (port < 1024 || port > 65000) continue;
    UdpSocket even(*util::SocketAddress::parse("127.0.0.1:" + std::to_string(port)));
    UdpSocket odd(*util::SocketAddress::parse("127.0.0.1:" + std::to_string(port + 1)));
    if (even.bound() && odd.bound()) return port;
  }
  return 0;
}

enum class Junk { Bytes, Rtp, Rtcp, Stun, Sip };
constexpr int kJunkKinds = 5;

class JunkMaker {
 public:
  explicit JunkMaker(uint64_t seed) : draws_(seed) {}

  std::vector<uint8_t> make(Junk kind) {
    ++made_[static_cast<int>(kind)];
    std::vector<uint8_t> out;
    switch (kind) {
      case Junk::Bytes:
        out = bytes(draws_.between(1, 1400));
        break;
      case Junk::Rtp: {
        // Version 2, random padding, extension and CSRC count bits.
        out = bytes(12 + draws_.below(400));
        out[0] = static_cast<uint8_t>(0x80 | (out[0] & 0x3f));
        // PCMU, the call's own payload type, one time in four.
        if (draws_.percent(25)) out[1] = static_cast<uint8_t>(out[1] & 0x80);
        break;
      }
      case Junk::Rtcp: {
        out = bytes(4 * draws_.between(1, 60));
        out[0] = static_cast<uint8_t>(0x80 | (out[0] & 0x1f));
        out[1] = static_cast<uint8_t>(200 + draws_.below(8));
        if (draws_.percent(50)) {  // a length that fits, else a random one
          const size_t words = out.size() / 4 - 1;
          out[2] = static_cast<uint8_t>(words >> 8);
          out[3] = static_cast<uint8_t>(words);
        }
        break;
      }
      case Junk::Stun: {
        out = bytes(20 + 4 * draws_.below(8));
        out[0] = 0x00;
        out[1] = 0x01;
        out[2] = 0;
        out[3] = static_cast<uint8_t>(out.size() - 20);
        out[4] = 0x21, out[5] = 0x12, out[6] = 0xa4, out[7] = 0x42;
        break;
      }
      case Junk::Sip: {
        static const char* const kStarts[] = {"INVITE sip:tavrin@127.0.0.1 SIP/2.0\r\n", "BYE sip:x SIP/2.0\r\n",
                                              "SIP/2.0 200 OK\r\n", "SIP/2.0 180 Ringing\r\n", "OPTIONS * SIP/2.0\r\n",
                                              "ACK sip:a@b SIP/2.0\r\n"};
        static const char* const kHeaders[] = {"Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK", "Call-ID: ",
                                               "CSeq: 99999999999999999999 INVITE", "Content-Length: 4000000000",
                                               "From: <sip:junk@127.0.0.1>;tag=", "To: <", "Max-Forwards: -1",
                                               "Contact: <sip:", "Content-Type: application/sdp"};
        std::string text = kStarts[draws_.below(std::size(kStarts))];
        for (uint64_t n = draws_.below(8); n > 0; --n) {
          text += kHeaders[draws_.below(std::size(kHeaders))];
          text += std::to_string(draws_.next());
          text += draws_.percent(80) ? "\r\n" : "\n";
        }
        if (draws_.percent(50)) text += "\r\n";
        out.assign(text.begin(), text.end());
        if (draws_.percent(30)) {
          const std::vector<uint8_t> tail = bytes(draws_.between(1, 200));
          out.insert(out.end(), tail.begin(), tail.end());
        }
        if (draws_.percent(30)) out.resize(draws_.between(1, out.size()));
        break;
      }
    }
    return out;
  }
  // A junk kind for a media socket.
  Junk media_kind() { return static_cast<Junk>(draws_.below(4)); }
  // For the SIP socket: SIP-shaped text three times in four.
  Junk sip_kind() { return draws_.percent(75) ? Junk::Sip : Junk::Bytes; }
  uint64_t made(Junk kind) const { return made_[static_cast<int>(kind)]; }

 private:
  std::vector<uint8_t> bytes(size_t length) {
    std::vector<uint8_t> out(length);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(draws_.next());
    return out;
  }

  SeededDraws draws_;
  uint64_t made_[kJunkKinds] = {};
};

struct JunkCase {
  const char* name;
  const char* srtp;  // --srtp of both processes
};

void PrintTo(const JunkCase& c, std::ostream* out) { *out << c.name; }

class CallJunk : public ::testing::TestWithParam<JunkCase> {};

TEST_P(CallJunk, TheCallAndItsAudioSurviveRandomDatagramsOnEverySocket) {
  const JunkCase& c = GetParam();
  const uint64_t seed = SeededDraws::announce_seed(0x6a756e6b);
  // Each process's RTP pair, found free, so that neither takes the other's
  // (nor a pair of another test running beside this one).
  const uint16_t rtp = free_port_pair();
  uint16_t alice_rtp = free_port_pair();
  for (int k = 0; k < 10 && alice_rtp == rtp; ++k) alice_rtp = free_port_pair();
  ASSERT_TRUE(rtp != 0 && alice_rtp != 0 && alice_rtp != rtp) << "no free port pairs on loopback";

  CallProgram bob(TAVRIN_CALL_PROGRAM, {"--answer", "--calls", "1", "--listen", "127.0.0.1:0", "--tone", "1000",
                                        "--expect", "400", "--rtp-ports",
                                        std::to_string(rtp) + "-" + std::to_string(rtp + 1), "--srtp", c.srtp});
  const std::optional<std::string> listening = bob.listening(10000);
  ASSERT_TRUE(listening.has_value()) << bob.command() << "\n" << bob.output();
  const auto sip = util::SocketAddress::parse(*listening);
  ASSERT_TRUE(sip.has_value()) << *listening;
  const auto media = *util::SocketAddress::parse("127.0.0.1:" + std::to_string(rtp));
  const auto rtcp = *util::SocketAddress::parse("127.0.0.1:" + std::to_string(rtp + 1));

  UdpSocket junk_socket(*util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(junk_socket.bound());
  JunkMaker junk(seed);
  uint64_t sent_sip = 0, sent_media = 0;
  const auto send = [&] {
    if (junk_socket.send_to(junk.make(junk.sip_kind()), *sip)) ++sent_sip;
    if (junk_socket.send_to(junk.make(junk.media_kind()), media)) ++sent_media;
    if (junk_socket.send_to(junk.make(junk.media_kind()), rtcp)) ++sent_media;
  };
  // Half a second of junk before the call starts.
  for (int k = 0; k < 25; ++k) {
    send();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  CallProgram alice(TAVRIN_CALL_PROGRAM,
                    {"--call", "sip:tavrin@" + *listening, "--tone", "400", "--talk-ms", "4000", "--expect", "1000",
                     "--rtp-ports", std::to_string(alice_rtp) + "-" + std::to_string(alice_rtp + 1), "--srtp", c.srtp});
  // Then until bob has exited (20 s at most).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!bob.wait(0).has_value() && std::chrono::steady_clock::now() < until) {
    send();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int alice_status = alice.wait(10000).value_or(-2);
  const int bob_status = bob.wait(5000).value_or(-2);
  const std::string outputs = "alice:\n" + alice.output() + "bob:\n" + bob.output();
  std::printf("junk sent: %llu to SIP, %llu to RTP and RTCP (%llu random bytes, %llu RTP, %llu RTCP, %llu STUN, "
              "%llu SIP text)\n",
              static_cast<unsigned long long>(sent_sip), static_cast<unsigned long long>(sent_media),
              static_cast<unsigned long long>(junk.made(Junk::Bytes)),
              static_cast<unsigned long long>(junk.made(Junk::Rtp)),
              static_cast<unsigned long long>(junk.made(Junk::Rtcp)),
              static_cast<unsigned long long>(junk.made(Junk::Stun)),
              static_cast<unsigned long long>(junk.made(Junk::Sip)));
  // Some 5 s of a call at three a 20 ms.
  EXPECT_GE(sent_sip, 200u);
  EXPECT_GE(sent_media, 400u);
  for (Junk kind : {Junk::Bytes, Junk::Rtp, Junk::Rtcp, Junk::Stun, Junk::Sip}) EXPECT_GE(junk.made(kind), 20u);

  EXPECT_EQ(alice_status, 0) << outputs;
  EXPECT_EQ(bob_status, 0) << outputs;
  const std::vector<CallResult> alice_results = alice.results();
  const std::vector<CallResult> bob_results = bob.results();
  ASSERT_TRUE(alice_results.size() == 1 && bob_results.size() == 1) << outputs;
  const CallResult& alice_result = alice_results[0];
  const CallResult& bob_result = bob_results[0];
  std::printf("bob: heard %s at %s, received %s of alice's %s, lost %s; %s\n", bob_result.at("heard_hz").c_str(),
              bob_result.at("expect").c_str(), bob_result.at("received").c_str(), alice_result.at("sent").c_str(),
              bob_result.at("lost").c_str(), line_after(bob, "counters ").value_or("(no counters)").c_str());
  EXPECT_EQ(bob_result.at("error"), "none") << outputs;
  EXPECT_EQ(bob_result.at("ended"), "remote") << outputs;
  EXPECT_EQ(alice_result.at("error"), "none") << outputs;
  EXPECT_EQ(bob_result.at("encryption") == "none", std::string(c.srtp) == "none") << outputs;
  // Nothing of the junk was taken as audio.
  EXPECT_LE(number(bob_result, "received"), number(alice_result, "sent")) << outputs;
  EXPECT_GE(number(bob_result, "received") + 3, number(alice_result, "sent")) << outputs;
  EXPECT_EQ(number(bob_result, "lost"), 0u) << outputs;

  // The junk shows in the counters, and only there.
  const std::optional<std::string> counters = line_after(bob, "counters ");
  ASSERT_TRUE(counters.has_value()) << outputs;
  const auto counted = fields_of(*counters);
  EXPECT_GT(number(counted, "sip_refused"), 0u) << *counters;
  EXPECT_LE(number(counted, "sip_refused"), sent_sip) << *counters;
  EXPECT_GT(number(counted, "media_refused"), 0u) << *counters;
  EXPECT_LE(number(counted, "media_refused"), sent_media) << *counters;
}

INSTANTIATE_TEST_SUITE_P(Cases, CallJunk,
                         ::testing::Values(JunkCase{"plain", "none"}, JunkCase{"sdes", "sdes"}),
                         [](const ::testing::TestParamInfo<JunkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
