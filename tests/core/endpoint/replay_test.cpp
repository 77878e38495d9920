// Replay: a scripted exchange is recorded while an endpoint handles it; the
// recording is written, read back and fed into a fresh endpoint whose
// identifier generator starts from the recorded seed, at the recorded
// offsets. The fresh endpoint must send the same bytes to the same places,
// hand over the same messages and events and take the same decisions.
//
// This is the model for replay tests: a Harness drives an endpoint the way
// the stack's poll does (an input, or a wake that fires the due timers, then
// everything drained into one transcript), and both runs go through it. The
// application's own calls (here, sending an OPTIONS) are not inputs and are
// not recorded: the script makes them again at the same place in the replay.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/builders.hpp"
#include "diag/diagnostic_store.hpp"
#include "diag/stack_recording.hpp"
#include "support/endpoint_pair.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;

// Drives one endpoint and writes down everything it does.
class Harness {
 public:
  explicit Harness(std::span<const uint8_t, Endpoint::kEntropySize> entropy)
      : endpoint_(std::move(*Endpoint::create(EndpointConfig{}, entropy))) {}

  Endpoint& endpoint() { return endpoint_; }
  const std::vector<std::string>& transcript() const { return transcript_; }

  // One input (none for a wake, which fires the due timers) at `now`, then
  // the queues drained.
  void step(Instant now, const std::optional<TransportInput>& input) {
    if (input) {
      auto handled = endpoint_.handle_input(*input, now);
      transcript_.push_back(handled ? "input ok" : "input refused: " + handled.error().text());
    } else {
      transcript_.push_back("wake");
      test::fire_client_timers(endpoint_, now);
      test::fire_server_timers(endpoint_, now);
    }
    drain();
  }

  // The application sends an OPTIONS to the far end of the UDP transport.
  void send_options(Instant now) {
    auto request = sip::OutgoingRequest(sip::Method::Options, *sip::SipUri::parse("sip:bob@198.51.100.7:5070"), 0,
                                        addr("198.51.100.7:5070"))
                       .with_to("<sip:bob@198.51.100.7>")
                       .with_from("<sip:alice@192.0.2.10>");
    auto prepared = endpoint_.prepare_request(request);
    ASSERT_TRUE(prepared) << prepared.error().text();
    auto sent = endpoint_.send_request(true, prepared->message, prepared->target, std::nullopt, now);
    ASSERT_TRUE(sent) << sent.error().text();
    transcript_.push_back("sent " + sent->debug_text());
    drain();
  }

  // The last message this endpoint sent.
  const std::string& last_sent() const { return last_sent_; }

 private:
  void drain() {
    while (auto transmit = endpoint_.poll_transmit()) {
      last_sent_ = *transmit->bytes;
      transcript_.push_back("transmit to " + transmit->destination.to_string() + " from " +
                            (transmit->source ? transmit->source->to_string() : "-") + " on " +
                            std::to_string(transmit->transport) + " " +
                            std::string(sip::transport_name(transmit->protocol)) + "\n" + *transmit->bytes);
    }
    while (auto event = endpoint_.poll_event()) transcript_.push_back("event " + std::to_string(event->index()));
  }

  Endpoint endpoint_;
  std::vector<std::string> transcript_;
  std::string last_sent_;
};

constexpr TransportId kUdp = 0;
constexpr TransportId kTcp = 1;

std::string request(std::string_view method, std::string_view via, std::string_view call_id,
                    std::string_view extra = "", std::string_view tail = "Content-Length: 0\r\n\r\n") {
  return std::string(method) + " sip:bob@example.com SIP/2.0\r\nVia: " + std::string(via) +
         "\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>\r\nCall-ID: " + std::string(call_id) +
         "\r\nCSeq: 1 " + std::string(method) + "\r\n" + std::string(extra) + std::string(tail);
}

// The script: what the application does, and when (ms from the start).
struct Step {
  enum Kind { Input, Wake, SendOptions, AnswerLastRequest };
  uint64_t at_ms;
  Kind kind;
  std::optional<TransportInput> input = std::nullopt;
};

// A 200 to a request, as the far end would send it.
std::string answer(std::string_view request) {
  std::vector<sip::HeaderField> fields;
  auto message = sip::RawMessage::parse_default(request, fields);
  EXPECT_TRUE(message);
  sip::ResponseBuilder builder;
  builder.status = 200;
  auto response = sip::write_builder_response(builder, *message, "far-tag");
  EXPECT_TRUE(response);
  return std::string(response->bytes());
}

TEST(Replay, RecordedExchangeReplaysToTheSameBytesEventsAndDecisions) {
  const std::string udp_via = "SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bKr1";
  const std::string tcp_via = "SIP/2.0/TCP 198.51.100.8:40000;branch=z9hG4bKr2";
  // Answered statelessly with a To tag from the generator.
  const std::string bad_invite = request("INVITE", udp_via, "replay-1", "This line has no colon\r\n");
  // Carries credentials and SDES keys, which the recording keeps verbatim.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
      "m=audio 4000 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  const std::string options = request(
      "OPTIONS", udp_via, "replay-2",
      "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"n\", uri=\"sip:bob@example.com\", "
      "response=\"6629fae49393a05397450978507c4ef1\"\r\nContent-Type: application/sdp\r\n",
      "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  const std::string bad_ack = request("ACK", udp_via, "replay-3", "no colon either\r\n");
  const std::string stream_message = request("OPTIONS", tcp_via, "replay-4");
  const std::string stream_bad = request("MESSAGE", tcp_via, "replay-5", "broken header\r\n");
  const std::string no_length = request("OPTIONS", tcp_via, "replay-6", "", "\r\n");
  // A ping, then a message read in two pieces split inside a line.
  const std::string first_read = "\r\n\r\n" + stream_message.substr(0, 30);
  const std::string second_read = stream_message.substr(30) + stream_bad;

  const SocketAddress far_end = addr("198.51.100.7:5070");
  const SocketAddress here = addr("192.0.2.10:5060");
  const std::vector<Step> script = {
      {0, Step::Input, input::Bound{here, std::nullopt, kUdp, sip::TransportProtocol::Udp}},
      {3, Step::Input, input::Datagram{far_end, here, bad_invite, kUdp}},
      {10, Step::SendOptions},
      {20, Step::Wake},
      {21, Step::Input, input::Datagram{far_end, here, options, kUdp}},
      {22, Step::Input, input::Datagram{far_end, here, bad_ack, kUdp}},
      {510, Step::Wake},  // timer E resends the OPTIONS
      {530, Step::AnswerLastRequest},
      {540, Step::Input, input::Bound{here, addr("198.51.100.8:40000"), kTcp, sip::TransportProtocol::Tcp}},
      {541, Step::Input, input::Stream{first_read, kTcp}},
      {542, Step::Input, input::Stream{second_read, kTcp}},
      {560, Step::Wake},
      {561, Step::Input, input::Datagram{far_end, here, bad_invite, 9}},
      {562, Step::Input, input::Stream{no_length, kTcp}},
      {5530, Step::Wake},  // timer K ends the OPTIONS transaction
      {5600, Step::Input, input::Failed{kUdp, TransportFailure::Reset}},
      {5601, Step::Wake},
  };

  std::array<uint8_t, 32> entropy;
  entropy.fill(0x5a);
  Harness original(entropy);
  const Instant origin = Instant::from_offset(Duration::from_secs(77));
  SeededRng::Seed seed = original.endpoint().reseed();
  auto recording = diag::StackRecording::start(seed, "replay model");
  // Where the application's calls fall: after how many entries, and when.
  struct Operation {
    size_t after_entries;
    Duration offset;
  };
  std::vector<Operation> operations;
  std::vector<std::string> answers;  // the far end's responses, kept while the recording borrows them
  answers.reserve(script.size());
  for (const Step& step : script) {
    Instant now = origin.saturating_add(Duration::from_millis(step.at_ms));
    switch (step.kind) {
      case Step::Input:
        recording.note_input(*step.input, now);
        original.step(now, step.input);
        break;
      case Step::Wake:
        recording.note_tick(now);
        original.step(now, std::nullopt);
        break;
      case Step::SendOptions:
        operations.push_back({recording.entry_count(), now.saturating_since(origin)});
        original.send_options(now);
        break;
      case Step::AnswerLastRequest: {
        answers.push_back(answer(original.last_sent()));
        TransportInput response = input::Datagram{far_end, here, answers.back(), kUdp};
        recording.note_input(response, now);
        original.step(now, response);
        break;
      }
    }
  }
  auto finished = std::move(recording).take();
  ASSERT_TRUE(finished.has_value()) << finished.error().text();
  util::SecretBuffer text = write_recording(*finished);
  // The recording keeps what the far end sent, secrets included.
  EXPECT_NE(text.text().find("response=\"6629fae49393a05397450978507c4ef1\""), std::string_view::npos);
  EXPECT_NE(text.text().find("inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string_view::npos);

  auto read = diag::read_recording(text.text());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->entries.size(), script.size() - operations.size());

  auto replay = [&](std::span<const uint8_t, Endpoint::kEntropySize> start) {
    auto harness = std::make_unique<Harness>(start);
    const Instant replay_origin = Instant::from_offset(Duration::from_secs(5000));
    auto next_operation = operations.begin();
    for (size_t i = 0; i <= read->entries.size(); ++i) {
      for (; next_operation != operations.end() && next_operation->after_entries == i; ++next_operation) {
        harness->send_options(replay_origin.saturating_add(next_operation->offset));
      }
      if (i == read->entries.size()) break;
      const diag::RecordingEntry& entry = read->entries[i];
      harness->step(replay_origin.saturating_add(entry.offset), read->input_of(entry));
    }
    return harness;
  };
  auto replayed = replay(read->seed);

  // The exchange did what it was written for.
  const auto& expected = original.transcript();
  auto count = [&](std::string_view prefix) {
    return std::count_if(expected.begin(), expected.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  };
  // The 400 to the bad INVITE (the second one's transport is unknown) and the OPTIONS twice.
  EXPECT_EQ(count("transmit to 198.51.100.7:5070"), 3);
  EXPECT_EQ(count("transmit to 198.51.100.8:40000"), 2);  // the pong and the 400 on the stream
  EXPECT_EQ(count("event"), 4);  // the two requests that reached it, the 200, then the transaction's end
  EXPECT_EQ(count("input refused"), 4);
  std::string json = diag::stack_diagnostics_json(original.endpoint().diagnostics());
  for (const char* reason : {"request.refused.unreadable", "message.dropped.unreadable", "transport.lost"}) {
    EXPECT_NE(json.find(reason), std::string::npos) << reason;
  }

  // The replay, step for step.
  ASSERT_EQ(replayed->transcript().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replayed->transcript()[i], expected[i]) << "step " << i;
  EXPECT_EQ(diag::stack_diagnostics_json(replayed->endpoint().diagnostics()), json);

  // Without the seed the tags differ: the seed is what makes the replay exact.
  auto unseeded = replay(entropy);
  EXPECT_NE(unseeded->transcript(), expected);
}

}  // namespace
}  // namespace tavrin::endpoint
