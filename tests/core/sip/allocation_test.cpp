// Parsing reads in place: the number of allocations a parse makes does not
// grow with the number of header fields, parameters or elements, and the
// look-ups allocate nothing. Counted by replacing the global operator new of
// this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"
#include "support/allocation_counter.hpp"


namespace tavrin::sip {
namespace {

size_t allocations() { return test::allocations_on_this_thread(); }

std::string message_with(int extra_headers) {
  std::string text =
      "INVITE sip:bob@example.com;transport=tcp SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776;rport, SIP/2.0/TCP [2001:db8::1];branch=z9hG4bK2\r\n";
  for (int i = 0; i < extra_headers; ++i) text += "X-Header-Number-" + std::to_string(i) + ": some value\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

// Allocations made by one parse and a full read of the message.
size_t allocations_to_read(const std::string& text, std::vector<HeaderField>& fields) {
  auto shared = std::make_shared<const std::string>(text);
  size_t before = allocations();
  auto message = RawMessage::parse(shared, ParseLimits::defaults(), LineEndings::Lenient, fields);
  EXPECT_TRUE(message);
  size_t parsed = allocations();
  size_t known = 0;
  for (const HeaderField& field : message->headers()) {
    auto kind = header_kind_from_name(message->name_of(field));
    known += kind && !kind->is_other();
  }
  HeaderElements vias(*message, HeaderKind::Via);
  while (auto element = vias.next()) {
    auto via = parse_via(*element);
    EXPECT_TRUE(via);
    EXPECT_TRUE(via->branch());
    EXPECT_TRUE(via->rport());
  }
  EXPECT_EQ(first_header_value(*message, HeaderKind::ContentLength), "0");
  EXPECT_EQ(allocations(), parsed) << "look-ups allocated";
  EXPECT_EQ(known, 2u);
  return parsed - before;
}

TEST(Allocation, ParsingDoesNotAllocatePerHeader) {
  std::vector<HeaderField> fields;
  fields.reserve(128);
  size_t few = allocations_to_read(message_with(1), fields);
  size_t many = allocations_to_read(message_with(100), fields);
  EXPECT_EQ(few, many);
  EXPECT_LE(few, 2u);  // the shared field array and its control block at most
}

// A received datagram is copied once its bytes frame: the copy and one block
// holding the fields beside it, however many fields it has up to 32. Above
// that the fields get a block of their own. Nothing is allocated for bytes
// that do not frame.
TEST(Allocation, ParsingACopyAllocatesTheBytesAndOneBlock) {
  std::vector<HeaderField> fields;
  fields.reserve(128);
  auto count = [&fields](const std::string& text) {
    size_t before = allocations();
    auto message = RawMessage::parse_default(text, fields);
    size_t made = allocations() - before;
    EXPECT_EQ(message.has_value(), text.ends_with("\r\n\r\n")) << text;
    if (message) {
      EXPECT_EQ(message->detach().headers().size(), message->headers().size());
    }
    return made;
  };
  EXPECT_EQ(count(message_with(0)), 2u);
  EXPECT_EQ(count(message_with(29)), 2u);
  EXPECT_EQ(count(message_with(100)), 3u);
  EXPECT_EQ(count(message_with(3).substr(0, 40)), 0u);
}

TEST(Allocation, UriParsingAllocatesOnlyItsText) {
  auto count = [](std::string_view text) {
    size_t before = allocations();
    auto uri = SipUri::parse(text);
    EXPECT_TRUE(uri);
    auto parts = uri->parts();
    EXPECT_TRUE(parts);
    EXPECT_TRUE(uri->has_param("lr"));
    return allocations() - before;
  };
  EXPECT_EQ(count("sip:alice@atlanta.example.com;lr;transport=tcp"),
            count("sip:alice@atlanta.example.com;lr;a=1;b=2;c=3;d=4;e=5;f=6;g=7?h=1&i=2"));
}

}  // namespace
}  // namespace tavrin::sip
