// Scanning of multipart part heads and delimiter lines, and the tag check of
// From and To values.
#include <gtest/gtest.h>

#include "core/sip/params.hpp"
#include "core/sip/part_scan.hpp"

namespace tavrin::sip {
namespace {

TEST(PartScan, SplitsFieldsKeepingFolds) {
  auto field = split_part_field("Content-Type: application/sdp\r\n ;x=1\r\nContent-ID: <a>\r\n");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Content-Type");
  // The value keeps its leading space and its fold. Only the line end that closes the field is
  // dropped, and rest starts at the next name, so it can be passed straight back in.
  EXPECT_EQ(field->value, " application/sdp\r\n ;x=1");
  EXPECT_EQ(field->rest, "Content-ID: <a>\r\n");
  auto last = split_part_field(field->rest);
  EXPECT_EQ(last->value, " <a>");
  EXPECT_EQ(last->rest, "");
  auto unterminated = split_part_field("X:y");
  EXPECT_EQ(unterminated->value, "y");
  EXPECT_EQ(unterminated->rest, "");

  EXPECT_STREQ(split_part_field("no colon\r\nA: b").error(), "a field without a colon");
  // The search for the colon stops at the end of the first line, so the colon after the line break
  // does not count.
  EXPECT_STREQ(split_part_field("A\r\n: b").error(), "a field without a colon");
  EXPECT_STREQ(split_part_field(": b").error(), "a field name");
  EXPECT_STREQ(split_part_field("Bad Name: b").error(), "a field name");
  EXPECT_STREQ(split_part_field("N\xC3\xA9: b").error(), "a field name");
}

TEST(PartScan, FindsDelimiterLines) {
  const std::string_view delimiter = "\r\n--b";
  std::string_view body = "pre\r\n--bx\r\npart\r\n--b  \t\r\nsecond\r\n--b--\r\nepilogue";
  auto first = find_delimiter(body, 0, delimiter);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, body.find("\r\n--b  "));
  // line_end is the offset of the CR LF that closes the delimiter line, so adding 2 gives the
  // first byte of the part. "--bx" is passed over because text follows the boundary, while
  // trailing spaces and tabs are allowed.
  EXPECT_EQ(first->line_end, body.find("\r\nsecond"));
  EXPECT_FALSE(first->closing);
  auto close = find_delimiter(body, first->line_end + 2, delimiter);
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->closing);
  EXPECT_EQ(close->position, body.find("\r\n--b--"));
  // A closing delimiter may end the body; an opening one may not.
  auto at_end = find_delimiter("x\r\n--b--", 0, delimiter);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->closing);
  // 1 for "x", 2 for CR LF, 3 for "--b" and 2 for the closing "--" make 8, the size of the body.
  EXPECT_EQ(at_end->line_end, 8u);
  EXPECT_FALSE(find_delimiter("x\r\n--b", 0, delimiter));
  EXPECT_FALSE(find_delimiter("x\r\n--b--x\r\n", 0, delimiter));
  EXPECT_FALSE(find_delimiter("no delimiter", 0, delimiter));
  EXPECT_FALSE(find_delimiter(body, body.size() + 5, delimiter));
}

TEST(TagCheck, TagsMustBeTokens) {
  // A value without a tag passes: the check judges a tag that is there and does not demand one.
  EXPECT_TRUE(check_tag_token(""));
  EXPECT_TRUE(check_tag_token("tag=a1.b-c"));
  EXPECT_TRUE(check_tag_token("x=\"y\";TAG=abc"));
  // A quoted tag is judged by its unquoted value, as the From and To getters do.
  EXPECT_TRUE(check_tag_token("tag=\"a1\""));
  for (std::string_view bad : {"tag", "tag=", "tag=\"\"", "tag=\"a b\"", "tag=a b", "tag=a@b"}) {
    SCOPED_TRACE(bad);
    auto checked = check_tag_token(bad);
    ASSERT_FALSE(checked);
    EXPECT_STREQ(checked.error(), "a tag is a token");
  }
}

}  // namespace
}  // namespace tavrin::sip
