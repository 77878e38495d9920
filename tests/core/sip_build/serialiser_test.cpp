// The serialiser: header order, required fields and their order, value
// checks, reason phrases, response drafts, To tags and compaction.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sip/serialiser.hpp"

namespace tavrin::sip {
namespace {

RawMessage parse(std::string_view text) {
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse_default(text, scratch);
  EXPECT_TRUE(message) << message.error().text();
  return *message;
}

// Holds the six fields a request needs. Positions matter: the size-limit rows overwrite entries by
// index (1 is Max-Forwards, 3 is To, 5 is CSeq), and the field-count cases reckon with exactly six
// entries. A push inserted here shifts all of that.
RequestDraft full_request() {
  RequestDraft draft;
  draft.method = Method::Options;
  draft.request_uri = "sip:bob@example.com";
  draft.message.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa");
  draft.message.push_max_forwards(70);
  draft.message.push(HeaderKind::From, HeaderValue::of_tagged("<sip:alice@example.com>", "t1"));
  draft.message.push_text(HeaderKind::To, "<sip:bob@example.com>");
  draft.message.push_text(HeaderKind::CallId, "c1@192.0.2.1");
  draft.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(1, Method::Options));
  return draft;
}

TEST(Serialiser, FixedHeaderOrderByteForByte) {
  RequestDraft draft;
  draft.method = Method::Invite;
  draft.request_uri = "sip:bob@example.com";
  auto& m = draft.message;
  // The pushes run against the written order: Contact goes in first and comes out seventh.
  // Content-Length is not pushed at all; the writer adds it last, as 0 for an empty body.
  m.push_text(HeaderKind::Contact, "<sip:alice@192.0.2.1>");
  m.push(HeaderKind::CSeq, HeaderValue::of_cseq(1, Method::Invite));
  m.push_text(HeaderKind::To, "<sip:bob@example.com>");
  m.push(HeaderKind::From, HeaderValue::of_tagged("<sip:alice@example.com>", "a1"));
  m.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1");
  m.push_max_forwards(70);
  m.push_text(HeaderKind::CallId, "abc");
  m.push_text(HeaderKind::UserAgent, "tavrin");
  auto written = write_request(std::move(draft));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->bytes(),
            "INVITE sip:bob@example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@example.com>;tag=a1\r\n"
            "To: <sip:bob@example.com>\r\n"
            "Call-ID: abc\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:alice@192.0.2.1>\r\n"
            "User-Agent: tavrin\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

// A line opens with its kind's name, a colon and a space: every known kind
// (43), and names of other kinds short and long.
TEST(Serialiser, EveryKindsLineOpensWithItsName) {
  size_t lines = 0;
  // Relies on the known kinds being numbered from 0 without gaps up to kKnownCount.
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    const HeaderKind kind(static_cast<HeaderKind::Known>(known));
    // Starts with a byte already in it, so the comparison also shows that the line is appended and
    // does not replace what the string held.
    std::string out = "x";
    ASSERT_TRUE(write_header_line(HeaderEntry{kind, HeaderValue::of_text("v")}, out));
    EXPECT_EQ(out, "x" + std::string(kind.name()) + ": v\r\n");
    ++lines;
  }
  EXPECT_EQ(lines, 43u);
  // One name of 3 bytes and one of 48, on either side of 32.
  for (std::string_view name : {"X-A", "X-An-Extension-Name-Longer-Than-Thirty-Two-Bytes"}) {
    std::string out;
    ASSERT_TRUE(write_header_line(HeaderEntry{HeaderKind::other(name), HeaderValue::of_number(7)}, out));
    EXPECT_EQ(out, std::string(name) + ": 7\r\n");
  }
}

// The header order holds for a draft of any length, within a built
// message's 128 fields and past them: entries pushed out of order, the
// numbered extra fields in the order they were pushed.
TEST(Serialiser, FixedHeaderOrderAtEveryDraftLength) {
  // Besides the extras, a block has four pushed fields and the Content-Length: 121 extras make 126
  // lines, 122 make 127, and 124 make 129, which is past 128. write_header_block does not parse
  // its output, so the longer drafts are written here, whereas write_request refuses a message of
  // 129 fields.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{121}, size_t{122}, size_t{124}, size_t{200}}) {
    MessageDraft m;
    std::vector<std::string> numbers;
    numbers.reserve(extra);
    for (size_t n = 0; n < extra; ++n) numbers.push_back(std::to_string(n));
    // Half of the extras go in before the fixed fields and half after the first three of them.
    // With 121 extras that is 0 to 59, then 60 to 120, and the block has to list them in one
    // unbroken run.
    for (size_t n = 0; n < extra / 2; ++n) m.push_text(HeaderKind::other("X-N"), numbers[n]);
    m.push(HeaderKind::CSeq, HeaderValue::of_cseq(1, Method::Invite));
    m.push_text(HeaderKind::To, "<sip:bob@example.com>");
    m.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1");
    for (size_t n = extra / 2; n < extra; ++n) m.push_text(HeaderKind::other("X-N"), numbers[n]);
    m.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.3;branch=z9hG4bK3");
    // The two Vias keep their push order although extras lie between them, so ordering by kind has
    // to be stable. Swapped Vias would send a response along the wrong path.
    std::string expected =
        "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
        "Via: SIP/2.0/UDP 192.0.2.3;branch=z9hG4bK3\r\n"
        "To: <sip:bob@example.com>\r\n"
        "CSeq: 1 INVITE\r\n";
    for (size_t n = 0; n < extra; ++n) expected += "X-N: " + std::to_string(n) + "\r\n";
    expected += "Content-Length: 0\r\n\r\n";
    std::string block;
    ASSERT_TRUE(write_header_block(m, block)) << extra;
    EXPECT_EQ(block, expected) << extra << " extra fields";
  }
}

TEST(Serialiser, RepeatedKindsKeepInsertionOrder) {
  RequestDraft draft = full_request();
  draft.message.push_text(HeaderKind::Via, "SIP/2.0/UDP b;branch=z9hG4bKb");
  // Record-Route goes in before Route and comes out after it. The two URIs differ so that the
  // search for Route: <sip:r> cannot hit inside the Record-Route line, which itself contains
  // Route: <sip:rr>.
  draft.message.push_text(HeaderKind::RecordRoute, "<sip:rr>");
  draft.message.push_text(HeaderKind::Route, "<sip:r>");
  draft.message.push_text(HeaderKind::other("X-Extra"), "1");
  draft.message.push_text(HeaderKind::Warning, "399 h \"w\"");
  draft.message.body = "hello";
  auto written = write_request(std::move(draft));
  ASSERT_TRUE(written) << written.error().text();
  std::string_view bytes = written->bytes();
  EXPECT_LT(bytes.find("branch=z9hG4bKa"), bytes.find("branch=z9hG4bKb"));
  EXPECT_LT(bytes.find("branch=z9hG4bKb"), bytes.find("Route: <sip:r>"));
  EXPECT_LT(bytes.find("Route: <sip:r>"), bytes.find("Record-Route: <sip:rr>"));
  // A name outside the known kinds and a known kind, pushed one after the other, keep that order;
  // unknown names are not gathered at the end.
  EXPECT_LT(bytes.find("X-Extra: 1"), bytes.find("Warning:"));
  // The length is counted from the body, 5 bytes for hello. With content_type unset, no
  // Content-Type line is made up for it.
  EXPECT_NE(bytes.find("Content-Length: 5\r\n\r\nhello"), std::string_view::npos);
  EXPECT_EQ(bytes.find("Content-Type"), std::string_view::npos);
  EXPECT_EQ(written->body(), "hello");
}

// The fields are looked up in the order Via, Max-Forwards, From, To, Call-ID, CSeq, and the first
// one absent is named. Rows that take out several fields show it: without Max-Forwards and the
// four after it, the answer is Max-Forwards.
TEST(Serialiser, RequiredFieldsInOrder) {
  struct Case {
    HeaderKind::Known removed[6];
    // Needed because unused places of removed are zero-filled and 0 is itself a known kind:
    // looping over all six places would erase that kind as well.
    size_t count;
    const char* text;
  };
  const Case cases[] = {
      {{HeaderKind::Via, HeaderKind::MaxForwards}, 2, "Via is required"},
      {{HeaderKind::MaxForwards, HeaderKind::From, HeaderKind::To, HeaderKind::CallId, HeaderKind::CSeq}, 5,
       "Max-Forwards is required"},
      {{HeaderKind::From, HeaderKind::CSeq}, 2, "From is required"},
      {{HeaderKind::To}, 1, "To is required"},
      {{HeaderKind::CallId, HeaderKind::CSeq}, 2, "Call-ID is required"},
      {{HeaderKind::CSeq}, 1, "CSeq is required"},
  };
  for (const Case& c : cases) {
    RequestDraft draft = full_request();
    auto& headers = draft.message.headers;
    for (size_t i = 0; i < c.count; ++i) {
      std::erase_if(headers, [&](const HeaderEntry& e) { return e.kind == HeaderKind(c.removed[i]); });
    }
    auto written = write_request(std::move(draft));
    ASSERT_FALSE(written) << c.text;
    EXPECT_EQ(written.error().text(), c.text);
  }
}

TEST(Serialiser, RefusesValuesItCannotWrite) {
  struct Case {
    std::string_view uri;
    HeaderValue extra;
    const char* text;
  };
  // The rows also fix the order of the checks: sip:a b followed by CRLF holds both whitespace and
  // a line break, and the line break is what gets reported. A CRLF at the very end of a value is
  // refused too, since it is a fold only when a space or tab follows.
  const Case cases[] = {
      {"", HeaderValue::of_text("x"), "Request-URI is required"},
      {"sip:a b", HeaderValue::of_text("x"), "illegal value: the Request-URI holds whitespace"},
      {"sip:a\tb", HeaderValue::of_text("x"), "illegal value: the Request-URI holds whitespace"},
      {"sip:a b\r\n", HeaderValue::of_text("x"), "illegal value: a header value cannot hold CR or LF"},
      {"sip:a", HeaderValue::of_text("a\rb"), "illegal value: a header value cannot hold CR or LF"},
      {"sip:a", HeaderValue::of_text("a\r\n"), "illegal value: a header value cannot hold CR or LF"},
      {"sip:a", HeaderValue::of_tagged("<sip:a>", ""), "illegal value: a tag is a token"},
      {"sip:a", HeaderValue::of_tagged("<sip:a>", "a b"), "illegal value: a tag is a token"},
  };
  for (const Case& c : cases) {
    RequestDraft draft = full_request();
    draft.request_uri = c.uri;
    draft.message.push(HeaderKind::Subject, c.extra);
    auto written = write_request(std::move(draft));
    ASSERT_FALSE(written) << c.text;
    EXPECT_EQ(written.error().text(), c.text);
  }
  // What the parser refuses comes back as NotWellFormed.
  RequestDraft bad_name = full_request();
  bad_name.message.push_text(HeaderKind::other("Bad Name"), "1");
  // The number is the byte offset at which the refused line starts: 37 bytes of start line plus
  // 172 bytes for the six fields before it. A change to the text of full_request() that alters its
  // length moves it.
  EXPECT_EQ(write_request(std::move(bad_name)).error().text(),
            "the built message does not parse: malformed header line at 209");
  RequestDraft too_large = full_request();
  // The body alone is one byte over the limit, so the length of the headers plays no part in the
  // refusal.
  std::string big(65536, 'x');
  too_large.message.body = big;
  EXPECT_EQ(write_request(std::move(too_large)).error().text(),
            "the built message does not parse: message exceeds 65535 bytes");

  RequestDraft folded = full_request();
  // A CRLF followed by a space is a fold and is accepted. The break and the blank after it come
  // out as a single space, which keeps the value on one line.
  folded.message.push_text(HeaderKind::Subject, "a\r\n b");
  auto written = write_request(std::move(folded));
  ASSERT_TRUE(written);
  EXPECT_EQ(*first_header_value(*written, HeaderKind::Subject), "a b");
}

// A written message is handed out over the fields the writer noted; the
// strict parse of its bytes (the reader of every built message) is the
// reference: the same start line, fields, kinds and body, and the same
// refusal where the parse refuses. 16 drafts, the plain request first.
TEST(Serialiser, WrittenMessageReadsAsItsParse) {
  struct Case {
    const char* what;
    void (*change)(RequestDraft&);
    uint16_t status;  // 0: the request itself; else a response of the status over its fields
  };
  // Two neighbouring rows differ in one digit: the body is empty, so the writer states a length of
  // 0, which an added Content-Length of 0 agrees with and a compact l of 3 contradicts. The
  // extension method FOO stands over a CSeq that says OPTIONS and still passes, as the parse does
  // not compare the two.
  const Case cases[] = {
      {"plain request", [](RequestDraft&) {}, 0},
      {"body and content type",
       [](RequestDraft& d) {
         d.message.body = "v=0\r\n";
         d.message.content_type = "application/sdp";
       },
       0},
      {"padded and empty values",
       [](RequestDraft& d) {
         // Blanks around a value, and a value that is empty or all blanks, are where the limits
         // noted by the writer could drift from those the parser finds.
         d.message.push_text(HeaderKind::Subject, "  spaced \t");
         d.message.push_text(HeaderKind::other("X-Empty"), "");
         d.message.push_text(HeaderKind::other("X-Blank"), "   ");
       },
       0},
      {"fold", [](RequestDraft& d) { d.message.push_text(HeaderKind::Subject, "a\r\n\tb"); }, 0},
      {"other names of known kinds",
       [](RequestDraft& d) {
         // Pushed as other names, yet supported and k both name the known Supported kind. The
         // parse goes by the name it reads, so the writer has to note the known kind here,
         // whatever the entry was called.
         d.message.push_text(HeaderKind::other("supported"), "timer");
         d.message.push_text(HeaderKind::other("k"), "100rel");
         d.message.push_text(HeaderKind::other("X-Own"), "1");
       },
       0},
      {"extension method", [](RequestDraft& d) { d.method = *Method::parse("FOO"); }, 0},
      {"Content-Length entry", [](RequestDraft& d) { d.message.push_text(HeaderKind::ContentLength, "0"); }, 0},
      {"conflicting compact length", [](RequestDraft& d) { d.message.push_text(HeaderKind::other("l"), "3"); }, 0},
      {"name not a token", [](RequestDraft& d) { d.message.push_text(HeaderKind::other("X Y"), "1"); }, 0},
      {"bracketed Request-URI", [](RequestDraft& d) { d.request_uri = "<sip:bob@example.com>"; }, 0},
      {"128 fields, the most",
       [](RequestDraft& d) {
         // 121 extras, the six fields of full_request() and the Content-Length line make 128.
         for (int n = 0; n < 121; ++n) d.message.push_text(HeaderKind::other("X-N"), "1");
       },
       0},
      {"129 fields",
       [](RequestDraft& d) {
         // One extra more gives 129 fields, and the message is refused.
         for (int n = 0; n < 122; ++n) d.message.push_text(HeaderKind::other("X-N"), "1");
       },
       0},
      {"response 180", [](RequestDraft&) {}, 180},
      {"response 699 with a body",
       [](RequestDraft& d) {
         d.message.body = "x";
         d.message.content_type = "text/plain";
       },
       699},
      {"response 99", [](RequestDraft&) {}, 99},
      {"response 700", [](RequestDraft&) {}, 700},
  };
  size_t accepted = 0, refused = 0;
  for (const Case& c : cases) {
    RequestDraft draft = full_request();
    c.change(draft);
    ResponseDraft response;
    response.status = c.status;
    response.message = draft.message;
    // The request draft is passed by copy, not moved, because the reference bytes are built from
    // the same draft below.
    auto written = c.status == 0 ? write_request(draft) : write_response(std::move(response));
    // The bytes as written, for the reference parse.
    std::string bytes;
    if (c.status == 0) {
      bytes = std::string(draft.method.text()) + " " + std::string(draft.request_uri) + " SIP/2.0\r\n";
    } else {
      // The start line is spelled out here since write_header_block leaves it out. A status
      // without a table phrase, such as 699, keeps the space after its number with nothing behind
      // it.
      bytes = "SIP/2.0 " + std::to_string(c.status) + " " + std::string(reason_phrase(c.status).value_or("")) + "\r\n";
    }
    // Appends the header lines, the empty line and the body, so bytes now holds the complete
    // message.
    ASSERT_TRUE(write_header_block(draft.message, bytes)) << c.what;
    auto reference = RawMessage::parse_owned(bytes);
    if (!reference) {
      ++refused;
      ASSERT_FALSE(written) << c.what;
      // A refusal by the parser has to surface as the writer's own, with the parser's text inside.
      // A writer that checked less than the parser would hand out a message its receiver cannot
      // read.
      EXPECT_EQ(written.error().text(), "the built message does not parse: " + reference.error().text()) << c.what;
      continue;
    }
    ++accepted;
    ASSERT_TRUE(written) << c.what << ": " << written.error().text();
    EXPECT_EQ(written->bytes(), reference->bytes()) << c.what;
    EXPECT_EQ(written->kind(), reference->kind()) << c.what;
    EXPECT_EQ(written->body_span(), reference->body_span()) << c.what;
    ASSERT_EQ(written->headers().size(), reference->headers().size()) << c.what;
    for (size_t i = 0; i < reference->headers().size(); ++i) {
      EXPECT_EQ(written->headers()[i], reference->headers()[i]) << c.what << " field " << i;
      // Kinds are compared as well as fields: a field with the right limits noted under a wrong
      // kind would be missed by look-ups that go by kind.
      EXPECT_EQ(written->header_kind_at(i), reference->header_kind_at(i)) << c.what << " field " << i;
    }
    // The presence masks behind the single-header getters.
    for (HeaderKind::Known known : {HeaderKind::Via, HeaderKind::Supported, HeaderKind::ContentLength,
                                    HeaderKind::Subject, HeaderKind::Contact}) {
      // Contact is in none of the drafts, so the masks are also asked about a kind that is absent.
      EXPECT_EQ(written->single_header(known).has_value(), reference->single_header(known).has_value()) << c.what;
      EXPECT_EQ(written->count_headers(known), reference->count_headers(known)) << c.what;
    }
  }
  // Fixed totals keep a case from changing sides unnoticed. The six refused are the conflicting
  // length, the name with a space, the bracketed Request-URI, 129 fields, and the statuses 99 and
  // 700.
  EXPECT_EQ(accepted, 10u);
  EXPECT_EQ(refused, 6u);
  // The writer notes a known kind's line under that kind: its name reads
  // back as the same kind.
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    const HeaderKind kind(static_cast<HeaderKind::Known>(known));
    EXPECT_EQ(known_kind_of_token(kind.name()), kind.known()) << kind.name();
  }
}

// Drafts at the sizes the writer reckons its room from, each against its
// text spelled out here: a 200-byte extension method in the start line and
// the CSeq, ten-digit numbers, a name past the writer's table of names, a
// 3,000-byte value, folds, a 100-byte tag, a body with its type, and
// responses with a 500-byte reason and with none. 8 rows, the plain request
// first.
TEST(Serialiser, DraftsAtTheirSizeLimitsWriteByteForByte) {
  const std::string long_method(200, 'M');
  const Method extension = *Method::parse(long_method);
  const std::string long_name = "X-" + std::string(60, 'n');
  const std::string long_value(3000, 'v');
  const std::string long_tag(100, 't');
  const std::string long_reason(500, 'r');
  const std::string body(1000, 'b');
  const std::string type = "application/" + std::string(80, 'y');
  const std::string fold_tail(40, 'f');
  // Three folds of different shape: two blanks, a tab, and one blank. Each break with its blanks
  // is written as one space, giving a b c, the tail, then d, so the written text is shorter than
  // the value it came from.
  const std::string folded = "a\r\n  b\r\n\tc" + fold_tail + "\r\n d";
  // The fixed lines of full_request() after the start line, given the
  // Max-Forwards, To and CSeq values.
  const auto lines = [](std::string_view max_forwards, std::string_view to, std::string_view cseq) {
    // Spelled out by hand and not taken from the writer, so a change to the fields of
    // full_request() has to be repeated here.
    return "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa\r\nMax-Forwards: " + std::string(max_forwards) +
           "\r\nFrom: <sip:alice@example.com>;tag=t1\r\nTo: " + std::string(to) +
           "\r\nCall-ID: c1@192.0.2.1\r\nCSeq: " + std::string(cseq) + "\r\n";
  };
  const std::string plain_lines = lines("70", "<sip:bob@example.com>", "1 OPTIONS");
  struct Row {
    const char* what;
    // A std::function, since several rows capture the long strings above, which a plain function
    // pointer could not do.
    std::function<void(RequestDraft&)> change;
    uint16_t status;  // 0: the request; else a response over its fields
    // When unset, the phrase table decides: 200 gets OK, while 199 has no entry and leaves nothing
    // after the space. A reason that is set is written as given.
    std::optional<std::string_view> reason;
    std::string expected;
  };
  const Row rows[] = {
      {"plain request", [](RequestDraft&) {}, 0, std::nullopt,
       "OPTIONS sip:bob@example.com SIP/2.0\r\n" + plain_lines + "Content-Length: 0\r\n\r\n"},
      {"long extension method, ten-digit CSeq",
       [&](RequestDraft& d) {
         d.method = extension;
         // Index 5 is the CSeq, and UINT32_MAX is the longest number it can take, 4294967295. The
         // 200-byte method now stands both in the start line and here, so room for it has to be
         // reckoned twice.
         d.message.headers[5].value = HeaderValue::of_cseq(UINT32_MAX, extension.text());
       },
       0, std::nullopt,
       long_method + " sip:bob@example.com SIP/2.0\r\n" +
           lines("70", "<sip:bob@example.com>", "4294967295 " + long_method) + "Content-Length: 0\r\n\r\n"},
      {"ten-digit numbers, a name past the table",
       [&](RequestDraft& d) {
         // Index 1 is Max-Forwards. The ten-digit maximum is also written under the 62-byte name,
         // and the 0 in Expires covers the other end, where a number still needs one digit.
         d.message.headers[1].value = HeaderValue::of_number(UINT32_MAX);
         d.message.push(HeaderKind::other(long_name), HeaderValue::of_number(UINT32_MAX));
         d.message.push(HeaderKind::Expires, HeaderValue::of_number(0));
       },
       0, std::nullopt,
       "OPTIONS sip:bob@example.com SIP/2.0\r\n" + lines("4294967295", "<sip:bob@example.com>", "1 OPTIONS") +
           long_name + ": 4294967295\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n"},
      {"long and folded values, a long tag",
       [&](RequestDraft& d) {
         d.message.headers[3].value = HeaderValue::of_tagged("<sip:bob@example.com>", long_tag);
         d.message.push_text(HeaderKind::Subject, long_value);
         d.message.push_text(HeaderKind::other(long_name), folded);
         // The folded text is used once as plain text and once ahead of a tag. The ;tag= has to
         // follow the text as shortened, not where the original length would have put it.
         d.message.push(HeaderKind::other("X-T"), HeaderValue::of_tagged(folded, long_tag));
       },
       0, std::nullopt,
       "OPTIONS sip:bob@example.com SIP/2.0\r\n" +
           lines("70", "<sip:bob@example.com>;tag=" + long_tag, "1 OPTIONS") + "Subject: " + long_value + "\r\n" +
           long_name + ": a b c" + fold_tail + " d\r\nX-T: a b c" + fold_tail + " d;tag=" + long_tag +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"body and a long content type",
       [&](RequestDraft& d) {
         // Content-Type is expected after the pushed fields and directly before Content-Length,
         // which needs four digits for this body of 1,000 bytes.
         d.message.body = body;
         d.message.content_type = type;
       },
       0, std::nullopt,
       "OPTIONS sip:bob@example.com SIP/2.0\r\n" + plain_lines + "Content-Type: " + type +
           "\r\nContent-Length: 1000\r\n\r\n" + body},
      {"response with a long reason", [](RequestDraft&) {}, 699, std::string_view(long_reason),
       "SIP/2.0 699 " + long_reason + "\r\n" + plain_lines + "Content-Length: 0\r\n\r\n"},
      {"response with its table phrase", [](RequestDraft&) {}, 200, std::nullopt,
       "SIP/2.0 200 OK\r\n" + plain_lines + "Content-Length: 0\r\n\r\n"},
      {"response with no phrase and a fold", [&](RequestDraft& d) { d.message.push_text(HeaderKind::Subject, folded); },
       199, std::nullopt,
       "SIP/2.0 199 \r\n" + plain_lines + "Subject: a b c" + fold_tail + " d\r\nContent-Length: 0\r\n\r\n"},
  };
  size_t written_rows = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RequestDraft draft = full_request();
    row.change(draft);
    // An expected of this type needs some first state. It starts as an error, so a path that wrote
    // nothing would fail the assertion below.
    std::expected<RawMessage, BuildError> written = std::unexpected(BuildError::missing_field("none"));
    if (row.status == 0) {
      written = write_request(draft);
    } else {
      ResponseDraft response;
      response.status = row.status;
      response.reason = row.reason;
      response.message = draft.message;
      written = write_response(response);
    }
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->bytes(), row.expected);
    // The header block alone, appended after bytes already held.
    std::string block = "held";
    ASSERT_TRUE(write_header_block(draft.message, block));
    // Cuts the expected text after its first CRLF, the end of the start line, which leaves the
    // headers, the empty line and the body.
    EXPECT_EQ(block, "held" + row.expected.substr(row.expected.find("\r\n") + 2));
    ++written_rows;
  }
  EXPECT_EQ(written_rows, std::size(rows));
  // Numbers past three digits in the status line are written whole; the
  // strict parse then refuses the line.
  for (uint16_t status : {uint16_t{0}, uint16_t{65535}}) {
    ResponseDraft response;
    response.status = status;
    response.message = full_request().message;
    auto written = write_response(response);
    ASSERT_FALSE(written) << status;
    EXPECT_EQ(written.error().text(), "the built message does not parse: malformed start line at 0") << status;
  }
}

TEST(Serialiser, ResponsesAndReasonPhrases) {
  // Full and compact names are mixed, the Vias are split over a list and a second field, and one
  // Record-Route comes after the CSeq. The response still has to come out in full names and in the
  // fixed order.
  auto request = parse(
      "INVITE sip:bob@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP p1;branch=z9hG4bK1, SIP/2.0/UDP p2;branch=z9hG4bK2\r\n"
      "v: SIP/2.0/UDP p3;branch=z9hG4bK3\r\n"
      "Record-Route: <sip:p1;lr>\r\n"
      "f: <sip:alice@example.com>;tag=a\r\n"
      "To: <sip:bob@example.com>\r\n"
      "Call-ID: c@h\r\n"
      "CSeq: 7 INVITE\r\n"
      "Record-Route: <sip:p2;lr>\r\n"
      "\r\n");
  ResponseDraft draft = response_from_request(request, 599);
  // Two Via fields, From, To, Call-ID and CSeq make six. The Via list counts as one field, and the
  // Record-Route fields are left out until copy_record_route adds them.
  ASSERT_EQ(draft.message.headers.size(), 6u);
  auto written = write_response(copy_record_route(std::move(draft), request));
  ASSERT_TRUE(written) << written.error().text();
  // 599 has no phrase, yet the space after it stays. The Via list is carried over as one line and
  // not split, so the order of all three hops is the request's.
  EXPECT_EQ(written->bytes(),
            "SIP/2.0 599 \r\n"
            "Via: SIP/2.0/UDP p1;branch=z9hG4bK1, SIP/2.0/UDP p2;branch=z9hG4bK2\r\n"
            "Via: SIP/2.0/UDP p3;branch=z9hG4bK3\r\n"
            "Record-Route: <sip:p1;lr>\r\n"
            "Record-Route: <sip:p2;lr>\r\n"
            "From: <sip:alice@example.com>;tag=a\r\n"
            "To: <sip:bob@example.com>\r\n"
            "Call-ID: c@h\r\n"
            "CSeq: 7 INVITE\r\n"
            "Content-Length: 0\r\n"
            "\r\n");

  // The tag is added to the draft, so this step has to come before the write.
  auto ok = write_response(add_to_tag(response_from_request(request, 200), "b9"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->bytes().starts_with("SIP/2.0 200 OK\r\n"));
  EXPECT_EQ(*first_header_value(*ok, HeaderKind::To), "<sip:bob@example.com>;tag=b9");

  ResponseDraft reasoned = response_from_request(request, 486);
  // The reason stands in the start line, where a line break would begin a header line of the
  // caller's making. It is therefore held to the same rule, and gets the same text, as a header
  // value.
  reasoned.reason = "Gone\r\nFishing";
  EXPECT_EQ(write_response(std::move(reasoned)).error().text(), "illegal value: a header value cannot hold CR or LF");
  ResponseDraft no_via;
  no_via.status = 200;
  EXPECT_EQ(write_response(std::move(no_via)).error().text(), "Via is required");
  ResponseDraft status_line_refused = response_from_request(request, 99);
  EXPECT_EQ(write_response(std::move(status_line_refused)).error().text(),
            "the built message does not parse: malformed start line at 0");

  auto stateless = parse("INVITE sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\n\r\n");
  // The request lacks From, To and Call-ID, and write_response still answers it: it insists on a
  // Via, as the draft without one shows, but not on these. write_response_checked does, and names
  // the first one absent.
  EXPECT_TRUE(write_response(response_from_request(stateless, 400)));
  EXPECT_EQ(write_response_checked(response_from_request(stateless, 400)).error().text(), "From is required");
}

TEST(Serialiser, ReasonPhraseTable) {
  EXPECT_EQ(reason_phrase(100), "Trying");
  EXPECT_EQ(reason_phrase(481), "Call/Transaction Does Not Exist");
  EXPECT_EQ(reason_phrase(504), "Server Time-out");
  EXPECT_EQ(reason_phrase(606), "Not Acceptable");
  EXPECT_EQ(reason_phrase(406), "Not Acceptable");
  for (uint16_t code : {0, 99, 199, 607, 699, 65535}) EXPECT_FALSE(reason_phrase(code)) << code;
  int count = 0;
  // code is 32 bits wide because a uint16_t counter would wrap from 65535 to 0 and the loop would
  // not end. Counting over the whole range catches an entry added or lost that the single look-ups
  // above do not touch.
  for (uint32_t code = 0; code <= 65535; ++code) count += reason_phrase(static_cast<uint16_t>(code)) ? 1 : 0;
  EXPECT_EQ(count, 52);
}

TEST(Serialiser, ToTagOnlyWhenNoneIsThere) {
  auto request = parse("BYE sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:192.0.2.1>;tag=1\r\n\r\n");
  // The request has only Via and To, so the To is the last entry of the draft and back() reaches
  // it. Its value stays plain Text: the tag it came with is kept and new is not added.
  ResponseDraft tagged = add_to_tag(response_from_request(request, 200), "new");
  EXPECT_EQ(tagged.message.headers.back().value.kind, HeaderValue::Text);
  auto plain = parse("BYE sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:192.0.2.1>\r\n\r\n");
  ResponseDraft added = add_to_tag(response_from_request(plain, 200), "new");
  EXPECT_EQ(added.message.headers.back().value.kind, HeaderValue::Tagged);
  EXPECT_EQ(added.message.headers.back().value.tag, "new");
  // Parameters that are not a tag, inside the brackets or after them.
  for (std::string_view to : {"<sip:192.0.2.1;transport=udp>", "<sip:192.0.2.1>;x=tag"}) {
    auto other =
        parse("BYE sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: " + std::string(to) + "\r\n\r\n");
    // transport=udp belongs to the URI, and x=tag has tag as a value, not as a name. A search for
    // the bare word would take the second for a tag and leave the response without one.
    EXPECT_EQ(add_to_tag(response_from_request(other, 200), "new").message.headers.back().value.tag, "new") << to;
  }
  // A Tagged entry already there keeps every To as it is.
  ResponseDraft twice = add_to_tag(std::move(added), "other");
  EXPECT_EQ(twice.message.headers.back().value.tag, "new");
}

TEST(Serialiser, RequireHeaderMatchesOtherNamesIgnoringCase) {
  std::vector<HeaderEntry> entries = {{HeaderKind::other("X-Thing"), HeaderValue::of_text("1")}};
  EXPECT_TRUE(require_header(entries, HeaderKind::other("x-thing"), "X"));
  // The third argument is just the label for the error, which is why the text says X-Thin although
  // the look-up used x-thin. A name that is a mere prefix of the one present does not match.
  EXPECT_EQ(require_header(entries, HeaderKind::other("x-thin"), "X-Thin").error().text(), "X-Thin is required");
  EXPECT_TRUE(eq_ignore_ascii_case("Call-ID", "call-id"));
  EXPECT_FALSE(eq_ignore_ascii_case("Call-ID", "call-i"));
}

TEST(Compaction, CompactNamesAndJoinedLists) {
  auto message = parse(
      "INVITE sip:bob@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
      "From: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>\r\n"
      "Call-ID: c\r\n"
      "CSeq: 1 INVITE\r\n"
      "Supported: timer , 100rel\r\n"
      "Allow: INVITE, ACK\r\n"
      "Subject: folded\r\n  line\r\n"
      "Event: x\r\n"
      "X-Drop: 1\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "hi");
  // An empty drop list removes nothing but still rewrites the message: the blank after each colon
  // goes, lists lose the blanks around their commas, and the fold in Subject becomes one space.
  // CSeq, Allow, Event and X-Drop keep their names; the others take the compact form. The body and
  // its length stay as they were.
  auto compact = message.replace_headers({});
  ASSERT_TRUE(compact) << compact.error().text();
  EXPECT_EQ(compact->bytes(),
            "INVITE sip:bob@example.com SIP/2.0\r\n"
            "v:SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
            "f:<sip:a@h>;tag=1\r\n"
            "t:<sip:b@h>\r\n"
            "i:c\r\n"
            "CSeq:1 INVITE\r\n"
            "k:timer,100rel\r\n"
            "Allow:INVITE,ACK\r\n"
            "s:folded line\r\n"
            "Event:x\r\n"
            "X-Drop:1\r\n"
            "c:text/plain\r\n"
            "l:2\r\n"
            "\r\n"
            "hi");
  // Dropping goes by kind, and x-drop hits X-Drop because other names compare without regard to
  // letter case.
  const HeaderKind drop[] = {HeaderKind::Allow, HeaderKind::Event, HeaderKind::other("x-drop")};
  auto smaller = message.replace_headers(drop);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->bytes().find("Allow"), std::string_view::npos);
  EXPECT_EQ(smaller->bytes().find("Event"), std::string_view::npos);
  EXPECT_EQ(smaller->bytes().find("X-Drop"), std::string_view::npos);
  EXPECT_EQ(smaller->body(), "hi");

  auto lenient = parse("OPTIONS sip:b SIP/2.0\nVia: x\n\n");
  // parse_default reads lines that end in a bare LF, but replace_headers does not rewrite such a
  // message and answers with an error.
  EXPECT_EQ(lenient.replace_headers({}).error().text(), "start line is required");
}

TEST(Detach, KeepsOnlyTheMessage) {
  // Content-Length: 2 ends the message after hi. EXTRA is five more bytes in the same buffer, as
  // when a read from a stream runs past one message.
  std::string text = "OPTIONS sip:b SIP/2.0\r\nContent-Length: 2\r\n\r\nhiEXTRA";
  auto shared = std::make_shared<const std::string>(text);
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse(shared, ParseLimits::defaults(), LineEndings::Strict, scratch);
  ASSERT_TRUE(message);
  RawMessage copy = message->detach();
  EXPECT_EQ(copy.bytes(), text.substr(0, text.size() - 5));
  // The copy has a buffer of its own, and further down a field table of its own, so holding on to
  // it does not keep the larger buffer in use.
  EXPECT_NE(copy.shared_bytes(), message->shared_bytes());
  EXPECT_EQ(copy.body(), "hi");
  EXPECT_EQ(copy.headers().size(), 1u);
  EXPECT_NE(copy.headers().data(), message->headers().data());

  // Bytes that hold the message alone are kept as they are, and the copy
  // outlives the message it came from.
  std::optional<RawMessage> whole;
  {
    auto exact = RawMessage::parse_default("OPTIONS sip:b SIP/2.0\r\nContent-Length: 2\r\n\r\nhi", scratch);
    ASSERT_TRUE(exact);
    // exact is destroyed at the end of this block, so the checks after it read the copy once its
    // source is gone. The last one goes through the field table to the bytes and so needs both to
    // have survived.
    whole = exact->detach();
  }
  EXPECT_EQ(whole->bytes(), "OPTIONS sip:b SIP/2.0\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(whole->body(), "hi");
  ASSERT_EQ(whole->headers().size(), 1u);
  EXPECT_EQ(whole->value_of(whole->headers()[0]), "2");
}

}  // namespace
}  // namespace tavrin::sip
