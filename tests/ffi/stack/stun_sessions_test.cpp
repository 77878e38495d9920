// A running call media session behind tavrin_stack_receive_stun: on a stack
// created without STUN, a check for a call whose ICE-lite session runs on
// the socket is the session's (status OK, not the refusal of a stack that
// asks no STUN server), and the session answers it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/session/session_fixture.hpp"
#include "ffi/stack.hpp"
#include "nat/stun_message.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kMedia = "127.0.0.1:40000";
constexpr const char* kFar = "198.51.100.7:5000";

using StunRoutingThroughTheStack = StackFixture;

TEST_F(StunRoutingThroughTheStack, ARunningSessionTakesAndAnswersItsCheck) {
  std::shared_ptr<engine::CallMediaSession> session;
  {
    auto stack = ffi::stack_registry().resolve(stack_);
    ASSERT_TRUE(stack.has_value());
    ASSERT_TRUE((*stack)->try_lock());
    engine::Engine& engine = *(*stack)->state().engine;
    engine::EngineCall record;
    record.media_address = addr(kMedia);
    engine.set_call(8, std::move(record));
    session = engine::session_test::make_session(
        engine::CallMediaSetup{}, engine::session_test::plain_stream(media::CodecKind::Pcmu),
        engine::LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 5)});
    session->set_media_socket(addr(kMedia));
    engine.attach_media(8, session);
    (*stack)->unlock(false);
  }

  nat::StunCredentials to{std::vector<uint8_t>{'l', 'i', 't', 'e'},
                          util::SecretBuffer(std::string_view("lite-password"))};
  const std::vector<uint8_t> far_ufrag{'f', 'a', 'r'};
  const auto check = nat::stun_check_request(nat::StunTransactionId{3}, to, far_ufrag, 1000, false, true, 7);
  ASSERT_TRUE(check);
  ASSERT_EQ(tavrin_stack_receive_stun(stack_, check->data(), check->size(), kFar, std::strlen(kFar), kMedia,
                                      std::strlen(kMedia), 1),
            TAVRIN_STATUS_OK)
      << last_error();

  const std::optional<engine::MediaTransmit> answer = session->poll_transmit(engine::session_test::at_ms(1));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->destination, addr(kFar));
  const auto message = nat::StunMessage::parse_exact(answer->payload);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->stun_class(), nat::StunClass::SuccessResponse);
  EXPECT_EQ(message->transaction_id()[0], 3);
}

}  // namespace
}  // namespace tavrin::test
