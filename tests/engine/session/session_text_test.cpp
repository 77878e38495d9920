// Real-time text between two call media sessions: text sent by one and polled
// as packets is received by the other and reported as TextReceived (plain
// T.140, and RED whose redundancy fills a lost packet); a full send buffer,
// a call without text, the stream reshaped by a new description, and the
// far end's source: only the agreed address's IP, the port latched once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/session_fixture.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;

const util::SocketAddress kAliceText = ::tavrin::test::addr("192.0.2.10:6000");
const util::SocketAddress kBobText = ::tavrin::test::addr("192.0.2.30:6000");

AgreedText agreed_to(const util::SocketAddress& remote, std::optional<uint8_t> red = std::nullopt) {
  return AgreedText{.remote_address = remote, .send_red_pt = red, .recv_red_pt = red, .send_t140_pt = 98,
                    .recv_t140_pt = 98};
}

std::shared_ptr<CallMediaSession> text_session(const std::optional<AgreedText>& agreed, uint64_t seed = 1) {
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu, .rtcp_target = NoRtcp{}, .rtcp_rng = seed},
      session_test::plain_stream(media::CodecKind::Pcmu));
  session->setup_text_stream(agreed, at_ms(0));
  return session;
}

// The texts of the TextReceived events queued, with their missing counts.
std::vector<std::pair<std::string, uint32_t>> received_texts(CallMediaSession& session) {
  std::vector<std::pair<std::string, uint32_t>> texts;
  while (auto event = session.pop_event()) {
    if (auto* text = std::get_if<media_events::TextReceived>(&*event)) texts.emplace_back(text->text, text->missing);
  }
  return texts;
}

std::vector<uint8_t> poll_bytes(CallMediaSession& session, uint64_t ms, const util::SocketAddress& destination) {
  auto packet = session.poll_text(at_ms(ms));
  EXPECT_TRUE(packet);
  if (!packet) return {};
  EXPECT_EQ(packet->destination, destination);
  return {packet->payload.begin(), packet->payload.end()};
}

TEST(SessionText, TextSentByOneSessionIsReceivedByTheOther) {
  struct Case {
    const char* name;
    std::optional<uint8_t> red;
    bool lose_second;
    std::string expected;
    uint32_t missing;
  };
  // Three blocks 300 ms apart; CR LF becomes the line separator U+2028.
  const Case cases[] = {
      {"plain T.140", std::nullopt, false, "hi\xE2\x80\xA8there!", 0},
      {"RED fills the lost second packet", 100, true, "hi\xE2\x80\xA8there!", 0},
      {"plain T.140 marks the lost packet", std::nullopt, true, "hi\xE2\x80\xA8\xEF\xBF\xBD!", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = text_session(agreed_to(kBobText, c.red));
    auto bob = text_session(agreed_to(kAliceText, c.red));
    ASSERT_TRUE(alice->send_text("hi\r\n"));
    const auto first = poll_bytes(*alice, 0, kBobText);
    ASSERT_TRUE(alice->send_text("there"));
    EXPECT_FALSE(alice->poll_text(at_ms(299)));
    const auto second = poll_bytes(*alice, 300, kBobText);
    ASSERT_TRUE(alice->send_text("!"));
    const auto third = poll_bytes(*alice, 600, kBobText);
    EXPECT_TRUE(bob->receive_text(first, kAliceText, at_ms(10)));
    if (!c.lose_second) {
      EXPECT_TRUE(bob->receive_text(second, kAliceText, at_ms(310)));
    }
    EXPECT_TRUE(bob->receive_text(third, kAliceText, at_ms(610)));
    auto texts = received_texts(*bob);
    // A gap is given up after a second's wait, by the timer step.
    if (c.lose_second && !c.red) {
      EXPECT_EQ(texts, (std::vector<std::pair<std::string, uint32_t>>{{"hi\xE2\x80\xA8", 0}}));
      ASSERT_EQ(bob->poll_timeout(), at_ms(1610));
      bob->handle_timeout(at_ms(1609));
      EXPECT_FALSE(bob->pop_event());
      bob->handle_timeout(at_ms(1610));
      const auto late = received_texts(*bob);
      texts.insert(texts.end(), late.begin(), late.end());
    }
    std::string text;
    uint32_t missing = 0;
    for (const auto& [part, lost] : texts) {
      text += part;
      missing += lost;
    }
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(missing, c.missing);
  }
}

TEST(SessionText, SendingIsRefusedWithoutAStreamAndWhenTheBufferIsFull) {
  auto none = text_session(std::nullopt);
  auto refused = none->send_text("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the call negotiated no real-time text stream");
  EXPECT_FALSE(none->poll_text(at_ms(0)));
  EXPECT_FALSE(none->receive_text(std::vector<uint8_t>(20, 0x80), kBobText, at_ms(0)));

  auto session = text_session(agreed_to(kBobText));
  ASSERT_TRUE(session->send_text(std::string(4000, 'a')));
  auto full = session->send_text(std::string(97, 'b'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "the text does not fit: there is room for 96 more characters unsent");
  ASSERT_TRUE(session->send_text(std::string(96, 'b')));
  full = session->send_text("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "the text does not fit: there is room for 0 more characters unsent");
}

TEST(SessionText, NewDescriptionReshapesOrDropsTheStream) {
  auto session = text_session(agreed_to(kBobText), 7);
  ASSERT_TRUE(session->send_text("a"));
  const auto first_bytes = poll_bytes(*session, 0, kBobText);
  const auto first = session_test::read_sent(first_bytes);
  const uint32_t ssrc = rtp::RtpHeader::parse(first_bytes)->ssrc;
  // The far end's text came from another port, which is latched.
  auto far = text_session(agreed_to(kAliceText), 9);
  ASSERT_TRUE(far->send_text("x"));
  const auto latched = ::tavrin::test::addr("192.0.2.30:6002");
  ASSERT_TRUE(session->receive_text(poll_bytes(*far, 0, kAliceText), latched, at_ms(100)));
  ASSERT_TRUE(std::holds_alternative<media_events::TextReceived>(*session->pop_event()));
  ASSERT_EQ(session->text()->source, latched);
  // The far end moved its text port: the latch is forgotten and numbering
  // runs on, sent to the new port.
  const auto moved = ::tavrin::test::addr("192.0.2.30:6100");
  session->setup_text_stream(agreed_to(moved), at_ms(400));
  EXPECT_EQ(session->text()->source, std::nullopt);
  ASSERT_TRUE(session->send_text("b"));
  const auto after = poll_bytes(*session, 600, moved);
  EXPECT_EQ(rtp::RtpHeader::parse(after)->ssrc, ssrc);
  EXPECT_EQ(session_test::read_sent(after).sequence, static_cast<uint16_t>(first.sequence + 1));
  EXPECT_FALSE(session->pop_event());

  // Another seed, another identity.
  auto other = text_session(agreed_to(kBobText), 8);
  ASSERT_TRUE(other->send_text("a"));
  EXPECT_NE(rtp::RtpHeader::parse(poll_bytes(*other, 0, kBobText))->ssrc, ssrc);

  // RED on the T.140 payload type cannot be received: the stream goes.
  AgreedText clash = agreed_to(moved);
  clash.recv_red_pt = 98;
  session->setup_text_stream(clash, at_ms(700));
  EXPECT_FALSE(session->text());
  auto event = session->pop_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<media_events::Failed>(*event).error.text(), "the call negotiated no real-time text stream");
  // A description without text drops it quietly.
  auto quiet = text_session(agreed_to(kBobText));
  quiet->setup_text_stream(std::nullopt, at_ms(10));
  EXPECT_FALSE(quiet->text());
  EXPECT_FALSE(quiet->pop_event());
}

TEST(SessionTimers, RecvonlyTextStreamPollsNothing) {
  // The same text on a stream that sends is polled: the control.
  for (const MediaDirection direction : {MediaDirection::RecvOnly, MediaDirection::SendRecv}) {
    SCOPED_TRACE(static_cast<int>(direction));
    AgreedText agreed = agreed_to(kBobText);
    agreed.direction = direction;
    auto session = text_session(agreed);
    ASSERT_TRUE(session->send_text("queued all the same"));
    size_t polled = 0;
    for (uint64_t ms = 0; ms <= 3000; ms += 100) polled += session->poll_text(at_ms(ms)).has_value();
    EXPECT_EQ(polled > 0, direction == MediaDirection::SendRecv);
  }
}

TEST(SessionTimers, TextIsTakenOnlyFromTheAgreedAddressAndItsLatchedPort) {
  auto alice = text_session(agreed_to(kBobText));
  auto bob = text_session(agreed_to(kAliceText));
  ASSERT_TRUE(alice->send_text("one"));
  const auto first = poll_bytes(*alice, 0, kBobText);
  ASSERT_TRUE(alice->send_text("two"));
  const auto second = poll_bytes(*alice, 300, kBobText);
  ASSERT_TRUE(alice->send_text("three"));
  const auto third = poll_bytes(*alice, 600, kBobText);

  // An off-path sender reaching Bob's port first is refused; Bob's text still
  // goes to the agreed address.
  EXPECT_FALSE(bob->receive_text(first, ::tavrin::test::addr("203.0.113.66:6000"), at_ms(10)));
  EXPECT_TRUE(received_texts(*bob).empty());
  ASSERT_TRUE(bob->send_text("reply"));
  EXPECT_EQ(bob->poll_text(at_ms(20))->destination, kAliceText);

  // The agreed IP from another port is taken, and that port is latched.
  const auto nat_port = ::tavrin::test::addr("192.0.2.10:6002");
  EXPECT_TRUE(bob->receive_text(first, nat_port, at_ms(30)));
  EXPECT_EQ(received_texts(*bob), (std::vector<std::pair<std::string, uint32_t>>{{"one", 0}}));
  ASSERT_TRUE(bob->send_text("again"));
  EXPECT_EQ(bob->poll_text(at_ms(320))->destination, nat_port);
  // Once latched, only that source: not even the agreed port.
  EXPECT_FALSE(bob->receive_text(second, kAliceText, at_ms(330)));
  EXPECT_TRUE(bob->receive_text(third, nat_port, at_ms(630)));
  EXPECT_EQ(bob->text()->missing, 0u);
}

}  // namespace
}  // namespace tavrin::engine
