// Multipart bodies: reading with its limits and faults, the part look-up,
// and the deterministic writer.
#include <gtest/gtest.h>

#include <string>

#include "core/sip/multipart.hpp"

namespace tavrin::sip {
namespace {

std::expected<Multipart, MultipartError> read(std::string_view type, std::string_view body) {
  static std::string kept_type;
  kept_type = type;
  auto media = MediaType::parse(kept_type);
  EXPECT_TRUE(media) << type;
  return parse_multipart_body(*media, body);
}

std::string parts_body(size_t count, std::string_view boundary = "b") {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += "--" + std::string(boundary) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  body += "--" + std::string(boundary) + "--";
  return body;
}

// A body nested `depth` levels deep, each level one multipart part.
std::string nested_body(size_t depth) {
  std::string body = "--b0\r\nContent-Type: text/plain\r\n\r\nleaf\r\n--b0--";
  for (size_t level = 1; level < depth; ++level) {
    std::string inner = "multipart/mixed;boundary=b" + std::to_string(level - 1);
    body = "--b" + std::to_string(level) + "\r\nContent-Type: " + inner + "\r\n\r\n" + body + "\r\n--b" +
           std::to_string(level) + "--";
  }
  return body;
}

TEST(MultipartReader, SimpleBodiesAndPreamble) {
  auto simple = read("multipart/mixed;boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--");
  ASSERT_TRUE(simple) << simple.error().text();
  ASSERT_EQ(simple->parts.size(), 1u);
  EXPECT_EQ(simple->kind, MultipartKind::Mixed);
  EXPECT_EQ(simple->parts[0].body, "hi");
  EXPECT_TRUE(simple->parts[0].content_type->matches("text", "plain"));

  auto preamble = read("multipart/mixed;boundary=b", "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--");
  ASSERT_TRUE(preamble);
  EXPECT_EQ(preamble->parts[0].body, "hi");

  auto spaced = read("multipart/alternative; boundary=\"b c\"",
                     "--b c  \t\r\n\r\none\r\n--b cx\r\nnot a delimiter\r\n--b c\r\nContent-ID:  <abc> \r\n\r\ntwo\r\n"
                     "--b c--\r\nepilogue");
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->kind, MultipartKind::Alternative);
  EXPECT_EQ(spaced->boundary.view(), "b c");
  ASSERT_EQ(spaced->parts.size(), 2u);
  EXPECT_EQ(spaced->parts[0].head, "");
  EXPECT_EQ(spaced->parts[0].body, "one\r\n--b cx\r\nnot a delimiter");
  EXPECT_EQ(*spaced->parts[1].content_id, "abc");

  auto headless = read("multipart/foo;boundary=b", "--b\r\nContent-Type: text/plain\r\n--b--");
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->kind, MultipartKind::Other);
  EXPECT_EQ(headless->parts[0].body, "");
  EXPECT_TRUE(headless->parts[0].content_type);

  auto fields = read("multipart/mixed;boundary=b",
                     "--b\r\nc: text/plain\r\nX-Other: 1\r\ncontent-disposition: render;handling=optional\r\n"
                     "Content-ID: <abc\r\n\r\nbody\r\n--b--");
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->parts[0].content_type);
  EXPECT_EQ(fields->parts[0].disposition->type, "render");
  EXPECT_EQ(fields->parts[0].disposition->params, "handling=optional");
  EXPECT_EQ(*fields->parts[0].content_id, "<abc");
}

TEST(MultipartReader, EveryFault) {
  struct Case {
    std::string type;
    std::string body;
    std::string text;
  };
  std::string many_fields = "--b\r\n";
  for (int i = 0; i < 17; ++i) many_fields += "X-F: " + std::to_string(i) + "\r\n";
  many_fields += "\r\nbody\r\n--b--";
  const Case cases[] = {
      {"text/plain;boundary=b", "--b\r\n\r\nx\r\n--b--", "not a multipart media type"},
      {"multipart/mixed", "--b\r\n\r\nx\r\n--b--", "multipart media type without a boundary"},
      {"multipart/mixed;boundary=", "--\r\n", "boundary is not one RFC 2046 allows"},
      {"multipart/mixed;boundary", "--\r\n", "boundary is not one RFC 2046 allows"},
      {"multipart/mixed;boundary=\"b \"", "x", "boundary is not one RFC 2046 allows"},
      {"multipart/mixed;boundary=" + std::string(71, 'a'), "x", "boundary is not one RFC 2046 allows"},
      {"multipart/mixed;boundary=b", "--b--", "multipart body has no part"},
      {"multipart/mixed;boundary=b", "pre\r\n--b--\r\n", "multipart body has no part"},
      {"multipart/mixed;boundary=b", "nothing here", "no delimiter opens the first part"},
      {"multipart/mixed;boundary=b", "--b\r\n\r\nx", "multipart body has no close delimiter"},
      {"multipart/mixed;boundary=b", "--b\r\nno colon\r\n\r\nx\r\n--b--", "malformed part header: a field without a colon"},
      {"multipart/mixed;boundary=b", "--b\r\n: x\r\n\r\nx\r\n--b--", "malformed part header: a field name"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-Type: text\r\n\r\nx\r\n--b--", "malformed part header: Content-Type"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-Disposition: ;x\r\n\r\nx\r\n--b--",
       "malformed part header: Content-Disposition"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-ID: <>\r\n\r\nx\r\n--b--", "malformed part header: Content-ID"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-ID:  \r\n\r\nx\r\n--b--", "malformed part header: Content-ID"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-ID: a\r\nContent-ID: b\r\n\r\nx\r\n--b--",
       "Content-ID appears twice in one part"},
      {"multipart/mixed;boundary=b", "--b\r\nContent-Type: a/b\r\ncontent-type: a/b\r\n\r\nx\r\n--b--",
       "Content-Type appears twice in one part"},
      {"multipart/mixed;boundary=b",
       "--b\r\nContent-Disposition: a\r\nContent-Disposition: a\r\n\r\nx\r\n--b--",
       "Content-Disposition appears twice in one part"},
      {"multipart/mixed;boundary=b", many_fields, "more than 16 fields in one part"},
      {"multipart/mixed;boundary=b", parts_body(33), "more than 32 parts"},
      {"multipart/mixed;boundary=b4", nested_body(5), "multipart nested deeper than 4"},
      {"multipart/mixed;boundary=b", std::string(65536, 'x'), "multipart body larger than 65535 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = read(c.type, c.body);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.text);
  }
  EXPECT_TRUE(read("multipart/mixed;boundary=b", parts_body(32)));
  EXPECT_TRUE(read("multipart/mixed;boundary=b3", nested_body(4)));
  EXPECT_TRUE(read("multipart/mixed;boundary=" + std::string(70, 'a'), parts_body(1, std::string(70, 'a'))));
}

TEST(MultipartReader, PartsCountAcrossLevels) {
  // 31 leaf parts plus the one holding them: 32 in all passes; one more fails.
  auto body_with = [](size_t leaves) {
    std::string inner = parts_body(leaves, "in");
    return "--out\r\nContent-Type: multipart/mixed;boundary=in\r\n\r\n" + inner + "\r\n--out--";
  };
  EXPECT_TRUE(read("multipart/mixed;boundary=out", body_with(31)));
  EXPECT_EQ(read("multipart/mixed;boundary=out", body_with(32)).error().text(), "more than 32 parts");
}

TEST(MultipartFind, DepthFirstAndDigestDefaults) {
  std::string body =
      "--outer\r\nContent-Type: text/plain\r\n\r\nnote\r\n"
      "--outer\r\nContent-Type: multipart/alternative;boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/html\r\n\r\n<p/>\r\n"
      "--inner\r\nContent-Type: application/SDP\r\n\r\nv=0\r\n"
      "--inner--\r\n"
      "--outer\r\nContent-Type: application/sdp\r\n\r\nlater\r\n"
      "--outer--\r\n";
  auto parsed = read("multipart/mixed;boundary=outer", body);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const BodyPart* sdp = BodyPart::find(*parsed, "application", "sdp");
  ASSERT_NE(sdp, nullptr);
  EXPECT_EQ(sdp->body, "v=0");
  EXPECT_EQ(BodyPart::find(*parsed, "text", "plain")->body, "note");
  EXPECT_EQ(BodyPart::find(*parsed, "image", "png"), nullptr);

  auto digest = read("multipart/digest;boundary=d", "--d\r\n\r\nFrom: a\r\n--d--");
  ASSERT_TRUE(digest);
  EXPECT_NE(BodyPart::find(*digest, "message", "rfc822"), nullptr);
  EXPECT_EQ(BodyPart::find(*digest, "text", "plain"), nullptr);
  auto mixed = read("multipart/mixed;boundary=d", "--d\r\n\r\nhello\r\n--d--");
  EXPECT_NE(BodyPart::find(*mixed, "TEXT", "Plain"), nullptr);
}

TEST(MultipartWriter, DeterministicBoundaryAndFaults) {
  auto make = [] {
    return MultipartBody{"mixed", {}}
        .part(OutgoingPart{"application/sdp", "v=0\r\n", std::nullopt, std::nullopt})
        .part(OutgoingPart{"application/rs-metadata+xml", "<x/>", "recording-session", "meta@h"});
  };
  auto written = write_multipart(make());
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->content_type.starts_with("multipart/mixed;boundary=tavrin-"));
  EXPECT_EQ(written->content_type.size(), std::string("multipart/mixed;boundary=tavrin-").size() + 16);
  EXPECT_EQ(written->content_type, "multipart/mixed;boundary=" + written->boundary);
  EXPECT_EQ(write_multipart(make())->body, written->body);
  std::string b = written->boundary;
  EXPECT_EQ(written->body, "--" + b + "\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n\r\n--" + b +
                               "\r\nContent-Type: application/rs-metadata+xml\r\nContent-Disposition: "
                               "recording-session\r\nContent-ID: <meta@h>\r\n\r\n<x/>\r\n--" + b + "--\r\n");

  // What the writer writes, the reader reads back.
  auto type = MediaType::parse(written->content_type);
  auto parsed = parse_multipart_body(*type, written->body);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->parts.size(), 2u);
  EXPECT_EQ(parsed->parts[0].body, "v=0\r\n");
  EXPECT_EQ(*parsed->parts[1].content_id, "meta@h");
  EXPECT_EQ(parsed->parts[1].disposition->type, "recording-session");

  // The boundary never occurs inside a part, whatever the part holds.
  MultipartBody clash = MultipartBody{"mixed", {}}.part(OutgoingPart{"text/plain", "x", {}, {}});
  clash.parts[0].body = "x" + write_multipart(clash)->boundary;
  auto second = write_multipart(clash);
  ASSERT_TRUE(second);
  EXPECT_EQ(clash.parts[0].body.find(second->boundary), std::string::npos);

  struct Case {
    MultipartBody body;
    const char* text;
  };
  const Case cases[] = {
      {MultipartBody{"mixed", {}}, "multipart body has no part"},
      {MultipartBody{"mi xed", {{"a/b", "", {}, {}}}}, "illegal value: subtype"},
      {MultipartBody{"", {{"a/b", "", {}, {}}}}, "illegal value: subtype"},
      {MultipartBody{"mixed", {{"a", "", {}, {}}}}, "illegal value: content type"},
      {MultipartBody{"mixed", {{"a/b\r\nX: y", "", {}, {}}}}, "illegal value: content type"},
      {MultipartBody{"mixed", {{"a/b", "", "", {}}}}, "illegal value: disposition"},
      {MultipartBody{"mixed", {{"a/b", "", "a b", {}}}}, "illegal value: disposition"},
      {MultipartBody{"mixed", {{"a/b", "", "a\r\n", {}}}}, "illegal value: disposition"},
      {MultipartBody{"mixed", {{"a/b", "", {}, "<a>"}}}, "illegal value: content ID"},
      {MultipartBody{"mixed", {{"a/b", "", {}, ""}}}, "illegal value: content ID"},
      {MultipartBody{"mixed", {{"a/b", "", {}, "a b"}}}, "illegal value: content ID"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_multipart(c.body).error().text(), c.text);
}

}  // namespace
}  // namespace tavrin::sip
