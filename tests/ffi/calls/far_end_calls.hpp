// A stack made through tavrin.h with alice's account, and the far end of its
// calls written as text: bob's INVITEs from 127.0.0.1:5090 with the Contact
// a test chooses, his answers to the INVITEs alice's stack sends, and (from
// the subscription fixture) a notifier's side of a subscription.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../subscriptions/subscription_support.hpp"
#include "diag/refusals.hpp"
#include "ffi/stack.hpp"
#include "support/sip_text.hpp"
#include "tavrin.h"

namespace tavrin::test {

inline constexpr const char* kFarEnd = "127.0.0.1:5090";

// Bob's INVITE to alice under `call_id`, with an offer and `contact` as his
// whole Contact value.
inline std::string far_invite(std::string_view call_id, std::string_view contact) {
  const std::string_view body = kLoopbackAudioOffer;
  return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kFarEnd) + ";branch=z9hG4bK-" +
         std::string(call_id) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=far\r\n" +
         "To: <sip:alice@sip.test>\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 INVITE\r\nContact: " +
         std::string(contact) + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Bob's 200 to an INVITE alice sent, with a tag, `contact` and an answer.
inline std::string far_answer(const std::string& invite, std::string_view contact) {
  const std::string_view body = kLoopbackAudioOffer;
  return "SIP/2.0 200 OK\r\nVia: " + field_of(invite, "Via") + "\r\nFrom: " + field_of(invite, "From") +
         "\r\nTo: " + field_of(invite, "To") + ";tag=far\r\nCall-ID: " + field_of(invite, "Call-ID") +
         "\r\nCSeq: " + field_of(invite, "CSeq") + "\r\nContact: " + std::string(contact) +
         "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

class FarEndCalls : public SubscriptionFixture {
 protected:
  // What the test changes in the stack's configuration before it is made.
  virtual void configure(tavrin_stack_config_t&) {}

  void SetUp() override {
    SubscriptionFixture::SetUp();
    tavrin_stack_destroy(stack_);
    tavrin_stack_config_t c = config();
    configure(c);
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
    tavrin_account_config_t a = account_config();
    ASSERT_EQ(tavrin_account_add(stack_, &a, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  // Bob's call as the "incoming call" event named it; what alice's stack
  // sent in answer is dropped.
  tavrin_handle_t incoming(std::string_view call_id, std::string_view contact, uint64_t now_ms = 0) {
    const size_t seen = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size();
    EXPECT_EQ(receive(far_invite(call_id, contact), now_ms, kFarEnd), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
    auto calls = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(calls.size(), seen + 1);
    return calls.size() == seen + 1 ? calls.back()->call : TAVRIN_HANDLE_NONE;
  }

  // A call alice placed to bob and bob answered with `contact`; the INVITE
  // in `invite` when given.
  tavrin_handle_t placed(std::string_view contact, uint64_t now_ms = 0, std::string* invite = nullptr) {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = "sip:bob@127.0.0.1:5090";
    c.target_len = std::strlen(c.target);
    c.sdp = reinterpret_cast<const uint8_t*>(kLoopbackAudioOffer.data());
    c.sdp_len = kLoopbackAudioOffer.size();
    c.destination = kFarEnd;
    c.destination_len = std::strlen(kFarEnd);
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now_ms), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return call;
    if (invite != nullptr) *invite = sent.front().bytes;
    EXPECT_EQ(receive(far_answer(sent.front().bytes, contact), now_ms, kFarEnd), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
    return call;
  }

  // The sentences among the stack's recent refusals, oldest first.
  std::vector<std::string> refusal_texts() {
    std::vector<std::string> out;
    auto stack = ffi::stack_registry().resolve(stack_);
    if (!stack) return out;
    diag::RecentRefusals ring = (*stack)->recent_refusals();
    for (const diag::RefusalEntry& entry : ring.entries()) out.push_back(entry.text);
    return out;
  }
};

}  // namespace tavrin::test
