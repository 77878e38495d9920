// A stack made through tavrin_stack_create for the tests of the stack and
// account exports: its configuration, the events its polls deliver (copied,
// with the message), and readers of what it wants sent.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../records/support_last_error.hpp"
#include "ffi/stack.hpp"
#include "support/c_stack_setup.hpp"
#include "tavrin.h"

namespace tavrin::test {

inline std::string last_error() { return last_error_text(); }

struct DeliveredEvent {
  uint32_t kind = 0;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_event_payload_t payload{};
  std::string message;
  std::string detail;  // the transport-failed detail, copied
};

// A delivered event with the bytes its pointers named copied, since they
// live only during the callback.
inline DeliveredEvent delivered_copy(const tavrin_event_t& event) {
  DeliveredEvent copy;
  copy.kind = event.kind;
  copy.account = event.account;
  copy.call = event.call;
  copy.payload = event.payload;
  if (event.message != nullptr) copy.message.assign(reinterpret_cast<const char*>(event.message), event.message_len);
  if (event.kind == TAVRIN_EVENT_KIND_TRANSPORT_FAILED && event.payload.transport_failed.detail != nullptr) {
    copy.detail.assign(event.payload.transport_failed.detail, event.payload.transport_failed.detail_len);
  }
  return copy;
}

struct OutgoingMessage {
  std::string bytes;
  uint32_t transport = 0;
  uint32_t protocol = 0;
  std::string destination;
};

class StackFixture : public ::testing::Test {
 protected:
  static constexpr const char* kBind = kStackBind;

  // A configuration that tavrin_stack_create accepts; its texts and seeds
  // live in the fixture.
  tavrin_stack_config_t config() {
    return loopback_stack_config(&StackFixture::on_event, this, entropy_.data(), media_seed_.data());
  }

  void SetUp() override {
    entropy_.fill(0x11);
    media_seed_.fill(0x22);
    tavrin_stack_config_t c = config();
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }

  void TearDown() override {
    if (stack_ != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack_);
  }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<StackFixture*>(user_data);
    DeliveredEvent copy = delivered_copy(*event);
    self->events.push_back(std::move(copy));
    if (self->on_each_event) self->on_each_event(*event);
  }

  uint32_t poll(uint64_t now_ms, tavrin_poll_result_t* result = nullptr) {
    return tavrin_stack_poll(stack_, now_ms, result);
  }

  std::vector<const DeliveredEvent*> events_of(uint32_t kind) const {
    std::vector<const DeliveredEvent*> out;
    for (const DeliveredEvent& event : events) {
      if (event.kind == kind) out.push_back(&event);
    }
    return out;
  }

  // Every queued transmit, in order.
  std::vector<OutgoingMessage> drain_transmits() {
    std::vector<OutgoingMessage> out;
    for (;;) {
      std::vector<uint8_t> buffer(65536);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t transmit = test::transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
      EXPECT_EQ(tavrin_stack_poll_transmit(stack_, &transmit), TAVRIN_STATUS_OK) << last_error();
      if (transmit.len == 0) return out;
      out.push_back({std::string(reinterpret_cast<const char*>(buffer.data()), transmit.len), transmit.transport,
                     transmit.protocol, std::string(destination, transmit.destination_len)});
    }
  }

  // The stack's state text, whole.
  std::string stack_state_text() {
    size_t needed = 0;
    EXPECT_EQ(tavrin_stack_state_text(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    std::string text(needed, '\0');
    EXPECT_EQ(tavrin_stack_state_text(stack_, text.data(), text.size(), nullptr), TAVRIN_STATUS_OK) << last_error();
    text.resize(text.find('\0'));
    return text;
  }

  // The decimal number that follows `label` in the state text.
  uint64_t state_count(std::string_view label) {
    std::string text = stack_state_text();
    size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label << " in " << text;
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(text.substr(at + label.size()));
  }

  // An account registering at sip:sip.test through 127.0.0.1:5080.
  tavrin_account_config_t account_config() { return alice_account_config(); }

  uint32_t receive(std::string_view datagram, uint64_t now_ms, const char* from = "127.0.0.1:5080") {
    return tavrin_stack_receive_datagram(stack_, TAVRIN_TRANSPORT_MAIN,
                                         reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from,
                                         std::strlen(from), nullptr, 0, now_ms);
  }

  // A registrar's answer to `request`: its Via, From, Call-ID and CSeq
  // fields, its To with a tag, and for a 2xx the Contact with `expires`.
  static std::string answer_register(const std::string& request, int status = 200, uint32_t expires = 3600) {
    auto field = [&](std::string_view name) {
      size_t at = request.find("\r\n" + std::string(name) + ": ");
      if (at == std::string::npos) return std::string();
      size_t end = request.find("\r\n", at + 2);
      return request.substr(at + 2, end - at - 2) + "\r\n";
    };
    std::string out = "SIP/2.0 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") + "\r\n";
    out += field("Via") + field("From");
    std::string to = field("To");
    out += to.substr(0, to.size() - 2) + ";tag=registrar1\r\n";
    out += field("Call-ID") + field("CSeq");
    if (status == 200) {
      std::string contact = field("Contact");
      size_t cut = contact.find(';');
      if (cut == std::string::npos) cut = contact.size() - 2;
      out += contact.substr(0, cut) + ";expires=" + std::to_string(expires) + "\r\n";
    }
    return out + "Content-Length: 0\r\n\r\n";
  }

  // Registers a fresh account through a 200 at `now_ms`; the account's handle.
  tavrin_handle_t registered_account(uint64_t now_ms = 0) {
    tavrin_account_config_t c = account_config();
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(tavrin_account_register(stack_, account, now_ms), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return account;
    EXPECT_EQ(receive(answer_register(sent.back().bytes), now_ms), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    uint32_t state = 0;
    EXPECT_EQ(tavrin_account_registration_state(stack_, account, &state), TAVRIN_STATUS_OK);
    EXPECT_EQ(state, TAVRIN_REGISTRATION_STATE_REGISTERED);
    return account;
  }

  // Runs `f` on the stack's state under its lock.
  void with_stack_state(const std::function<void(ffi::StackState&)>& f) {
    auto stack = ffi::stack_registry().resolve(stack_);
    ASSERT_TRUE(stack.has_value());
    ASSERT_TRUE((*stack)->try_lock());
    f((*stack)->state());
    (*stack)->unlock(false);
  }

  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
  std::vector<DeliveredEvent> events;
  std::function<void(const tavrin_event_t&)> on_each_event;
};

}  // namespace tavrin::test
