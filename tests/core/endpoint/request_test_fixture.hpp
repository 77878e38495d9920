// A single endpoint fed requests as UDP or TCP input, with what it answered
// and reported read back: the fixture of the request-handling tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "core/dialog/dialog.hpp"
#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/uri.hpp"
#include "support/endpoint_pair.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint::testing_support {

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

// The constructor binds both ids before a test sends anything. send() picks between them by the
// protocol of the request.
constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;

// The fields of a request; text() writes it.
struct Req {
  std::string method = "OPTIONS";
  // The branch and the method tell transactions apart: the same pair again is a retransmission,
  // while another branch with the same Call-ID, From tag, CSeq and Request-URI makes a merged
  // request.
  std::string branch = "z9hG4bK1";
  std::string uri = "sip:bob@192.0.2.10";
  std::string call_id = "call-1";
  std::string from_tag = "ft";
  std::string to_tag;  // empty: none
  uint32_t cseq = 1;
  // Left empty, it follows the method, so changing the method alone keeps the request well formed.
  // It is set only to make the two disagree.
  std::string cseq_method;  // empty: the method
  std::string contact = "<sip:alice@198.51.100.7:5060>";  // empty: none
  // Used twice: as the transport named in the Via, and by send() to choose between the UDP and the
  // TCP input. The two therefore agree for a request sent as a Req.
  std::string protocol = "UDP";
  // Whole header lines, each with its own CRLF, since the text is inserted unchanged before
  // Content-Length.
  std::string extra;

  std::string text() const {
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/" + protocol + " 198.51.100.7:5060;branch=" + branch +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=" + from_tag +
           "\r\nTo: <sip:bob@example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + (cseq_method.empty() ? method : cseq_method) + "\r\n" +
           (contact.empty() ? "" : "Contact: " + contact + "\r\n") + extra + "Content-Length: 0\r\n\r\n";
  }
  // The change is made on a copy, so one base request can yield many variants and with() can be
  // chained.
  Req with(auto change) const {
    Req copy = *this;
    change(copy);
    return copy;
  }
};

// A dialog the endpoint holds with local tag `local`, remote tag "ft" and
// the remote CSeq given, entered in its dialog index.
inline DialogHandle add_confirmed_dialog(Endpoint& endpoint, const std::string& call_id, const std::string& local,
                                         std::optional<uint32_t> remote_cseq,
                                         dialog::DialogState state = dialog::DialogState::Confirmed) {
  // The parse result is dereferenced unchecked, so the text must be a valid SIP URI.
  auto uri = [](const char* text) { return *sip::SipUri::parse(text); };
  // The values here and in the slot below go by position, so a field added or moved in either type
  // changes what they mean.
  dialog::Dialog d{std::nullopt,
                   remote_cseq,
                   uri("sip:bob@example.com"),
                   uri("sip:alice@example.com"),
                   uri("sip:alice@198.51.100.7:5060"),
                   dialog::DialogId::of(call_id, local, std::string_view("ft")),
                   std::make_shared<const std::vector<sip::SipUri>>(),
                   false,
                   state};
  dialog::DialogSlot slot{{}, d, {}, {}, {}, {}, d.id, 0, {}};
  DialogHandle handle = endpoint.dialogs().insert_slot(std::move(slot));
  // The slot must be inserted first, because the index needs its handle. The id is read from the
  // stored slot since the local one has been moved from. Without this entry no request would find
  // the dialog.
  endpoint.dialogs().index_dialog(endpoint.dialogs().slot(handle)->id, handle);
  return handle;
}

// One sent response, read back from its bytes. A field the response lacks is an empty string, and
// transmit keeps the destination and protocol for tests that check the routing.
struct Answer {
  uint16_t status = 0;
  std::string reason;
  std::string to_tag;
  std::string retry_after;
  std::string cseq;
  Transmit transmit;
};

class RequestFixture : public ::testing::Test {
 protected:
  explicit RequestFixture(EndpointConfig config = EndpointConfig{}) {
    // These tests read every transmit as an answer: no keep-alive pings.
    config.keepalive_interval.reset();
    std::array<uint8_t, 32> entropy{};
    // The entropy is the same on each run and not drawn from the system.
    entropy[0] = 7;
    endpoint_.emplace(std::move(*Endpoint::create(config, entropy)));
    EXPECT_TRUE(ep().handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp,
                                               sip::TransportProtocol::Udp},
                                  at_ms(0)));
    // Unlike the UDP transport, the TCP connection is bound with its peer, because stream input
    // carries no source address.
    EXPECT_TRUE(ep().handle_input(input::Bound{addr("192.0.2.10:5061"), addr("198.51.100.7:40000"), kTcp,
                                               sip::TransportProtocol::Tcp},
                                  at_ms(0)));
  }

  Endpoint& ep() { return *endpoint_; }

  // The result is ignored because tests also send text that the endpoint refuses. What came of it
  // is read through answers() and events().
  void send(const std::string& text, uint64_t ms = 0) {
    (void)ep().handle_input(input::Datagram{addr("198.51.100.7:5060"), addr("192.0.2.10:5060"), text, kUdp}, at_ms(ms));
  }
  void send(const Req& request, uint64_t ms = 0) {
    if (request.protocol == "TCP") {
      // The whole message goes in as one piece of the stream.
      ASSERT_TRUE(ep().handle_input(input::Stream{request.text(), kTcp}, at_ms(ms)));
    } else {
      send(request.text(), ms);
    }
  }

  // Drains the transmit queue, so each call returns only what was sent since the last one.
  // Anything that is not a readable response fails the test and is left out of the list.
  std::vector<Answer> answers() {
    std::vector<Answer> out;
    std::vector<sip::HeaderField> scratch;
    while (auto transmit = ep().poll_transmit()) {
      auto parsed = sip::RawMessage::parse_default(*transmit->bytes, scratch);
      EXPECT_TRUE(parsed && parsed->is_response()) << *transmit->bytes;
      if (!parsed || !parsed->is_response()) continue;
      Answer a;
      a.status = parsed->status()->value;
      a.reason = std::string(parsed->reason());
      if (auto to = parsed->to_header(); to) {
        if (to->tag()) a.to_tag = to->tag()->into_string();
      } else {
        a.to_tag = std::string(parsed->header(sip::HeaderKind::To).value_or(""));  // unreadable: the whole value
      }
      a.retry_after = std::string(parsed->header(sip::HeaderKind::RetryAfter).value_or(""));
      a.cseq = std::string(parsed->header(sip::HeaderKind::CSeq).value_or(""));
      a.transmit = *transmit;
      out.push_back(std::move(a));
    }
    return out;
  }
  // Built on answers() and so drains the same queue: after one of the two, the other finds nothing
  // until something new is sent.
  std::vector<uint16_t> statuses() {
    std::vector<uint16_t> out;
    for (const Answer& a : answers()) out.push_back(a.status);
    return out;
  }
  std::vector<EndpointEvent> events() {
    std::vector<EndpointEvent> out;
    while (auto event = ep().poll_event()) out.push_back(std::move(*event));
    return out;
  }
  // Takes every queued event and drops those of other types. To check another type, or the order
  // between types, call events() once and look through its list.
  template <class Event>
  std::vector<Event> events_of() {
    std::vector<Event> out;
    for (auto& event : events()) {
      if (auto* e = std::get_if<Event>(&event)) out.push_back(std::move(*e));
    }
    return out;
  }

  DialogHandle add_dialog(const std::string& call_id, const std::string& local, std::optional<uint32_t> remote_cseq,
                          dialog::DialogState state = dialog::DialogState::Confirmed) {
    return add_confirmed_dialog(ep(), call_id, local, remote_cseq, state);
  }

  // Fires what is due at `ms`: answer deadlines, then the server transactions' timers.
  void advance(uint64_t ms) { test::fire_server_timers(ep(), at_ms(ms)); }

  // Empty until the constructor has adjusted the configuration and created the endpoint; ep()
  // dereferences it without a check.
  std::optional<Endpoint> endpoint_;
};

}  // namespace tavrin::endpoint::testing_support
