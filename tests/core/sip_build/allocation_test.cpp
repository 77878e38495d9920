// The readers work in place: the inbound check, the getters and the address
// parser allocate nothing. Counted by replacing the global operator new of
// this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/sip/event_values.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "support/allocation_counter.hpp"


namespace tavrin::sip {
namespace {

size_t allocations() { return test::allocations_on_this_thread(); }

TEST(Allocations, TheInboundCheckAndGettersReadInPlace) {
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse_default(
      "SUBSCRIBE sip:bob@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1;rport, SIP/2.0/TCP [2001:db8::1]:5061;branch=z9hG4bK2\r\n"
      "Max-Forwards: 70\r\n"
      "From: \"Alice A\" <sip:alice@example.com>;tag=a\r\n"
      "To: Bob <sip:bob@example.com>\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 2 SUBSCRIBE\r\n"
      "Contact: <sip:alice@192.0.2.1>;expires=60;q=0.5, <sip:x@h>\r\n"
      "Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
      "Proxy-Authorization: Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"sip:b\", response=\"00\"\r\n"
      "Event: presence;id=7\r\n"
      "Expires: 600\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 0\r\n"
      "\r\n",
      scratch);
  ASSERT_TRUE(message);
  size_t before = allocations();
  EXPECT_TRUE(validate_request_headers(*message));
  EXPECT_EQ(message->cseq()->number, 2u);
  EXPECT_EQ(message->from_header()->tag()->view(), "a");
  EXPECT_EQ(message->event()->id()->view(), "7");
  auto contact = header_name_addr(*message, HeaderKind::Contact);
  EXPECT_EQ(*parse_qvalue(**contact), 500);
  EXPECT_EQ((*contact)->expires()->value().value, 60u);
  EXPECT_TRUE(message->date());
  EXPECT_EQ(allocations(), before);
}

}  // namespace
}  // namespace tavrin::sip
