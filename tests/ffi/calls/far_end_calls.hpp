// A stack made through tavrin.h with alice's account, and the far end of its
// calls written as text: bob's INVITEs from 127.0.0.1:5090 with the Contact
// a test chooses, his answers to the INVITEs alice's stack sends, and (from
// the subscription fixture) a notifier's side of a subscription.
#pragma once

#include <cstring>
#include <functional>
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

// One call's text export with the call and stack bound: (buffer, capacity,
// out_len) to its status.
using TextCopy = std::function<uint32_t(char*, size_t, size_t*)>;

// The rows of the text rule against `copy`, whose text is `text`: an exact
// capacity copies it with its zero byte; capacity 0 with a null buffer, and
// one byte short, answer status 5 with the length plus one in out_len and
// the buffer untouched; a null buffer with a capacity answers status 1 and
// writes nothing. The refusals' sentences, in the order given.
inline std::vector<std::string> expect_text_rule(const std::string& text, const TextCopy& copy) {
  const size_t needed = text.size() + 1;
  const std::string short_by_one = std::to_string(needed) + " bytes are needed to hold this and ";
  struct Case {
    const char* what;
    bool null_buffer;
    size_t capacity;
    uint32_t status;
    std::string sentence;
    size_t out_len;
  };
  const std::vector<Case> cases = {
      {"exact capacity", false, needed, TAVRIN_STATUS_OK, "", needed},
      {"capacity 0 asks for the length", true, 0, TAVRIN_STATUS_BUFFER_TOO_SMALL, short_by_one + "0 were given",
       needed},
      {"one byte short", false, needed - 1, TAVRIN_STATUS_BUFFER_TOO_SMALL,
       short_by_one + std::to_string(needed - 1) + " were given", needed},
      {"null buffer with a capacity", true, 4, TAVRIN_STATUS_INVALID_ARGUMENT,
       "buffer is null and capacity is not zero", 12345},
  };
  std::vector<std::string> refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buffer(needed + 4, '#');
    size_t out_len = 12345;
    EXPECT_EQ(copy(c.null_buffer ? nullptr : buffer.data(), c.capacity, &out_len), c.status);
    EXPECT_EQ(last_error(), c.sentence);
    EXPECT_EQ(out_len, c.out_len);
    if (c.status == TAVRIN_STATUS_OK) {
      EXPECT_EQ(buffer.substr(0, needed), text + '\0');
    } else {
      EXPECT_EQ(buffer, std::string(needed + 4, '#')) << "untouched";
      refused.push_back(c.sentence);
    }
  }
  return refused;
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
