// Tests of attribute look-up, reference decoding and the value readers.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "xml/attributes.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"
#include "xml/values.hpp"
#include "support/print.hpp"

namespace tavrin::xml {
namespace {

std::string attributes_numbered(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return out;
}

// A look-up's result: the value, absent, or an error.
using LookUp = std::variant<std::string, std::monostate, XmlError>;

LookUp look_up(std::string_view attributes, std::string_view name) {
  auto found = find_xml_attribute(attributes, name);
  if (!found) return found.error();
  if (!*found) return std::monostate{};
  return **found;
}

TEST(XmlAttributes, LookUpCases) {
  const std::string value1024(1024, 'v');
  const std::string value1025(1025, 'v');
  struct Case {
    const char* what;
    std::string attributes;
    const char* name;
    LookUp expected;
  };
  const Case cases[] = {
      {"empty text", "", "id", std::monostate{}},
      {"blank text", " \f\t", "id", std::monostate{}},
      {"simple", " id=\"x\"", "id", std::string("x")},
      {"apostrophes", " id='x\"y'", "id", std::string("x\"y")},
      {"spaces around =", "\fid \t=\n 'x'", "id", std::string("x")},
      {"capital name", " ID=\"7\"", "id", std::string("7")},
      {"local part", " xml:lang=\"en\"", "lang", std::string("en")},
      {"prefix is not the name", " lang:x=\"en\"", "lang", std::monostate{}},
      {"first match counts", " id='1' id='2'", "id", std::string("1")},
      {"first match counts ignoring case", " Id='1' id='2'", "id", std::string("1")},
      {"exact after other names of the length", " ab='1' iD='2' id='3'", "id", std::string("2")},
      {"same first letter, other name", " Ix='1' ID='2'", "id", std::string("2")},
      {"references decoded", " v='a&lt;&#x42;&amp;'", "v", std::string("a<B&")},
      {"raw < and & kept before decoding", " v='<'", "v", std::string("<")},
      {"two words make one name", " a b='1'", "a b", std::string("1")},
      {"empty name", " ='1' id='2'", "id", std::string("2")},
      {"name without =", " id", "id", XmlError::malformed("attribute without a value")},
      {"single byte", " i", "id", XmlError::malformed("attribute without a value")},
      {"no = after name", " id x", "x", XmlError::malformed("attribute without a value")},
      {"= is last", " id=", "id", XmlError::malformed("attribute value is not quoted")},
      {"= then blank", " id=  ", "id", XmlError::malformed("attribute value is not quoted")},
      {"unquoted", " id=x", "id", XmlError::malformed("attribute value is not quoted")},
      {"quote is last", " id=\"", "id", XmlError::malformed("attribute value never closes")},
      {"other quote does not close", " id=\"x'", "id", XmlError::malformed("attribute value never closes")},
      {"value of 1024", " v='" + value1024 + "'", "v", value1024},
      {"value of 1025", " v='" + value1025 + "'", "v", XmlError::too_large("attribute value")},
      {"long value skipped is still checked", " w='" + value1025 + "' v='1'", "v",
       XmlError::too_large("attribute value")},
      {"bad reference in wanted value", " v='&bogus;'", "v", XmlError::refused("an entity reference")},
      {"bad reference elsewhere unread", " w='&bogus;' v='1'", "v", std::string("1")},
      {"24th found", attributes_numbered(24), "a24", std::string("24")},
      {"absent after 24", attributes_numbered(24), "zz", XmlError::too_large("attribute count")},
      {"absent after 23", attributes_numbered(23), "zz", std::monostate{}},
      {"25th never reached", attributes_numbered(25), "a25", XmlError::too_large("attribute count")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(look_up(c.attributes, c.name), c.expected);
  }
}

// One reading of a tag's attributes answers several look-ups, each as a
// look-up of its own over the text would: a name before a fault is found, one
// at or after it gets the fault.
TEST(XmlAttributes, OneReadingAnswersEachLookUp) {
  struct Case {
    const char* what;
    std::string attributes;
    std::vector<std::pair<const char*, LookUp>> look_ups;
  };
  const Case cases[] = {
      {"whole text read",
       " version=\"3\" state='full' entity=\"sip:a@b&amp;c\"",
       {{"entity", std::string("sip:a@b&c")}, {"version", std::string("3")}, {"state", std::string("full")},
        {"id", std::monostate{}}}},
      {"fault in the middle",
       " id='1' v=2 w='3'",
       {{"id", std::string("1")},
        {"v", XmlError::malformed("attribute value is not quoted")},
        {"w", XmlError::malformed("attribute value is not quoted")},
        {"id", std::string("1")}}},
      {"bad reference only in its own value",
       " w='&bogus;' v='1'",
       {{"v", std::string("1")}, {"w", XmlError::refused("an entity reference")}}},
      {"24 attributes",
       attributes_numbered(24),
       {{"a1", std::string("1")}, {"a24", std::string("24")}, {"zz", XmlError::too_large("attribute count")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const XmlAttributes attributes(c.attributes);
    for (const auto& [name, expected] : c.look_ups) {
      SCOPED_TRACE(name);
      auto found = attributes.find(name);
      const LookUp got = !found ? LookUp(found.error()) : !*found ? LookUp(std::monostate{}) : LookUp(**found);
      EXPECT_EQ(got, expected);
    }
  }
  const XmlAttributes mixed(" a='\xFF' b='\xC3\xA9'");
  EXPECT_EQ(mixed.read("b").value(), std::optional<std::string>("\xC3\xA9"));
  EXPECT_EQ(mixed.read("a").error(), XmlError::not_utf8());
}

// Whether a value is its own decoded form is settled by the search for its
// closing quote: an ampersand or a byte from 0x80 at each position around
// the sixteen-byte block edges, in values of 0 to 40 bytes, gives the same
// answer from every look-up, and a value decoded over the scratch text is
// replaced by the next one decoded there.
TEST(XmlAttributes, ValueFormsAroundBlockEdges) {
  struct Form {
    const char* what;
    std::string written;
    std::string decoded;
    bool utf8;
  };
  const Form forms[] = {
      {"plain", "p", "p", true},
      {"reference", "&amp;", "&", true},
      {"two bytes of UTF-8", "\xC3\xA9", "\xC3\xA9", true},
      {"not UTF-8", "\xFF", "\xFF", false},
  };
  std::size_t checked = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    for (std::size_t before = 0; before <= 34; ++before) {
      SCOPED_TRACE(before);
      const std::string lead(before, 'v');
      // Three attributes; the wanted one in the middle, its name prefixed.
      const std::string text = " a='1' x:y:v=\"" + lead + form.written + "z\" b='2'";
      const std::string expected = lead + form.decoded + "z";
      const XmlAttributes attributes(text);
      EXPECT_EQ(attributes.find("v").value(), std::optional<std::string>(expected));
      std::optional<std::string> into;
      auto read = attributes.read_into("v", into);
      std::string scratch;
      std::optional<std::string_view> view;
      ASSERT_TRUE(attributes.view_into("v", scratch, view));
      EXPECT_EQ(view, std::optional<std::string_view>(expected));
      if (form.utf8) {
        ASSERT_TRUE(read);
        EXPECT_EQ(into, std::optional<std::string>(expected));
        EXPECT_EQ(attributes.read("v").value(), std::optional<std::string>(expected));
      } else {
        EXPECT_EQ(read.error(), XmlError::not_utf8());
        EXPECT_EQ(attributes.read("v").error(), XmlError::not_utf8());
      }
      EXPECT_EQ(attributes.find("b").value(), std::optional<std::string>("2"));
      ++checked;
    }
  }
  EXPECT_EQ(checked, std::size(forms) * 35);

  const XmlAttributes two(" a='&lt;1' b='&gt;2' c='3'");
  std::string scratch;
  std::optional<std::string_view> value;
  ASSERT_TRUE(two.view_into("a", scratch, value));
  EXPECT_EQ(value, std::optional<std::string_view>("<1"));
  ASSERT_TRUE(two.view_into("b", scratch, value));
  EXPECT_EQ(value, std::optional<std::string_view>(">2"));
  ASSERT_TRUE(two.view_into("d", scratch, value));
  EXPECT_EQ(value, std::nullopt);
  EXPECT_EQ(XmlAttributes(" a='&bogus;'").view_into("a", scratch, value).error(),
            XmlError::refused("an entity reference"));
  EXPECT_EQ(XmlAttributes(" a='1' b").view_into("c", scratch, value).error(),
            XmlError::malformed("attribute without a value"));
}

TEST(XmlAttributes, ReadChecksUtf8OnlyOfTheWantedValue) {
  EXPECT_EQ(read_xml_attribute(" a='\xFF' b='\xC3\xA9'", "b").value(), std::optional<std::string>("\xC3\xA9"));
  EXPECT_EQ(read_xml_attribute(" a='\xFF'", "a").error(), XmlError::not_utf8());
  EXPECT_EQ(find_xml_attribute(" a='\xFF'", "a").value(), std::optional<std::string>("\xFF"));
  // A reference may complete what is otherwise not UTF-8 only by itself.
  EXPECT_EQ(read_xml_attribute(" a='\xC3&#169;'", "a").error(), XmlError::not_utf8());
}

// Every held length from 0 to 40 written over by every new length from 0 to
// 40 (41 x 41 pairs, the same length taking the direct copy), and each text
// written over by itself: the result is the new text, whatever the storage
// held, and stays terminated.
TEST(XmlText, OverwriteGivesTheNewTextForEveryPairOfLengths) {
  size_t same_length = 0;
  size_t pairs = 0;
  for (size_t held = 0; held <= 40; ++held) {
    for (size_t wanted = 0; wanted <= 40; ++wanted) {
      SCOPED_TRACE("held " + std::to_string(held) + ", new " + std::to_string(wanted));
      std::string out(held, 'o');
      std::string text;
      for (size_t i = 0; i < wanted; ++i) text += static_cast<char>('a' + i % 26);
      overwrite_text(out, text);
      EXPECT_EQ(out, text);
      EXPECT_EQ(out.c_str()[out.size()], '\0');
      same_length += held == wanted ? 1 : 0;
      ++pairs;
    }
    std::string self;
    for (size_t i = 0; i < held; ++i) self += static_cast<char>('A' + i % 26);
    const std::string before = self;
    overwrite_text(self, self);
    EXPECT_EQ(self, before);
  }
  EXPECT_EQ(pairs, 41u * 41u);
  EXPECT_EQ(same_length, 41u);
}

TEST(XmlReferences, DecodingCases) {
  struct Case {
    const char* what;
    std::string raw;
    std::variant<std::string, XmlError> expected;
  };
  const Case cases[] = {
      {"no reference", "plain < text", std::string("plain < text")},
      {"five entities", "&lt;&gt;&amp;&apos;&quot;", std::string("<>&'\"")},
      {"decimal", "&#65;", std::string("A")},
      {"hexadecimal", "&#x41;&#x1F600;", std::string("A\xF0\x9F\x98\x80")},
      {"hex digits either case", "&#xaB;", std::string("\xC2\xAB")},
      {"upper-case X", "&#X41;", XmlError::refused("a character reference")},
      {"zero", "&#0;", XmlError::refused("a character reference")},
      {"U+FFFE", "&#xFFFE;", XmlError::refused("a character reference")},
      {"U+D800", "&#xD800;", XmlError::refused("a character reference")},
      {"above U+10FFFF", "&#x110000;", XmlError::refused("a character reference")},
      {"over 32 bits", "&#x1000000041;", XmlError::refused("a character reference")},
      {"no digits", "&#;", XmlError::refused("a character reference")},
      {"no hex digits", "&#x;", XmlError::refused("a character reference")},
      {"hex digit in decimal", "&#4A;", XmlError::refused("a character reference")},
      {"TAB LF CR allowed", "&#9;&#10;&#13;", std::string("\t\n\r")},
      {"control refused", "&#1;", XmlError::refused("a character reference")},
      {"nbsp", "&nbsp;", XmlError::refused("an entity reference")},
      {"empty name", "&;", XmlError::refused("an entity reference")},
      {"case matters", "&LT;", XmlError::refused("an entity reference")},
      {"ampersand last", "a&", XmlError::malformed("a reference that never ends")},
      {"no semicolon", "a & b", XmlError::malformed("a reference that never ends")},
      {"name of 15", "&#x0000000000041;", std::string("A")},
      {"name of 16", "&#x00000000000041;", XmlError::malformed("a reference that never ends")},
      {"input of 1024", std::string(1020, 'a') + "&lt;", std::string(1020, 'a') + "<"},
      {"input of 1025", std::string(1025, 'a'), XmlError::too_large("value")},
  };
  using Decoded = std::variant<std::string, XmlError>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode_xml_references(c.raw);
    if (decoded) {
      EXPECT_EQ(Decoded(*decoded), c.expected);
    } else {
      EXPECT_EQ(Decoded(decoded.error()), c.expected) << decoded.error().text;
    }
  }
}

TEST(XmlValues, ElementState) {
  EXPECT_EQ(read_element_state(" a='1'").value(), ElementState::Full);
  EXPECT_EQ(read_element_state(" state='full'").value(), ElementState::Full);
  EXPECT_EQ(read_element_state(" state='PARTIAL'").value(), ElementState::Partial);
  EXPECT_EQ(read_element_state(" state='deleted'").value(), ElementState::Deleted);
  const auto bad = XmlError::malformed("state is not full, partial or deleted");
  EXPECT_EQ(read_element_state(" state=' full'").error(), bad);
  EXPECT_EQ(read_element_state(" state=''").error(), bad);
  EXPECT_EQ(read_element_state(" state=full").error(), XmlError::malformed("attribute value is not quoted"));
}

TEST(XmlValues, Words) {
  EXPECT_EQ(read_media_status("SendRecv"), (MediaStatus{MediaStatus::Kind::SendRecv, {}}));
  EXPECT_EQ(read_media_status(" sendrecv"), (MediaStatus{MediaStatus::Kind::Other, " sendrecv"}));
  EXPECT_EQ(read_media_status_owned("inactive"), (MediaStatus{MediaStatus::Kind::Inactive, {}}));
  EXPECT_EQ(read_endpoint_status("muted-via-focus"), (EndpointStatus{EndpointStatus::Kind::MutedViaFocus, {}}));
  EXPECT_EQ(read_endpoint_status("On-Hold"), (EndpointStatus{EndpointStatus::Kind::OnHold, {}}));
  EXPECT_EQ(read_endpoint_status("ringing"), (EndpointStatus{EndpointStatus::Kind::Other, "ringing"}));
  EXPECT_EQ(read_joining_method("focus-owner"), (JoiningMethod{JoiningMethod::Kind::FocusOwner, {}}));
  EXPECT_EQ(read_joining_method("x"), (JoiningMethod{JoiningMethod::Kind::Other, "x"}));
  EXPECT_EQ(read_disconnection_method("BOOTED"), (DisconnectionMethod{DisconnectionMethod::Kind::Booted, {}}));
  EXPECT_EQ(read_disconnection_method(""), (DisconnectionMethod{DisconnectionMethod::Kind::Other, ""}));
}

TEST(XmlValues, Numbers) {
  EXPECT_EQ(parse_u32_text("+7"), 7u);
  EXPECT_EQ(parse_u32_text("007"), 7u);
  EXPECT_EQ(parse_u32_text("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32_text("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32_text("99999999999999999999999"), std::nullopt);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1a", "++1"}) EXPECT_EQ(parse_u32_text(bad), std::nullopt) << bad;

  struct Q {
    const char* text;
    std::optional<uint16_t> thousandths;
  };
  const Q qs[] = {{"0", 0},           {"0.5", 500},        {"0.123", 123},      {"1", 1000},
                  {"1.000", 1000},    {"1.", 1000},        {"0.", 0},           {"0.05", 50},
                  {"1.5", std::nullopt},  {".5", std::nullopt},    {"0.1234", std::nullopt},
                  {"00.5", std::nullopt}, {" 0.5", std::nullopt},  {"0.5 ", std::nullopt},
                  {"2", std::nullopt},    {"", std::nullopt},      {"0.a", std::nullopt},
                  {"1.001", std::nullopt}, {"0.-1", std::nullopt}};
  for (const auto& q : qs) {
    const auto read = read_qvalue(q.text);
    if (q.thousandths) {
      EXPECT_EQ(read.value(), *q.thousandths) << q.text;
    } else {
      EXPECT_EQ(read.error(), XmlError::malformed("priority is not a qvalue")) << q.text;
    }
  }
}

}  // namespace
}  // namespace tavrin::xml
