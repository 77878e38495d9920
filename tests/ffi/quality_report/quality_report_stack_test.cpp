// The quality report of a call through tavrin.h alone: two stacks on the
// in-memory link in virtual time, alice's account naming a report
// destination. A PCMU call carries 10 frames of 20 ms each way, alice hangs
// up, and her stack sends one PUBLISH of the vq-rtcpxr package to her
// account's server (bob's address here, where a third party on the link
// takes it) and tells the application "quality report sent"; bob's account
// names none and sends nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../media/media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

struct Taken {
  std::string from;
  std::string destination;
  std::string text;
};

// The value of the first header field of that name (its CRLF-ended line).
std::string field(const std::string& text, std::string_view name) {
  const std::string start = "\r\n" + std::string(name) + ": ";
  const size_t at = text.find(start);
  if (at == std::string::npos) return "<none>";
  const size_t value = at + start.size();
  return text.substr(value, text.find("\r\n", value) - value);
}

TEST(QualityReportStack, AnEndedCallsReportLeavesInOnePublish) {
  ConnectedCall call;
  call.pair.alice.quality_report_uri = "sip:collector@reports.example.net";
  std::vector<Taken> publishes;
  call.pair.elsewhere = [&](MediaEnd& from, const std::string& destination, std::string_view bytes) {
    if (!bytes.starts_with("PUBLISH ")) return false;
    publishes.push_back({from.name, destination, std::string(bytes)});
    return true;
  };
  call.connect(CallShape{});
  MediaCallPair& pair = call.pair;
  const std::vector<int16_t> frame = tone(160, 1000, 8000, 8000);
  for (int k = 0; k < 10; ++k) {
    for (bool from_alice : {true, false}) {
      std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(tavrin_media_capture(from_alice ? call.alice : call.bob, pair.now_ms, frame.data(), frame.size(), &p),
                TAVRIN_STATUS_OK)
          << media_error();
      ASSERT_TRUE(pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? call.bob : call.alice,
                               MediaCallPair::copy_out(p)))
          << pair.failure;
    }
    ASSERT_TRUE(pair.step(20)) << pair.failure;
  }
  EXPECT_TRUE(publishes.empty()) << "nothing before the end";

  ASSERT_EQ(tavrin_call_hangup(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
  for (int k = 0; k < 50 && pair.bob.count(TAVRIN_EVENT_KIND_CALL_ENDED) == 0; ++k) ASSERT_TRUE(pair.step(20));
  ASSERT_EQ(pair.alice.count(TAVRIN_EVENT_KIND_CALL_ENDED), 1u);

  ASSERT_EQ(publishes.size(), 1u);
  const Taken& report = publishes[0];
  EXPECT_EQ(report.from, "alice");
  EXPECT_EQ(report.destination, pair.bob.bind) << "the account's server";
  EXPECT_TRUE(report.text.starts_with("PUBLISH sip:collector@reports.example.net SIP/2.0\r\n")) << report.text;
  EXPECT_EQ(field(report.text, "Event"), "vq-rtcpxr");
  EXPECT_EQ(field(report.text, "Expires"), "0");
  EXPECT_EQ(field(report.text, "Content-Type"), "application/vq-rtcpxr");
  const std::string body = report.text.substr(report.text.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("VQSessionReport: CallTerm\r\nCallID: ")) << body;
  for (const std::string line :
       {"\r\nLocalID: <sip:alice@127.0.0.1:5070>\r\n", "\r\nRemoteID: <sip:bob@127.0.0.1:5090>\r\n",
        "\r\nOrigID: <sip:alice@127.0.0.1:5070>\r\n", "\r\nLocalAddr: IP=127.0.0.1 PORT=40000 SSRC=0x",
        "\r\nRemoteAddr: IP=127.0.0.1 PORT=50000 SSRC=0x", "\r\nSessionDesc:PT=0 PD=PCMU SR=8000\r\n",
        "\r\nPacketLoss:NLR=0.0 JDR=0.0\r\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << " in\n" << body;
  }

  std::vector<uint32_t> sent;
  for (const PairEvent& event : pair.alice.events) {
    if (event.kind == TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT) sent.push_back(event.payload.media.quality_report_sent);
  }
  EXPECT_EQ(sent, std::vector<uint32_t>{1});
  EXPECT_EQ(pair.bob.count(TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT), 0u);
}

}  // namespace
}  // namespace tavrin::test
