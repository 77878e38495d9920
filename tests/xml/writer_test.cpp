// Tests of the XML escapers and line writers: the escaping table of the three
// escapers character by character, the length rule, the line forms, and that
// what they write is well-formed (xmllint) and reads back with our reader.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include "support/peers.hpp"
#include "support/print.hpp"
#include "support/xmllint.hpp"
#include "xml/attributes.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"

namespace tavrin::xml {
namespace {

using Escaped = std::variant<std::string, std::string_view>;  // output, or the refusal text

// Runs escape_xml into a fresh buffer and folds the result into one variant: the string
// alternative holds accepted output, the string_view alternative holds the refusal text. Because
// variants compare their index first, output that happens to spell a refusal text can never match
// an expected refusal. The false flag selects the rules for text between tags.
Escaped escaped_data(std::string_view text) {
  std::string out;
  const auto r = escape_xml(out, text, false);
  return r ? Escaped(out) : Escaped(r.error().text);
}
// The true flag selects the attribute rules. In the table below they differ from the text rules
// only for TAB and LF.
Escaped escaped_attribute(std::string_view text) {
  std::string out;
  const auto r = escape_xml(out, text, true);
  return r ? Escaped(out) : Escaped(r.error().text);
}
Escaped escaped_pidf(std::string_view text) {
  std::string out;
  const auto r = escape_pidf_text(out, text);
  return r ? Escaped(out) : Escaped(r.error().text);
}

// A bare const char* converts equally well to both alternatives, so the variant could not choose
// one; out and refused name the alternative explicitly.
Escaped out(const char* text) { return std::string(text); }
Escaped refused(const char* text) { return std::string_view(text); }

// TAB and LF become references in attributes because a parser normalizes raw ones there to spaces.
// CR is a reference in every column, since a parser turns a raw CR into LF even in text. The pidf
// column accepts DEL and U+0080 to U+009F samples, which XML 1.0 allows, while escape_xml refuses
// them, and it reports one refusal text where escape_xml has two.
TEST(XmlEscaping, TableOfTheThreeEscapers) {
  struct Row {
    const char* what;
    std::string input;
    Escaped data, attribute, pidf;
  };
  // The NUL row needs the counted string constructor, because a literal "\0" would convert to an
  // empty string and test nothing.
  const Row rows[] = {
      {"TAB", "\t", out("\t"), out("&#9;"), out("\t")},
      {"LF", "\n", out("\n"), out("&#10;"), out("\n")},
      {"CR", "\r", out("&#13;"), out("&#13;"), out("&#13;")},
      {"double quote", "\"", out("&quot;"), out("&quot;"), out("&quot;")},
      {"ampersand", "&", out("&amp;"), out("&amp;"), out("&amp;")},
      {"apostrophe", "'", out("&apos;"), out("&apos;"), out("&apos;")},
      {"less-than", "<", out("&lt;"), out("&lt;"), out("&lt;")},
      {"greater-than", ">", out("&gt;"), out("&gt;"), out("&gt;")},
      {"NUL", std::string(1, '\0'), refused("a control character"), refused("a control character"),
       refused("a character XML cannot carry")},
      {"U+001F", "\x1F", refused("a control character"), refused("a control character"),
       refused("a character XML cannot carry")},
      {"DEL", "\x7F", refused("a control character"), refused("a control character"), out("\x7F")},
      {"U+0085", "\xC2\x85", refused("a control character"), refused("a control character"), out("\xC2\x85")},
      {"U+009F", "\xC2\x9F", refused("a control character"), refused("a control character"), out("\xC2\x9F")},
      {"U+00A0", "\xC2\xA0", out("\xC2\xA0"), out("\xC2\xA0"), out("\xC2\xA0")},
      {"U+FFFE", "\xEF\xBF\xBE", refused("a character XML excludes"), refused("a character XML excludes"),
       refused("a character XML cannot carry")},
      {"U+FFFF", "\xEF\xBF\xBF", refused("a character XML excludes"), refused("a character XML excludes"),
       refused("a character XML cannot carry")},
      {"U+FFFD", "\xEF\xBF\xBD", out("\xEF\xBF\xBD"), out("\xEF\xBF\xBD"), out("\xEF\xBF\xBD")},
      {"astral", "\xF0\x9F\x98\x80", out("\xF0\x9F\x98\x80"), out("\xF0\x9F\x98\x80"), out("\xF0\x9F\x98\x80")},
      {"not UTF-8", "a\xFF", refused("a character XML excludes"), refused("a character XML excludes"),
       refused("a character XML cannot carry")},
      {"mixed", "a'b\"c", out("a&apos;b&quot;c"), out("a&apos;b&quot;c"), out("a&apos;b&quot;c")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(escaped_data(row.input), row.data);
    EXPECT_EQ(escaped_attribute(row.input), row.attribute);
    EXPECT_EQ(escaped_pidf(row.input), row.pidf);
  }
}

// The limit of 1024 applies to the escaped bytes, not to the input: 204 ampersands give 204 * 5 =
// 1020 and pass, while 205 give 1025 and are refused although the input is short.
TEST(XmlEscaping, LengthRuleOfEscapeXmlOnly) {
  const std::string plain1024(1024, 'a');
  EXPECT_EQ(escaped_data(plain1024), Escaped(plain1024));
  std::string buffer = "kept";
  EXPECT_EQ(escape_xml(buffer, std::string(1025, 'a'), false).error().text, "a value too long to read back");
  EXPECT_EQ(buffer, "kept");  // refused before anything is written
  std::string amps204;
  for (int i = 0; i < 204; ++i) amps204 += "&amp;";
  EXPECT_EQ(escaped_attribute(std::string(204, '&')), Escaped(amps204));  // 1020 bytes
  EXPECT_EQ(escaped_data(std::string(205, '&')), refused("a value too long to read back"));
  // Index 0 is the string alternative, so this checks acceptance only: the pidf escaper takes the
  // same 1025 escaped bytes that escape_xml refuses.
  EXPECT_EQ(escaped_pidf(std::string(205, '&')).index(), 0u);
  EXPECT_EQ(escaped_pidf(std::string(5000, 'a')).index(), 0u);
}

TEST(XmlEscaping, EveryAcceptedValueReadsBack) {
  // Values at the edge of the length rule and full of escapes come back
  // unchanged through the reader's attribute look-up and text runs.
  const std::string values[] = {
      std::string(204, '&') + "xxxx",
      "tab\tline\nreturn\r<>&'\"",
      std::string(1024, 'z'),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\xA0",
  };
  // The first value escapes to 1020 + 4 = 1024 bytes, exactly the longest accepted. Each value
  // travels both as attribute and as text, so both sets of rules are read back.
  for (const auto& value : values) {
    std::string doc;
    const std::array<XmlAttribute, 1> attributes{{{"v", value}}};
    ASSERT_TRUE(write_text_element(doc, 1, "e", attributes, value));
    const std::string wrapped = "<r>\n" + doc + "</r>";
    const auto root = read_xml_document(wrapped, XmlLimits{1 << 16, 8, 100, 4096});
    ASSERT_TRUE(root) << root.error().text;
    // Must stay an ASSERT, since the lines below index the first child.
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].text, value);
    // Comparing with a filled optional also fails when the look-up finds no attribute.
    EXPECT_EQ(find_xml_attribute(root->children[0].attributes, "v").value(), std::optional<std::string>(value));
  }
}

// Each depth level indents by two spaces, and an empty text still produces a start and end tag
// pair rather than a self-closing tag.
TEST(XmlLineWriters, FormsOfTheLines) {
  std::string doc;
  const std::array<XmlAttribute, 1> a{{{"a", "v"}}};
  ASSERT_TRUE(write_open_element(doc, 2, "n", a));
  ASSERT_TRUE(write_text_element(doc, 2, "n", a, "t"));
  ASSERT_TRUE(write_text_element(doc, 3, "m", {}, ""));
  write_close_element(doc, 2, "n");
  EXPECT_EQ(doc,
            "    <n a=\"v\">\n"
            "    <n a=\"v\">t</n>\n"
            "      <m></m>\n"
            "    </n>\n");

  std::string apostrophe;
  const std::array<XmlAttribute, 1> q{{{"q", "'"}}};
  // write_start_tag leaves the line open, without the newline that write_open_element adds.
  ASSERT_TRUE(write_start_tag(apostrophe, 1, "x", q));
  EXPECT_EQ(apostrophe, "  <x q=\"&apos;\">");
}

// A refusal does not roll back: the buffer keeps a partial line, so a caller must not go on using
// it as a document.
TEST(XmlLineWriters, RefusalsKeepWhatWasAppended) {
  std::string doc;
  const std::array<XmlAttribute, 3> attributes{{{"a", "1"}, {"b", ""}, {"c", "3"}}};
  EXPECT_EQ(write_open_element(doc, 1, "e", attributes).error().text, "an empty attribute");
  // The empty b is refused before even its leading space is appended, and c is never reached.
  EXPECT_EQ(doc, "  <e a=\"1\"");

  std::string control;
  EXPECT_EQ(write_text_element(control, 1, "e", {}, "bell\x07").error().text, "a control character");
  // Characters are appended one after another until the refused one, unlike the length refusal,
  // which leaves the buffer untouched. No end tag or newline follows.
  EXPECT_EQ(control, "  <e>bell");
}

TEST(XmlLineWriters, WrittenDocumentIsWellFormed) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root xmlns=\"urn:example\">\n";
  // The id value mixes both quote kinds, markup characters and whitespace controls; xml:lang needs
  // no declaration because the xml prefix is predefined.
  const std::array<XmlAttribute, 2> attributes{{{"id", "a\"b'c<d>e&f\tg\nh\ri"}, {"xml:lang", "en"}}};
  ASSERT_TRUE(write_open_element(doc, 1, "outer", attributes));
  ASSERT_TRUE(write_text_element(doc, 2, "inner", attributes, "text <with> & 'all' \"marks\"\r\n\xC2\xA0"));
  write_close_element(doc, 1, "outer");
  doc += "</root>\n";
  TAVRIN_REQUIRE_XMLLINT();
  const auto verdict = testing::run_xmllint(doc);
  EXPECT_TRUE(verdict.well_formed) << verdict.output << "\n" << doc;
  // The control: the checker does refuse what is not well-formed.
  for (const char* broken : {"<root><a></root>\n", "<root>a & b</root>\n", "<root id='a<b'/>\n"}) {
    // The inputs cover a missing end tag, a bare ampersand and a raw less-than in an attribute,
    // the last two being what the escapers must prevent.
    EXPECT_FALSE(testing::run_xmllint(broken).well_formed) << broken;
  }
}

}  // namespace
}  // namespace tavrin::xml
