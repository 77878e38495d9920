// The parser: every error kind with the line it names, the limits at their
// edges, and the structure rules (order, repeats, blank lines, line endings).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sdp/lexical.hpp"
#include "core/sdp/parser.hpp"

namespace tavrin::sdp {
namespace {

// A minimal valid description, LF-terminated lines.
constexpr const char* kHead = "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\n";

// Ends every line, the last one included. A test that needs an unended last line has to build its
// text itself.
std::string lines(std::initializer_list<std::string_view> list, std::string_view ending = "\r\n") {
  std::string out;
  for (auto l : list) {
    out += l;
    out += ending;
  }
  return out;
}

// Holds the expected error both as a value and as its printed sentence, so a wrong line number and
// a wrong wording show up as separate failures.
struct ErrorCase {
  const char* name;
  std::string text;
  SdpError error;
  const char* sentence;
};

TEST(SdpParser, ErrorKindsAndLineNumbers) {
  const std::vector<ErrorCase> cases = {
      {"invalid UTF-8", std::string(kHead) + "s=\xff\n", SdpError::not_utf8(), "not UTF-8"},
      {"only white space", " \r\n\t\r\n\xc2\xa0\xe3\x80\x80\n", SdpError::empty(), "empty session description"},
      {"nothing", "", SdpError::empty(), "empty session description"},
      {"digit type", "v=0\n1=1\n", SdpError::not_type_value(2), "line 2 is not type=value"},
      {"one character", "v=0\n\nv\n", SdpError::not_type_value(3), "line 3 is not type=value"},
      {"leading space", " v=0\n", SdpError::not_type_value(1), "line 1 is not type=value"},
      {"non-ASCII type", "\xc3\xa9=1\n", SdpError::not_type_value(1), "line 1 is not type=value"},
      {"upper-case type", "v=0\nX=1\n", SdpError::unknown_type('X', 2), "unknown type letter 'X' on line 2"},
      {"unknown letter", "v=0\nd=x\n", SdpError::unknown_type('d', 2), "unknown type letter 'd' on line 2"},
      {"unknown letter in media", std::string(kHead) + "m=audio 9 RTP/AVP 0\nd=x\n",
       SdpError::unknown_type('d', 6), "unknown type letter 'd' on line 6"},
      {"o after s", "v=0\ns=-\no=- 1 1 IN IP4 192.0.2.1\nt=0 0\n", SdpError::out_of_order('o', 3),
       "o= out of order on line 3"},
      {"c after b", "v=0\no=- 1 1 IN IP4 a\ns=-\nb=AS:64\nc=IN IP4 192.0.2.1\nt=0 0\n",
       SdpError::out_of_order('c', 5), "c= out of order on line 5"},
      {"r before t", "v=0\no=- 1 1 IN IP4 a\ns=-\nr=7d 1h 0 25h\nt=0 0\n", SdpError::out_of_order('r', 4),
       "r= out of order on line 4"},
      {"s in media", std::string(kHead) + "m=audio 9 RTP/AVP 0\ns=again\n", SdpError::out_of_order('s', 6),
       "s= out of order on line 6"},
      {"c after a in media", std::string(kHead) + "m=audio 9 RTP/AVP 0\na=sendrecv\nc=IN IP4 192.0.2.2\n",
       SdpError::out_of_order('c', 7), "c= out of order on line 7"},
      {"version 1", "v=1\n", SdpError::bad_version(), "only SDP version 0 exists"},
      {"version 00", "v=00\n", SdpError::bad_version(), "only SDP version 0 exists"},
      {"version space 0", "v= 0\n", SdpError::bad_version(), "only SDP version 0 exists"},
      {"no v", "o=- 1 1 IN IP4 a\ns=-\nt=0 0\n", SdpError::missing_line('v'), "no v= line"},
      {"no o nor s", "v=0\nt=0 0\n", SdpError::missing_line('o'), "no o= line"},
      {"no s", "v=0\no=- 1 1 IN IP4 a\nt=0 0\n", SdpError::missing_line('s'), "no s= line"},
      {"no t", "v=0\no=- 1 1 IN IP4 a\ns=-\n", SdpError::missing_line('t'), "no t= line"},
      {"session id x", "v=0\no=- x 1 IN IP4 a\n", SdpError::bad_number(2), "malformed number on line 2"},
      {"session id lone plus", "v=0\no=- + 1 IN IP4 a\n", SdpError::bad_number(2), "malformed number on line 2"},
      {"session id overflow", "v=0\no=- 18446744073709551616 1 IN IP4 a\n", SdpError::bad_number(2),
       "malformed number on line 2"},
      {"bad number before missing fields", "v=0\no=- 1 x\n", SdpError::bad_number(2), "malformed number on line 2"},
      {"t start malformed", "v=0\no=- 1 1 IN IP4 a\ns=-\nt=-1\n", SdpError::bad_number(4),
       "malformed number on line 4"},
      {"port 70000", std::string(kHead) + "m=audio 70000 RTP/AVP 0\n", SdpError::bad_number(5),
       "malformed number on line 5"},
      {"port count empty", std::string(kHead) + "m=audio 9/ RTP/AVP 0\n", SdpError::bad_number(5),
       "malformed number on line 5"},
      {"origin five fields", "v=0\no=- 1 1 IN IP4\n", SdpError::missing_fields(2), "line 2 is missing sub-fields"},
      {"connection two fields", "v=0\no=- 1 1 IN IP4 a\ns=-\nc=IN IP4\n", SdpError::missing_fields(4),
       "line 4 is missing sub-fields"},
      {"t with start only", "v=0\no=- 1 1 IN IP4 a\ns=-\nt=0\n", SdpError::missing_fields(4),
       "line 4 is missing sub-fields"},
      {"m without protocol", std::string(kHead) + "m=audio 9\n", SdpError::missing_fields(5),
       "line 5 is missing sub-fields"},
      {"m missing fields before bad port", std::string(kHead) + "m=audio x\n", SdpError::missing_fields(5),
       "line 5 is missing sub-fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sdp_parse_default(c.text);
    // Has to be an assertion that ends the test, since error() may not be called on a result that
    // holds a description.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().fmt(), c.sentence);
  }
}

// Builds the errors directly, so the wording is checked without a text that provokes each one. The
// order of arguments matters where there are two: stream_count_mismatch takes the offer's count
// first, line_too_long the line before the limit.
TEST(SdpParser, ErrorSentencesOfTheOtherKinds) {
  EXPECT_EQ(SdpError::stream_count_mismatch(2, 1).fmt(), "the offer has 2 streams and the answer 1");
  EXPECT_EQ(SdpError::no_offered_format(1).fmt(), "stream 1 was accepted with no offered format");
  EXPECT_EQ(SdpError::body_too_large(16384).fmt(), "body exceeds 16384 bytes");
  EXPECT_EQ(SdpError::line_too_long(3, 2048).fmt(), "line 3 exceeds 2048 bytes");
  EXPECT_EQ(SdpError::too_many_media(16).fmt(), "more than 16 media descriptions");
  EXPECT_EQ(SdpError::too_many_attributes(256).fmt(), "more than 256 attributes");
  EXPECT_EQ(SdpError::too_many_section_attributes(64).fmt(), "more than 64 attributes in one section");
  EXPECT_EQ(SdpError::too_many_formats(64).fmt(), "more than 64 formats on one m= line");
  EXPECT_EQ(SdpError::no_such_stream(2).fmt(), "there is no stream 2");
  EXPECT_EQ(SdpError::stream_count_differs(1, 2).fmt(), "we describe 1 streams and the peer 2");
  EXPECT_EQ(SdpError::no_connection_address(0).fmt(), "stream 0 has no connection address");
  EXPECT_EQ(SdpError::no_codec(0).fmt(), "stream 0 settled on no codec");
  EXPECT_EQ(SdpError::unoffered_keys(0).fmt(), "stream 0 names keys that were never offered");
  EXPECT_EQ(SdpError::secured_without_keys(0).fmt(), "stream 0 is secured and has no keys");
  EXPECT_EQ(SdpError::key_reused(0).fmt(), "stream 0 came back with a key we sent");
  // Pins the numeric value of the kind. A kind inserted before it that shifts the numbering makes
  // this fail.
  EXPECT_EQ(static_cast<int>(SdpErrorKind::KeyReused), 23);
}

// Fills the body with e= lines because they may repeat, belong between s= and t=, and count
// towards neither the attribute nor the media limit.
TEST(SdpParser, BodyLimitIsCheckedBeforeEncoding) {
  const std::string head = "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\n";
  const std::string tail = "t=0 0\n";
  std::string emails;
  while (head.size() + emails.size() + tail.size() + 1002 < 16384) emails += "e=" + std::string(999, 'x') + "\n";
  // Tops the text up to the exact size; the 3 stands for "e=" and the line feed. Head and tail
  // take 33 + 6 bytes and the loop adds 16 lines of 1002, which leaves 310 x's here: 33 + 16032 +
  // 313 + 6 = 16384.
  emails += "e=" + std::string(16384 - head.size() - emails.size() - tail.size() - 3, 'x') + "\n";
  std::string text = head + emails + tail;
  ASSERT_EQ(text.size(), 16384u);
  auto parsed = sdp_parse_default(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a description.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().fmt();
  // This byte makes the text one byte too long and invalid UTF-8 at once. Getting the size error
  // shows which check comes first.
  text += '\xff';
  parsed = sdp_parse_default(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::body_too_large(16384));
}

TEST(SdpParser, LineLimitCountsBytesWithoutTheLineEnding) {
  // "a=" and 2046 x's make exactly 2048 bytes, the largest line allowed. Counting the CR or LF as
  // well would refuse it.
  std::string ok = std::string(kHead) + "a=" + std::string(2046, 'x') + "\r\n";
  EXPECT_TRUE(sdp_parse_default(ok).has_value());
  // 2049 bytes, and not type=value either: the length is reported first.
  std::string long_line = std::string(kHead) + "1" + std::string(2048, 'x') + "\n";
  auto parsed = sdp_parse_default(long_line);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::line_too_long(5, 2048));
}

TEST(SdpParser, AttributeLimitsPerSectionAndInAll) {
  auto attributes = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "a=x\n";
    return out;
  };
  // By default one section may hold as many as the whole description.
  std::string session256 = std::string(kHead) + attributes(256);
  EXPECT_TRUE(sdp_parse_default(session256).has_value());
  auto parsed = sdp_parse_default(session256 + "a=x\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_attributes(256));

  // Four parts with 64 attributes each, the session part and three sections, reach the total of
  // 256 exactly. The next attribute is the first of its own section and is still refused, because
  // the total runs across sections.
  std::string spread = std::string(kHead) + attributes(64);
  for (int i = 0; i < 3; ++i) spread += "m=audio 9 RTP/AVP 0\n" + attributes(64);
  EXPECT_TRUE(sdp_parse_default(spread).has_value());
  parsed = sdp_parse_default(spread + "m=audio 9 RTP/AVP 0\na=x\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_attributes(256));

  // A smaller per-section limit counts each section apart.
  SdpLimits limits;
  limits.max_section_attributes = 64;
  // The same text passes with 64 per section only if the count starts again at each m= line. The
  // text after it has 75 attributes in all, far below the total limit, but 65 of them in one
  // section.
  EXPECT_TRUE(sdp_parse(spread, limits).has_value());
  parsed = sdp_parse(std::string(kHead) + attributes(10) + "m=audio 9 RTP/AVP 0\n" + attributes(65), limits);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_section_attributes(64));
}

// Trailing spaces and tabs at line ends are no part of a value; the type
// letters stay as strict as before.
TEST(SdpParser, TrailingWhiteSpaceAtLineEndsIsIgnored) {
  // The A=x line is the eighth. Stripping its trailing space leaves the upper-case letter as it
  // was, so it is still an unknown type.
  const std::string text =
      "v=0 \r\no=- 1 1 IN IP4 192.0.2.1\t\r\ns=- \r\nt=0 0 \r\nm=audio 9 RTP/AVP 0 101 \r\n"
      "a=rtpmap:101 telephone-event/8000 \r\na=fmtp:101 0-15\t \nA=x \r\n";
  auto refused = sdp_parse_default(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SdpError::unknown_type('A', 8));

  // Cuts the text just before the refused line, which leaves seven good lines with their trailing
  // white space.
  auto parsed = sdp_parse_default(text.substr(0, text.find("A=x")));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
  EXPECT_EQ(parsed->origin.address, "192.0.2.1");
  // The session name and the fmtp value below are kept whole, so a space left at the end would
  // show in them. Values that are split into fields, such as the origin and the formats, would
  // hide it.
  EXPECT_EQ(parsed->session_name, "-");
  ASSERT_EQ(parsed->media.size(), 1u);
  EXPECT_EQ(parsed->media[0].formats, (std::vector<std::string>{"0", "101"}));
  // Looks up the attribute by payload type and splits "telephone-event/8000" into name and clock
  // rate.
  auto event = parsed->media[0].rtpmap(101);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->encoding, "telephone-event");
  EXPECT_EQ(event->clock_rate, 8000u);
  EXPECT_EQ(parsed->media[0].fmtp(101), "0-15");
  // "s=" with only white space keeps the single space that means no name.
  EXPECT_EQ(sdp_parse_default("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=\t \nt=0 0\n")->session_name, " ");
  // A line of white space alone counts as empty.
  EXPECT_TRUE(sdp_parse_default(text.substr(0, text.find("A=x")) + " \t\r\n").has_value());
}

TEST(SdpParser, MediaAndFormatLimits) {
  std::string text = kHead;
  for (int i = 0; i < 16; ++i) text += "m=audio 9 RTP/AVP 0\n";
  EXPECT_TRUE(sdp_parse_default(text).has_value());
  // "m=x" lacks its port and protocol too. The limit is reported because it is checked before the
  // fields of the line.
  auto parsed = sdp_parse_default(text + "m=x\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_media(16));

  std::string formats;
  for (int i = 0; i < 64; ++i) formats += " " + std::to_string(i);
  EXPECT_TRUE(sdp_parse_default(std::string(kHead) + "m=audio 9 RTP/AVP" + formats + "\n").has_value());
  // The formats 0 to 63 fill the limit of 64, so the "64" added here is the 65th.
  parsed = sdp_parse_default(std::string(kHead) + "m=audio 9 RTP/AVP" + formats + " 64\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_formats(64));
}

TEST(SdpParser, CustomLimitsAreReportedAsConfigured) {
  SdpLimits limits;
  limits.max_media = 1;
  limits.max_line = 10;
  auto parsed = sdp_parse(std::string(kHead) + "m=audio 9 RTP/AVP 0\nm=audio 9 RTP/AVP 0\n", limits);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::line_too_long(2, 10));
  limits.max_line = 2048;
  parsed = sdp_parse(std::string(kHead) + "m=audio 9 RTP/AVP 0\nm=audio 9 RTP/AVP 0\n", limits);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::too_many_media(1));
}

TEST(SdpParser, LineEndingsBlankLinesAndInnerCarriageReturns) {
  auto parsed = sdp_parse_default(
      "v=0\n\no=- 1 1 IN IP4 192.0.2.1\r\ns=a\rb\nt=0 0\n\r\nm=audio 9 RTP/AVP 0\nX=bad\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), SdpError::unknown_type('X', 8));  // blank lines keep their numbers

  // The last line has no line feed and must still be read; otherwise the t= line would be reported
  // as absent.
  parsed = sdp_parse_default("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=a\rb\nt=0 0");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->session_name, "a\rb");
}

// Line boundaries read the same wherever a line falls: descriptions of 30 to
// 36 lines (four of head, the rest a= lines naming their own number), with
// LF or CR LF endings and the last line ended or not, each read back whole,
// and each with a bad line last to check the number it is reported under.
TEST(SdpParser, EveryLineEndsWhereItsLineFeedIs) {
  size_t read = 0;
  for (size_t total = 30; total <= 36; ++total) {
    for (std::string_view ending : {"\n", "\r\n"}) {
      for (bool last_ended : {true, false}) {
        SCOPED_TRACE(std::to_string(total) + " lines, CR " + (ending.size() == 2 ? "yes" : "no") +
                     (last_ended ? ", last ended" : ", last unended"));
        std::string text = lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0"}, ending);
        for (size_t line = 5; line <= total; ++line) {
          text += "a=n:" + std::to_string(line);
          if (line < total || last_ended) text += ending;
        }
        auto parsed = sdp_parse_default(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
        // Checks that no line was lost, split or joined before the values are compared one by one.
        ASSERT_EQ(parsed->attributes.size(), total - 4);
        for (size_t i = 0; i < parsed->attributes.size(); ++i) {
          ASSERT_EQ(parsed->attributes[i].name, "n");
          ASSERT_TRUE(parsed->attributes[i].value.has_value());
          ASSERT_EQ(std::string_view(*parsed->attributes[i].value), std::to_string(i + 5));
        }
        ++read;
        // An unended last line would run into the next one, as in "a=n:30X=bad", and be read as an
        // attribute. The ending added here keeps X=bad a line of its own, numbered total + 1.
        if (!last_ended) text += ending;
        auto refused = sdp_parse_default(text + "X=bad" + std::string(ending));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), SdpError::unknown_type('X', static_cast<uint32_t>(total + 1)));
      }
    }
  }
  // Seven lengths, two endings and two ways to finish the last line make 28 rounds, so a loop that
  // ran short would be noticed.
  EXPECT_EQ(read, 28u);
}

// A byte from 0x80 anywhere in the text, in a whole sixteen-byte block or in
// the tail after the last one: a well-formed UTF-8 character is kept, a
// stray byte or a cut sequence refuses the whole text.
TEST(SdpParser, NonAsciiBytesAreCheckedWhereverTheyFall) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"e acute", "\xc3\xa9", true},
      {"three-byte character", "\xe2\x82\xac", true},
      {"stray 0xff", "\xff", false},
      {"lone continuation byte", "\x80", false},
      {"cut two-byte sequence", "\xc3", false},
  };
  size_t kept = 0, refused = 0;
  for (const Case& c : cases) {
    // The text before the padding is 27 bytes long, so the bytes under test start at offsets 27 to
    // 66. These 40 neighbouring offsets cover each position in a sixteen-byte block at least
    // twice, and multi-byte characters also fall across the border between two blocks.
    for (size_t pad = 0; pad < 40; ++pad) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(pad) + " bytes");
      const std::string information = std::string(pad, 'x') + std::string(c.bytes);
      // The line feed after the value is no continuation byte, so a lone 0xc3 is a cut sequence
      // here even though the text goes on.
      auto parsed = sdp_parse_default("v=0\no=- 1 1 IN IP4 a\ns=-\ni=" + information + "\nt=0 0\n");
      if (c.valid) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
        EXPECT_EQ(parsed->information, information);
        ++kept;
      } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), SdpError::not_utf8());
        ++refused;
      }
    }
  }
  // Two valid cases and three invalid ones, at 40 offsets each.
  EXPECT_EQ(kept, 80u);
  EXPECT_EQ(refused, 120u);
  // Shorter than one block, and refused before it could be found blank.
  EXPECT_EQ(sdp_parse_default("v=0\n\xff").error(), SdpError::not_utf8());
  // Apart from the cut sequence this text is only white space. The encoding error shows that
  // validity is decided before blankness, and that a sequence cut by the end of the text is caught
  // as well.
  EXPECT_EQ(sdp_parse_default(" \r\n\xc3").error(), SdpError::not_utf8());
}

TEST(SdpParser, RepeatsAndTimings) {
  // A second s= is allowed because only going back in the order is an error, and the later one
  // wins. The r= lines belong to the t= line before them, so the first timing gets one repeat and
  // the second gets two.
  auto parsed = sdp_parse_default(lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=first", "s=second", "t=1 2",
                                         "r=7d 1h 0 25h", "t=3 4", "r=a", "r=b"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
  EXPECT_EQ(parsed->session_name, "second");
  ASSERT_EQ(parsed->timings.size(), 2u);
  EXPECT_EQ(parsed->timings[0], (SdpTiming{1, 2, {"7d 1h 0 25h"}}));
  EXPECT_EQ(parsed->timings[1], (SdpTiming{3, 4, {"a", "b"}}));
}

TEST(SdpParser, FieldsAreSplitAndKept) {
  // Puts the lenient readings into one description: a '+' before a number, an extra field after
  // the origin, a session name of one space, an m= line without formats and a title with a
  // trailing space.
  auto parsed = sdp_parse_default(lines({"v=0", "o=jdoe +2890844526 2890842807 IN IP4 10.47.16.5 extra", "s= ",
                                         "c=IN IP4 224.2.1.1/127/3", "t=0 0", "a=recvonly", "a=foo:",
                                         "a=bar:x:y", "m=audio 9/2 RTP/AVP", "i=media title ", "a=rtcp-mux",
                                         "m=video 0 RTP/AVP 31 34"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
  const SessionDescription& d = *parsed;
  EXPECT_EQ(d.origin.username, "jdoe");
  EXPECT_EQ(d.origin.session_id, 2890844526u);
  EXPECT_EQ(d.origin.address, "10.47.16.5");
  EXPECT_EQ(d.session_name, " ");
  // The suffix "/127/3" stays part of the address; the parser does not take it apart.
  EXPECT_EQ(d.connection->address, "224.2.1.1/127/3");
  EXPECT_EQ(d.attributes[0], SdpAttribute::property("recvonly"));
  // "a=foo:" has an empty value, which is not the same as the absent value of "a=recvonly".
  EXPECT_EQ(d.attributes[1], SdpAttribute("foo", ""));
  EXPECT_EQ(d.attributes[2], SdpAttribute("bar", "x:y"));
  ASSERT_EQ(d.media.size(), 2u);
  EXPECT_EQ(d.media[0].port, 9);
  EXPECT_EQ(d.media[0].port_count, 2);
  EXPECT_TRUE(d.media[0].formats.empty());
  EXPECT_EQ(d.media[0].information, "media title");
  EXPECT_EQ(d.media[1].formats, (std::vector<std::string>{"31", "34"}));
  // A port without a slash leaves the count unset instead of filling in 1.
  EXPECT_FALSE(d.media[1].port_count.has_value());
}

// Decimal numbers at the edge of each width the parser reads them with: the
// largest value passes, one more is refused, also where it differs from the
// largest only in its last digit or has one digit more.
TEST(SdpNumbers, EachWidthEndsAtItsLargestValue) {
  // An empty value means that the text must be refused, either as malformed or as larger than max.
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  // Near UINT64_MAX an overflow test made after the arithmetic would be fooled:
  // 18446744073709551619 wraps round to 3 in 64 bits. The maxima 0, 9 and 19 check limits of one
  // or two digits, where a single digit can already be too much. "1\xb0" and "\xb1" are the digits
  // 0 and 1 with the top bit set, which must not pass for digits.
  const Case cases[] = {
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"259", 255, std::nullopt},
      {"260", 255, std::nullopt},
      {"0255", 255, 255},
      {"2550", 255, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"+65530", 65535, 65530},
      {"99999", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"18446744073709551619", UINT64_MAX, std::nullopt},
      {"18446744073709551620", UINT64_MAX, std::nullopt},
      {"184467440737095516150", UINT64_MAX, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"9", 9, 9},
      {"10", 9, std::nullopt},
      {"19", 19, 19},
      {"20", 19, std::nullopt},
      {"", 255, std::nullopt},
      {"+", 255, std::nullopt},
      {"1a", 255, std::nullopt},
      // Up to nineteen digits and from twenty on: leading zeros, the largest
      // nineteen-digit number, and the bytes either side of the digits.
      {"9999999999999999999", UINT64_MAX, 9999999999999999999u},
      {"9999999999999999999", 255, std::nullopt},
      {"0000000000000000255", 255, 255},
      {"0000000000000000256", 255, std::nullopt},
      {"00000000000000000255", 255, 255},
      {"00000000000000000256", 255, std::nullopt},
      {"09999999999999999999", UINT64_MAX, 9999999999999999999u},
      {"1/", 255, std::nullopt},
      {"1:", 255, std::nullopt},
      {"1\xb0", 255, std::nullopt},
      {"\xb1", 255, std::nullopt},
  };
  // One loop covers every width because the limit is an argument. The message prints text and
  // limit together, since the same text appears with different limits.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << "\"" << c.text << "\" within " << c.max;
  }
}

}  // namespace
}  // namespace tavrin::sdp
