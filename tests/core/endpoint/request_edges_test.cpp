// The request road end to end on two endpoints joined by the in-memory link:
// A's requests (sent by its send path, or written by hand where a peer
// misbehaves on purpose) reach B, and B's answers cross the wire back. CANCEL
// of a ringing call (200 and 487 with the INVITE's tag), an unmatched CANCEL
// (481), merged requests (100 then 482) and spirals, retransmissions absorbed
// with the last response sent again, and inside a dialog 491, out-of-order
// 500, the UPDATE glare 500 with Retry-After, and Retry-After 1 for the 17th
// request under way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/endpoint/request_test_fixture.hpp"
#include "support/endpoint_pair.hpp"

namespace tavrin::endpoint {
namespace {

using test::EndpointPair;
using test::Side;
using util::Duration;
using util::Instant;

// One response B put on the wire.
struct Sent {
  uint16_t status = 0;
  std::string to_tag;
  std::string cseq;
  std::string retry_after;
};

std::vector<Sent> sent_by_b(const EndpointPair& pair) {
  std::vector<Sent> out;
  std::vector<sip::HeaderField> scratch;
  for (const auto& datagram : pair.wire()) {
    if (datagram.from != Side::B) continue;
    auto parsed = sip::RawMessage::parse_default(datagram.bytes(), scratch);
    if (!parsed || !parsed->is_response()) continue;
    Sent s;
    s.status = parsed->status()->value;
    if (auto to = parsed->to_header(); to && to->tag()) s.to_tag = to->tag()->into_string();
    s.cseq = std::string(parsed->header(sip::HeaderKind::CSeq).value_or(""));
    s.retry_after = std::string(parsed->header(sip::HeaderKind::RetryAfter).value_or(""));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<uint16_t> statuses(const std::vector<Sent>& sent) {
  std::vector<uint16_t> out;
  for (const Sent& s : sent) out.push_back(s.status);
  return out;
}

// The first datagram A sent whose bytes start with the method.
std::string first_from_a(const EndpointPair& pair, std::string_view method) {
  for (const auto& datagram : pair.wire()) {
    if (datagram.from == Side::A && datagram.bytes().starts_with(method)) return std::string(datagram.bytes());
  }
  ADD_FAILURE() << "A sent no " << method;
  return {};
}

void replace(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// B records its events and lets the test act on each as it arrives.
struct Scripted {
  std::vector<EndpointEvent> seen;
  std::function<void(Endpoint&, const EndpointEvent&, Instant)> act;

  void attach(EndpointPair& pair) {
    pair.on_input = [this](Side side, Endpoint& endpoint, Instant now) {
      if (side != Side::B) return;
      while (auto event = endpoint.poll_event()) {
        seen.push_back(*event);
        if (act) act(endpoint, seen.back(), now);
      }
    };
  }
  template <class Event>
  size_t count() const {
    size_t n = 0;
    for (const auto& event : seen) n += std::holds_alternative<Event>(event);
    return n;
  }
};

sip::ResponseBuilder status_only(uint16_t status) {
  sip::ResponseBuilder builder;
  builder.status = status;
  return builder;
}

sip::OutgoingRequest request_to_b(sip::Method::Known method) {
  return sip::OutgoingRequest(method, *sip::SipUri::parse("sip:bob@192.0.2.2"), EndpointPair::kTransport,
                              EndpointPair::address(Side::B))
      .with_to("<sip:bob@192.0.2.2>")
      .with_from("<sip:alice@192.0.2.1>")
      .with_contact("<sip:alice@192.0.2.1:5060>");
}

TransactionId send_from_a(EndpointPair& pair, sip::Method::Known method) {
  auto prepared = pair.a().prepare_request(request_to_b(method));
  EXPECT_TRUE(prepared);
  auto id = pair.a().send_request(method != sip::Method::Invite, prepared->message, prepared->target, std::nullopt,
                                  pair.now());
  EXPECT_TRUE(id);
  return *id;
}

TEST(RequestEdges, CancelOfARingingCallAndACancelForNothing) {
  EndpointPair pair;
  Scripted b;
  b.act = [](Endpoint& endpoint, const EndpointEvent& event, Instant now) {
    if (const auto* invite = std::get_if<events::IncomingInvite>(&event)) {
      endpoint.answer_server_transaction(TransactionId::of(transaction::TransactionKind::InviteServer,
                                                           invite->transaction),
                                         status_only(180), now);
    }
  };
  b.attach(pair);
  send_from_a(pair, sip::Method::Invite);
  pair.run_for(Duration::from_millis(100));

  std::string cancel = first_from_a(pair, "INVITE ");
  replace(cancel, "INVITE sip:", "CANCEL sip:");
  replace(cancel, " INVITE\r\n", " CANCEL\r\n");
  pair.inject(Side::B, cancel);
  pair.run_for(Duration::from_secs(1));
  auto sent = sent_by_b(pair);
  ASSERT_EQ(statuses(sent), (std::vector<uint16_t>{100, 180, 200, 487}));
  EXPECT_TRUE(sent[2].cseq.ends_with("CANCEL"));
  EXPECT_FALSE(sent[1].to_tag.empty());
  EXPECT_EQ(sent[2].to_tag, sent[1].to_tag);
  EXPECT_EQ(sent[3].to_tag, sent[1].to_tag);
  EXPECT_EQ(b.count<events::IncomingCancel>(), 1u);
  // A acknowledged the 487, which ends B's INVITE transaction T4 later.
  pair.run_for(Duration::from_secs(6));
  EXPECT_EQ(pair.b().transactions().invite_servers().live(), 0u);

  replace(cancel, ";branch=", ";branch=z9hG4bKnothing");
  pair.inject(Side::B, cancel);
  EXPECT_EQ(sent_by_b(pair).back().status, 481);
}

TEST(RequestEdges, MergedRequestsAndSpirals) {
  EndpointPair pair;
  Scripted b;
  b.attach(pair);
  send_from_a(pair, sip::Method::Invite);
  pair.run_for(Duration::from_millis(100));
  ASSERT_EQ(b.count<events::IncomingInvite>(), 1u);
  std::string invite = first_from_a(pair, "INVITE ");
  // The same request along another path: another branch.
  std::string merged = invite;
  replace(merged, ";branch=", ";branch=z9hG4bKpath2");
  pair.inject(Side::B, merged);
  // The same identity to another Request-URI: a spiral, a new call.
  std::string spiral = invite;
  replace(spiral, ";branch=", ";branch=z9hG4bKpath3");
  replace(spiral, "INVITE sip:bob@192.0.2.2", "INVITE sip:carol@192.0.2.2");
  pair.inject(Side::B, spiral);
  auto sent = sent_by_b(pair);
  EXPECT_EQ(statuses(sent), (std::vector<uint16_t>{100, 100, 482, 100}));
  EXPECT_FALSE(sent[2].to_tag.empty());
  EXPECT_EQ(b.count<events::IncomingInvite>(), 2u);
}

TEST(RequestEdges, RetransmittedRequestsAreAbsorbedAndAnsweredAgain) {
  EndpointPair pair;
  Scripted b;
  b.attach(pair);
  send_from_a(pair, sip::Method::Options);
  pair.run_for(Duration::from_millis(100));
  ASSERT_EQ(b.count<events::IncomingOutOfDialog>(), 1u);
  std::string options = first_from_a(pair, "OPTIONS ");
  // Before the answer a copy gets nothing.
  pair.inject(Side::B, options);
  EXPECT_TRUE(sent_by_b(pair).empty());
  const auto& incoming = std::get<events::IncomingOutOfDialog>(b.seen.front());
  pair.b().answer_server_transaction(
      TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming.transaction), status_only(200),
      pair.now());
  pair.run_for(Duration::from_millis(100));
  for (int i = 0; i < 3; ++i) pair.inject(Side::B, options);
  EXPECT_EQ(statuses(sent_by_b(pair)), (std::vector<uint16_t>{200, 200, 200, 200}));
  EXPECT_EQ(pair.b().responses_retransmitted(), 3u);
  EXPECT_EQ(b.count<events::IncomingOutOfDialog>(), 1u);
  // A took the first 200; its transaction ends and the copies find nothing.
  const auto& a_events = pair.events(Side::A);
  ASSERT_FALSE(a_events.empty());
  EXPECT_EQ(std::get<events::Response>(a_events.front()).status.value, 200);
}

// Requests A writes into B's dialog "d1" (B's tag "lt", A's tag "ft").
std::string in_dialog(const std::string& method, const std::string& branch, uint32_t cseq) {
  return method + " sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK" + branch +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@192.0.2.1>;tag=ft\r\nTo: <sip:bob@192.0.2.2>;tag=lt\r\n"
         "Call-ID: d1\r\nCSeq: " + std::to_string(cseq) + " " + method +
         "\r\nContact: <sip:alice@192.0.2.1:5060>\r\nContent-Length: 0\r\n\r\n";
}

TEST(RequestEdges, InsideADialogGlareOrderAndTheDialogLimit) {
  EndpointPair pair;
  Scripted b;
  b.attach(pair);
  DialogHandle dialog = testing_support::add_confirmed_dialog(pair.b(), "d1", "lt", 1);
  // B's own re-INVITE is under way in the dialog.
  auto reinvite = sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse("sip:alice@192.0.2.1"),
                                       EndpointPair::kTransport, EndpointPair::address(Side::A))
                      .with_to("<sip:alice@192.0.2.1>;tag=ft")
                      .with_from("<sip:bob@192.0.2.2>;tag=lt")
                      .with_call_id(dialog::share_text("d1"))
                      .with_contact("<sip:bob@192.0.2.2:5060>");
  auto prepared = pair.b().prepare_request(reinvite);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(pair.b().send_request(false, prepared->message, prepared->target, dialog, pair.now()));

  uint32_t cseq = 10;
  pair.inject(Side::B, in_dialog("INVITE", "re1", cseq++));  // 491: B's INVITE is under way
  pair.inject(Side::B, in_dialog("INFO", "info1", 20));      // accepted, remote CSeq 20
  pair.inject(Side::B, in_dialog("INFO", "info2", 15));      // 500: out of order
  pair.inject(Side::B, in_dialog("UPDATE", "upd1", 21));     // accepted, unanswered
  pair.inject(Side::B, in_dialog("UPDATE", "upd2", 22));     // 500 with Retry-After: glare
  auto sent = sent_by_b(pair);
  ASSERT_EQ(statuses(sent), (std::vector<uint16_t>{100, 491, 500, 500}));
  EXPECT_EQ(sent[1].to_tag, "lt");
  EXPECT_EQ(sent[2].retry_after, "");
  ASSERT_FALSE(sent[3].retry_after.empty());
  EXPECT_LE(std::stoi(sent[3].retry_after), 10);
  EXPECT_EQ(b.count<events::IncomingReinvite>(), 0u);
  EXPECT_EQ(b.count<events::IncomingInDialog>(), 2u);

  // Five server transactions are under way in the dialog (the refused ones
  // too, until their timers end them); eleven more make sixteen.
  EXPECT_EQ(pair.b().dialogs().slot(dialog)->pending_requests, 5u);
  for (uint32_t i = 0; i < 11; ++i) pair.inject(Side::B, in_dialog("INFO", "fill" + std::to_string(i), 30 + i));
  pair.inject(Side::B, in_dialog("INFO", "seventeenth", 50));
  auto refused = sent_by_b(pair).back();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, "1");
  // An in-order BYE still ends the dialog.
  pair.inject(Side::B, in_dialog("BYE", "bye", 51));
  EXPECT_EQ(b.count<events::IncomingBye>(), 1u);
  EXPECT_EQ(b.count<events::DialogTerminated>(), 1u);
  EXPECT_FALSE(pair.b().dialogs().slot(dialog));
}

TEST(RequestEdges, EndpointLimitsOnTheWire) {
  EndpointPair pair;
  Scripted b;
  b.attach(pair);
  // 128 calls ringing unanswered: the 129th INVITE meets the dialog limit.
  for (int i = 0; i < 129; ++i) send_from_a(pair, sip::Method::Invite);
  pair.run_for(Duration::from_millis(100));
  EXPECT_EQ(b.count<events::IncomingInvite>(), 128u);
  auto sent = sent_by_b(pair);
  ASSERT_EQ(sent.size(), 129u);
  EXPECT_EQ(sent.back().status, 503);
  EXPECT_EQ(sent.back().retry_after, "2");
  // OPTIONS are admitted until the 256 server transactions are reached.
  for (int i = 0; i < 129; ++i) send_from_a(pair, sip::Method::Options);
  pair.run_for(Duration::from_millis(100));
  EXPECT_EQ(b.count<events::IncomingOutOfDialog>(), 128u);
  auto last = sent_by_b(pair).back();
  EXPECT_EQ(last.status, 503);
  EXPECT_EQ(last.retry_after, "");
  EXPECT_EQ(pair.b().requests_refused_at_limit(), 2u);
  EXPECT_EQ(b.count<events::Overloaded>(), 2u);
}

}  // namespace
}  // namespace tavrin::endpoint
