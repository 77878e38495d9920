// The message parser: every refusal with its offset or limit, each limit at
// its boundary, strict and lenient line endings, folding, Content-Length and
// the body, and the forgiving reader behind 400 answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sip/lexical.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {
namespace {

// Parses a fresh shared copy of the text, so callers may pass a temporary string. The field list
// is local and is gone on return, while the tests go on to read headers() from the result; a
// message must therefore not depend on the caller's list staying alive.
std::expected<RawMessage, FramingError> parse(std::string_view text, LineEndings rule = LineEndings::Lenient,
                                              ParseLimits limits = ParseLimits::defaults()) {
  std::vector<HeaderField> fields;
  return RawMessage::parse(std::make_shared<const std::string>(text), limits, rule, fields);
}

// Folds success and refusal into one string, so a table can compare every outcome the same way.
// The word "parsed" stands for success and must stay different from every FramingError text.
std::string error_of(std::string_view text, LineEndings rule = LineEndings::Lenient,
                     ParseLimits limits = ParseLimits::defaults()) {
  auto parsed = parse(text, rule, limits);
  return parsed ? std::string("parsed") : parsed.error().text();
}

// A request line and one Via, each with CR LF, but no empty line: a test appends its own headers
// and must add the final CR LF itself. Offsets such as 87 in the expected errors depend on its
// exact length, so changing a byte here moves them.
const std::string kHead =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776\r\n";

TEST(Parser, ParsesARequestInPlace) {
  // Subject has two spaces on either side of its value, so the plain "hello" expected below shows
  // that trimming happens at both ends. With the Via from kHead the message has four headers,
  // which puts Subject at index 2.
  const std::string text = kHead + "Max-Forwards: 70\r\nSubject:  hello  \r\nContent-Length: 4\r\n\r\nbody";
  auto message = parse(text);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_TRUE(message->is_request());
  EXPECT_TRUE(message->method()->is(Method::Invite));
  EXPECT_EQ(message->method_text(), "INVITE");
  EXPECT_EQ(message->request_uri_text(), "sip:bob@example.com");
  // Stops the test on a wrong count, because the next lines index the list at 2.
  ASSERT_EQ(message->headers().size(), 4u);
  EXPECT_EQ(message->name_of(message->headers()[2]), "Subject");
  EXPECT_EQ(message->value_of(message->headers()[2]), "hello");
  EXPECT_EQ(message->body(), "body");
  // Slices point into the message's own buffer: nothing was copied.
  EXPECT_EQ(message->body().data(), message->bytes().data() + message->bytes().size() - 4);
  EXPECT_EQ(message->debug_text(), "RawMessage { kind: Request(Invite), headers: 4, body: 4 }");
  // Comparing addresses rather than contents shows that a copied message shares both the byte
  // buffer and the header list with its source.
  RawMessage copy = *message;
  EXPECT_EQ(copy.bytes().data(), message->bytes().data());
  EXPECT_EQ(copy.headers().data(), message->headers().data());
}

TEST(Parser, StatusLines) {
  struct Case {
    const char* line;
    int status;  // 0: refused
    const char* reason;
  };
  // 100 and 699 are accepted while 099 and 700 are refused, which pins both ends of the range. The
  // reason may be empty, with or without the space before it, but the code needs three digits and
  // a single space in front. The version is matched by case, so "sip/2.0" fails.
  const Case cases[] = {
      {"SIP/2.0 200 OK", 200, "OK"},
      {"SIP/2.0 200", 200, ""},
      {"SIP/2.0 200 ", 200, ""},
      {"SIP/2.0 180 Ringing Now", 180, "Ringing Now"},
      {"SIP/2.0 100 Trying", 100, "Trying"},
      {"SIP/2.0 699 x", 699, "x"},
      {"SIP/2.0 099 Low", 0, ""},
      {"SIP/2.0 700 High", 0, ""},
      {"SIP/2.0 20 X", 0, ""},
      {"SIP/3.0 200 OK", 0, ""},
      {"SIP/2.0  200 OK", 0, ""},
      {"SIP/2.0 200OK", 0, ""},
      {"sip/2.0 200 OK", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The header and the empty line complete the message, so a refusal can come from nothing but
    // the start line under test.
    auto message = parse(std::string(c.line) + "\r\nCall-ID: a\r\n\r\n");
    if (c.status == 0) {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().text(), "malformed start line at 0");
      continue;
    }
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(message->status()->value, c.status);
    EXPECT_EQ(message->reason(), c.reason);
    // A response carries no method, so the optional is empty instead of holding some default.
    EXPECT_FALSE(message->method());
  }
  EXPECT_EQ(parse("SIP/2.0 200 OK\r\nl: 0\r\n\r\n")->debug_text(),
            "RawMessage { kind: Response(StatusCode(200)), headers: 1, body: 0 }");
}

TEST(Parser, RequestLines) {
  struct Case {
    const char* line;
    bool ok;
  };
  // Exactly one space separates the three parts, and nothing may follow the version. The URI is
  // hardly judged here: "sip:a" and "tel:+1555" pass, while an angle bracket or a tab is refused.
  // The tab is tried inside a short URI and again at the end of a 43-byte one, so that a scan
  // which checks just the first bytes would be caught.
  const Case cases[] = {
      {"INVITE sip:192.0.2.1 SIP/2.0", true},
      {"invite sip:192.0.2.1 SIP/2.0", true},  // an extension method
      {"FOO tel:+1555 SIP/2.0", true},
      {"INVITE  sip:192.0.2.1 SIP/2.0", false},
      {"INVITE sip:192.0.2.1 SIP/2.0 ", false},
      {"INVITE sip:192.0.2.1 sip/2.0", false},
      {"INVITE <sip:192.0.2.1> SIP/2.0", false},
      {"INVITE sip:192.0.2.1\tx SIP/2.0", false},
      {"INVITE sip:alice@atlanta.example.com;transport=tcp SIP/2.0", true},
      {"INVITE sip:alice@atlanta.example.com;transport=tcp\t SIP/2.0", false},
      {" sip:192.0.2.1 SIP/2.0", false},
      {"INVITE SIP/2.0", false},
      {"INVITE", false},
      {"IN@VITE sip:a SIP/2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_of(std::string(c.line) + "\r\nCall-ID: a\r\n\r\n"), c.ok ? "parsed" : "malformed start line at 0");
  }
  // Method names are compared by case, so "invite" is an extension that keeps its own spelling and
  // not Method::Invite. The text also shows that a start line followed at once by the empty line
  // is a whole message with no headers.
  auto lower = parse("invite sip:a SIP/2.0\r\n\r\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->method()->text(), "invite");
  EXPECT_EQ(lower->debug_text(), "RawMessage { kind: Request(Extension(\"invite\")), headers: 0, body: 0 }");
}

// The method a request gives, known or an extension, whichever way the
// message was made: parsed in place, from a copy (a received message), by
// the library's own check of what it built, and copied out by detach().
TEST(Parser, RequestMethodOfEveryWayAMessageIsMade) {
  struct Case {
    std::string_view method;
    std::optional<Method::Known> known;  // nothing for an extension
  };
  // NOTIFYX and NOTIF are one letter longer and one shorter than NOTIFY, so matching by prefix or
  // ignoring the length would fail here. FOO.BAR-1 covers a dot, a hyphen and a digit in an
  // extension name.
  const Case cases[] = {
      {"INVITE", Method::Invite},     {"ACK", Method::Ack},       {"BYE", Method::Bye},
      {"CANCEL", Method::Cancel},     {"OPTIONS", Method::Options}, {"REGISTER", Method::Register},
      {"PRACK", Method::Prack},       {"SUBSCRIBE", Method::Subscribe}, {"NOTIFY", Method::Notify},
      {"REFER", Method::Refer},       {"INFO", Method::Info},     {"UPDATE", Method::Update},
      {"MESSAGE", Method::Message},   {"PUBLISH", Method::Publish}, {"invite", std::nullopt},
      {"NOTIFYX", std::nullopt},      {"NOTIF", std::nullopt},    {"FOO.BAR-1", std::nullopt},
  };
  std::vector<HeaderField> fields;
  size_t checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string text = std::string(c.method) + " sip:192.0.2.1 SIP/2.0\r\nCall-ID: a\r\nContent-Length: 0\r\n\r\n";
    auto in_place = parse(text);
    auto copied = RawMessage::parse_default(text, fields);
    auto owned = RawMessage::parse_owned(text);
    ASSERT_TRUE(in_place && copied && owned);
    // Held in a named variable because its address goes into the array below and has to stay valid
    // through the loop.
    const RawMessage detached = copied->detach();
    // Pointers rather than values, so that each message is asked for its method exactly as it was
    // made and not through another copy.
    const RawMessage* made[] = {&*in_place, &*copied, &*owned, &detached};
    for (const RawMessage* message : made) {
      auto method = message->request_method();
      ASSERT_TRUE(method);
      if (c.known) {
        EXPECT_EQ(*method, Method(*c.known));
      } else {
        EXPECT_TRUE(method->is(Method::Extension));
        EXPECT_EQ(method->text(), c.method);
      }
      ++checked;
    }
  }
  // Guards against loops that pass by checking nothing: 18 methods times 4 ways gives 72.
  EXPECT_EQ(checked, 4 * std::size(cases));
  auto response = parse("SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->request_method());
}

TEST(Parser, EveryFramingErrorWithItsOffset) {
  // Offsets of the header lines below: the start line is 36 bytes with CR LF,
  // the Via line 51, so a third line starts at 87.
  ASSERT_EQ(kHead.size(), 87u);
  // The text is a std::string because most cases are joined from kHead at run time; a const char*
  // into such a temporary would dangle.
  struct Case {
    std::string text;
    std::string error;
  };
  // The offset is that of the line where the header starts, not of the bad byte: a stray CR in a
  // continuation of Subject still reports 87. "Subject : a" with CR LF is 13 bytes, so the bad
  // line after it is at 100, which also shows that a space before the colon is accepted. A
  // continuation right after the 22-byte start line has no header to extend and fails at 22. A
  // stray CR in a line that never ends counts as unterminated, not malformed.
  const std::vector<Case> cases = {
      {"", "empty message"},
      {"INVITE sip:a SIP/2.0", "malformed start line at 0"},
      {"\r\n\r\n", "malformed start line at 0"},
      {"\n", "malformed start line at 0"},
      {"INVITE sip:a\r SIP/2.0\r\n\r\n", "malformed start line at 0"},
      {"INVITE sip:a SIP/2.0\r\n", "headers are not terminated by an empty line"},
      {kHead, "headers are not terminated by an empty line"},
      {kHead + "Call-ID: a", "headers are not terminated by an empty line"},
      {kHead + "Subject: a\r\n folded", "headers are not terminated by an empty line"},
      {kHead + "Subject\r\n\r\n", "malformed header line at 87"},
      {kHead + "Sub ject: x\r\n\r\n", "malformed header line at 87"},
      {kHead + ": x\r\n\r\n", "malformed header line at 87"},
      {kHead + "Subject: a\rb\r\n\r\n", "malformed header line at 87"},
      {kHead + "Subject: a\r\n b\rc\r\n\r\n", "malformed header line at 87"},
      {kHead + "Subject: a long value past sixteen bytes\rb\r\n\r\n", "malformed header line at 87"},
      {kHead + "Subject: a long value past sixteen bytes\r\r\n\r\n", "malformed header line at 87"},
      {kHead + "Subject: a long value past sixteen bytes\r", "headers are not terminated by an empty line"},
      {kHead + "Subject : a\r\nX\tY: b\r\n\r\n", "malformed header line at 100"},
      {"INVITE sip:a SIP/2.0\r\n Via: x\r\n\r\n", "malformed header line at 22"},
      {kHead + "Content-Length: +5\r\n\r\n", "malformed header line at 87"},
      {kHead + "Content-Length: 5 5\r\n\r\n", "malformed header line at 87"},
      {kHead + "Content-Length: 4294967296\r\n\r\n", "malformed header line at 87"},
      {kHead + "Content-Length:\r\n\r\n", "malformed header line at 87"},
      {kHead + "Content-Length: 5\r\nl: 6\r\n\r\n", "Content-Length given as both 5 and 6"},
      {kHead + "Content-Length: 10\r\n\r\nabcd", "Content-Length says 10, 4 available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
  // Built directly, since no text in the table above leads to this error.
  EXPECT_EQ(FramingError::no_content_length().text(), "no Content-Length on a stream transport");
}

TEST(Parser, MessageSizeLimitAtItsBoundary) {
  const std::string head = "MESSAGE sip:a SIP/2.0\r\n\r\n";
  // The head is 25 bytes, so 65510 filler bytes bring the message to exactly 65535, and the one
  // byte added below crosses the limit.
  std::string at_limit = head + std::string(65535 - head.size(), 'x');
  ASSERT_EQ(at_limit.size(), 65535u);
  auto message = parse(at_limit);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body().size(), 65535 - head.size());  // no Content-Length: the rest is the body
  EXPECT_EQ(error_of(at_limit + "x"), "message exceeds 65535 bytes");
  std::vector<HeaderField> fields;
  EXPECT_EQ(RawMessage::parse_default(at_limit + "x", fields).error().text(), "message exceeds 65535 bytes");
  // The error names the limit that was passed in, not the default: the 25-byte head is refused
  // against a limit of 10.
  EXPECT_EQ(error_of(head, LineEndings::Lenient, {10, 10, 10}), "message exceeds 10 bytes");
}

TEST(Parser, ValueLengthLimitAtItsBoundary) {
  // Counted after trimming: the surrounding spaces do not count.
  std::string at_limit = kHead + "Subject:   " + std::string(16384, 'v') + "  \r\n\r\n";
  // With its three leading and two trailing spaces the text after the colon is 16389 bytes, yet it
  // passes because the trimmed value is exactly 16384.
  EXPECT_EQ(error_of(at_limit), "parsed");
  std::string past = kHead + "Subject: " + std::string(16385, 'v') + "\r\n\r\n";
  // One byte over the limit. The 87 is where the header line begins, not where its value does.
  EXPECT_EQ(error_of(past), "header value at 87 exceeds 16384 bytes");
  // The re-read of built messages allows 65535.
  EXPECT_EQ(error_of(past, LineEndings::Strict, ParseLimits::built_message()), "parsed");
}

TEST(Parser, HeaderCountLimitAtItsBoundary) {
  std::string at_limit = "OPTIONS sip:a SIP/2.0\r\n";
  // Leaves out the empty line so that the same text can be closed at 128 headers or given one
  // more. The names repeat on purpose: the limit counts lines, not distinct names.
  for (int i = 0; i < 128; ++i) at_limit += "X-H: " + std::to_string(i) + "\r\n";
  auto message = parse(at_limit + "\r\n");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->headers().size(), 128u);
  // Numbering began at 0, so "X-H: 128" is the 129th header.
  EXPECT_EQ(error_of(at_limit + "X-H: 128\r\n\r\n"), "more than 128 headers");
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\nA: 1\r\nB: 2\r\n\r\n", LineEndings::Lenient, {65535, 100, 1}),
            "more than 1 headers");
}

TEST(Parser, StrictAndLenientLineEndings) {
  // No line here ends in CR LF, the empty line included, so the whole head rests on the lenient
  // rule.
  const std::string bare = "INVITE sip:a SIP/2.0\nCall-ID: x\n\nbody";
  auto lenient = parse(bare);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->header_by_name("Call-ID"), "x");
  EXPECT_EQ(lenient->body(), "body");
  // With a bare LF after the start line the strict rule blames the start line. In the cases below
  // the start line ends properly and a later bare LF is reported as a missing end of headers
  // instead, even where the text does finish with CR LF CR LF.
  EXPECT_EQ(error_of(bare, LineEndings::Strict), "malformed start line at 0");

  // Only a header line ends in a bare LF.
  EXPECT_EQ(error_of("INVITE sip:a SIP/2.0\r\nCall-ID: x\n\r\n", LineEndings::Strict),
            "headers are not terminated by an empty line");
  // Only the empty line does.
  EXPECT_EQ(error_of("INVITE sip:a SIP/2.0\r\nCall-ID: x\r\n\n", LineEndings::Strict),
            "headers are not terminated by an empty line");
  // A continuation line does.
  EXPECT_EQ(error_of("INVITE sip:a SIP/2.0\r\nSubject: x\n y\r\n\r\n", LineEndings::Strict),
            "headers are not terminated by an empty line");
  EXPECT_EQ(error_of("INVITE sip:a SIP/2.0\r\nCall-ID: x\r\n\r\n", LineEndings::Strict), "parsed");
  // Mixed endings are fine under the lenient rule.
  EXPECT_EQ(error_of("INVITE sip:a SIP/2.0\r\nCall-ID: x\n\r\n"), "parsed");
}

TEST(Parser, FoldedValuesKeepTheirBreaksUntilUnfolded) {
  // Three physical lines make one Subject: the first break is followed by two spaces and the
  // second by a tab. Call-ID comes after them to show that the folded value stops at the right
  // line.
  auto message = parse(kHead + "Subject: first\r\n  second\r\n\tthird\r\nCall-ID: c\r\n\r\n");
  ASSERT_TRUE(message) << message.error().text();
  auto raw = message->header_by_name("Subject");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "first\r\n  second\r\n\tthird");
  // A break and all the white space after it become one space, so the two spaces before "second"
  // do not survive.
  EXPECT_EQ(unfold(*raw).view(), "first second third");
  // A value without a break is returned as a view of the input, with no new string made.
  EXPECT_FALSE(unfold("plain").is_owned());
  // Reading and writing fold by one rule, so a value the stack writes out is
  // the value it read: each fold is one space, a run of folds as many.
  for (std::string_view folded : {"a\r\n b", "a \r\n\t b", "a\r\n \r\n b", "a\n \n\tb", "a\r\n  \r\n\t\r\n b"}) {
    SCOPED_TRACE(folded);
    std::string written;
    // The writing side has to accept every one of these values before its output can be compared
    // with what unfold() returns.
    ASSERT_TRUE(append_unfolded_value(folded, written));
    EXPECT_EQ(unfold(folded).view(), written);
  }
  // Two folds in a row: the first CR LF and space give one space, the second pair gives another,
  // hence two spaces between the letters.
  EXPECT_EQ(unfold("a\r\n \r\n b").view(), "a  b");
  // Reading is lenient where writing refuses: a lone CR stays, a break without
  // white space after it is still one space.
  EXPECT_EQ(unfold("a\r b\nc").view(), "a\r b c");
  EXPECT_EQ(message->header_by_name("Call-ID"), "c");
}

TEST(Parser, ContentLengthAndTheBody) {
  // Repeats of the same length, in either form, are accepted.
  auto same = parse(kHead + "Content-Length: 5\r\nl: 5\r\n\r\nhello");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body(), "hello");
  // Leading zeros are allowed.
  EXPECT_EQ(parse(kHead + "Content-Length: 003\r\n\r\nabc")->body(), "abc");
  // Bytes past the declared body stay outside it.
  auto longer = parse(kHead + "Content-Length: 10\r\n\r\n0123456789AB");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->body(), "0123456789");
  // Twelve bytes follow the empty line and ten are declared, so the body span ends two bytes
  // before the end of the buffer, and bytes() still covers those two.
  EXPECT_EQ(longer->body_span().end + 2, longer->bytes().size());
  // Content-Length: 0 with trailing bytes.
  EXPECT_EQ(parse(kHead + "l: 0\r\n\r\nrest")->body(), "");
  // No Content-Length: everything after the empty line.
  EXPECT_EQ(parse(kHead + "\r\nall of it")->body(), "all of it");
}

// A message cut from a stream's buffer keeps its own bytes only, read as
// the message alone would be; what follows it is not looked at.
TEST(Parser, CopyOfAMessageEndsAtItsBody) {
  std::vector<HeaderField> fields;
  const std::string message = kHead + "Content-Length: 5\r\n\r\nhello";
  // What may follow in a stream: nothing, the start of another request, blank lines, or junk that
  // would not parse by itself.
  const struct {
    std::string after;
  } cases[] = {{""}, {"NOTIFY sip:x SIP/2.0\r\n"}, {"\r\n\r\n"}, {"garbage without an end"}};
  for (const auto& c : cases) {
    // The joined string is a temporary that dies with this statement, so every later read of the
    // result relies on the message having its own bytes.
    auto cut = RawMessage::parse_copy_message(message + c.after, ParseLimits::defaults(), LineEndings::Lenient, fields);
    ASSERT_TRUE(cut) << c.after;
    // The helper uses a separate field list, so this second parse cannot disturb the list handed
    // to the cut message.
    auto alone = parse(message);
    ASSERT_TRUE(alone);
    // Content-Length gives 5, so the copy stops after "hello" whatever the tail holds.
    EXPECT_EQ(cut->bytes(), message) << c.after;
    EXPECT_EQ(cut->body(), "hello");
    // The loop indexes both lists by the same number, so their sizes have to agree first.
    ASSERT_EQ(cut->headers().size(), alone->headers().size());
    for (size_t i = 0; i < alone->headers().size(); ++i) {
      EXPECT_EQ(cut->headers()[i], alone->headers()[i]);
      EXPECT_EQ(cut->header_kind_at(i), alone->header_kind_at(i));
    }
    EXPECT_EQ(cut->kind(), alone->kind());
  }
  // Without a Content-Length the body runs to the end of what was given.
  auto open = RawMessage::parse_copy_message(kHead + "\r\nrest", ParseLimits::defaults(), LineEndings::Lenient, fields);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->body(), "rest");
  // A refusal is the parse's.
  auto refused = RawMessage::parse_copy_message("BYE sip:a SIP/2.0\r\nCall-ID", ParseLimits::defaults(),
                                                LineEndings::Lenient, fields);
  // The last line breaks off inside a header name, without a colon or a line end, and is reported
  // as unterminated rather than malformed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FramingError::unterminated());
}

TEST(Parser, FieldListIsReusedAndEmptiedFirst) {
  std::vector<HeaderField> fields;
  auto shared = std::make_shared<const std::string>(kHead + "A: 1\r\nB: 2\r\n\r\n");
  ASSERT_TRUE(RawMessage::parse(shared, ParseLimits::defaults(), LineEndings::Lenient, fields));
  // The list outlives the call and keeps the fields of the last parse: Via, A and B.
  EXPECT_EQ(fields.size(), 3u);
  auto second = RawMessage::parse(std::make_shared<const std::string>("SIP/2.0 200 OK\r\n\r\n"),
                                  ParseLimits::defaults(), LineEndings::Lenient, fields);
  ASSERT_TRUE(second);
  // The second message has no headers, so any entry still here would be left over from the first
  // one and would hold offsets into another buffer.
  EXPECT_TRUE(fields.empty());
  EXPECT_TRUE(second->headers().empty());
}

TEST(Parser, ParseOwnedUsesTheStrictRuleAndWideValues) {
  // A value of 20000 bytes is over the default limit of 16384 and passes here, so parse_owned()
  // does not use the default limits.
  EXPECT_TRUE(RawMessage::parse_owned("BYE sip:a SIP/2.0\r\nSubject: " + std::string(20000, 'x') + "\r\n\r\n"));
  // The bare LF that the lenient rule would take is refused at the start line.
  auto refused = RawMessage::parse_owned("BYE sip:a SIP/2.0\nCall-ID: x\n\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FramingError::malformed_start_line(0));
}

TEST(HeaderLookup, ByKindCompactFormAndName) {
  auto message = parse(
      "INVITE sip:a SIP/2.0\r\n"
      "Via: SIP/2.0/UDP a\r\n"
      "f: <sip:from@x>\r\n"
      "v: SIP/2.0/UDP b\r\n"
      "X-Conversation-ID: one\r\n"
      "VIA: SIP/2.0/UDP c\r\n"
      "Allow: INVITE, ACK,BYE\r\n"
      "Allow:\r\n"
      "x-conversation-id: two\r\n"
      "l: 0\r\n\r\n");
  ASSERT_TRUE(message) << message.error().text();
  std::vector<std::string_view> vias;
  // The walk gives matches in message order and treats "Via", "v" and "VIA" as one kind, so the
  // three values come out as a, b, c.
  auto walk = find_headers(*message, HeaderKind::Via);
  while (auto match = walk.next()) vias.push_back(match->value);
  EXPECT_EQ(vias, (std::vector<std::string_view>{"SIP/2.0/UDP a", "SIP/2.0/UDP b", "SIP/2.0/UDP c"}));
  // Looking up by name goes by kind as well: the compact form, or any mix of case, finds the same
  // three headers as the walk.
  EXPECT_EQ(message->headers_by_name("v"), vias);
  EXPECT_EQ(message->headers_by_name("vIa"), vias);
  EXPECT_EQ(message->count_headers(HeaderKind::Via), 3u);
  EXPECT_EQ(first_header_value(*message, HeaderKind::From), "<sip:from@x>");
  EXPECT_EQ(message->header_by_name("From"), "<sip:from@x>");
  EXPECT_EQ(first_header_value(*message, HeaderKind::ContentLength), "0");
  EXPECT_EQ(message->header_by_name("Content-Length"), "0");
  // A name without a kind of its own is still matched without regard to case, and both spellings
  // in the message are found.
  EXPECT_EQ(message->headers_by_name("X-CONVERSATION-ID"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(message->count_headers(HeaderKind::other("x-conversation-id")), 2u);
  EXPECT_FALSE(message->header_by_name("To"));
  // A name that could not be a header name gives an empty result and no error.
  EXPECT_TRUE(message->headers_by_name("Not a token").empty());

  std::vector<std::string_view> allow;
  // Joins the elements of all Allow headers. The first is split at its commas and trimmed into
  // three; the second has an empty value and still yields one empty element, so a caller must be
  // ready for "".
  HeaderElements elements(*message, HeaderKind::Allow);
  while (auto element = elements.next()) allow.push_back(*element);
  EXPECT_EQ(allow, (std::vector<std::string_view>{"INVITE", "ACK", "BYE", ""}));
}

TEST(HeaderLookup, SpansOutsideTheBufferReadEmpty) {
  std::string_view bytes = "abc";
  // Spans are half open: {1, 3} of "abc" is "bc". An end past the buffer, or a start after the
  // end, gives an empty view and no read outside the bytes.
  EXPECT_EQ(slice(bytes, Span{1, 3}), "bc");
  EXPECT_EQ(slice(bytes, Span{1, 4}), "");
  EXPECT_EQ(slice(bytes, Span{2, 1}), "");
  // The four numbers are name start, name end, value start and value end. The name covers the "n"
  // of "nbc", while a value end of 99 lies far outside its 3 bytes, so the header is still found
  // but its value reads empty.
  std::vector<HeaderField> fields = {{0, 1, 2, 99}};
  FindHeaders walk("nbc", fields, HeaderKind::other("N"));
  auto match = walk.next();
  ASSERT_TRUE(match);
  EXPECT_EQ(match->name, "n");
  EXPECT_EQ(match->value, "");
}

TEST(LenientHead, RecoversWhatA400Needs) {
  const std::string text =
      "INVITE sip:a SIP/2.0\r\n"
      "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
      "Subject: bad\rline\r\n"
      "garbage without colon\r\n"
      ": starts with colon\r\n"
      "Bad Name: x\r\n"
      "f: <sip:a@b>;tag=1\r\n"
      "To: <sip:c@d>\r\n"
      "Call-ID: id\r\n"
      "CSeq: 1 INVITE\r\n"
      "Max-Forwards: 70\r\n"
      "\r\n"
      "Content-Length: ignored body";
  std::vector<HeaderField> fields;
  auto head = RawMessage::parse_request_head_lenient(std::make_shared<const std::string>(text), 16, fields);
  ASSERT_TRUE(head);
  // Via, From, To, Call-ID and CSeq are kept. The four broken lines are skipped without stopping
  // the read, and From is recognised by its compact form.
  EXPECT_EQ(head->headers().size(), 5u);
  EXPECT_EQ(head->header_by_name("Via"), "SIP/2.0/UDP h;branch=z9hG4bK1");
  EXPECT_EQ(head->header_by_name("From"), "<sip:a@b>;tag=1");
  EXPECT_EQ(head->header_by_name("CSeq"), "1 INVITE");
  // The line is well formed, but it is not one of the fields this reader keeps.
  EXPECT_FALSE(head->header_by_name("Max-Forwards"));
  // The body is left empty although bytes follow the empty line. Its span still starts right after
  // that line, so the header-like text there is never taken for a header.
  EXPECT_EQ(head->body(), "");
  EXPECT_EQ(head->body_span().start, text.find("Content-Length: ignored"));
  // The strict parser refuses the same bytes.
  EXPECT_EQ(error_of(text), "malformed header line at 58");

  // Too many fields to keep, a Via with a stray CR, a response, no LF.
  EXPECT_TRUE(read_request_head_lenient(text, 5, fields));  // exactly the five kept fields
  // One slot too few refuses the whole head instead of returning a part of it. Lines that are
  // skipped use no slot, as the call with 5 shows.
  EXPECT_FALSE(read_request_head_lenient(text, 4, fields));
  EXPECT_FALSE(read_request_head_lenient("INVITE sip:a SIP/2.0\r\nVia: a\rb\r\n\r\n", 16, fields));
  EXPECT_FALSE(read_request_head_lenient("SIP/2.0 200 OK\r\nVia: a\r\n\r\n", 16, fields));
  EXPECT_FALSE(read_request_head_lenient("INVITE sip:a SIP/2.0", 16, fields));
  // A From with a stray CR is passed over; lines after a missing end are dropped.
  auto partial = read_request_head_lenient("INVITE sip:a SIP/2.0\nFrom: a\rb\nCall-ID: x\nTo: cut", 16, fields);
  ASSERT_TRUE(partial);
  ASSERT_EQ(fields.size(), 1u);
  // Offsets count from the start of the text, skipped lines included: 21 bytes of start line, 10
  // of From and 9 of "Call-ID: " put the value at 40.
  EXPECT_EQ(fields[0].value_start, std::string_view("INVITE sip:a SIP/2.0\nFrom: a\rb\nCall-ID: ").size());
}

TEST(Lexical, UnquoteAndQuotedStrings) {
  // The outer spaces go first, then the pair of quotes, and last the backslash in front of the
  // inner quote.
  EXPECT_EQ(unquote("  \"a\\\"b\"  ").view(), "a\"b");
  EXPECT_EQ(unquote("\"plain\"").view(), "plain");
  // Without an escape the result is a view between the quotes, so nothing is copied.
  EXPECT_FALSE(unquote("\"plain\"").is_owned());
  // Without a closing quote the text is trimmed but keeps its opening quote. A single quote mark,
  // as in the next check, cannot be both ends of a pair.
  EXPECT_EQ(unquote("\"unbalanced ").view(), "\"unbalanced");
  EXPECT_EQ(unquote("\"").view(), "\"");
  EXPECT_EQ(unquote("\"ends\\\"").view(), "ends\\");  // a last inner backslash stays
  EXPECT_TRUE(is_quoted_string(" \"a\\\"b\" "));
  EXPECT_FALSE(is_quoted_string("\"a\"b\""));
  // The last quote is escaped, so the string never closes. unquote() is looser and strips the
  // outer quotes from text of the same shape.
  EXPECT_FALSE(is_quoted_string("\"a\\\""));
  EXPECT_FALSE(is_quoted_string("\""));
}

TEST(Lexical, NumbersDecodingAndWritingValues) {
  // %2f becomes a slash; %zz is not hexadecimal and %4 is one digit short, so both stay as
  // written.
  EXPECT_EQ(percent_decode("a%2fb%zz%4").view(), "a/b%zz%4");
  EXPECT_FALSE(percent_decode("abc").is_owned());
  EXPECT_EQ(percent_decode("%41%").view(), "A%");

  // The surrounding spaces are allowed, and the number is the largest that 32 bits can hold.
  auto number = parse_decimal_u32(" 4294967295 ");
  ASSERT_TRUE(number);
  EXPECT_TRUE(number->fits);
  EXPECT_EQ(number->value, 4294967295u);
  // A number that is too large is not an error: the call succeeds with fits set to false and a
  // digit count, so a caller must check fits before using the value.
  auto overlong = parse_decimal_u32("4294967296");
  ASSERT_TRUE(overlong);
  EXPECT_FALSE(overlong->fits);
  EXPECT_EQ(overlong->digits, 10u);
  EXPECT_EQ(std::string(parse_decimal_u32(" ").error()), "expected digits");
  EXPECT_EQ(std::string(parse_decimal_u32("1a").error()), "expected digits");

  EXPECT_EQ(*parse_two_digits("07", 1, 31), 7);
  // Length and range fail differently: "7" has one digit and is malformed, while "32" is a proper
  // number past the upper bound of 31.
  EXPECT_EQ(parse_two_digits("7", 1, 31).error().text(), "malformed header field: Date has a malformed number");
  EXPECT_EQ(parse_two_digits("32", 1, 31).error().text(), "malformed header field: Date is out of range");
  const std::string_view days[] = {"Mon", "Tue"};
  // The result is the index in the table, and the comparison is by case.
  EXPECT_EQ(find_in_table(days, "Tue"), 1u);
  EXPECT_FALSE(find_in_table(days, "tue"));

  std::string out;
  EXPECT_TRUE(append_unfolded_value("a\r\n  b\n\tc", out));
  EXPECT_EQ(out, "a b c");
  // A lone CR, a break at the very end, and LF or CR LF with no white space after it. Writing any
  // of these would put a line break into the message that is not a fold, so each is refused.
  for (std::string_view bad : {"a\rb", "a\r\n", "a\nb", "a\r\nb"}) {
    std::string ignored;
    auto written = append_unfolded_value(bad, ignored);
    ASSERT_FALSE(written);
    EXPECT_STREQ(written.error(), "a header value cannot hold CR or LF");
  }

  // Both the compact letter and the full name match in any case, but the whole name has to match,
  // so one extra letter fails.
  EXPECT_TRUE(is_content_length_name("L"));
  EXPECT_TRUE(is_content_length_name("CONTENT-length"));
  EXPECT_FALSE(is_content_length_name("Content-Lengths"));
  EXPECT_EQ(trim_span("  ab  ", Span{0, 6}), (Span{2, 4}));
  // When there is nothing but white space the start moves up to the end, so the empty span sits at
  // 3 and not at 1.
  EXPECT_EQ(trim_span("    ", Span{1, 3}), (Span{3, 3}));
}

}  // namespace
}  // namespace tavrin::sip
