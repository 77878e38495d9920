// tavrin_account_message: its argument checks in their order before the
// stack is touched, the busy refusal of a second MESSAGE to a target still
// waiting, and the kind-7 handle that the "message sent" event names; and a
// MESSAGE received by the stack reaching the application as "message
// received" with its body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using AccountMessage = StackFixture;

// The answer to a request: its Via, From, Call-ID and CSeq, its To with a tag.
std::string answer_to(const std::string& request, int status) {
  // Returns the whole header line, name included and without its line end. The search starts with
  // the preceding CRLF so that a name matches only at the start of a line; "at + 2" then steps
  // over that CRLF. For "\r\nCSeq: 1 MESSAGE\r\n" the result is "CSeq: 1 MESSAGE". Only the first
  // line of that name is taken, and a header that is absent gives an empty string.
  auto field = [&](std::string_view name) {
    size_t at = request.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return std::string();
    size_t end = request.find("\r\n", at + 2);
    return request.substr(at + 2, end - at - 2);
  };
  // The tag is appended straight to the copied To line, which works as long as the request's To
  // carries no tag of its own, as in a request outside a dialog.
  return "SIP/2.0 " + std::to_string(status) + " Answer\r\n" + field("Via") + "\r\n" + field("From") + "\r\n" +
         field("To") + ";tag=far1\r\n" + field("Call-ID") + "\r\n" + field("CSeq") + "\r\nContent-Length: 0\r\n\r\n";
}

// Spreads each string view into the pointer and length pair the C interface takes. Nothing is
// checked here, so null pointers and wrong lengths reach the library as the test wrote them.
uint32_t send(tavrin_handle_t stack, tavrin_handle_t account, std::string_view target, std::string_view type,
              const uint8_t* body, size_t body_len, tavrin_handle_t* out, uint64_t now_ms = 0) {
  return tavrin_account_message(stack, account, target.data(), target.size(), type.data(), type.size(), body,
                                body_len, out, now_ms);
}

TEST_F(AccountMessage, ArgumentsAreCheckedInOrderBeforeTheStack) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  // One byte over the 65536 the interface accepts.
  const std::vector<uint8_t> big(65537, 'x');
  tavrin_handle_t out = TAVRIN_HANDLE_NONE;
  struct Case {
    const char* name;
    std::string target;
    std::string type;
    const uint8_t* body;
    size_t body_len;
    tavrin_handle_t* out;
    std::string text;
  };
  // Each row corrects the fault of the row before it and leaves later ones in place, so the text
  // proves the order as well as the check. The unreadable target, for example, comes with a body
  // of 65537 bytes, yet the error speaks of the target.
  const Case cases[] = {
      {"out first", "not a uri", "", big.data(), big.size(), nullptr, "out_message is null"},
      {"target missing", "", "", big.data(), big.size(), &out, "target is required and was not given"},
      {"target unreadable", "bob at home", "", big.data(), big.size(), &out,
       "target is bob at home, which is not a URI"},
      {"content type missing", "sip:bob@sip.test", "", big.data(), big.size(), &out,
       "content_type is required and was not given"},
      {"body too long", "sip:bob@sip.test", "text/plain", big.data(), big.size(), &out,
       "body says it is 65537 bytes, which is longer than this ABI accepts"},
      {"body null", "sip:bob@sip.test", "text/plain", nullptr, 3, &out, "body is null and says it is 3 bytes long"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An invalid stack handle: the arguments are refused before it is looked at.
    EXPECT_EQ(send(TAVRIN_HANDLE_NONE, account, k.target, k.type, k.body, k.body_len, k.out),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), k.text);
  }
  // None of the refused calls left anything to send.
  EXPECT_TRUE(drain_transmits().empty());
  // 65536 bytes pass the interface's check; the agent's ceiling refuses them
  // from an account over UDP.
  EXPECT_EQ(send(stack_, account, "sip:bob@sip.test", "text/plain", big.data(), 65536, &out),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            "the body is 65536 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
            "congestion-unsafe hop");
  // The same variable was passed to all the calls but the first, so this covers their refusals
  // together: none of them wrote a handle.
  EXPECT_EQ(out, TAVRIN_HANDLE_NONE);
}

TEST_F(AccountMessage, HandleOfKindSevenNamedByMessageSent) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  // Not UTF-8: taken as it is.
  const uint8_t body[] = {0xff, 0xfe, 0x00, 'h', 'i'};
  tavrin_handle_t message = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(send(stack_, account, "sip:bob@sip.test", "application/octet-stream", body, sizeof body, &message, 10),
            TAVRIN_STATUS_OK)
      << last_error();
  // The kind sits in the four bits from bit 32 up, so it can be read from the handle without
  // asking the library.
  EXPECT_EQ((message >> 32) & 0xF, 7u) << "a message send";
  auto sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].bytes.starts_with("MESSAGE sip:bob@sip.test SIP/2.0\r\n"));
  // Built with an explicit size, because a string made from the pointer alone would stop at the
  // zero byte.
  EXPECT_TRUE(sent[0].bytes.ends_with(std::string(reinterpret_cast<const char*>(body), sizeof body)));
  EXPECT_EQ(sent[0].destination, "127.0.0.1:5080");

  tavrin_handle_t second = TAVRIN_HANDLE_NONE;
  // The type and body differ from the first send and the account and target are the same, so the
  // refusal does not depend on the content. It comes 1 ms later, with the first MESSAGE still
  // unanswered.
  EXPECT_EQ(send(stack_, account, "sip:bob@sip.test", "text/plain", body, 2, &second, 11), TAVRIN_STATUS_BUSY);
  EXPECT_EQ(last_error(), "an out-of-dialog MESSAGE to this target is already waiting for its final answer");
  EXPECT_EQ(second, TAVRIN_HANDLE_NONE);

  // The answer is made from the request that was really sent, because the stack chose its Via
  // branch, Call-ID and From tag, and an answer is matched to its request by such values. A 404 is
  // a final answer, so it ends the wait even though the send failed.
  ASSERT_EQ(receive(answer_to(sent[0].bytes, 404), 20), TAVRIN_STATUS_OK) << last_error();
  // Taking in the answer does not run the callback; the event reaches the application on the next
  // poll.
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  auto done = events_of(TAVRIN_EVENT_KIND_MESSAGE_SENT);
  ASSERT_EQ(done.size(), 1u);
  // The event carries the handle that the send returned, which is how an application tells which
  // of its messages was answered.
  EXPECT_EQ(done[0]->payload.message.message, message);
  EXPECT_EQ(done[0]->payload.message.status_code, 404u);
  EXPECT_TRUE(done[0]->message.starts_with("SIP/2.0 404 ")) << "the answer rides with the event";
  // The target is free again, and the next send gets a new handle.
  ASSERT_EQ(send(stack_, account, "sip:bob@sip.test", "text/plain", body + 3, 2, &second, 30), TAVRIN_STATUS_OK);
  EXPECT_NE(second, message);
}

TEST_F(AccountMessage, ReceivedMessageReachesTheApplication) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  const std::string body = "are you there?";
  // The Content-Length is worked out from the body, 14 bytes here, so the text can be changed
  // without breaking the request. The To has no tag, which puts the MESSAGE outside any dialog.
  const std::string request =
      "MESSAGE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKim1\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:bob@sip.test>;tag=b1\r\nTo: <sip:alice@sip.test>\r\nCall-ID: im1\r\n"
      "CSeq: 1 MESSAGE\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(receive(request, 5), TAVRIN_STATUS_OK) << last_error();
  // The 200 is already waiting before any poll, so the sender is answered without the application
  // having seen the message.
  auto answers = drain_transmits();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].bytes.starts_with("SIP/2.0 200 ")) << answers[0].bytes;
  ASSERT_EQ(poll(5), TAVRIN_STATUS_OK);
  auto received = events_of(TAVRIN_EVENT_KIND_MESSAGE_RECEIVED);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->account, account);
  // The event holds the request exactly as it came in, headers and body together, so this one
  // comparison covers the body too.
  EXPECT_EQ(received[0]->message, request);
}

}  // namespace
}  // namespace tavrin::test
