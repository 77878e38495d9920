// Tests of the XML tokenizer and document reader: every failure of the reader
// at its boundary, the tree it builds, and the skipping of comments,
// instructions and blank text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "xml/attribute_scan.hpp"
#include "xml/attributes.hpp"
#include "xml/document.hpp"
#include "xml/tokenizer.hpp"
#include "support/print.hpp"

namespace tavrin::xml {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string nested(std::size_t depth) {
  return repeat("<a>", depth) + repeat("</a>", depth);
}

constexpr XmlLimits kWide{1 << 20, 64, 1 << 20, 1 << 20};

struct DocumentCase {
  const char* what;
  std::string input;
  XmlLimits limits;
  std::optional<XmlError> error;  // nothing: the document reads
};

TEST(XmlDocument, FailuresAtTheirBoundaries) {
  const std::string run1024(1024, 'x');
  const std::string run1025(1025, 'x');
  const std::string skipped8191 = repeat("<!---->", 8191);
  const std::string skipped8192 = repeat("<?p?>", 8192);
  const DocumentCase cases[] = {
      {"lone element", "<a/>", kPidfLimits, std::nullopt},
      {"tag that never opens", "<a></a><", kWide, XmlError::malformed("a tag that never opens")},
      {"doctype", "<!DOCTYPE a><a/>", kWide, XmlError::refused("a declaration or CDATA section")},
      {"CDATA", "<a><![CDATA[x]]></a>", kWide, XmlError::refused("a declaration or CDATA section")},
      {"short declaration", "<a/><!-", kWide, XmlError::refused("a declaration or CDATA section")},
      {"shortest comment", "<!--><a/>", kWide, std::nullopt},
      {"comment never closes", "<a/><!-- x --", kWide, XmlError::malformed("a comment")},
      {"shortest instruction", "<?><a/>", kWide, std::nullopt},
      {"instruction never closes", "<?xml version='1.0'<a/>", kWide, XmlError::malformed("a processing instruction")},
      {"tag never ends", "<a b='>", kWide, XmlError::malformed("a tag that never ends")},
      {"end tag never ends", "<a></a", kWide, XmlError::malformed("a tag that never ends")},
      {"quoted > in value", "<a b='>'/>", kWide, std::nullopt},
      {"tag with no name", "<a>< b/></a>", kWide, XmlError::malformed("a tag with no name")},
      {"empty tag", "<a><></a>", kWide, XmlError::malformed("a tag with no name")},
      {"empty element tag with no name", "<a></></a>", kWide, XmlError::malformed("closing tag does not match")},
      {"bare slash tag", "<a></a></>", kWide, XmlError::malformed("closing tag does not match")},
      {"slash only", "</>", kWide, XmlError::malformed("closing tag does not match")},
      {"empty-element tag of no name", "<a><//></a>", kWide, XmlError::malformed("closing tag does not match")},
      {"run of 1024", "<a>" + run1024 + "</a>", kPidfLimits, std::nullopt},
      {"run of 1025", "<a>" + run1025 + "</a>", kWide, XmlError::too_large("element content")},
      {"two runs over max_text", "<a>" + std::string(1000, 'x') + "<!---->" + std::string(1000, 'y') + "</a>",
       kPidfLimits, XmlError::too_large("element content")},
      {"two runs within max_text", "<a>" + std::string(512, 'x') + "<!---->" + std::string(512, 'y') + "</a>",
       kPidfLimits, std::nullopt},
      {"decoded text counts", "<a>" + repeat("&amp;", 204) + "</a>", XmlLimits{4096, 8, 4096, 203},
       XmlError::too_large("element content")},
      {"8191 skipped items", "<a>" + skipped8191 + "</a>", kWide, std::nullopt},
      {"8192 skipped items", "<a>" + skipped8192 + "</a>", kWide, XmlError::too_large("element count")},
      {"8192 blank runs and comments", "<a>" + repeat(" <!---->", 4096) + "</a>", kWide,
       XmlError::too_large("element count")},
      {"tokens below max_elements", "<a><b/></a>", XmlLimits{100, 8, 4, 100}, std::nullopt},
      {"tokens reach max_elements", "<a><b/></a>", XmlLimits{100, 8, 3, 100}, XmlError::too_large("element count")},
      {"max_elements zero", "<a/>", XmlLimits{100, 8, 0, 100}, XmlError::too_large("element count")},
      {"document at max_bytes", "<a/>", XmlLimits{4, 8, 10, 10}, std::nullopt},
      {"document over max_bytes", "<a/>", XmlLimits{3, 8, 10, 10}, XmlError::too_large("document")},
      {"byte order mark counted", "\xEF\xBB\xBF<a/>", XmlLimits{6, 8, 10, 10}, XmlError::too_large("document")},
      {"byte order mark dropped", "\xEF\xBB\xBF<a/>", XmlLimits{7, 8, 10, 10}, std::nullopt},
      {"depth 8", nested(8), kPidfLimits, std::nullopt},
      {"depth 9", nested(9), kPidfLimits, XmlError::too_large("nesting")},
      {"empty element at depth 9", nested(7).insert(21, "<b><c/></b>"), kPidfLimits,
       XmlError::too_large("nesting")},
      {"markup after root", "<a/><b/>", kWide, XmlError::malformed("markup after the root element")},
      {"text after root", "<a/>x", kWide, XmlError::malformed("text outside the root element")},
      {"text before root", "x<a/>", kWide, XmlError::malformed("text outside the root element")},
      {"form feeds are text", "\f\f<a/>", kWide, XmlError::malformed("text outside the root element")},
      {"end after root", "<a/></a>", kWide, XmlError::malformed("closing tag does not match")},
      {"end of another name", "<a></b>", kWide, XmlError::malformed("closing tag does not match")},
      {"end differing in case", "<a></A>", kWide, XmlError::malformed("closing tag does not match")},
      {"element never closed", "<a><b></b>", kWide, XmlError::malformed("an element never closed")},
      {"empty input", "", kWide, XmlError::malformed("no root element")},
      {"only blank, comments, instructions", " <?xml version='1.0'?>\n<!-- c -->\r\n\t", kWide,
       XmlError::malformed("no root element")},
      {"lone byte order mark", "\xEF\xBB\xBF", kWide, XmlError::malformed("no root element")},
      {"byte order mark inside is text", "<a/>\xEF\xBB\xBF", kWide, XmlError::malformed("text outside the root element")},
      {"bad reference in text", "<a>&nbsp;</a>", kWide, XmlError::refused("an entity reference")},
      {"bad character reference", "<a>&#0;</a>", kWide, XmlError::refused("a character reference")},
      {"reference never ends", "<a>& x</a>", kWide, XmlError::malformed("a reference that never ends")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_xml_document(c.input, c.limits);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error) << read.error().text;
    } else {
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
    }
  }
}

TEST(XmlDocument, TokenCountIncludesEveryTokenButTheEnd) {
  // <a>, text, <b/>, </a>: four tokens.
  const std::string doc = "<a>x<b/></a>";
  EXPECT_TRUE(read_xml_document(doc, XmlLimits{100, 8, 5, 100}));
  EXPECT_EQ(read_xml_document(doc, XmlLimits{100, 8, 4, 100}).error(), XmlError::too_large("element count"));
}

TEST(XmlDocument, BuildsTheTreeWithLocalNamesAndTexts) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
      "<p:a xmlns:p=\"urn:x\" id='1'>\n"
      "  <b:y k=\"v\"> x &amp; &#x41;&#66; </b:y>\n"
      "  <!-- skipped -->\n"
      "  <z/>\n"
      "  t1<!-- split -->t2\n"
      "</a>";
  const auto root = read_xml_document(doc, kPidfLimits);
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(root->name, "a");
  EXPECT_EQ(root->attributes, " xmlns:p=\"urn:x\" id='1'");
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0].name, "y");
  EXPECT_EQ(root->children[0].attributes, " k=\"v\"");
  EXPECT_EQ(root->children[0].text, " x & AB ");
  EXPECT_EQ(root->children[1].name, "z");
  EXPECT_TRUE(root->children[1].children.empty());
  // Runs directly inside keep their white space; blank runs never appear.
  EXPECT_EQ(root->text, "\n  t1t2\n");

  const auto text = xml_child_text(root->children, "y");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x & AB");
  EXPECT_EQ(xml_child_text(root->children, "missing").value(), std::nullopt);
  EXPECT_EQ(xml_child_text(root->children, "z").value(), std::optional<std::string>(""));
  EXPECT_EQ(find_xml_child(root->children, "Y"), nullptr);
}

TEST(XmlDocument, PrefixesAreNeverCompared) {
  for (const char* doc : {"<a:x><b:y/></b:x>", "<a:x><b:y/></x>", "<x><b:y></y></c:x>"}) {
    const auto root = read_xml_document(doc, kWide);
    ASSERT_TRUE(root) << doc;
    EXPECT_EQ(root->name, "x");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].name, "y");
  }
}

TEST(XmlDocument, ChildTextTrimsAsciiSpaceAndChecksUtf8) {
  const auto root = read_xml_document("<r><c>\f x \f</c><c>later</c><d>\xFF</d></r>", kWide);
  ASSERT_TRUE(root);
  EXPECT_EQ(xml_child_text(root->children, "c").value(), std::optional<std::string>("x"));
  EXPECT_EQ(xml_child_text(root->children, "d").error(), XmlError::not_utf8());
}

TEST(XmlTokenizer, YieldsSlicesOfTheInput) {
  std::string_view cursor = "<a\fk='1'><b/>text &amp;</ a\t><c x=\"/\" />";
  std::vector<XmlToken> tokens;
  for (;;) {
    auto step = xml_next_token(cursor);
    ASSERT_TRUE(step);
    if (!*step) break;
    tokens.push_back(**step);
  }
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].kind, XmlTokenKind::Start);
  EXPECT_EQ(tokens[0].name, "a");
  EXPECT_EQ(tokens[0].attributes, "\fk='1'");
  EXPECT_EQ(tokens[1].kind, XmlTokenKind::Empty);
  EXPECT_EQ(tokens[1].name, "b");
  EXPECT_EQ(tokens[1].attributes, "");
  EXPECT_EQ(tokens[2].kind, XmlTokenKind::Text);
  EXPECT_EQ(tokens[2].raw, "text &amp;");
  EXPECT_EQ(tokens[3].kind, XmlTokenKind::End);
  EXPECT_EQ(tokens[3].name, "a");
  EXPECT_EQ(tokens[4].kind, XmlTokenKind::Empty);
  EXPECT_EQ(tokens[4].name, "c");
  EXPECT_EQ(tokens[4].attributes, " x=\"/\" ");
}

// Tag names are split from their local parts in one sixteen-byte block when
// the input holds one from the name's start, else by a search: names of 1 to
// 20 bytes, with and without prefixes, in a tag far from the input's end and
// in one at its very end; and `>` inside quoted values across block edges.
TEST(XmlTokenizer, NamesAndTagEndsAtBlockBoundaries) {
  struct Case {
    const char* what;
    std::string name;
    std::string local;
  };
  const Case cases[] = {
      {"one byte", "a", "a"},
      {"fifteen", "abcdefghijklmno", "abcdefghijklmno"},
      {"sixteen", "abcdefghijklmnop", "abcdefghijklmnop"},
      {"seventeen", "abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"prefix", "p:state", "state"},
      {"two prefixes", "a:b:c", "c"},
      {"colon first", ":x", "x"},
      {"colon last", "x:", ""},
      {"colon at byte 15", "abcdefghijklmno:z", "z"},
      {"colon at byte 16", "abcdefghijklmnop:z", "z"},
      {"prefix past sixteen", "urn-long-prefix-name:dialog", "dialog"},
  };
  std::size_t tags = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* after : {" k='>' />", "/>", ">", "\t>"}) {
      SCOPED_TRACE(after);
      // The tag last in the input, then the same tag with room after it.
      for (const std::string& input : {"<" + c.name + after, "<" + c.name + after + std::string(32, ' ') + "<z/>"}) {
        std::string_view cursor = input;
        auto token = xml_next_token(cursor);
        ASSERT_TRUE(token);
        ASSERT_TRUE(*token);
        EXPECT_EQ((*token)->name, c.name);
        EXPECT_EQ((*token)->local, c.local);
        ++tags;
      }
      const std::string closing = "</" + c.name + " >";
      std::string_view cursor = closing;
      auto token = xml_next_token(cursor);
      ASSERT_TRUE(token && *token);
      EXPECT_EQ((*token)->kind, XmlTokenKind::End);
      EXPECT_EQ((*token)->name, c.name);
      EXPECT_EQ((*token)->local, c.local);
    }
  }
  EXPECT_EQ(tags, std::size(cases) * 8);

  // Closing tags the same way: the name ending at `>` or at white space, or
  // a quote in it, as the input's last bytes and with room after.
  std::size_t closings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* after : {">", " >", "\t>", "'>'>"}) {
      SCOPED_TRACE(after);
      for (const std::string& input : {"</" + c.name + after, "</" + c.name + after + std::string(32, ' ') + "<z/>"}) {
        std::string_view cursor = input;
        auto token = xml_next_token(cursor);
        ASSERT_TRUE(token && *token);
        EXPECT_EQ((*token)->kind, XmlTokenKind::End);
        const bool quoted = after[0] == '\'';
        EXPECT_EQ((*token)->name, quoted ? c.name + "'>'" : c.name);
        EXPECT_EQ((*token)->local, quoted ? c.local + "'>'" : c.local);
        EXPECT_EQ(cursor, std::string_view(input).substr(2 + c.name.size() + std::strlen(after)));
        ++closings;
      }
    }
  }
  EXPECT_EQ(closings, std::size(cases) * 8);

  // A `>` in a quoted value never ends the tag, wherever the block edges fall.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string value = std::string(pad, 'v') + ">\">" + std::string(pad % 17, 'w');
    const std::string input = "<t a='" + value + "' b=\"'>'\">x</t>";
    std::string_view cursor = input;
    auto token = xml_next_token(cursor);
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((*token)->attributes, " a='" + value + "' b=\"'>'\"");
    EXPECT_EQ(cursor, "x</t>");
  }
  std::string_view open_quote = "<t a='>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
  EXPECT_EQ(xml_next_token(open_quote).error(), XmlError::malformed("a tag that never ends"));
}

// A text run is marked plain unless it holds an `&` or a byte from 0x80,
// wherever the block edges fall: such a byte at each position of runs of 1
// to 40 bytes, after blank bytes, with and without room after the run.
TEST(XmlTokenizer, TextRunsAreMarkedPlainInTheSearchForTheirEnd) {
  struct Mark {
    const char* what;
    std::string bytes;
    bool plain;
  };
  const Mark marks[] = {{"letter", "t", true}, {"ampersand", "&amp;", false}, {"UTF-8", "\xC3\xA9", false},
                        {"byte 0xFF", "\xFF", false}};
  std::size_t runs = 0;
  for (const auto& mark : marks) {
    SCOPED_TRACE(mark.what);
    for (std::size_t before = 0; before < 40; ++before) {
      SCOPED_TRACE(before);
      const std::string run = std::string(before, 'x') + mark.bytes + "y";
      for (const std::string& tail : {std::string("<"), "</a>" + std::string(20, ' ')}) {
        const std::string input = " \n" + run + tail;
        std::string_view cursor = input;
        auto token = xml_next_token(cursor);
        ASSERT_TRUE(token && *token);
        EXPECT_EQ((*token)->kind, XmlTokenKind::Text);
        EXPECT_EQ((*token)->raw, " \n" + run);
        EXPECT_EQ((*token)->plain, mark.plain);
        EXPECT_EQ(cursor, tail);
        ++runs;
      }
    }
  }
  EXPECT_EQ(runs, std::size(marks) * 40 * 2);
}

TEST(XmlTokenizer, BlankRunsOfAnyLengthAreSkipped) {
  const std::string doc = "<a>" + std::string(5000, ' ') + "</a>";
  std::string_view cursor = doc;
  EXPECT_EQ(xml_next_token(cursor).value()->kind, XmlTokenKind::Start);
  EXPECT_EQ(xml_next_token(cursor).value()->kind, XmlTokenKind::End);
  EXPECT_EQ(xml_next_token(cursor).value(), std::nullopt);
}

// A look-up's result: the value, absent, or an error.
using LookUp = std::variant<std::string, std::monostate, XmlError>;

LookUp look_up(const XmlAttributes& attributes, std::string_view name) {
  auto found = attributes.find(name);
  if (!found) return found.error();
  if (!*found) return std::monostate{};
  return **found;
}

// The tokenizer that reads a tag's attributes on the way to its end gives
// the tokens of the one that does not, and look-ups that answer as a reading
// of the token's attribute text does: tags read in one pass and tags that
// fall back to the general reading (quotes or `>` in a name, faults, limits),
// each as the input's last bytes and with room after it, all through one
// attributes object, so that what one tag left is never seen by the next.
TEST(XmlTokenizer, AttributesReadOnTheWayToTheTagsEnd) {
  const std::string value1024(1024, 'v');
  std::string attributes23;
  for (int i = 1; i <= 23; ++i) attributes23 += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  const std::string tags[] = {
      "<a>", "<a/>", "<a >", "<a />", "<abcdefghijklmno/>", "<abcdefghijklmnop x='1'>", "<p:d x:y:id='1'>",
      "<a id='1'>", "<a id=\"1\"/>", "<a\n id = '1'\n\tb='2'\n/>", "<a id='1'b='2'>", "<a id='>' b=\"'\">",
      "<a id='&amp;&#x42;'>", "<a id='\xC3\xA9' b='\xFF'>", "<a ='1' id='2'>", "<a :id='1'>", "<a a b='1'>",
      "<a b/c='1' id='2'/>", "<a v='" + value1024 + "' id='1'>", "<a" + attributes23 + ">",
      // Read the general way.
      "<a" + attributes23 + " a24='24'>", "<a v='" + value1024 + "v' id='1'>", "<a\"b id='1'>", "<a id=\"1\" b\"c='2'>",
      "<a b>c='1'>", "<a id='1' b>", "<a id='1' b=2>", "<a id='1' /b='2'>", "<a id='1'/ >", "<a id='1' b='2>",
      "<a id='1' \"x\">", "<a id='1'", "<a id=", "<a/", "<a", "< a>", "<>", "<a id='&bogus;' b='1'>",
      // A control byte other than white space belongs to the name.
      "<a\x01b id='1'>", "<a\x0B/>", "<a\x1F\x01 id='1'/>", "<\x01a b='2'>",
      // The bytes between `:` and `>` in attribute names.
      "<a b;c='1' id='2'>", "<a p:b<c='1' x;y:id='2'/>", "<a ;='1' <:id='2'>",
  };
  const char* names[] = {"id", "b", "a24", "v", "c", "zz"};
  std::size_t tokens = 0;
  std::size_t faults = 0;
  std::size_t shortcuts = 0;
  std::size_t left_to_general = 0;
  XmlAttributes attributes;
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    for (const std::string& input : {tag, tag + std::string(40, ' ') + "<z/>"}) {
      std::string_view general = input;
      std::string_view one_pass = input;
      const auto expected = xml_next_token(general);
      const auto got = xml_next_token(one_pass, attributes);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!expected) {
        EXPECT_EQ(got.error(), expected.error());
        ++faults;
        continue;
      }
      ASSERT_TRUE(*expected && *got);
      const XmlToken& want = **expected;
      const XmlToken& token = **got;
      EXPECT_EQ(token.kind, want.kind);
      EXPECT_EQ(token.name, want.name);
      EXPECT_EQ(token.local, want.local);
      EXPECT_EQ(token.attributes, want.attributes);
      EXPECT_EQ(attributes.text(), want.attributes);
      EXPECT_EQ(one_pass, general);
      const XmlAttributes reference(want.attributes);
      for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(look_up(attributes, name), look_up(reference, name));
        std::optional<std::string> read;
        std::optional<std::string> read_reference;
        const auto status = attributes.read_into(name, read);
        const auto status_reference = reference.read_into(name, read_reference);
        EXPECT_EQ(status.has_value(), status_reference.has_value());
        if (status && status_reference) {
          EXPECT_EQ(read, read_reference);
        }
        // The shortcut answers as the general look-up, or leaves it to it.
        std::optional<std::string_view> plain = "untouched";
        if (attributes.plain_view(name, plain)) {
          std::string scratch;
          std::optional<std::string_view> viewed;
          ASSERT_TRUE(reference.view_utf8_into(name, scratch, viewed));
          EXPECT_EQ(plain, viewed);
          ++shortcuts;
        } else {
          EXPECT_EQ(plain, std::optional<std::string_view>("untouched"));
          ++left_to_general;
        }
      }
      ++tokens;
      // A plain tag read next through the same object sees nothing of this one.
      std::string_view next = "<r x='1'>                ";
      ASSERT_TRUE(xml_next_token(next, attributes));
      EXPECT_EQ(look_up(attributes, "x"), LookUp(std::string("1")));
      EXPECT_EQ(look_up(attributes, "zz"), LookUp(std::monostate{}));
    }
  }
  EXPECT_EQ(tokens, 76u);
  EXPECT_EQ(faults, 14u);
  EXPECT_EQ(shortcuts + left_to_general, 76u * std::size(names));
  EXPECT_EQ(shortcuts, 351u);
  EXPECT_EQ(left_to_general, 105u);

  // A few answers written out.
  std::string_view cursor = "<a\n id = \"1\"\tb='&lt;'\n/><c:d e='>'>";
  auto token = xml_next_token(cursor, attributes);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->kind, XmlTokenKind::Empty);
  EXPECT_EQ((*token)->attributes, "\n id = \"1\"\tb='&lt;'\n");
  EXPECT_EQ(look_up(attributes, "id"), LookUp(std::string("1")));
  EXPECT_EQ(look_up(attributes, "b"), LookUp(std::string("<")));
  token = xml_next_token(cursor, attributes);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->kind, XmlTokenKind::Start);
  EXPECT_EQ((*token)->local, "d");
  EXPECT_EQ(look_up(attributes, "e"), LookUp(std::string(">")));
  EXPECT_EQ(look_up(attributes, "id"), LookUp(std::monostate{}));
  EXPECT_EQ(cursor, "");
}

}  // namespace
}  // namespace tavrin::xml
