// The SIP message header accessors over messages the application holds as
// bytes: fields and elements by name (full or compact, any letter case), the
// offsets into the caller's buffer, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "support/allocation_counter.hpp"
#include "support_last_error.hpp"
#include "tavrin.h"

namespace {

const std::string kInvite =
    "INVITE sip:bob@b SIP/2.0\r\n"
    "Max-Forwards: 70\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2\r\n"
    "i: abc@192.0.2.1\r\n"
    "Allow: INVITE, ACK, BYE\r\n"
    "Contact: \"Doe, J\" <sip:j@192.0.2.1>, <sip:k@192.0.2.3;x=\"a,b\">\r\n"
    "X-Note: first line\r\n"
    "  second line\r\n"
    "x-note: again\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string field(const std::string& message, const std::string& name, size_t index, uint32_t* status) {
  size_t offset = 0;
  size_t length = 0;
  *status = tavrin_message_header(bytes(message), message.size(), name.data(), name.size(), index, &offset, &length);
  if (*status != TAVRIN_STATUS_OK) return last_error_text();
  return message.substr(offset, length);
}

std::string element(const std::string& message, const std::string& name, size_t index, uint32_t* status) {
  size_t offset = 0;
  size_t length = 0;
  *status =
      tavrin_message_header_element(bytes(message), message.size(), name.data(), name.size(), index, &offset, &length);
  if (*status != TAVRIN_STATUS_OK) return last_error_text();
  return message.substr(offset, length);
}

// One look-up of a table: the name, the index, and the status with the value
// found or the last-error text.
struct Case {
  const char* name;
  size_t index;
  uint32_t status;
  const char* answer;
};

template <size_t N>
void run_table(const Case (&cases)[N], std::string (*look_up)(const std::string&, const std::string&, size_t,
                                                                 uint32_t*)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index));
    uint32_t status = 0;
    EXPECT_EQ(look_up(kInvite, c.name, c.index, &status), c.answer);
    EXPECT_EQ(status, c.status);
  }
}

TEST(MessageHeader, FieldsTable) {
  const Case cases[] = {
      {"Max-Forwards", 0, TAVRIN_STATUS_OK, "70"},
      {"v", 0, TAVRIN_STATUS_OK, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1"},
      {"VIA", 1, TAVRIN_STATUS_OK, "SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2"},
      {"v", 2, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 2, and Via is on 2 lines"},
      {"Call-ID", 0, TAVRIN_STATUS_OK, "abc@192.0.2.1"},
      {"i", 1, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 1, and Call-ID is on 1 lines"},
      {"X-NOTE", 0, TAVRIN_STATUS_OK, "first line\r\n  second line"},
      {"x-note", 1, TAVRIN_STATUS_OK, "again"},
      {"x-note", 2, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 2, and x-note is on 2 lines"},
      {"Subject", 0, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 0, and Subject is on 0 lines"},
      {"Call ID", 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "name is \"Call ID\", which is not a token and so names no header field"},
      {"Via:", 0, TAVRIN_STATUS_INVALID_ARGUMENT, "name is \"Via:\", which is not a token and so names no header field"},
      {"Call\xE2\x80\x8BID", 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "name is \"Call\\u{200b}ID\", which is not a token and so names no header field"},
      {"", 0, TAVRIN_STATUS_INVALID_ARGUMENT, "name is required and was not given"},
  };
  run_table(cases, field);
}

TEST(MessageHeader, ElementsTable) {
  const Case cases[] = {
      {"Allow", 0, TAVRIN_STATUS_OK, "INVITE"},
      {"allow", 2, TAVRIN_STATUS_OK, "BYE"},
      {"Allow", 3, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 3, and Allow holds 3 values"},
      {"m", 0, TAVRIN_STATUS_OK, "\"Doe, J\" <sip:j@192.0.2.1>"},
      {"Contact", 1, TAVRIN_STATUS_OK, "<sip:k@192.0.2.3;x=\"a,b\">"},
      {"Via", 1, TAVRIN_STATUS_OK, "SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2"},
      {"X-Note", 0, TAVRIN_STATUS_OK, "first line\r\n  second line"},
      {"Subject", 0, TAVRIN_STATUS_INVALID_ARGUMENT, "index is 0, and Subject holds 0 values"},
  };
  run_table(cases, element);
}

TEST(MessageHeader, Counts) {
  struct Case {
    const char* name;
    size_t fields;
    size_t elements;
  };
  const Case cases[] = {{"Via", 2, 2}, {"Allow", 1, 3}, {"Contact", 1, 2}, {"Subject", 0, 0}, {"X-Note", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    size_t count = 99;
    ASSERT_EQ(tavrin_message_header_count(bytes(kInvite), kInvite.size(), name.data(), name.size(), &count),
              TAVRIN_STATUS_OK);
    EXPECT_EQ(count, c.fields);
    ASSERT_EQ(
        tavrin_message_header_element_count(bytes(kInvite), kInvite.size(), name.data(), name.size(), &count),
        TAVRIN_STATUS_OK);
    EXPECT_EQ(count, c.elements);
  }
}

// Each call reads the caller's bytes where they are: the parser's field list
// is its one allocation, however many fields the message has.
TEST(MessageHeader, EachCallAllocatesOnlyTheFieldList) {
  const std::string name = "X-Note";
  size_t offset = 0;
  size_t length = 0;
  size_t count = 0;
  const uint8_t* message = bytes(kInvite);
  const std::function<uint32_t()> calls[] = {
      [&] { return tavrin_message_header(message, kInvite.size(), name.data(), name.size(), 1, &offset, &length); },
      [&] { return tavrin_message_header_count(message, kInvite.size(), name.data(), name.size(), &count); },
      [&] {
        return tavrin_message_header_element(message, kInvite.size(), name.data(), name.size(), 1, &offset, &length);
      },
      [&] { return tavrin_message_header_element_count(message, kInvite.size(), name.data(), name.size(), &count); },
  };
  for (const auto& call : calls) ASSERT_EQ(call(), TAVRIN_STATUS_OK);  // first calls set up what a thread keeps
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    size_t before = tavrin::test::allocations_on_this_thread();
    ASSERT_EQ(calls[i](), TAVRIN_STATUS_OK);
    EXPECT_EQ(tavrin::test::allocations_on_this_thread() - before, 1u);
  }
}

TEST(MessageHeader, OffsetsCountFromTheStartLine) {
  size_t offset = 0;
  size_t length = 0;
  const std::string name = "Max-Forwards";
  ASSERT_EQ(tavrin_message_header(bytes(kInvite), kInvite.size(), name.data(), name.size(), 0, &offset, &length),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(offset, 40u);
  EXPECT_EQ(length, 2u);
}

TEST(MessageHeader, LinesEndingInLineFeedAloneAreRead) {
  const std::string message = "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 192.0.2.1\nCall-ID: x\nContent-Length: 0\n\n";
  uint32_t status = 0;
  EXPECT_EQ(field(message, "Call-ID", 0, &status), "x");
  EXPECT_EQ(status, TAVRIN_STATUS_OK);
}

TEST(MessageHeader, RefusalsTable) {
  const std::string name = "Via";
  size_t offset = 7;
  size_t length = 7;
  size_t count = 7;
  EXPECT_EQ(tavrin_message_header(bytes(kInvite), kInvite.size(), name.data(), name.size(), 0, nullptr, &length),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_offset and out_len are both required");
  EXPECT_EQ(tavrin_message_header_element(bytes(kInvite), kInvite.size(), name.data(), name.size(), 0, &offset,
                                          nullptr),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_offset and out_len are both required");
  EXPECT_EQ(tavrin_message_header_count(bytes(kInvite), kInvite.size(), name.data(), name.size(), nullptr),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_count is null");
  EXPECT_EQ(tavrin_message_header_count(nullptr, 0, name.data(), name.size(), &count), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message is required and was not given");
  EXPECT_EQ(tavrin_message_header_count(nullptr, 5, name.data(), name.size(), &count), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message is null and says it is 5 bytes long");
  EXPECT_EQ(tavrin_message_header_count(bytes(kInvite), 65537, name.data(), name.size(), &count),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message says it is 65537 bytes, which is longer than this ABI accepts");
  const std::string garbage = "hello";
  EXPECT_EQ(tavrin_message_header_count(bytes(garbage), garbage.size(), name.data(), name.size(), &count),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text().rfind("message is not a SIP message: ", 0), 0u);
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(count, 7u);
}

TEST(MessageHeader, MessageOfExactlyTheLargestArgumentFailsTheParse) {
  std::string message = kInvite;
  message.resize(65536, 'x');
  const std::string name = "Via";
  size_t count = 0;
  EXPECT_EQ(tavrin_message_header_count(bytes(message), message.size(), name.data(), name.size(), &count),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "message is not a SIP message: message exceeds 65535 bytes");
}

}  // namespace

namespace {

// An empty field holds one empty element; a folded list gives its elements
// trimmed of the line break and the continuation's whitespace.
TEST(MessageHeader, EmptyAndFoldedListsSplitIntoElements) {
  const std::string message =
      "SIP/2.0 200 OK\r\n"
      "Supported:\r\n"
      "Allow: INVITE,\r\n"
      " \tACK ,BYE\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  const std::string supported = "Supported";
  size_t count = 0;
  ASSERT_EQ(tavrin_message_header_element_count(bytes(message), message.size(), supported.data(), supported.size(),
                                                &count),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 1u);
  uint32_t status = 99;
  EXPECT_EQ(element(message, "k", 0, &status), "");
  EXPECT_EQ(status, TAVRIN_STATUS_OK);
  EXPECT_EQ(field(message, "Allow", 0, &status), "INVITE,\r\n \tACK ,BYE");
  const char* expected[] = {"INVITE", "ACK", "BYE"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(element(message, "allow", i, &status), expected[i]) << i;
    EXPECT_EQ(status, TAVRIN_STATUS_OK);
  }
  EXPECT_EQ(element(message, "Allow", 3, &status), "index is 3, and Allow holds 3 values");
}

}  // namespace
