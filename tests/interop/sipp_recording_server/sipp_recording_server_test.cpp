// A call recorded at sipp (Debian package sip-tester) playing a recording
// server (RFC 7866) from a scenario file: alice and bob talk through tavrin.h
// on the media pair's in-memory link (an SDES call, AEAD_AES_256_GCM, a
// 1 kHz tone each way for 2 s of 20 ms frames), and alice's recording call
// goes to sipp over a real loopback UDP socket. The scenario requires
// "Require: siprec", the multipart body with the metadata and two sendonly
// SRTP streams, and answers them at two ports of a block of loopback ports
// the test holds (so that tests run in parallel never take them); the
// copies alice's stack hands out are sent there from this_end and far_end
// (two more ports of the block, and her signalling a fifth), and after
// tavrin_call_stop_recording_to sipp takes the BYE (its exit status is one
// verdict). Then: xmllint finds the metadata well formed and reads the same
// stream ids and labels as the library's reader; tshark, capturing on lo,
// sees two RTP streams to the server, each with an SSRC of its own; and
// libsrtp2 keyed with the keys offered in the INVITE opens every copy, whose
// audio is the call's tone (a share of 0.9 or more at 1 kHz).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/parser.hpp"
#include "ffi/recording_server/scripted_recording_server.hpp"
#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "media/g711.hpp"
#include "support/loopback_capture.hpp"
#include "support/media_call_pair.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/rtp_streams.hpp"
#include "support/run_directory.hpp"
#include "support/sip_text.hpp"
#include "support/sipp_run.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "util/base64.hpp"

namespace tavrin::test {
namespace {

constexpr size_t kFrames = 100;

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

util::SocketAddress address(const std::string& text) { return *util::SocketAddress::parse(text); }

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The master key and salt of the stream's a=crypto line with tag 1.
std::optional<srtp::SrtpMasterKey> offered_key(const sdp::MediaDescription& section) {
  for (const sdp::SdpAttribute& attribute : section.attributes) {
    if (attribute.name != "crypto" || !attribute.value) continue;
    auto line = sdp::CryptoAttribute::parse(*attribute.value);
    if (!line || line->tag != 1 || line->suite != "AEAD_AES_256_GCM") continue;
    std::string_view params = line->key_params_text();
    if (!params.starts_with("inline:")) continue;
    auto bytes = util::base64_decode_padded(params.substr(7, params.find('|') == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : params.find('|') - 7));
    if (!bytes || bytes->view().size() != 44) continue;
    return srtp::SrtpMasterKey(bytes->view().first(32), bytes->view().subspan(32));
  }
  return std::nullopt;
}

std::vector<std::string> xpath_values(const std::string& file, const std::string& expression) {
  auto out = command_output("xmllint --xpath \"" + expression + "\" " + file + " 2>/dev/null");
  if (!out) return {};
  std::vector<std::string> values;
  for (const std::string& line : lines_of(*out)) {
    if (!line.empty()) values.push_back(line);
  }
  return values;
}

TEST(SippRecordingServer, CopiesReachTheServerAsTwoSrtpStreamsOfTheCallsTone) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  TAVRIN_REQUIRE_PROGRAM("xmllint", "libxml2-utils");
  RunDirectory dir("tavrin-siprec");
  ASSERT_TRUE(dir.made());
  UdpPortBlock ports;
  ASSERT_TRUE(ports.held());
  const std::string kThisEnd = loopback(ports.first()), kFarEnd = loopback(ports.first() + 2);
  const uint16_t stream_one = ports.first() + 4, stream_two = ports.first() + 6;
  const std::string first_destination = loopback(stream_one), second_destination = loopback(stream_two);
  SippRun sipp(data("uas_recording_server.xml"),
               {"-key", "stream_one", std::to_string(stream_one), "-key", "stream_two", std::to_string(stream_two)});
  const util::SocketAddress server = sipp.address();
  const std::string server_text = server.to_string();
  LoopbackCapture capture(dir, "udp and dst portrange " + std::to_string(stream_one) + "-" + std::to_string(stream_two));
  ASSERT_TRUE(capture.capturing()) << capture.errors();

  // Alice's stack sends and takes sipp's signalling at a port of the block.
  MediaCallPair pair;
  pair.alice.path_mtu = 65535;
  pair.alice.bind = loopback(ports.first() + 8);
  UdpSocket signalling(address(pair.alice.bind));
  ASSERT_TRUE(signalling.bound());
  UdpSocket this_end(address(kThisEnd)), far_end(address(kFarEnd));
  UdpSocket first_stream(address(first_destination)), second_stream(address(second_destination));
  ASSERT_TRUE(this_end.bound() && far_end.bound() && first_stream.bound() && second_stream.bound());
  std::string invite;
  pair.elsewhere = [&](MediaEnd&, const std::string& destination, std::string_view bytes) {
    if (destination != server_text) return false;
    if (bytes.starts_with("INVITE ")) invite = std::string(bytes);
    signalling.send_to(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), server);
    return true;
  };
  // sipp's messages to alice's stack.
  auto from_server = [&] {
    while (auto datagram = signalling.receive(util::Duration::from_millis(2))) {
      ASSERT_EQ(tavrin_stack_receive_datagram(pair.alice.stack, TAVRIN_TRANSPORT_MAIN, datagram->bytes.data(),
                                              datagram->bytes.size(), server_text.c_str(), server_text.size(),
                                              nullptr, 0, pair.now_ms),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
    }
  };

  ASSERT_TRUE(pair.create()) << pair.failure;
  const CallShape shape{.codec = "PCMU", .srtp = TAVRIN_SRTP_REQUIRED, .text = false};
  ASSERT_TRUE(pair.connect(shape)) << pair.failure;
  tavrin_handle_t alice = TAVRIN_HANDLE_NONE, bob = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &bob), TAVRIN_STATUS_OK);

  const std::string target = "sip:srs@" + server_text;
  const tavrin_record_config_t c = record_config(target, server_text, kThisEnd, kFarEnd);
  tavrin_handle_t recording = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_record_to(pair.alice.stack, pair.alice.call, &c, &recording, pair.now_ms), TAVRIN_STATUS_OK)
      << MediaCallPair::last_error();
  auto confirmed = [&] {
    for (const PairEvent& event : pair.alice.events) {
      if (event.kind == TAVRIN_EVENT_KIND_CALL_CONFIRMED && event.call == recording) return true;
    }
    return false;
  };
  for (int k = 0; k < 250 && !confirmed(); ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    from_server();
  }
  ASSERT_TRUE(confirmed()) << sipp.transcript();

  // The call's tone each way; every copy goes out from its stream's socket.
  const std::vector<int16_t> audio = tone(160 * kFrames, 1000, 8000, 8000);
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  char destination[TAVRIN_ADDRESS_BYTES];
  size_t sent[2] = {0, 0};
  std::vector<std::vector<uint8_t>> received[2];
  auto collect = [&] {
    for (int side = 0; side < 2; ++side) {
      UdpSocket& socket = side == 0 ? first_stream : second_stream;
      while (auto datagram = socket.receive(util::Duration::from_millis(0))) received[side].push_back(datagram->bytes);
    }
  };
  for (size_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    from_server();
    const std::vector<int16_t> frame(audio.begin() + 160 * k, audio.begin() + 160 * (k + 1));
    for (bool from_alice : {true, false}) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(tavrin_media_capture(from_alice ? alice : bob, pair.now_ms, frame.data(), frame.size(), &p),
                TAVRIN_STATUS_OK);
      if (p.len == 0) continue;
      ASSERT_TRUE(pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, MediaCallPair::copy_out(p)))
          << pair.failure;
    }
    for (;;) {
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      uint32_t far = 0;
      ASSERT_EQ(tavrin_media_poll_recording(alice, &p, &far), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
      if (p.len == 0) break;
      ASSERT_EQ(p.protocol, TAVRIN_TRANSPORT_UDP);
      auto to = util::SocketAddress::parse(std::string_view(p.destination, p.destination_len));
      ASSERT_TRUE(to.has_value());
      (far == 1 ? far_end : this_end).send_to(std::span(p.data, p.len), *to);
      ++sent[far == 1 ? 1 : 0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    collect();
  }
  EXPECT_GE(sent[0], kFrames - 2);
  EXPECT_GE(sent[1], kFrames - 2);

  ASSERT_EQ(tavrin_call_stop_recording_to(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK)
      << MediaCallPair::last_error();
  for (int k = 0; k < 250 && !sipp.finished(); ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    from_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sipp.finished(), 0) << sipp.transcript();
  collect();
  tavrin_media_release(alice);
  tavrin_media_release(bob);
  capture.stop();

  // The INVITE as the server got it.
  const RecordingOfferParts parts = recording_offer_parts(invite);
  auto offer = sdp::sdp_parse_default(parts.sdp);
  ASSERT_TRUE(offer.has_value()) << invite;
  ASSERT_EQ(offer->media.size(), 2u);

  // xmllint: well formed, and the same streams as the library's reader reads.
  const std::string metadata_file = dir.file("metadata.xml");
  std::ofstream(metadata_file) << parts.metadata;
  EXPECT_EQ(run_command("xmllint --noout " + metadata_file).status, 0) << parts.metadata;
  const std::vector<std::string> ids =
      xpath_values(metadata_file, "//*[local-name()='stream']/@stream_id");
  const std::vector<std::string> labels =
      xpath_values(metadata_file, "//*[local-name()='stream']/*[local-name()='label']/text()");
  auto ours = ua::read_recording_metadata(parts.metadata);
  ASSERT_TRUE(ours.has_value());
  std::vector<std::string> our_ids, our_labels;
  for (const ua::RecordingStream& stream : ours->streams) {
    our_ids.push_back(" stream_id=\"" + stream.stream_id + "\"");
    our_labels.push_back(stream.label.value_or(""));
  }
  EXPECT_EQ(ids, our_ids);
  EXPECT_EQ(labels, our_labels);
  EXPECT_EQ(our_labels, (std::vector<std::string>{"1", "2"}));

  // tshark: two RTP streams to the server, each with its own SSRC.
  std::string report;
  const std::vector<RtpStreamRow> streams = rtp_streams(capture.file(), &report);
  std::set<uint32_t> ssrcs;
  size_t to_first = 0, to_second = 0;
  for (const RtpStreamRow& row : streams) {
    if (row.destination == first_destination) {
      ++to_first;
      EXPECT_EQ(row.source, kThisEnd);
    } else if (row.destination == second_destination) {
      ++to_second;
      EXPECT_EQ(row.source, kFarEnd);
    }
    // tshark's heuristic may take a stream's first few packets for something
    // else, and with every test program running at once the capture can
    // start a few hundred milliseconds late: most of the call, not all of it.
    EXPECT_GE(row.packets, kFrames / 2) << report;
    EXPECT_LE(row.packets, kFrames) << report;
    EXPECT_EQ(row.lost, 0) << report;
    ssrcs.insert(row.ssrc);
  }
  EXPECT_EQ(to_first, 1u) << report;
  EXPECT_EQ(to_second, 1u) << report;
  EXPECT_EQ(ssrcs.size(), 2u) << report;

  // libsrtp2, keyed with the offered keys, opens every copy; the audio is the tone.
  for (size_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "this end's stream" : "the far end's stream");
    auto key = offered_key(offer->media[side]);
    ASSERT_TRUE(key.has_value()) << parts.sdp;
    srtp::SrtpParams params;
    params.suite = sdp::CryptoSuite::AeadAes256Gcm;
    srtp::peer::LibSrtp receiver(params, *key, true);
    std::vector<int16_t> heard;
    size_t opened = 0;
    for (std::vector<uint8_t> packet : received[side]) {
      size_t length = packet.size();
      if (receiver.unprotect(packet, length) != srtp_err_status_ok) continue;
      ++opened;
      for (size_t i = 12; i < length; ++i) heard.push_back(media::mulaw_decode_sample(packet[i]));
    }
    EXPECT_EQ(opened, received[side].size());
    EXPECT_GE(opened, kFrames - 2);
    // The first frames of each side may hold the encoder's start.
    const double share = heard.size() > 1600 ? tone_share(std::span(heard).subspan(800), 1000, 8000) : 0;
    EXPECT_GE(share, 0.9);
    std::printf("stream %zu: %zu copies sent, %zu received, %zu opened, tone share %.3f\n", side + 1, sent[side],
                received[side].size(), opened, share);
  }
}

}  // namespace
}  // namespace tavrin::test
