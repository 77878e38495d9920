// tavrin_call_record_json on a stack that keeps two diagnostic records and
// takes referrals: the record of an incoming and of a placed call (read by
// the library's JSON reader and by python3's json module), a record pushed
// out by two newer calls, the copy's text rule and which of its refusals the
// stack keeps, and a referral's handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "far_end_calls.hpp"
#include "json/json_value.hpp"
#include "support/python_json.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

class CallRecordExport : public FarEndCalls {
 protected:
  void configure(tavrin_stack_config_t& c) override {
    c.diagnostic_records = 2;
    c.referrals = TAVRIN_TOGGLE_ON;
  }

  // The call's document: asked for its length first, then copied.
  std::string record_of(tavrin_handle_t call) {
    size_t needed = 0;
    EXPECT_EQ(tavrin_call_record_json(stack_, call, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    std::string out(needed, '\x7f');
    size_t written = 0;
    EXPECT_EQ(tavrin_call_record_json(stack_, call, out.data(), out.size(), &written), TAVRIN_STATUS_OK)
        << last_error();
    EXPECT_EQ(written, needed);
    EXPECT_FALSE(out.empty());
    if (out.empty()) return out;
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
  }
};

// One decision as the test reads it: its message's direction and method or
// status, "<none>" for a decision about no message.
struct Decision {
  std::string direction, what;
};

std::string text_member(const json::JsonValue& object, std::string_view name) {
  const json::JsonValue* member = object.get(name);
  if (member == nullptr) return "<none>";
  if (const std::string* text = member->string_text()) return *text;
  if (const std::string* number = member->number_text()) return *number;
  return "<other>";
}

std::vector<Decision> decisions_of(const json::JsonValue& record) {
  std::vector<Decision> out;
  const json::JsonValue* decisions = record.get("decisions");
  if (decisions == nullptr) return out;
  for (const json::JsonValue& one : decisions->items()) {
    std::string what = one.get("method") ? text_member(one, "method") : text_member(one, "status");
    out.push_back({text_member(one, "direction"), what});
  }
  return out;
}

// An incoming call bob rang and a call alice placed that bob answered: each
// document names its call's Call-ID, counts nothing dropped, and lists the
// messages of that call (and of no other) in the order they passed; python3
// reads both back unchanged.
TEST_F(CallRecordExport, RecordOfEachCallReadsAsJson) {
  tavrin_handle_t in = incoming("record-in@far", "<sip:bob@127.0.0.1:5090>");
  ASSERT_EQ(tavrin_call_ring(stack_, in, nullptr, 0, 5), TAVRIN_STATUS_OK) << last_error();
  drain_transmits();
  std::string invite;
  tavrin_handle_t out = placed("<sip:bob@127.0.0.1:5090>", 10, &invite);
  const std::string out_call_id = field_of(invite, "Call-ID");
  ASSERT_NE(out_call_id, "<none>");

  struct Case {
    tavrin_handle_t call;
    std::string call_id;
    // The messages among the decisions: direction, then method or status.
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      // The INVITE is filed when the ringing makes its dialog.
      {in, "record-in@far", {"out 100", "in INVITE", "out 180"}},
      {out, out_call_id, {"out INVITE", "in 200", "out ACK"}},
  };
  std::vector<std::string> documents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_id);
    const std::string document = record_of(c.call);
    documents.push_back(document);
    std::optional<json::JsonValue> record = json::JsonValue::parse(document);
    ASSERT_TRUE(record.has_value()) << document;
    EXPECT_EQ(text_member(*record, "call_id"), c.call_id);
    EXPECT_EQ(text_member(*record, "dropped"), "0");
    std::vector<std::string> messages;
    for (const Decision& d : decisions_of(*record)) {
      if (d.direction != "<none>") messages.push_back(d.direction + " " + d.what);
    }
    EXPECT_EQ(messages, c.messages) << document;
  }
  expect_python_reads_back(documents);
}

// Two newer calls push the first call's record out of a store of two: the
// first reads as "{}" with out_len 3, the newest keeps its own.
TEST_F(CallRecordExport, RecordPushedOutByNewerCallsReadsAsEmptyObject) {
  tavrin_handle_t first = incoming("first@far", "<sip:bob@127.0.0.1:5090>");
  ASSERT_NE(record_of(first), "{}") << "recorded before the newer calls";
  incoming("second@far", "<sip:bob@127.0.0.1:5090>", 10);
  tavrin_handle_t third = incoming("third@far", "<sip:bob@127.0.0.1:5090>", 20);

  char buffer[8] = "xxxxxxx";
  size_t out_len = 0;
  ASSERT_EQ(tavrin_call_record_json(stack_, first, buffer, sizeof buffer, &out_len), TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(out_len, 3u);
  EXPECT_STREQ(buffer, "{}");
  EXPECT_EQ(last_error(), "");
  std::optional<json::JsonValue> newest = json::JsonValue::parse(record_of(third));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(text_member(*newest, "call_id"), "third@far");
}

// The copy's text rule, and that none of its refusals is kept among the
// stack's recent refusals (the copy runs once the stack is released).
TEST_F(CallRecordExport, CopyFollowsTheTextRuleAndIsNotKeptAmongRefusals) {
  tavrin_handle_t call = incoming("copy@far", "<sip:bob@127.0.0.1:5090>");
  const std::vector<std::string> refused =
      expect_text_rule(record_of(call), [&](char* buffer, size_t capacity, size_t* out_len) {
        return tavrin_call_record_json(stack_, call, buffer, capacity, out_len);
      });
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_EQ(refusal_texts(), std::vector<std::string>{});
}

// A REFER outside any dialog waits under a call handle of its own; that
// handle names no call with an identity: status 9, kept among the refusals.
TEST_F(CallRecordExport, ReferralHandleHasNoDiagnosticIdentity) {
  const std::string refer =
      "REFER sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKrecordrefer\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:bob@127.0.0.1:5090>;tag=ref1\r\nTo: <sip:alice@127.0.0.1:5070>\r\n"
      "Call-ID: referral@far\r\nCSeq: 1 REFER\r\nContact: <sip:bob@127.0.0.1:5090>\r\n"
      "Refer-To: <sip:carol@127.0.0.1:5090>\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(receive(refer, 0, kFarEnd), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(0), TAVRIN_STATUS_OK) << last_error();
  auto referrals = events_of(TAVRIN_EVENT_KIND_REFERRAL);
  ASSERT_EQ(referrals.size(), 1u);

  char buffer[64] = "untouched";
  size_t out_len = 777;
  EXPECT_EQ(tavrin_call_record_json(stack_, referrals[0]->call, buffer, sizeof buffer, &out_len),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "this call has no diagnostic identity yet");
  EXPECT_EQ(out_len, 777u);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(refusal_texts(), std::vector<std::string>{"this call has no diagnostic identity yet"});
}

}  // namespace
}  // namespace tavrin::test
