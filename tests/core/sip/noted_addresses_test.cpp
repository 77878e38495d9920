// A message parsed from a copy reads its From and To once as it is made and
// hands that reading out. The table gives each case's expected text, tag or
// error as literals; every case is read from the received message, from a
// copy that outlives it, and from a message over a shared buffer (which reads
// on demand). The stored messages (RFC 4475 torture messages and the
// whole-message fuzz corpus) are compared with the on-demand reading; so
// are their CSeq and Call-ID.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "stored_messages.hpp"

namespace tavrin::sip {
namespace {

std::string request_with(std::string_view address_lines) {
  std::string text = "OPTIONS sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\r\n";
  text += address_lines;
  text += "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  return text;
}

// What one address reads as: the addr-spec and tag, or the error.
struct Reading {
  std::optional<HeaderError> error;
  std::string_view addr_spec;
  std::optional<std::string> tag;
};

Reading reading_of(const std::expected<NameAddr, HeaderError>& read) {
  if (!read) return {read.error(), {}, std::nullopt};
  auto tag = read->tag();
  return {std::nullopt, read->addr_spec, tag ? std::optional<std::string>(tag->into_string()) : std::nullopt};
}

void expect_reading(const std::expected<NameAddr, HeaderError>& read, const Reading& expected, const char* which) {
  SCOPED_TRACE(which);
  Reading got = reading_of(read);
  EXPECT_EQ(got.error, expected.error);
  EXPECT_EQ(got.addr_spec, expected.addr_spec);
  EXPECT_EQ(got.tag, expected.tag);
}

// The views of a reading point into the message's own bytes.
void expect_inside(const RawMessage& message, const std::expected<NameAddr, HeaderError>& read) {
  if (!read || read->text.empty()) return;
  const char* begin = message.bytes().data();
  EXPECT_GE(read->text.data(), begin);
  EXPECT_LE(read->text.data() + read->text.size(), begin + message.bytes().size());
}

TEST(NotedAddresses, ReceivedMessagesHandOutTheReadingTheyMadeOnce) {
  const HeaderError tag_fault = HeaderError::malformed("a tag is a token");
  struct Row {
    const char* name;
    const char* lines;
    Reading from, to;
  };
  const Row rows[] = {
      {"both with tags", "From: <sip:a@example.com>;tag=1a\r\nTo: \"B\" <sip:b@example.com>;tag=2b\r\n",
       {std::nullopt, "sip:a@example.com", "1a"}, {std::nullopt, "sip:b@example.com", "2b"}},
      {"To without a tag, compact names", "f: sip:a@example.com;tag=x\r\nt: <sip:b@example.com>\r\n",
       {std::nullopt, "sip:a@example.com", "x"}, {std::nullopt, "sip:b@example.com", std::nullopt}},
      {"no From", "To: <sip:b@example.com>\r\n", {HeaderError::Missing, {}, std::nullopt},
       {std::nullopt, "sip:b@example.com", std::nullopt}},
      {"two To fields", "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nTo: <sip:c@example.com>\r\n",
       {std::nullopt, "sip:a@example.com", "1"}, {HeaderError::UnexpectedRepeat, {}, std::nullopt}},
      {"empty tag", "From: <sip:a@example.com>;tag=\r\nTo: <sip:b@example.com>;tag=ok\r\n",
       {tag_fault, {}, std::nullopt}, {std::nullopt, "sip:b@example.com", "ok"}},
      {"unbracketed address with a comma", "From: sip:a@example.com,x;tag=1\r\nTo: <sip:b@example.com>\r\n",
       {HeaderError::malformed("an addr-spec with a comma or a question mark needs angle brackets"), {}, std::nullopt},
       {std::nullopt, "sip:b@example.com", std::nullopt}},
  };
  std::vector<HeaderField> fields;
  size_t checked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = request_with(row.lines);
    std::optional<RawMessage> copy;
    {
      auto received = RawMessage::parse_copy(text, ParseLimits::defaults(), LineEndings::Lenient, fields);
      ASSERT_TRUE(received);
      ASSERT_NE(received->noted_addresses(), nullptr);
      expect_reading(received->from_header(), row.from, "received From");
      expect_reading(received->to_header(), row.to, "received To");
      copy = *received;
    }
    // The copy outlives the message it was made from.
    expect_reading(copy->from_header(), row.from, "copy's From");
    expect_reading(copy->to_header(), row.to, "copy's To");
    expect_inside(*copy, copy->from_header());
    expect_inside(*copy, copy->to_header());
    auto shared = RawMessage::parse(std::make_shared<const std::string>(text), ParseLimits::defaults(),
                                    LineEndings::Lenient, fields);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->noted_addresses(), nullptr);
    expect_reading(shared->from_header(), row.from, "on demand From");
    expect_reading(shared->to_header(), row.to, "on demand To");
    ++checked;
  }
  EXPECT_EQ(checked, std::size(rows));
}

TEST(NotedAddresses, StoredMessagesReadAsOnDemand) {
  std::vector<HeaderField> fields;
  size_t compared = 0, noted = 0;
  for (const std::string& text : test::stored_messages()) {
    auto received = RawMessage::parse_copy(text, ParseLimits::defaults(), LineEndings::Lenient, fields);
    if (!received) continue;
    ++compared;
    if (received->noted_addresses() != nullptr) ++noted;
    auto shared = RawMessage::parse(std::make_shared<const std::string>(text), ParseLimits::defaults(),
                                    LineEndings::Lenient, fields);
    ASSERT_TRUE(shared);
    for (bool from : {true, false}) {
      auto got = reading_of(from ? received->from_header() : received->to_header());
      auto want = reading_of(from ? shared->from_header() : shared->to_header());
      EXPECT_EQ(got.error, want.error) << text;
      EXPECT_EQ(got.addr_spec, want.addr_spec) << text;
      EXPECT_EQ(got.tag, want.tag) << text;
    }
    expect_inside(*received, received->from_header());
  }
  // Messages with more than 32 fields read on demand; nearly all have fewer.
  EXPECT_GT(compared, 100u);
  EXPECT_GT(noted, compared * 9 / 10);
}

// The text parsed as received (a copy, which notes its readings, kept past
// the message it was made from) and over a shared buffer (read on demand).
void parse_both_ways(const std::string& text, std::vector<HeaderField>& fields, std::optional<RawMessage>& copy,
                     std::optional<RawMessage>& shared) {
  {
    auto received = RawMessage::parse_copy(text, ParseLimits::defaults(), LineEndings::Lenient, fields);
    ASSERT_TRUE(received);
    ASSERT_NE(received->noted_addresses(), nullptr);
    copy = *received;
  }
  auto parsed = RawMessage::parse(std::make_shared<const std::string>(text), ParseLimits::defaults(),
                                  LineEndings::Lenient, fields);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->noted_addresses(), nullptr);
  shared = std::move(*parsed);
}

// The head of the requests the row tables below complete.
const std::string kRequestHead =
    "OPTIONS sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\r\n"
    "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\n";

// Each row's request (`head`, the row's lines, `tail`) parsed both ways, and
// `check(row, message)` run on the copy and on the message read on demand.
template <class Row, size_t N, class Check>
void check_rows_both_ways(const Row (&rows)[N], const std::string& head, std::string_view tail, Check check) {
  std::vector<HeaderField> fields;
  size_t checked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = head;
    text += row.lines;
    text += tail;
    std::optional<RawMessage> copy;
    std::optional<RawMessage> shared;
    ASSERT_NO_FATAL_FAILURE(parse_both_ways(text, fields, copy, shared));
    for (const RawMessage* message : {&*copy, &*shared}) check(row, *message);
    ++checked;
  }
  EXPECT_EQ(checked, N);
}

// A received message notes its CSeq beside its From and To. Each row's
// number, method or error is a literal; the received message, a copy that
// outlives it and a message over a shared buffer (read on demand) must all
// give it, and the request check must refuse exactly the rows that fault.
TEST(NotedAddresses, ReceivedMessagesNoteTheirCSeq) {
  struct Row {
    const char* name;
    const char* lines;
    std::optional<HeaderError> error;
    uint32_t number;
    std::string_view method;
  };
  const Row rows[] = {
      {"a known method", "CSeq: 7 OPTIONS\r\n", std::nullopt, 7, "OPTIONS"},
      {"an extension method keeps its letter case", "CSeq: 4294967295 opTIONS\r\n", std::nullopt, 4294967295u,
       "opTIONS"},
      {"no CSeq", "", HeaderError::Missing, 0, {}},
      {"two CSeq fields", "CSeq: 1 OPTIONS\r\nCSeq: 2 OPTIONS\r\n", HeaderError::UnexpectedRepeat, 0, {}},
      {"a number above 32 bits", "CSeq: 4294967296 OPTIONS\r\n", HeaderError::OutOfRange, 0, {}},
      {"no method", "CSeq: 12\r\n", HeaderError::malformed("CSeq is a number and a method"), 0, {}},
      {"a method that is not a token",
       "CSeq: 1 OPT@ONS\r\n",
       HeaderError::malformed("CSeq method is not a token"),
       0,
       {}},
  };
  check_rows_both_ways(rows, kRequestHead + "Call-ID: c1\r\n", "Content-Length: 0\r\n\r\n",
                       [](const Row& row, const RawMessage& message) {
                         auto cseq = message.cseq();
                         if (row.error) {
                           ASSERT_FALSE(cseq);
                           EXPECT_EQ(cseq.error(), *row.error);
                         } else {
                           ASSERT_TRUE(cseq);
                           EXPECT_EQ(cseq->number, row.number);
                           EXPECT_EQ(cseq->method.text(), row.method);
                         }
                         // The "opTIONS" row also names another method than its start line.
                         const bool accepted = static_cast<bool>(validate_request_headers(message));
                         EXPECT_EQ(accepted, !row.error && row.method == "OPTIONS");
                       });
}

// Every stored message that notes its readings, read both as noted and on
// demand: `compare(received, shared, text)` checks one reading of the two
// and says whether it was found (else refused alike).
template <class Compare>
void compare_stored_readings(Compare compare) {
  std::vector<HeaderField> fields;
  size_t compared = 0, read = 0, refused = 0;
  for (const std::string& text : test::stored_messages()) {
    auto received = RawMessage::parse_copy(text, ParseLimits::defaults(), LineEndings::Lenient, fields);
    if (!received || received->noted_addresses() == nullptr) continue;
    ++compared;
    auto shared = RawMessage::parse(std::make_shared<const std::string>(text), ParseLimits::defaults(),
                                    LineEndings::Lenient, fields);
    ASSERT_TRUE(shared);
    ++(compare(*received, *shared, text) ? read : refused);
  }
  EXPECT_GT(compared, 100u);
  EXPECT_GT(read, 50u);
  EXPECT_GT(refused, 0u);
}

TEST(NotedAddresses, StoredMessagesNoteTheCSeqReadOnDemand) {
  compare_stored_readings([](const RawMessage& received, const RawMessage& shared, const std::string& text) {
    auto got = received.cseq();
    auto want = shared.cseq();
    if (received.is_request()) {
      auto noted_check = validate_request_headers(received);
      auto demand_check = validate_request_headers(shared);
      EXPECT_EQ(static_cast<bool>(noted_check), static_cast<bool>(demand_check)) << text;
      if (!noted_check && !demand_check) {
        EXPECT_EQ(noted_check.error().error, demand_check.error().error) << text;
        EXPECT_EQ(std::string_view(noted_check.error().header), std::string_view(demand_check.error().header)) << text;
      }
    }
    if (static_cast<bool>(got) != static_cast<bool>(want)) {
      ADD_FAILURE() << "found by one reading only: " << text;
      return static_cast<bool>(got);
    }
    if (!got) {
      EXPECT_EQ(got.error(), want.error()) << text;
      return false;
    }
    EXPECT_EQ(got->number, want->number) << text;
    EXPECT_TRUE(got->method == want->method) << text;
    return true;
  });
}

// A received message notes its Call-ID beside its From, To and CSeq. Each
// row's value or error is a literal; the received message, a copy that
// outlives it and a message over a shared buffer (read on demand) must all
// give it, the value as a view into the message's own bytes.
TEST(NotedAddresses, ReceivedMessagesNoteTheirCallId) {
  struct Row {
    const char* name;
    const char* lines;
    std::optional<HeaderError> error;
    std::string_view value;
  };
  const Row rows[] = {
      {"one Call-ID", "Call-ID: a84b4c76e66710@pc33.example.com\r\n", std::nullopt, "a84b4c76e66710@pc33.example.com"},
      {"compact name, spaces and tabs around", "i:  \t c1 \t \r\n", std::nullopt, "c1"},
      {"no Call-ID", "", HeaderError::Missing, {}},
      {"two Call-ID fields", "Call-ID: c1\r\ni: c2\r\n", HeaderError::UnexpectedRepeat, {}},
      {"two equal Call-ID fields", "Call-ID: c1\r\nCall-ID: c1\r\n", HeaderError::UnexpectedRepeat, {}},
      {"empty", "Call-ID:\r\n", std::nullopt, ""},
      {"only spaces", "Call-ID:    \r\n", std::nullopt, ""},
      {"folded onto a second line", "Call-ID: c1\r\n  @host\r\n", std::nullopt, "c1\r\n  @host"},
      {"not a word, kept as written", "Call-ID: a b;c=<d>\r\n", std::nullopt, "a b;c=<d>"},
  };
  check_rows_both_ways(rows, kRequestHead, "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
                       [](const Row& row, const RawMessage& message) {
                         auto call_id = message.call_id();
                         if (row.error) {
                           ASSERT_FALSE(call_id);
                           EXPECT_EQ(call_id.error(), *row.error);
                           return;
                         }
                         ASSERT_TRUE(call_id);
                         EXPECT_EQ(*call_id, row.value);
                         const char* begin = message.bytes().data();
                         EXPECT_GE(call_id->data(), begin);
                         EXPECT_LE(call_id->data() + call_id->size(), begin + message.bytes().size());
                       });
}

TEST(NotedAddresses, StoredMessagesNoteTheCallIdReadOnDemand) {
  compare_stored_readings([](const RawMessage& received, const RawMessage& shared, const std::string& text) {
    auto got = received.call_id();
    auto want = shared.call_id();
    if (static_cast<bool>(got) != static_cast<bool>(want)) {
      ADD_FAILURE() << "found by one reading only: " << text;
      return static_cast<bool>(got);
    }
    if (!got) {
      EXPECT_EQ(got.error(), want.error()) << text;
      return false;
    }
    // The same bytes of the same text: equal offsets into each message.
    EXPECT_EQ(*got, *want) << text;
    EXPECT_EQ(got->data() - received.bytes().data(), want->data() - shared.bytes().data()) << text;
    return true;
  });
}

}  // namespace
}  // namespace tavrin::sip
