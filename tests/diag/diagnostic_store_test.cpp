// The decision flight recorder: call records in order of last use, bounded
// rings with their dropped counts, times from a record's first decision, the
// Call-ID rule, and the JSON documents, which python3's json module must read
// back and write again byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "diag/diagnostic_store.hpp"
#include "support/python_json.hpp"

namespace tavrin::diag {
namespace {

using util::Duration;
using util::Instant;

Instant at_us(uint64_t us) { return Instant::from_offset(Duration::from_micros(us)); }

sip::RawMessage parse(std::string_view bytes) {
  std::vector<sip::HeaderField> fields;
  auto message = sip::RawMessage::parse_default(bytes, fields);
  EXPECT_TRUE(message.has_value()) << bytes;
  return std::move(*message);
}

std::string request(std::string_view method, std::string_view call_id_lines) {
  std::string text = std::string(method) + " sip:bob@example.com SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
                     "From: <sip:alice@example.com>;tag=1\r\n"
                     "To: <sip:bob@example.com>\r\n";
  text += call_id_lines;
  text += "CSeq: 1 " + std::string(method) + "\r\nContent-Length: 0\r\n\r\n";
  return text;
}

DiagnosticEvent decision(DecisionReason reason) { return DiagnosticEvent::of(reason); }

TEST(DiagnosticStore, CallRecordsAreKeptInOrderOfLastUse) {
  DiagnosticStore store;  // 32 records
  for (int i = 0; i < 32; ++i) {
    store.record_decision(at_us(i), "call-" + std::to_string(i), decision(DecisionReason::RequestSent));
  }
  EXPECT_EQ(store.records_dropped(), 0u);
  // Using call-0 again makes it the most recently used; the 33rd Call-ID then removes call-1.
  store.record_decision(at_us(100), "call-0", decision(DecisionReason::ResponseSent));
  store.record_decision(at_us(101), "call-32", decision(DecisionReason::RequestSent));
  EXPECT_EQ(store.records_dropped(), 1u);
  ASSERT_EQ(store.call_records().size(), 32u);
  EXPECT_EQ(store.find("call-1"), nullptr);
  EXPECT_EQ(*store.call_records().front().call_id(), "call-2");
  EXPECT_EQ(*store.call_records()[30].call_id(), "call-0");
  EXPECT_EQ(*store.call_records().back().call_id(), "call-32");
  const DiagnosticRecord* zero = store.find("call-0");
  ASSERT_NE(zero, nullptr);
  ASSERT_EQ(zero->decisions().size(), 2u);
  EXPECT_EQ(zero->decisions()[1].at, Duration::from_micros(100));
  // The document lists them the same way: the stack record, then least recently used first.
  std::string document = stack_diagnostics_json(store);
  EXPECT_TRUE(document.starts_with(R"({"records_dropped":1,"records":[{"call_id":null,"dropped":0,"decisions":[]},)"
                                   R"({"call_id":"call-2",)"));
  EXPECT_LT(document.find(R"("call_id":"call-31")"), document.find(R"("call_id":"call-0")"));
  EXPECT_LT(document.find(R"("call_id":"call-0")"), document.find(R"("call_id":"call-32")"));
  test::expect_python_reads_back(std::vector{document});
  // find compares exact bytes.
  EXPECT_EQ(store.find("CALL-0"), nullptr);
  EXPECT_EQ(store.find("call-0 "), nullptr);
}

// Call-IDs used in a mixed order, hits and misses, against a plain list in
// order of last use: after every decision the store lists the same records in
// the same order, finds exactly those, and has counted every one it let go.
// Twelve Call-IDs over five records take over records and reuse table places
// again and again.
TEST(DiagnosticStore, MixedUseKeepsTheOrderOfAPlainList) {
  DiagnosticStore store(5, 2);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("id-" + std::to_string(i * 7919));
  std::vector<std::string> model;  // least recently used first
  std::vector<uint64_t> pushed(names.size(), 0);
  uint64_t dropped = 0;
  uint32_t seed = 12345;
  for (uint64_t step = 0; step < 600; ++step) {
    seed = seed * 1103515245u + 12345u;
    // Mostly the last few used, sometimes any: both hits and misses.
    size_t pick = (seed >> 16) % (step % 3 == 0 ? names.size() : 4);
    const std::string name = step % 3 == 0 || model.size() <= pick ? names[pick] : model[model.size() - 1 - pick];
    auto held = std::find(model.begin(), model.end(), name);
    if (held != model.end()) {
      model.erase(held);
    } else {
      if (model.size() == 5) {
        pushed[std::find(names.begin(), names.end(), model.front()) - names.begin()] = 0;
        model.erase(model.begin());
        ++dropped;
      }
    }
    model.push_back(name);
    ++pushed[std::find(names.begin(), names.end(), name) - names.begin()];
    store.record_decision(at_us(step), name, decision(DecisionReason::RequestSent));

    std::vector<std::string> listed;
    for (const DiagnosticRecord& record : store.call_records()) listed.push_back(*record.call_id());
    ASSERT_EQ(listed, model) << "after step " << step;
    ASSERT_EQ(store.call_records().size(), model.size());
    EXPECT_EQ(*store.call_records().front().call_id(), model.front());
    EXPECT_EQ(*store.call_records().back().call_id(), model.back());
    EXPECT_EQ(*store.call_records()[model.size() / 2].call_id(), model[model.size() / 2]);
    EXPECT_EQ(store.records_dropped(), dropped);
    for (size_t i = 0; i < names.size(); ++i) {
      const DiagnosticRecord* record = store.find(names[i]);
      const bool kept = std::find(model.begin(), model.end(), names[i]) != model.end();
      ASSERT_EQ(record != nullptr, kept) << names[i] << " after step " << step;
      if (record) {
        EXPECT_EQ(record->decisions().size(), std::min<uint64_t>(pushed[i], 2));
        EXPECT_EQ(record->dropped(), pushed[i] > 2 ? pushed[i] - 2 : 0);
      }
    }
  }
}

TEST(DiagnosticStore, RingsDropTheirOldestAndKeepCountingFromTheFirstDecision) {
  DiagnosticStore store(2, 64);
  for (uint64_t i = 0; i < 65; ++i) {
    store.record_decision(at_us(1'000'000 + i * 10), "a", decision(DecisionReason::RequestRetransmitted));
  }
  const DiagnosticRecord* record = store.find("a");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->decisions().size(), 64u);
  EXPECT_EQ(record->dropped(), 1u);
  // The first decision is gone, but times still count from it.
  EXPECT_EQ(record->decisions().front().at, Duration::from_micros(10));
  EXPECT_EQ(record->decisions().back().at, Duration::from_micros(640));

  // Small limits, from the configuration.
  DiagnosticStore small(1, 2);
  small.record_decision(at_us(0), "x", decision(DecisionReason::RequestSent));
  small.record_decision(at_us(1), "y", decision(DecisionReason::RequestSent));
  small.record_decision(at_us(2), "y", decision(DecisionReason::RequestSent));
  small.record_decision(at_us(3), "y", decision(DecisionReason::RequestSent));
  small.record_decision(at_us(4), std::nullopt, decision(DecisionReason::TransportLost));
  small.record_decision(at_us(5), std::nullopt, decision(DecisionReason::TransportLost));
  small.record_decision(at_us(6), std::nullopt, decision(DecisionReason::TransportLost));
  EXPECT_EQ(small.records_dropped(), 1u);
  ASSERT_EQ(small.call_records().size(), 1u);
  EXPECT_EQ(small.call_records()[0].dropped(), 1u);
  // y's record took x's place from nothing: its times count from y's first decision.
  EXPECT_EQ(*small.call_records()[0].call_id(), "y");
  EXPECT_EQ(small.find("x"), nullptr);
  EXPECT_EQ(small.call_records()[0].decisions().front().at, Duration::from_micros(1));
  EXPECT_EQ(small.call_records()[0].decisions().back().at, Duration::from_micros(2));
  EXPECT_EQ(small.stack_record().decisions().size(), 2u);
  EXPECT_EQ(small.stack_record().dropped(), 1u);
}

// A ring of three, filled past its end again and again, lists its decisions
// oldest first at every step; a record that wrapped and then starts over for
// another Call-ID lists only the new Call-ID's decisions, in order.
TEST(DiagnosticStore, WrappedRingsListOldestFirstAndStartOverEmpty) {
  auto times_of = [](const DiagnosticRecord& record) {
    std::vector<uint64_t> micros;
    for (const DiagnosticEvent& event : record.decisions()) micros.push_back(event.at.as_micros());
    return micros;
  };
  DiagnosticStore store(1, 3);
  const std::vector<std::vector<uint64_t>> expected = {
      {0}, {0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}, {5, 6, 7},
  };
  for (uint64_t i = 0; i < expected.size(); ++i) {
    store.record_decision(at_us(i), "a", decision(DecisionReason::RequestSent));
    const DiagnosticRecord* record = store.find("a");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(times_of(*record), expected[i]) << "after decision " << i;
    EXPECT_EQ(record->dropped(), i < 3 ? 0 : i - 2) << "after decision " << i;
    EXPECT_EQ(record->decisions()[record->decisions().size() - 1].at.as_micros(), i);
  }
  store.record_decision(at_us(100), "b", decision(DecisionReason::RequestSent));
  store.record_decision(at_us(101), "b", decision(DecisionReason::RequestSent));
  const DiagnosticRecord* fresh = store.find("b");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(store.find("a"), nullptr);
  EXPECT_EQ(times_of(*fresh), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(fresh->dropped(), 0u);
  for (uint64_t i = 102; i < 106; ++i) store.record_decision(at_us(i), "b", decision(DecisionReason::RequestSent));
  EXPECT_EQ(times_of(*fresh), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(fresh->dropped(), 3u);
}

TEST(DiagnosticStore, NothingIsRecordedWithoutAnInstant) {
  DiagnosticStore store;
  store.record_decision(std::nullopt, "a", decision(DecisionReason::RequestSent));
  store.record_decision(std::nullopt, std::nullopt, decision(DecisionReason::TransportLost));
  auto message = parse(request("OPTIONS", "Call-ID: a\r\n"));
  store.record_message_decision(std::nullopt, message, Direction::In, DecisionReason::RequestSent,
                                *util::SocketAddress::parse("192.0.2.1:5060"), sip::TransportProtocol::Udp);
  store.record_response(std::nullopt, message, RequestFailure::Timeout);
  EXPECT_TRUE(store.call_records().empty());
  EXPECT_TRUE(store.stack_record().decisions().empty());
  std::string empty = stack_diagnostics_json(store);
  EXPECT_EQ(empty, R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[]}]})");
  test::expect_python_reads_back(std::vector{empty});
}

TEST(DiagnosticStore, MessagesFileUnderTheirSingleCallId) {
  struct Case {
    const char* name;
    std::string call_id_lines;
    std::optional<std::string> record;  // none: the stack record
  };
  const std::vector<Case> cases = {
      {"one field", "Call-ID: abc@host\r\n", "abc@host"},
      {"trimmed", "Call-ID: \t abc@host \t\r\n", "abc@host"},
      {"compact name", "i: short\r\n", "short"},
      {"none", "", std::nullopt},
      {"two fields", "Call-ID: one\r\nCall-ID: two\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticStore store;
    auto message = parse(request("FOO", c.call_id_lines));
    store.record_message_decision(at_us(5), message, Direction::Out, DecisionReason::RequestSent,
                                  *util::SocketAddress::parse("[2001:db8::1]:5061"), sip::TransportProtocol::Tls);
    const DiagnosticRecord* record = c.record ? store.find(*c.record) : &store.stack_record();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->decisions().size(), 1u);
    EXPECT_EQ(store.call_records().size(), c.record ? 1u : 0u);
    std::string expected = R"({"at_us":0,"reason":"request.sent","direction":"out","method":"FOO","bytes":)" +
                           std::to_string(message.bytes().size()) +
                           R"(,"address":"[2001:db8::1]:5061","protocol":"TLS"})";
    std::string json = call_record_json(*record);
    EXPECT_NE(json.find(expected), std::string::npos) << json;
    test::expect_python_reads_back(std::vector{json, stack_diagnostics_json(store)});
  }
}

TEST(DiagnosticStore, DecisionMembersAppearOnlyWhenKnown) {
  DiagnosticStore store;
  auto response = parse(
      "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:c@d>;tag=2\r\nCall-ID: r\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  auto invite = parse(request("INVITE", "Call-ID: r\r\n"));
  store.record_decision(at_us(7), "r", decision(DecisionReason::DialogDestroyed));
  store.record_response(at_us(8), response, RequestFailure::Refused);
  store.record_response(at_us(9), invite, RequestFailure::Timeout);
  store.record_response(at_us(10), invite, RequestFailure::Transport);
  DiagnosticEvent sized = decision(DecisionReason::TransportPromotedSize);
  sized.size = SizeCheck{1400, 1299};
  store.record_decision(at_us(2'000'011), "r", sized);
  DiagnosticEvent scoped = decision(DecisionReason::TransportLost);
  util::SocketAddress link = *util::SocketAddress::parse("[fe80::1]:5060");
  link.scope_id = 3;
  scoped.address = link;
  scoped.protocol = sip::TransportProtocol::Ws;
  store.record_decision(at_us(3), std::nullopt, scoped);

  std::string document = stack_diagnostics_json(store);
  test::expect_python_reads_back(std::vector{document});
  EXPECT_EQ(document,
            "{\"records_dropped\":0,\"records\":["
            "{\"call_id\":null,\"dropped\":0,\"decisions\":["
            "{\"at_us\":0,\"reason\":\"transport.lost\",\"address\":\"[fe80::1%3]:5060\",\"protocol\":\"WS\"}]},"
            "{\"call_id\":\"r\",\"dropped\":0,\"decisions\":["
            "{\"at_us\":0,\"reason\":\"dialog.destroyed\"},"
            "{\"at_us\":1,\"reason\":\"failure.refused\",\"direction\":\"in\",\"status\":486,\"bytes\":" +
                std::to_string(response.bytes().size()) +
                "},"
                "{\"at_us\":2,\"reason\":\"failure.timeout\"},"
                "{\"at_us\":3,\"reason\":\"failure.transport\"},"
                "{\"at_us\":2000004,\"reason\":\"transport.promoted.size\",\"size\":1400,\"limit\":1299}]}]}");
}

// A message decision written over a slot of the ring that held another kind
// of decision keeps nothing of it: no size check after a sized decision, no
// status after a response, no method after a request.
TEST(DiagnosticStore, MessageDecisionsOverOldSlotsKeepNothingOfThem) {
  DiagnosticStore store(1, 2);
  const util::SocketAddress peer = *util::SocketAddress::parse("192.0.2.1:5060");
  auto busy = parse(
      "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:c@d>;tag=2\r\nCall-ID: w\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  auto invite = parse(request("INVITE", "Call-ID: w\r\n"));
  auto bye = parse(request("BYE", "Call-ID: w\r\n"));
  DiagnosticEvent sized = decision(DecisionReason::TransportPromotedSize);
  sized.size = SizeCheck{1400, 1299};
  sized.address = *util::SocketAddress::parse("[2001:db8::1]:5061");
  store.record_decision(at_us(10), "w", sized);
  store.record_message_decision(at_us(11), busy, Direction::In, DecisionReason::ResponseSent, peer,
                                sip::TransportProtocol::Udp);
  store.record_message_decision(at_us(12), invite, Direction::Out, DecisionReason::RequestSent, peer,
                                sip::TransportProtocol::Tcp);
  store.record_message_decision(at_us(13), bye, Direction::Out, DecisionReason::RequestSent, peer,
                                sip::TransportProtocol::Udp);
  const DiagnosticRecord* record = store.find("w");
  ASSERT_NE(record, nullptr);
  auto sent = [&](uint64_t at, const char* method, const sip::RawMessage& message, const char* protocol) {
    return "{\"at_us\":" + std::to_string(at) + ",\"reason\":\"request.sent\",\"direction\":\"out\",\"method\":\"" +
           method + "\",\"bytes\":" + std::to_string(message.bytes().size()) +
           ",\"address\":\"192.0.2.1:5060\",\"protocol\":\"" + protocol + "\"}";
  };
  EXPECT_EQ(call_record_json(*record), "{\"call_id\":\"w\",\"dropped\":2,\"decisions\":[" +
                                           sent(2, "INVITE", invite, "TCP") + "," + sent(3, "BYE", bye, "UDP") +
                                           "]}");
  // A response over the request's slot keeps no method.
  store.record_message_decision(at_us(14), busy, Direction::In, DecisionReason::ResponseSent, peer,
                                sip::TransportProtocol::Udp);
  EXPECT_EQ(call_record_json(*record), "{\"call_id\":\"w\",\"dropped\":3,\"decisions\":[" +
                                           sent(3, "BYE", bye, "UDP") +
                                           ",{\"at_us\":4,\"reason\":\"response.sent\",\"direction\":\"in\","
                                           "\"status\":486,\"bytes\":" +
                                           std::to_string(busy.bytes().size()) +
                                           ",\"address\":\"192.0.2.1:5060\",\"protocol\":\"UDP\"}]}");
}

TEST(DiagnosticStore, TimesOfEveryMagnitudeAreWrittenExactly) {
  struct Case {
    Duration at;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Duration::zero(), "0"},
      {Duration::from_nanos(999), "0"},
      {Duration::from_nanos(1'500'000), "1500"},
      {Duration::from_parts(1, 7000), "1000007"},
      {Duration::never(), "18446744073709551615999999"},
  };
  for (const Case& c : cases) {
    DiagnosticStore store;
    store.record_decision(Instant::origin(), std::nullopt, decision(DecisionReason::RequestSent));
    store.record_decision(Instant::from_offset(c.at), std::nullopt, decision(DecisionReason::RequestSent));
    std::string json = call_record_json(store.stack_record());
    EXPECT_NE(json.find(std::string("{\"at_us\":") + c.text + ","), std::string::npos) << json;
    test::expect_python_reads_back(std::vector{json});
  }
}

TEST(DiagnosticStore, HostileCallIdsAreEscaped) {
  DiagnosticStore store;
  store.record_decision(at_us(1), std::string_view("q\"b\\s\x01\x1f\x7f\b\t\n\f\r", 13),
                        decision(DecisionReason::DialogCreated));
  store.record_decision(at_us(2), std::string_view("bad\xff\xc3(\xe2\x82", 8), decision(DecisionReason::DialogCreated));
  ASSERT_EQ(store.call_records().size(), 2u);
  test::expect_python_reads_back(std::vector{call_record_json(store.call_records()[0]),
                                             call_record_json(store.call_records()[1]), stack_diagnostics_json(store)});
  EXPECT_EQ(call_record_json(store.call_records()[0]),
            "{\"call_id\":\"q\\\"b\\\\s\\u0001\\u001f\x7f\\b\\t\\n\\f\\r\",\"dropped\":0,\"decisions\":"
            "[{\"at_us\":0,\"reason\":\"dialog.created\"}]}");
  EXPECT_EQ(call_record_json(store.call_records()[1]),
            "{\"call_id\":\"bad\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\",\"dropped\":0,\"decisions\":"
            "[{\"at_us\":0,\"reason\":\"dialog.created\"}]}");
  // The record keeps the bytes as they came: find uses them.
  EXPECT_NE(store.find(std::string_view("bad\xff\xc3(\xe2\x82", 8)), nullptr);
}

// python3 reads each document and writes it again, compactly, with its
// members in the order read and non-ASCII unescaped: the result must be our
// text byte for byte. Every test here that writes a document hands it over.
TEST(DiagnosticStore, PythonReadsHostileDocumentsBackUnchanged) {
  std::vector<std::string> documents;
  DiagnosticStore store(3, 4);
  documents.push_back(stack_diagnostics_json(store));
  auto invite = parse(request("INVITE", "Call-ID: abc\r\n"));
  std::string hostile;
  for (int c = 0; c < 0x20; ++c) hostile += static_cast<char>(c);
  hostile += "\"\\/\x7f\xff\xfe\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80";
  for (int i = 0; i < 6; ++i) {
    std::string id = hostile + std::to_string(i);
    store.record_decision(at_us(i * 1000), id, decision(DecisionReason::RequestSent));
    store.record_message_decision(at_us(i * 1000 + 1), invite, Direction::In, DecisionReason::DialogCreated,
                                  *util::SocketAddress::parse("192.0.2.9:5080"), sip::TransportProtocol::Tcp);
    DiagnosticEvent sized = decision(DecisionReason::TransportRefusedSize);
    sized.size = SizeCheck{UINT64_MAX, UINT32_MAX};
    store.record_decision(at_us(i * 1000 + 2), id, sized);
    documents.push_back(stack_diagnostics_json(store));
  }
  for (const DiagnosticRecord& record : store.call_records()) documents.push_back(call_record_json(record));

  test::expect_python_reads_back(documents);
}

TEST(DecisionReason, NamesByNumber) {
  EXPECT_EQ(decision_reason_name(DecisionReason::TransportSelected), "transport.selected");
  EXPECT_EQ(decision_reason_name(DecisionReason::MessageDroppedUnreadable), "message.dropped.unreadable");
  EXPECT_EQ(decision_reason_name(DecisionReason::AuthChallengeDeclined), "auth.challenge.declined");
  EXPECT_EQ(decision_reason_name(DecisionReason::RegistrationAssociatedUriIgnored),
            "registration.associated_uri.ignored");
  EXPECT_EQ(decision_reason_name(static_cast<DecisionReason>(30)), "unknown");
}

}  // namespace
}  // namespace tavrin::diag
