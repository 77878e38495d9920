// Admission of received requests: 503 without Retry-After at 256 server
// transactions, with "Retry-After: 2" for an INVITE at 128 dialogs, with
// "Retry-After: 1" for the 17th request under way in one dialog; requests
// inside a known dialog never meet the endpoint-wide limits, an in-order BYE
// never meets its dialog's, and a CANCEL that cancels something is admitted.
#include <gtest/gtest.h>

#include "core/endpoint/request_test_fixture.hpp"

namespace tavrin::endpoint {
namespace {

using namespace testing_support;

class Admission : public RequestFixture {
 protected:
  // Unanswered requests from distinct calls.
  void fill(const std::string& method, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      std::string id = prefix + std::to_string(i);
      send(Req{}.with([&](Req& r) { r.method = method; r.branch = "z9hG4bK" + id; r.call_id = id; }));
    }
    answers();
    events();
  }
};

TEST_F(Admission, EndpointLimitsRefuseWith503AndOverloaded) {
  fill("INVITE", 128, "inv");
  EXPECT_EQ(ep().server_requests().pending_invites(), 128u);
  // At 128 dialogs: an INVITE gets 503 with Retry-After 2; an OPTIONS is admitted.
  send(Req{}.with([](Req& r) { r.method = "INVITE"; r.branch = "z9hG4bKx1"; r.call_id = "x1"; }));
  auto at_calls = answers();
  ASSERT_EQ(at_calls.size(), 1u);
  EXPECT_EQ(at_calls[0].status, 503);
  EXPECT_EQ(at_calls[0].reason, "Service Unavailable");
  EXPECT_EQ(at_calls[0].retry_after, "2");
  auto overloaded = events_of<events::Overloaded>();
  ASSERT_EQ(overloaded.size(), 1u);
  EXPECT_EQ(overloaded[0].refused, 1u);
  fill("OPTIONS", 128, "opt");
  EXPECT_EQ(ep().transactions().live_servers(), 256u);
  EXPECT_EQ(ep().requests_refused_at_limit(), 1u);

  // At 256 transactions: OPTIONS, BYE and INVITE outside any dialog get 503 without Retry-After.
  for (const char* method : {"OPTIONS", "BYE", "INFO"}) {
    SCOPED_TRACE(method);
    send(Req{}.with([&](Req& r) { r.method = method; r.branch = "z9hG4bKy" + std::string(method); r.call_id = "y"; }));
    auto refused = answers();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].retry_after, "");
  }
  EXPECT_EQ(ep().requests_refused_at_limit(), 4u);
  EXPECT_EQ(events_of<events::Overloaded>().back().refused, 4u);
  // A refused request leaves nothing behind: its retransmission is judged
  // again, with another To tag.
  Req again = Req{}.with([](Req& r) { r.branch = "z9hG4bKz"; r.call_id = "z"; });
  send(again);
  send(again);
  auto twice = answers();
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_NE(twice[0].to_tag, twice[1].to_tag);
  EXPECT_EQ(ep().transactions().live_servers(), 256u);

  // A CANCEL of a ringing INVITE is admitted at the limit; one naming nothing is not.
  send(Req{}.with([](Req& r) { r.method = "CANCEL"; r.branch = "z9hG4bKinv3"; r.call_id = "inv3"; r.cseq_method = "CANCEL"; }));
  EXPECT_EQ(statuses(), (std::vector<uint16_t>{200, 487}));
  send(Req{}.with([](Req& r) { r.method = "CANCEL"; r.branch = "z9hG4bKnone"; r.call_id = "none"; }));
  EXPECT_EQ(statuses(), std::vector<uint16_t>{503});
}

TEST_F(Admission, InsideADialogOnlyItsOwnLimitApplies) {
  DialogHandle dialog = add_dialog("d1", "lt", 1);
  fill("OPTIONS", 256, "opt");
  // The endpoint is full, yet INFO, re-INVITE and BYE of the dialog go through.
  Req info = Req{}.with([](Req& r) { r.method = "INFO"; r.call_id = "d1"; r.to_tag = "lt"; r.cseq = 2; });
  int n = 0;
  auto next = [&](Req r) {
    r.branch = "z9hG4bKd" + std::to_string(n++);
    r.cseq = static_cast<uint32_t>(1 + n);
    return r;
  };
  send(next(info));
  send(next(info.with([](Req& r) { r.method = "INVITE"; })));
  EXPECT_EQ(events_of<events::IncomingInDialog>().size(), 1u);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
  // The re-INVITE counts against the dialog: 2 under way; 14 INFO more make 16.
  for (int i = 0; i < 14; ++i) send(next(info));
  EXPECT_EQ(ep().dialogs().slot(dialog)->pending_requests, 16u);
  EXPECT_TRUE(answers().empty());
  // The 17th request, INFO or re-INVITE, gets 503 with Retry-After 1 and no Overloaded.
  uint64_t refused_before = ep().requests_refused_at_limit();
  for (const char* method : {"INFO", "INVITE", "UPDATE"}) {
    SCOPED_TRACE(method);
    send(next(info.with([&](Req& r) { r.method = method; })));
    auto refused = answers();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].retry_after, "1");
  }
  EXPECT_EQ(ep().requests_refused_at_limit(), refused_before);
  EXPECT_TRUE(events_of<events::Overloaded>().empty());
  // A BYE below the remote CSeq is refused like the INFO; one in order is admitted.
  send(info.with([](Req& r) { r.method = "BYE"; r.branch = "z9hG4bKlowbye"; r.cseq = 3; }));
  EXPECT_EQ(statuses(), std::vector<uint16_t>{503});
  send(next(info.with([](Req& r) { r.method = "BYE"; })));
  EXPECT_EQ(events_of<events::IncomingBye>().size(), 1u);
  EXPECT_FALSE(ep().dialogs().slot(dialog));
}

TEST_F(Admission, RetiredInDialogTransactionsFreeTheirPlace) {
  DialogHandle dialog = add_dialog("d1", "lt", 1);
  for (uint32_t i = 0; i < 16; ++i) {
    send(Req{}.with([&](Req& r) {
      r.method = "INFO"; r.call_id = "d1"; r.to_tag = "lt"; r.cseq = 2 + i; r.branch = "z9hG4bKi" + std::to_string(i);
    }));
  }
  auto incoming = events_of<events::IncomingInDialog>();
  ASSERT_EQ(incoming.size(), 16u);
  EXPECT_EQ(ep().dialogs().slot(dialog)->pending_requests, 16u);
  // Answered over UDP, each lives on until timer J; then the dialog has room again.
  for (const auto& info : incoming) {
    sip::ResponseBuilder ok;
    ok.status = 200;
    ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::NonInviteServer, info.transaction),
                                   ok, at_ms(10));
  }
  EXPECT_EQ(ep().dialogs().slot(dialog)->pending_requests, 16u);
  advance(32'010);
  EXPECT_EQ(ep().dialogs().slot(dialog)->pending_requests, 0u);
  EXPECT_EQ(ep().transactions().live_servers(), 0u);
  EXPECT_EQ(ep().timer_queue().size(), 0u);
}

}  // namespace
}  // namespace tavrin::endpoint
