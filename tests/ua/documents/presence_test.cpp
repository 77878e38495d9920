// Tests of the PIDF reader and writer: the RFC 3863 and RFC 4480 examples,
// the writer's output byte for byte and checked by xmllint, the round trip,
// and each refusal of reading and writing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../../xml/support/xmllint.hpp"
#include "support/peers.hpp"
#include "support.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {
namespace {

using Kind = PresenceDocumentError::Kind;

Presence read_ok(std::string_view body) {
  auto presence = read_pidf(body);
  EXPECT_TRUE(presence) << (presence ? "" : presence.error().message());
  return presence ? std::move(*presence) : Presence{};
}

std::string document(std::string_view inside) {
  return "<presence xmlns='urn:ietf:params:xml:ns:pidf' entity='pres:a@example.com'>" + std::string(inside) +
         "</presence>";
}

void expect_well_formed(const std::string& doc) {
  TAVRIN_REQUIRE_XMLLINT();
  const auto verdict = testing::run_xmllint(doc);
  EXPECT_TRUE(verdict.well_formed) << verdict.output << "\n" << doc;
}

TEST(Pidf, ReadsTheRfc3863Example) {
  const Presence p = read_ok(read_data_file("pidf_rfc3863.xml"));
  EXPECT_EQ(p.entity, "pres:someone@example.com");
  ASSERT_EQ(p.tuples.size(), 2u);
  const Tuple& first = p.tuples[0];
  EXPECT_EQ(first.id, "bs35r9");
  EXPECT_EQ(first.basic, Basic::Open);
  EXPECT_EQ(first.contact, (Contact{"im:someone@mobilecarrier.net", 800}));
  ASSERT_EQ(first.notes.size(), 2u);
  EXPECT_EQ(first.notes[0], Note("Don't Disturb Please!", "en"));
  EXPECT_EQ(first.notes[1], Note("Ne derangez pas, s'il vous plait", "fr"));
  EXPECT_EQ(first.timestamp, "2001-10-27T16:49:29Z");
  EXPECT_EQ(p.tuples[1].contact, (Contact{"mailto:someone@example.com", 1000}));
  EXPECT_TRUE(p.tuples[1].notes.empty());
  EXPECT_EQ(p.tuples[1].timestamp, std::nullopt);
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0], Note("I'll be in Tokyo next week"));
  EXPECT_EQ(p.person, std::nullopt);
  EXPECT_TRUE(p.activities().empty());
  EXPECT_TRUE(p.any_tuple_open());
}

TEST(Pidf, ReadsTheRfc4480Example) {
  // The example of RFC 4480 (three tuples, a device and a person with RPID
  // elements of every kind): only the tuples, the document's note and the
  // person's activities are kept.
  const Presence p = read_ok(read_data_file("pidf_rfc4480.xml"));
  EXPECT_EQ(p.entity, "pres:someone@example.com");
  ASSERT_EQ(p.tuples.size(), 3u);
  const Tuple& first = p.tuples[0];
  EXPECT_EQ(first.id, "bs35r9");
  EXPECT_EQ(first.basic, Basic::Open);
  EXPECT_EQ(first.contact, (Contact{"im:someone@mobile.example.net", 800}));
  EXPECT_EQ(first.notes, (std::vector<Note>{Note("Don't Disturb Please!", "en"),
                                            Note("Ne derangez pas, s'il vous plait", "fr")}));
  EXPECT_EQ(first.timestamp, "2005-10-27T16:49:29Z");
  EXPECT_EQ(p.tuples[1].id, "ty4658");
  EXPECT_EQ(p.tuples[1].basic, Basic::Open);
  EXPECT_EQ(p.tuples[1].contact, (Contact{"mailto:secretary@example.com", 1000}));
  EXPECT_EQ(p.tuples[2].id, "eg92n8");
  EXPECT_EQ(p.tuples[2].contact, (Contact{"mailto:someone@example.com", 1000}));
  EXPECT_TRUE(p.tuples[2].notes.empty());
  EXPECT_EQ(p.tuples[2].timestamp, std::nullopt);
  // The device's note and the person's note are not notes of the document.
  EXPECT_EQ(p.notes, (std::vector<Note>{Note("I'll be in Tokyo next week")}));
  ASSERT_TRUE(p.person);
  EXPECT_EQ(p.person->id, "p1");
  // The note inside the activities is skipped; the mood's other is not an activity.
  EXPECT_EQ(p.activities(), (std::vector<Activity>{{Activity::Kind::Away, {}}}));
  EXPECT_TRUE(p.any_tuple_open());
}

TEST(Pidf, ReadsWhatTheModelHolds) {
  const Presence p = read_ok(
      "<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf' entity=' pres:a@example.com '>"
      "<p:tuple id='t1'><p:status><p:basic> open </p:basic></p:status></p:tuple>"
      "<tuple id='t2'><status/><contact> sip:b@example.com </contact></tuple>"
      "<tuple id='t3'><status><basic>closed</basic></status><status><basic>open</basic></status></tuple>"
      "<note>one</note><note lang='de'>zwei</note>"
      "<person id='me'><activities><appointment/><note>x</note><away/><other> at lunch </other>"
      "<on-the-phone/><busy/><meeting/><vacation/></activities></person>"
      "<person id='second'/>"
      "</p:presence>");
  EXPECT_EQ(p.entity, " pres:a@example.com ");  // not trimmed
  ASSERT_EQ(p.tuples.size(), 3u);
  EXPECT_EQ(p.tuples[0].basic, Basic::Open);
  EXPECT_EQ(p.tuples[1].basic, std::nullopt);
  EXPECT_EQ(p.tuples[1].contact, (Contact{"sip:b@example.com", std::nullopt}));
  EXPECT_EQ(p.tuples[2].basic, Basic::Closed);
  EXPECT_EQ(p.notes, (std::vector<Note>{Note("one"), Note("zwei", "de")}));
  ASSERT_TRUE(p.person);
  EXPECT_EQ(p.person->id, "me");
  EXPECT_EQ(p.activities(), (std::vector<Activity>{{Activity::Kind::Unlisted, "appointment"},
                                                   {Activity::Kind::Away, {}},
                                                   {Activity::Kind::Other, "at lunch"},
                                                   {Activity::Kind::OnThePhone, {}},
                                                   {Activity::Kind::Busy, {}},
                                                   {Activity::Kind::Meeting, {}},
                                                   {Activity::Kind::Vacation, {}}}));
  EXPECT_TRUE(p.any_tuple_open());

  const Presence no_basic = read_ok(document("<tuple id='t'><status/></tuple>"));
  EXPECT_FALSE(no_basic.any_tuple_open());
  const Presence anonymous = read_ok(document("<person><activities><away/></activities></person>"));
  EXPECT_EQ(anonymous.person, std::nullopt);
  EXPECT_TRUE(anonymous.activities().empty());
}

TEST(Pidf, ReadRefusals) {
  std::string tuples64, tuples65, notes16, notes17, activities16, activities17;
  for (int i = 0; i < 65; ++i) {
    const std::string tuple = "<tuple id='t" + std::to_string(i) + "'><status/></tuple>";
    if (i < 64) tuples64 += tuple;
    tuples65 += tuple;
  }
  for (int i = 0; i < 17; ++i) {
    if (i < 16) notes16 += "<note>n</note>";
    notes17 += "<note>n</note>";
    if (i < 16) activities16 += "<busy/>";
    activities17 += "<busy/>";
  }
  struct Case {
    const char* what;
    std::string body;
    std::optional<PresenceDocumentError> error;
  };
  const Case cases[] = {
      {"64 tuples", document(tuples64), std::nullopt},
      {"65 tuples", document(tuples65), PresenceDocumentError{Kind::TooLarge, "tuples"}},
      {"16 notes", document(notes16), std::nullopt},
      {"17 notes", document(notes17), PresenceDocumentError{Kind::TooLarge, "notes"}},
      {"17 tuple notes", document("<tuple id='t'><status/>" + notes17 + "</tuple>"),
       PresenceDocumentError{Kind::TooLarge, "notes"}},
      {"16 activities and a note", document("<person id='p'><activities><note/>" + activities16 + "</activities></person>"),
       std::nullopt},
      {"17 activities", document("<person id='p'><activities>" + activities17 + "</activities></person>"),
       PresenceDocumentError{Kind::TooLarge, "activities"}},
      {"capitalised root", "<Presence entity='x'/>", PresenceDocumentError{Kind::NotPresence, {}}},
      {"other root", "<dialog-info/>", PresenceDocumentError{Kind::NotPresence, {}}},
      {"no entity", "<presence/>", PresenceDocumentError{Kind::Malformed, "no entity"}},
      {"tuple without id", document("<tuple><status/></tuple>"), PresenceDocumentError{Kind::Malformed, "a tuple with no id"}},
      {"tuple without status", document("<tuple id='t'/>"), PresenceDocumentError{Kind::Malformed, "a tuple with no status"}},
      {"basic Open", document("<tuple id='t'><status><basic>Open</basic></status></tuple>"),
       PresenceDocumentError{Kind::Malformed, "basic is neither open nor closed"}},
      {"bad priority", document("<tuple id='t'><status/><contact priority='1.5'>u</contact></tuple>"),
       PresenceDocumentError{Kind::Malformed, "priority is not a qvalue"}},
      {"note not UTF-8", document("<note>\xFF</note>"), PresenceDocumentError{Kind::NotUtf8, {}}},
      {"entity not UTF-8", "<presence entity='\xC3'/>", PresenceDocumentError{Kind::NotUtf8, {}}},
      {"unlisted name not UTF-8", document("<person id='p'><activities><\xFF/></activities></person>"),
       PresenceDocumentError{Kind::NotUtf8, {}}},
      {"tree error", document("<tuple>"), PresenceDocumentError{Kind::Malformed, "closing tag does not match"}},
      {"nesting", document("<a><b><c><d><e><f><g><h/></g></f></e></d></c></b></a>"),
       PresenceDocumentError{Kind::TooLarge, "nesting"}},
      {"over 65536 bytes", document(std::string(65536, ' ')), PresenceDocumentError{Kind::TooLarge, "document"}},
      {"doctype", "<!DOCTYPE presence><presence entity='x'/>",
       PresenceDocumentError{Kind::Refused, "a declaration or CDATA section"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_pidf(c.body);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error) << read.error().message();
    } else {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    }
  }
}

TEST(Pidf, ErrorMessages) {
  EXPECT_EQ((PresenceDocumentError{Kind::Malformed, "no entity"}).message(), "malformed presence document: no entity");
  EXPECT_EQ((PresenceDocumentError{Kind::Refused, "an entity reference"}).message(), "refused: an entity reference");
  EXPECT_EQ((PresenceDocumentError{Kind::TooLarge, "tuples"}).message(), "too large: tuples");
  EXPECT_EQ((PresenceDocumentError{Kind::NotUtf8, {}}).message(), "not UTF-8");
  EXPECT_EQ((PresenceDocumentError{Kind::NotPresence, {}}).message(), "not a presence document");
  EXPECT_EQ((PresenceDocumentError{Kind::Unwritable, "an empty entity"}).message(),
            "cannot be written: an empty entity");
}

TEST(Pidf, WritesTheSmallestDocument) {
  Presence p("sip:alice@example.com");
  p.tuples.emplace_back("t1", Basic::Open);
  const auto written = write_pidf(p);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:alice@example.com\">\n"
            " <tuple id=\"t1\">\n"
            "  <status><basic>open</basic></status>\n"
            " </tuple>\n"
            "</presence>\n");
  expect_well_formed(*written);

  p.person = Person{"p1", {}};
  const auto with_person = write_pidf(p);
  ASSERT_TRUE(with_person);
  EXPECT_EQ(*with_person,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\""
            " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:alice@example.com\">\n"
            " <tuple id=\"t1\">\n"
            "  <status><basic>open</basic></status>\n"
            " </tuple>\n"
            " <dm:person id=\"p1\">\n"
            " </dm:person>\n"
            "</presence>\n");
  expect_well_formed(*with_person);
}

TEST(Pidf, WritesEveryLineByteForByte) {
  Presence p("pres:someone@example.com");
  Tuple t1("bs35r9", Basic::Open);
  t1.contact = Contact{"im:someone@mobilecarrier.net", 800};
  t1.notes = {Note("Don't <Disturb> & \"Please\"!", "en"), Note(""), Note("tab\tline\ncr\r\xC2\x85\x7F", "")};
  t1.timestamp = "2001-10-27T16:49:29Z";
  Tuple t2("eg92n8", Basic::Closed);
  t2.contact = Contact{"mailto:someone@example.com", std::nullopt};
  Tuple t3("_x.y-z", Basic::Open);
  t3.contact = Contact{"sip:a@b", 0};
  p.tuples = {t1, t2, t3};
  p.notes = {Note("I'll be in Tokyo next week")};
  p.person = Person{"p1",
                    {{Activity::Kind::Away, {}},
                     {Activity::Kind::Busy, {}},
                     {Activity::Kind::OnThePhone, {}},
                     {Activity::Kind::Meeting, {}},
                     {Activity::Kind::Vacation, {}},
                     {Activity::Kind::Unlisted, "appointment"},
                     {Activity::Kind::Other, "at <lunch>"}}};
  const auto written = write_pidf(p);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\""
            " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"pres:someone@example.com\">\n"
            " <tuple id=\"bs35r9\">\n"
            "  <status><basic>open</basic></status>\n"
            "  <contact priority=\"0.8\">im:someone@mobilecarrier.net</contact>\n"
            "  <note xml:lang=\"en\">Don&apos;t &lt;Disturb&gt; &amp; &quot;Please&quot;!</note>\n"
            "  <note></note>\n"
            "  <note xml:lang=\"\">tab\tline\ncr&#13;\xC2\x85\x7F</note>\n"
            "  <timestamp>2001-10-27T16:49:29Z</timestamp>\n"
            " </tuple>\n"
            " <tuple id=\"eg92n8\">\n"
            "  <status><basic>closed</basic></status>\n"
            "  <contact>mailto:someone@example.com</contact>\n"
            " </tuple>\n"
            " <tuple id=\"_x.y-z\">\n"
            "  <status><basic>open</basic></status>\n"
            "  <contact priority=\"0\">sip:a@b</contact>\n"
            " </tuple>\n"
            " <note>I&apos;ll be in Tokyo next week</note>\n"
            " <dm:person id=\"p1\">\n"
            "  <rpid:activities><rpid:away/><rpid:busy/><rpid:on-the-phone/><rpid:meeting/><rpid:vacation/>"
            "<rpid:appointment/><rpid:other>at &lt;lunch&gt;</rpid:other></rpid:activities>\n"
            " </dm:person>\n"
            "</presence>\n");
  expect_well_formed(*written);

  // What we write reads back as the same document, but for the CR, which an
  // XML reader's line-end handling does not concern here (ours keeps it).
  const Presence back = read_ok(*written);
  EXPECT_EQ(back.tuples.size(), 3u);
  EXPECT_EQ(back.tuples[0].notes[0], p.tuples[0].notes[0]);
  EXPECT_EQ(back.tuples[0].contact, p.tuples[0].contact);
  EXPECT_EQ(back.tuples[2].contact, p.tuples[2].contact);
  EXPECT_EQ(back.notes, p.notes);
  EXPECT_EQ(back.person, p.person);
}

TEST(Pidf, WrittenDocumentsReadBackUnchanged) {
  Presence built("sip:alice@example.com");
  Tuple phone("phone", Basic::Open);
  phone.contact = Contact{"sip:alice@192.0.2.1;transport=tcp", 500};
  phone.notes = {Note("On a call & <busy>", "en"), Note("Tab\tand\nline")};
  phone.timestamp = "2026-12-16T05:00:00Z";
  Tuple desk("desk", Basic::Closed);
  desk.contact = Contact{"sip:alice@example.com", std::nullopt};
  built.tuples = {phone, desk};
  built.notes = {Note("\xC3\xA0 bient\xC3\xB4t", "fr")};
  built.person = Person{"p", {{Activity::Kind::OnThePhone, {}}, {Activity::Kind::Unlisted, "steering"},
                              {Activity::Kind::Other, "quoting \"Q\" & 'A'"}}};

  std::vector<Presence> documents = {built};
  for (const char* name : {"pidf_rfc3863.xml", "pidf_rfc4480.xml"}) documents.push_back(read_ok(read_data_file(name)));
  for (const Presence& document : documents) {
    SCOPED_TRACE(document.entity);
    const auto written = write_pidf(document);
    ASSERT_TRUE(written) << written.error().message();
    expect_well_formed(*written);
    EXPECT_EQ(read_ok(*written), document) << *written;
  }
}

// The longest note the reader takes is written; a CR in it comes back as a CR
// (written as a character reference, since a reader turns a raw CR into LF).
TEST(Pidf, NotesAtTheLimitAndWithCarriageReturnsComeBack) {
  Presence p("sip:a@example.com");
  p.tuples.emplace_back("t1", Basic::Open);
  p.tuples[0].notes = {Note(std::string(1024, 'n'))};
  p.notes = {Note("line one\r\nline two\rend")};
  const auto written = write_pidf(p);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_NE(written->find("line one&#13;\nline two&#13;end"), std::string::npos) << *written;
  expect_well_formed(*written);
  EXPECT_EQ(read_ok(*written), p);
}

TEST(Pidf, PriorityText) {
  const std::pair<uint16_t, const char*> cases[] = {{1000, "1"}, {0, "0"},      {500, "0.5"},
                                                    {50, "0.05"}, {5, "0.005"}, {123, "0.123"}, {120, "0.12"}};
  for (const auto& [thousandths, text] : cases) {
    Presence p("e");
    p.tuples.emplace_back("t", Basic::Open);
    p.tuples[0].contact = Contact{"u", thousandths};
    const auto written = write_pidf(p);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find(std::string("<contact priority=\"") + text + "\">u</contact>"), std::string::npos) << text;
    EXPECT_EQ(read_ok(*written).tuples[0].contact->priority, thousandths);
  }
}

TEST(Pidf, WriteRefusals) {
  const auto base = [] {
    Presence p("sip:a@example.com");
    p.tuples.emplace_back("t1", Basic::Open);
    return p;
  };
  struct Case {
    const char* what;
    std::function<void(Presence&)> change;
    const char* refusal;
  };
  const Case cases[] = {
      {"empty entity", [](Presence& p) { p.entity.clear(); }, "an empty entity"},
      {"id starting with a digit", [](Presence& p) { p.tuples[0].id = "1t"; }, "an id that is not an XML name"},
      {"empty id", [](Presence& p) { p.tuples[0].id.clear(); }, "an id that is not an XML name"},
      {"id with a colon", [](Presence& p) { p.tuples[0].id = "a:b"; }, "an id that is not an XML name"},
      {"two tuples of one id", [](Presence& p) { p.tuples.emplace_back("t1", Basic::Closed); }, "an id used twice"},
      {"tuple without basic", [](Presence& p) { p.tuples[0].basic.reset(); }, "a status with nothing in it"},
      {"priority 1001", [](Presence& p) { p.tuples[0].contact = Contact{"u", 1001}; }, "a priority above 1"},
      {"person id of a tuple", [](Presence& p) { p.person = Person{"t1", {}}; }, "an id used twice"},
      {"person id not a name", [](Presence& p) { p.person = Person{"-p", {}}; }, "an id that is not an XML name"},
      {"activity named note", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "note"}}}; },
       "an activity name that is not an XML name"},
      {"activity named other", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "other"}}}; },
       "an activity name that is not an XML name"},
      {"activity name with a space", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "a b"}}}; },
       "an activity name that is not an XML name"},
      {"control in a note", [](Presence& p) { p.notes = {Note("bell\x07")}; }, "a character XML cannot carry"},
      {"U+FFFF in the entity", [](Presence& p) { p.entity = "a\xEF\xBF\xBF"; }, "a character XML cannot carry"},
      {"not UTF-8 in a lang", [](Presence& p) { p.notes = {Note("x", "\xFF")}; }, "a character XML cannot carry"},
      {"NUL in other", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Other, std::string(1, '\0')}}}; },
       "a character XML cannot carry"},
      // What the reader would refuse is not written.
      {"a 1,100-byte note", [](Presence& p) { p.notes = {Note(std::string(1100, 'n'))}; }, "more than a reader takes"},
      {"65 tuples",
       [](Presence& p) {
         for (int i = 2; i <= 65; ++i) p.tuples.emplace_back("t" + std::to_string(i), Basic::Open);
       },
       "more than a reader takes"},
      {"17 notes", [](Presence& p) { p.notes.assign(17, Note("n")); }, "more than a reader takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p = base();
    c.change(p);
    const auto written = write_pidf(p);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), (PresenceDocumentError{Kind::Unwritable, c.refusal}));
  }
}

}  // namespace
}  // namespace tavrin::ua
