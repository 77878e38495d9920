// Received requests and the event loop's hand-over: the checks and answers of
// requests nothing here serves (REGISTER, a foreign scheme, Require, OPTIONS,
// the final stage by method), and what the loop makes of events no stage
// claims.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "ua/request_dispatch.hpp"
#include "util/text.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

const util::SocketAddress kPeer = addr("192.0.2.77:5060");

// A request from the peer, as a datagram on the main transport.
std::string request_text(std::string_view method, std::string_view target, std::string_view extra,
                         std::string_view to_tag = "", uint64_t number = 1) {
  // An empty to_tag leaves To without a tag, as in a request outside a dialog; "gone" gives
  // ";tag=gone", which claims a dialog the agent does not have.
  std::string to = "<sip:alice@example.com>";
  if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
  // Method and number together make the branch and Call-ID unique: OPTIONS with 2 gives
  // z9hG4bK-OPTIONS2 and call-OPTIONS2. Reusing a pair on one agent would look like a
  // retransmission instead of a new request. The extra text is inserted as it stands, so each line
  // in it must bring its own CRLF.
  return std::string(method) + " " + std::string(target) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 192.0.2.77:5060;branch=z9hG4bK-" + std::string(method) + util::decimal(number) + "\r\n" +
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@example.org>;tag=peer1\r\n"
         "To: " + to + "\r\n"
         "Call-ID: call-" + std::string(method) + util::decimal(number) + "\r\n"
         "CSeq: " + util::decimal(number) + " " + std::string(method) + "\r\n" + std::string(extra) +
         "Content-Length: 0\r\n\r\n";
}

// The one final answer the agent sent to a request (an INVITE's 100 aside).
sip::RawMessage answer_to(UserAgent& agent, const std::string& text, util::Instant now) {
  EXPECT_TRUE(agent.pump_input(endpoint::input::Datagram{kPeer, kLocal, text, 0}, now));
  auto sent = drain_sent(agent);
  // The provisional 100 is dropped before counting, so that an INVITE is held to one answer like
  // the other methods.
  std::erase_if(sent, [](const Sent& s) { return s.text().starts_with("SIP/2.0 100 "); });
  EXPECT_EQ(sent.size(), 1u);
  // The expectation above does not leave the function, and a message has to be returned. The
  // made-up 599 matches no status the tests expect, so the caller fails on its status check
  // instead of reading an empty vector.
  if (sent.empty()) return *sip::RawMessage::parse_owned("SIP/2.0 599 None\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(sent[0].transmit.destination, kPeer);
  return sent[0].message();
}

// Sends each case to the same agent and compares the status, the values of the named fields and
// the complete list of header names. Some cases pin the order of the checks: a REGISTER to a
// mailto target gets 405 and not 416, so the method is refused before the scheme is looked at.
TEST(AgentDispatch, AnswersOfRequestsNothingServes) {
  const struct {
    const char* name;
    const char* method;
    const char* target;
    const char* extra;
    const char* to_tag;
    // For Require, 420 lists only the tags not supported, gathered over repeated fields: "X" and
    // "timer, Y" give "X, Y", since timer is supported.
    uint16_t status;
    std::vector<std::pair<std::string, std::string>> fields;  // exactly these, beside the usual ones
  } cases[] = {
      {"options", "OPTIONS", "sip:alice@192.0.2.10", "", "", 200,
       {{"Allow", std::string(kAllowValue)}, {"Accept", "application/sdp"},
        {"Supported", "100rel, timer, replaces, norefersub, answermode"}}},
      {"require names one unknown tag", "OPTIONS", "sip:alice@192.0.2.10", "Require: 100rel, foo\r\n", "", 420,
       {{"Unsupported", "foo"}}},
      {"require in two fields", "OPTIONS", "sip:alice@192.0.2.10", "Require: X\r\nRequire: timer, Y\r\n", "", 420,
       {{"Unsupported", "X, Y"}}},
      {"gruu without an instance", "OPTIONS", "sip:alice@192.0.2.10", "Require: gruu\r\n", "", 420,
       {{"Unsupported", "gruu"}}},
      {"register before the scheme check", "REGISTER", "mailto:alice@example.com", "", "", 405,
       {{"Allow", std::string(kAllowValue)}}},
      {"foreign scheme", "MESSAGE", "mailto:alice@example.com", "", "", 416, {}},
      {"invite to a foreign scheme", "INVITE", "mailto:alice@example.com", "Contact: <sip:bob@192.0.2.77>\r\n", "", 416, {}},
      {"bye without a to-tag", "BYE", "sip:alice@192.0.2.10", "", "", 481, {}},
      {"bye with a to-tag", "BYE", "sip:alice@192.0.2.10", "", "gone", 481, {}},
      {"publish", "PUBLISH", "sip:alice@192.0.2.10", "Event: presence\r\n", "", 405,
       {{"Allow", std::string(kAllowValue)}}},
      {"extension method", "FROB", "sip:alice@192.0.2.10", "", "", 501, {}},
      {"refer without referrals", "REFER", "sip:alice@192.0.2.10", "Refer-To: <sip:carol@example.org>\r\n", "",
       403, {}},
      {"subscribe to refer", "SUBSCRIBE", "sip:alice@192.0.2.10", "Event: refer\r\n", "", 403, {}},
      {"subscribe to presence", "SUBSCRIBE", "sip:alice@192.0.2.10", "Event: presence\r\n", "", 405,
       {{"Allow", std::string(kAllowValue)}}},
      {"notify of no subscription", "NOTIFY", "sip:alice@192.0.2.10",
       "Event: dialog\r\nSubscription-State: active\r\n", "", 481, {}},
      {"info out of a dialog", "INFO", "sip:alice@192.0.2.10", "", "", 481, {}},
      {"update", "UPDATE", "sip:alice@192.0.2.10", "", "", 481, {}},
  };
  UserAgent agent = make_agent();
  // The account has no instance id, which is why the gruu case is answered 420 here and 200 in the
  // next test.
  agent.add_account(account_to());
  uint64_t number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised before use, so the first case runs as number 2. It serves as the CSeq number, as part
    // of branch and Call-ID, and as the arrival time in milliseconds, which keeps time moving
    // forward through the table.
    ++number;
    sip::RawMessage answer = answer_to(agent, request_text(c.method, c.target, c.extra, c.to_tag, number), at_ms(number));
    ASSERT_EQ(answer.status()->value, c.status);
    for (const auto& [name, value] : c.fields) {
      // A name must occur once: a list split over two fields fails even if its parts are right.
      auto found = answer.headers_by_name(name);
      ASSERT_EQ(found.size(), 1u) << name;
      EXPECT_EQ(found[0], value);
    }
    // Comparing the names in order also catches extra fields. The answer to "Require: 100rel, foo"
    // must read Via, From, To, Call-ID, CSeq, Unsupported, Content-Length.
    std::vector<std::string> names;
    for (const auto& field : answer.headers()) names.emplace_back(answer.name_of(field));
    std::vector<std::string> expected = {"Via", "From", "To", "Call-ID", "CSeq"};
    for (const auto& [name, value] : c.fields) expected.push_back(name);
    expected.push_back("Content-Length");
    EXPECT_EQ(names, expected) << "no field but those named, in this order";
  }
  // Read once after the loop, so it covers the events of the whole table.
  auto events = drain_events(agent);
  EXPECT_TRUE(events_of<agent_events::Unclaimed>(events).empty()) << "every request is answered, none handed over";
}

// Support for gruu depends on the account a request is for. The first request finds it with a
// target equal to the account's contact, the second only through To; the upper-case GRUU shows
// that option tags are compared without regard to case.
TEST(AgentDispatch, GruuIsTakenForAnAccountWithAnInstance) {
  UserAgent agent = make_agent();
  agent.add_account(account_to().with_instance_id("<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>"));
  sip::RawMessage answer =
      answer_to(agent, request_text("OPTIONS", "sip:alice@192.0.2.10:5060", "Require: GRUU\r\n"), at_ms(1));
  EXPECT_EQ(answer.status()->value, 200) << "the account of the request uses GRUU";
  // Number 2 makes this a new transaction; with the default 1 it would repeat the branch of the
  // first request.
  answer = answer_to(agent, request_text("OPTIONS", "sip:nobody@192.0.2.10", "Require: gruu\r\n", "", 2), at_ms(2));
  EXPECT_EQ(answer.status()->value, 200) << "matched by the address of record in To";
}

// Puts events straight into the endpoint's queue and runs the loop once. Seven go in and five come
// out, in the order they were pushed.
TEST(AgentLoop, WhatNoStageClaimsIsHandedOver) {
  UserAgent agent = make_agent();
  namespace ev = endpoint::events;
  // A handle for which this agent has started no transaction, so no record claims the response,
  // the failure or the ending that carry it.
  auto slot = transaction::SlotHandle{7, 3};
  std::vector<sip::HeaderField> scratch;
  auto response = *sip::RawMessage::parse_owned("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  agent.endpoint().push_event(ev::TransportWanted{sip::TransportProtocol::Tcp, kRegistrar, 2000, 1300});
  agent.endpoint().push_event(ev::Overloaded{4});
  agent.endpoint().push_event(ev::FlowFailed{3});
  agent.endpoint().push_event(ev::Response{slot, sip::StatusCode{200}, response});
  agent.endpoint().push_event(ev::RequestFailed{slot, endpoint::FailureReason::Timeout});
  agent.endpoint().push_event(
      ev::TransactionTerminated{transaction::TransactionId::of(transaction::TransactionKind::NonInviteClient, slot),
                                transaction::TransactionEnd::Completed});
  agent.endpoint().push_event(ev::DialogTerminated{dialog::DialogHandle{1, 1}, endpoint::DialogEnd::RemoteBye});
  agent.run_endpoint_events(at_ms(5));
  auto events = drain_events(agent);
  // Stops the test on a wrong count, because the lines below index up to events[4].
  ASSERT_EQ(events.size(), 5u) << "transaction and dialog endings that no record holds are consumed";
  // std::get throws if another type sits at this place, so these lines check the order as well as
  // the values.
  auto wanted = std::get<agent_events::TransportWanted>(events[0]);
  EXPECT_EQ(wanted.request_bytes, 2000u);
  EXPECT_EQ(wanted.limit_bytes, 1300u);
  EXPECT_EQ(std::get<agent_events::Overloaded>(events[1]).refused, 4u);
  EXPECT_EQ(std::get<agent_events::FlowFailed>(events[2]).transport, 3u);
  const auto& unclaimed = std::get<agent_events::Unclaimed>(events[3]);
  ASSERT_TRUE(unclaimed.event);
  EXPECT_TRUE(std::holds_alternative<ev::Response>(*unclaimed.event)) << "the whole endpoint event is kept";
  EXPECT_TRUE(std::holds_alternative<ev::RequestFailed>(*std::get<agent_events::Unclaimed>(events[4]).event));
  // Still readable after the events were drained: the reason is held by the agent, built from the
  // 2000 and 1300 of the TransportWanted above.
  EXPECT_NE(agent.oversize_reason().find("request of 2000 bytes is over the 1300-byte datagram limit"),
            std::string::npos)
      << "the size of the last stream transport wanted is kept";
}

}  // namespace
}  // namespace tavrin::ua
