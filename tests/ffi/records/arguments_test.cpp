// The readers of plain C arguments: texts, byte strings, socket addresses,
// toggles, codec lists, the clock of an object without a stack and DNS fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/address_memo.hpp"
#include "ffi/arguments.hpp"

namespace {

using namespace tavrin::ffi;

// The pointer and the length stand apart so that a row can claim a length its pointer does not
// back, such as null with 5 bytes or null with 65537.
struct TextCase {
  const char* what;
  const char* pointer;
  size_t length;
  // nullptr: absent; "=": the text itself; anything else: the refusal text.
  const char* expect;
};

// read_text_arg answers in two layers: the outer result tells a refusal from a success, and the
// inner optional tells an absent argument from a present one. Offsets in a refusal count bytes
// from 0, so "a\tb" is refused at offset 1. Lengths are bytes too: the multi-byte row claims 9,
// which is 3 for "caf", 2 for the accented letter, 1 for the space and 3 for the euro sign.
TEST(TextArgument, RulesTable) {
  // 65536 bytes is the longest text accepted, and one more is refused. The string has to outlive
  // the table, because its row keeps only the pointer from c_str().
  std::string longest(65536, 'a');
  const TextCase cases[] = {
      {"null and zero is absent", nullptr, 0, nullptr},
      {"a pointer with length zero is absent", "abc", 0, nullptr},
      {"null with a length", nullptr, 5, "target is null and says it is 5 bytes long"},
      {"too long is refused before the pointer is looked at", nullptr, 65537,
       "target says it is 65537 bytes, which is longer than this ABI accepts"},
      {"exactly 65536 bytes", longest.c_str(), longest.size(), "="},
      {"a tab", "a\tb", 3,
       "target carries a control byte at offset 1, and a header field written from it would not be the field the "
       "caller meant"},
      {"a DEL", "ab\x7f", 3,
       "target carries a control byte at offset 2, and a header field written from it would not be the field the "
       "caller meant"},
      {"a line feed", "\nab", 3,
       "target carries a control byte at offset 0, and a header field written from it would not be the field the "
       "caller meant"},
      {"not UTF-8", "a\xff", 2, "target is not UTF-8"},
      {"an overlong form", "\xc0\xaf", 2, "target is not UTF-8"},
      {"multi-byte UTF-8", "caf\xc3\xa9 \xe2\x82\xac", 9, "="},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_text_arg("target", c.pointer, c.length);
    if (c.expect == nullptr) {
      // Absence is a success with nothing inside, not an error.
      ASSERT_TRUE(read.has_value());
      EXPECT_FALSE(read->has_value());
    } else if (std::string(c.expect) == "=") {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      ASSERT_TRUE(read->has_value());
      // The view is built from the row's own length, so losing even one of the 65536 bytes would
      // show here.
      EXPECT_EQ(**read, std::string_view(c.pointer, c.length));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, TavrinStatus::InvalidArgument);
      EXPECT_EQ(read.error().text, c.expect);
    }
  }
}

// As text, 0x7f would be refused as a control byte and 0xff as not UTF-8. check_length_arg applies
// only the pointer and length rules, so all three bytes pass.
TEST(ByteArgument, KeepsLengthRulesAndLetsAnyByteThrough) {
  const unsigned char bytes[] = {0x00, 0x7f, 0xff};
  auto read = check_length_arg("sdp", bytes, sizeof bytes);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size(), 3u);
  EXPECT_FALSE(check_length_arg("sdp", bytes, 0)->has_value());
  EXPECT_EQ(check_length_arg("sdp", nullptr, 2).error().text, "sdp is null and says it is 2 bytes long");
  // The pointer is null here as well, yet the refusal is about the length: the limit is checked
  // before the pointer.
  EXPECT_EQ(check_length_arg("sdp", nullptr, 70000).error().text,
            "sdp says it is 70000 bytes, which is longer than this ABI accepts");
}

// A refusal quotes the input with its quotation marks and backslashes escaped, so a"b\c comes back
// with a backslash before each of the two. Port 65535 is accepted and 65536 refused, a host name
// is not resolved, and an IPv6 address needs its brackets to be told from the port.
TEST(SocketAddressArgument, RulesTable) {
  struct Case {
    const char* text;
    // The address printed back, or the refusal text.
    const char* expect;
    // Decides how expect is read: true makes it the printed address, false the refusal text.
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1:5060", "192.0.2.1:5060", true},
      {"[2001:db8::1]:5061", "[2001:db8::1]:5061", true},
      {"[::]:0", "[::]:0", true},
      {"0.0.0.0:65535", "0.0.0.0:65535", true},
      {"192.0.2.1", "bound is \"192.0.2.1\", which is not an address and a port", false},
      {"192.0.2.1:65536", "bound is \"192.0.2.1:65536\", which is not an address and a port", false},
      {"192.0.2.1:", "bound is \"192.0.2.1:\", which is not an address and a port", false},
      {"192.0.2.1:50x", "bound is \"192.0.2.1:50x\", which is not an address and a port", false},
      {"192.0.2.01:5060", "bound is \"192.0.2.01:5060\", which is not an address and a port", false},
      {"2001:db8::1:5060", "bound is \"2001:db8::1:5060\", which is not an address and a port", false},
      {"[2001:db8::1]5060", "bound is \"[2001:db8::1]5060\", which is not an address and a port", false},
      {"sip.example.com:5060", "bound is \"sip.example.com:5060\", which is not an address and a port", false},
      {"a\"b\\c", "bound is \"a\\\"b\\\\c\", which is not an address and a port", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_socket_address_arg("bound", c.text, std::strlen(c.text));
    if (c.ok) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(read->to_string(), c.expect);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.expect);
    }
  }
  // Unlike a text argument, where null with length zero is a plain absence, a socket address is
  // refused when it is absent.
  EXPECT_EQ(read_socket_address_arg("bound", nullptr, 0).error().text, "bound is required and was not given");
}

TEST(SocketAddress, KnowsUnspecifiedAndLoopbackAddresses) {
  struct Case {
    const char* text;
    bool unspecified;
    bool loopback;
  };
  const Case cases[] = {
      {"0.0.0.0:1", true, false},          {"[::]:1", true, false},          {"[::ffff:0.0.0.0]:1", true, false},
      {"127.0.0.1:1", false, true},        {"127.255.0.9:1", false, true},   {"[::1]:1", false, true},
      {"[::ffff:127.0.0.2]:1", false, true}, {"192.0.2.1:1", false, false}, {"[2001:db8::1]:1", false, false},
  };
  for (const Case& c : cases) {
    auto address = SocketAddress::parse(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->is_unspecified(), c.unspecified) << c.text;
    EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
  }
}

TEST(ToggleArgument, ZeroIsTheDefault) {
  EXPECT_EQ(read_toggle("offer_dtmf", 0, true), true);
  EXPECT_EQ(read_toggle("offer_dtmf", 0, false), false);
  // For 1 and 2 the default passed in is the opposite of the expected answer, so a reader that
  // merely handed back the default would fail.
  EXPECT_EQ(read_toggle("offer_dtmf", 1, false), true);
  EXPECT_EQ(read_toggle("offer_dtmf", 2, true), false);
  auto refused = read_toggle("offer_dtmf", 3, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "offer_dtmf is 3, and a setting is 0 for the default, 1 for on or 2 for off");
}

// Names are compared without regard to case, so "PCMA, pcma" is a repeat, while "PCMU, pcma" is
// two codecs that differ in their last letter. The rate counts as part of the name, which keeps
// L16/8000 and L16/16000 apart. Positions count from 0, so the nothing after "PCMU," is at
// position 1. Trimming also removes the no-break space and the ideographic space.
TEST(CodecListArgument, RulesTable) {
  struct Case {
    const char* text;
    std::vector<std::string_view> names;
    // Null marks a row whose list is accepted and compared with names, spelling and order
    // included.
    const char* refusal;
  };
  const Case cases[] = {
      {"PCMA, pcma", {}, "codecs names pcma twice, and an offer lists each format once"},
      {"PCMU,,PCMA", {}, "codecs names nothing at position 1, so the list has a stray comma"},
      {"PCMU,", {}, "codecs names nothing at position 1, so the list has a stray comma"},
      {" , opus", {}, "codecs names nothing at position 0, so the list has a stray comma"},
      {"PCMU, pcma", {"PCMU", "pcma"}, nullptr},
      {"  opus\t", {"opus"}, nullptr},
      {"pcmu,OPUS , G722", {"pcmu", "OPUS", "G722"}, nullptr},
      {"\xc2\xa0opus\xe3\x80\x80", {"opus"}, nullptr},
      {"L16/8000,L16/16000", {"L16/8000", "L16/16000"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_codec_list(c.text);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.refusal);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, c.names);
    }
  }
}

TEST(ClockArgument, RefusesAnInstantPastTheClock) {
  using tavrin::util::Duration;
  using tavrin::util::Instant;
  // The argument is added to the origin: 10 s and 1500 ms make 11500 ms since the origin of the
  // clock.
  auto near = check_now_ms_arg(Instant::from_offset(Duration::from_secs(10)), 1500);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->since_origin(), Duration::from_millis(11500));
  auto far = check_now_ms_arg(Instant::from_offset(Duration::from_secs(UINT64_MAX - 5)), UINT64_MAX);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().text,
            "now_ms is 18446744073709551615, which is further ahead than a clock reaches");
  // Above 2^53 no monotonic millisecond clock reads, whatever the origin.
  const Instant origin = Instant::from_offset(Duration::from_secs(10));
  // 9007199254740992 is 2^53 itself, the last value accepted.
  EXPECT_TRUE(check_now_ms_arg(origin, 9007199254740992u).has_value());
  // With an origin of only 10 s the sum would still fit, so these refusals come from the 2^53
  // limit and not from overflow.
  for (uint64_t beyond : {uint64_t{9007199254740993u}, uint64_t{UINT64_MAX}}) {
    auto refused = check_now_ms_arg(origin, beyond);
    ASSERT_FALSE(refused.has_value()) << beyond;
    EXPECT_EQ(refused.error().text,
              "now_ms is " + std::to_string(beyond) + ", which is further ahead than a clock reaches");
  }
}

TEST(DnsField, RulesTable) {
  struct Case {
    const char* field;
    // An int rather than a 16-bit type, so that -1 can stand beside the whole range from 0 to
    // 65535.
    int expect;  // -1: refused
  };
  const Case cases[] = {{"+80", 80},  {"65535", 65535}, {"0080", 80}, {"0", 0},   {"65536", -1},
                        {"-1", -1},   {"+", -1},        {"", -1},     {"8 0", -1}, {"++8", -1},
                        {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The field under test is the third, at index 2, and the refusal names that index along with
    // the record number passed last.
    std::vector<std::string_view> fields{"10", "20", c.field};
    auto read = parse_dns_u16_field(fields, 2, "port", 3);
    if (c.expect < 0) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, "record 3 of the answer has no port a DNS record could carry at field 2");
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, c.expect);
    }
  }
  // An index past the end of the record gets the same refusal as a malformed field.
  std::vector<std::string_view> short_record{"10"};
  EXPECT_EQ(parse_dns_u16_field(short_record, 4, "weight", 0).error().text,
            "record 0 of the answer has no weight a DNS record could carry at field 4");
}

}  // namespace

// The memo answers what reading and printing answer, also when a thread turns
// between more addresses than it keeps: six texts read and printed round
// robin three times, then each again after a refused text.
TEST(AddressMemo, AnswersAsTheReaderDoesForAThreadTurningBetweenAddresses) {
  const char* const texts[] = {"192.0.2.1:5004",    "192.0.2.2:5006",      "[2001:db8::1]:7078",
                               "198.51.100.9:5004", "192.0.2.1:5005",      "[2001:db8::2]:5004"};
  size_t answered = 0;
  for (int round = 0; round < 3; ++round) {
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      auto read = read_socket_address_memo("from", text, std::strlen(text));
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(read->to_string(), text);
      EXPECT_EQ(socket_address_text(*read), text);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 18u);
  // The memo has to refuse in the same words as the plain reader, so a caller cannot tell which of
  // them ran.
  EXPECT_EQ(read_socket_address_memo("from", "192.0.2.1", 9).error().text,
            read_socket_address_arg("from", "192.0.2.1", 9).error().text);
  // Reading the six again shows that the refused text left nothing behind that a later address
  // could be answered with.
  for (const char* text : texts) {
    auto read = read_socket_address_memo("from", text, std::strlen(text));
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(socket_address_text(*read), text);
  }
}
