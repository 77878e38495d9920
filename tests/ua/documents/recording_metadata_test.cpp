// Recording metadata documents: the builder's document line for line, the
// reference check, the writer's refusals, the reader's rules and limits, and
// round trips through the writer and reader (well formed for xmllint).
#include <gtest/gtest.h>

#include "support.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "xml/support/xmllint.hpp"
#include "support/peers.hpp"

namespace tavrin::ua {
namespace {

using Kind = RecordingMetadataError::Kind;

}  // namespace

inline void PrintTo(const RecordingMetadataError& error, std::ostream* out) { *out << error.message(); }

namespace {

RecordingDescription two_party() {
  RecordingDescription d;
  d.session_id = "S";
  d.participants = {{"P1", "sip:alice@example.com", "Alice", {{"T1", "1"}}},
                    {"P2", "sip:bob@example.com", std::nullopt, {{"T2", "2"}}}};
  return d;
}

TEST(RecordingMetadata, BuiltDocumentLineForLine) {
  const auto written = write_recording_metadata(build_recording_metadata(two_party()));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n"
            "  <datamode>complete</datamode>\n"
            "  <session session_id=\"S\">\n"
            "  </session>\n"
            "  <participant participant_id=\"P1\">\n"
            "    <nameID aor=\"sip:alice@example.com\">\n"
            "      <name>Alice</name>\n"
            "    </nameID>\n"
            "  </participant>\n"
            "  <participant participant_id=\"P2\">\n"
            "    <nameID aor=\"sip:bob@example.com\">\n"
            "    </nameID>\n"
            "  </participant>\n"
            "  <stream stream_id=\"T1\" session_id=\"S\">\n"
            "    <label>1</label>\n"
            "  </stream>\n"
            "  <stream stream_id=\"T2\" session_id=\"S\">\n"
            "    <label>2</label>\n"
            "  </stream>\n"
            "  <sessionrecordingassoc session_id=\"S\">\n"
            "  </sessionrecordingassoc>\n"
            "  <participantsessionassoc participant_id=\"P1\" session_id=\"S\">\n"
            "  </participantsessionassoc>\n"
            "  <participantsessionassoc participant_id=\"P2\" session_id=\"S\">\n"
            "  </participantsessionassoc>\n"
            "  <participantstreamassoc participant_id=\"P1\">\n"
            "    <send>T1</send>\n"
            "    <recv>T2</recv>\n"
            "  </participantstreamassoc>\n"
            "  <participantstreamassoc participant_id=\"P2\">\n"
            "    <send>T2</send>\n"
            "    <recv>T1</recv>\n"
            "  </participantstreamassoc>\n"
            "</recording>\n");
}

TEST(RecordingMetadata, BuilderOptionalTexts) {
  auto d = two_party();
  d.group_id = "G";
  d.sip_session_id = "sid";
  d.associate_time = "2010-12-16T23:41:07Z";
  const auto m = build_recording_metadata(d);
  ASSERT_EQ(m.groups.size(), 1u);
  EXPECT_EQ(m.groups[0].associate_time, std::optional<std::string>("2010-12-16T23:41:07Z"));
  EXPECT_EQ(m.sessions[0].group_ref, std::optional<std::string>("G"));
  EXPECT_EQ(m.sessions[0].sip_session_ids, std::vector<std::string>{"sid"});
  EXPECT_EQ(m.participant_session_assocs[1].associate_time, d.associate_time);
  EXPECT_TRUE(write_recording_metadata(m).has_value());
}

TEST(RecordingMetadata, ReferenceChecksInOrder) {
  struct Case {
    const char* name;
    void (*spoil)(RecordingMetadata&);
    const char* text;
  };
  const Case cases[] = {
      {"group-ref", [](RecordingMetadata& m) { m.sessions[0].group_ref = "nowhere"; }, "group-ref"},
      {"stream session", [](RecordingMetadata& m) { m.streams[1].session_id = "X"; }, "stream session_id"},
      {"recording assoc", [](RecordingMetadata& m) { m.session_recording_assocs[0].session_id = "X"; },
       "sessionrecordingassoc"},
      {"participant of a session assoc",
       [](RecordingMetadata& m) { m.participant_session_assocs[0].participant_id = "X"; }, "participantsessionassoc"},
      {"participant of a stream assoc",
       [](RecordingMetadata& m) { m.participant_stream_assocs[0].participant_id = "X"; }, "participantstreamassoc"},
      {"undeclared stream", [](RecordingMetadata& m) { m.participant_stream_assocs[1].recv.push_back("X"); },
       "participantstreamassoc stream"},
      {"first fault wins",
       [](RecordingMetadata& m) {
         m.participant_stream_assocs[0].participant_id = "X";
         m.streams[0].session_id = "X";
       },
       "stream session_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build_recording_metadata(two_party());
    c.spoil(m);
    const auto written = write_recording_metadata(m);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), RecordingMetadataError(Kind::UnknownReference, c.text));
    EXPECT_EQ(written.error().message(), std::string(c.text) + " refers to nothing");
    m.partial = true;  // a partial model is written unchecked
    EXPECT_TRUE(write_recording_metadata(m).has_value());
  }
  auto empty_id = build_recording_metadata(two_party());
  empty_id.participants[0].participant_id.clear();
  empty_id.participant_session_assocs[0].participant_id.clear();
  empty_id.participant_stream_assocs[0].participant_id.clear();
  const auto refused = write_recording_metadata(empty_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "illegal value: an empty attribute");
}

TEST(RecordingMetadata, PublishedExampleReadsAndRoundTrips) {
  const auto read = read_recording_metadata(read_data_file("recording_rfc7865.xml"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const RecordingMetadata& m = *read;
  EXPECT_FALSE(m.partial);
  ASSERT_EQ(m.groups.size(), 1u);
  EXPECT_EQ(m.groups[0].group_id, "7+OTCyoxTmqmqyA/1weDAg==");
  EXPECT_EQ(m.groups[0].associate_time, std::optional<std::string>("2010-12-16T23:41:07Z"));
  ASSERT_EQ(m.sessions.size(), 1u);
  EXPECT_EQ(m.sessions[0].sip_session_ids,
            std::vector<std::string>{"ab30317f1a784dc48ff824d0d3715d86;\n      remote=47755a9de7794ba387653f2099600ef2"});
  EXPECT_EQ(m.sessions[0].group_ref, std::optional<std::string>("7+OTCyoxTmqmqyA/1weDAg=="));
  ASSERT_EQ(m.participants.size(), 2u);
  ASSERT_EQ(m.participants[0].name_ids.at(0).names.size(), 1u);
  EXPECT_EQ(m.participants[0].name_ids[0].names[0], (ParticipantName{"Bob", "it"}));
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[1].label, std::optional<std::string>("97"));
  EXPECT_EQ(m.participant_session_assocs.size(), 2u);
  EXPECT_EQ(m.participant_stream_assocs[1].send, std::vector<std::string>{"UAAMm5GRQKSCMVvLyl4rFw=="});
  EXPECT_TRUE(check_recording_references(m).has_value());

  const auto written = write_recording_metadata(m);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const auto again = read_recording_metadata(*written);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, m);

  const auto built = write_recording_metadata(build_recording_metadata(two_party()));
  ASSERT_TRUE(built.has_value());
  for (const std::string& doc : {*written, *built}) {
    TAVRIN_REQUIRE_XMLLINT();
    const auto verdict = testing::run_xmllint(doc);
    EXPECT_TRUE(verdict.well_formed) << verdict.output;
  }
}

std::string recording(std::string_view inner, std::string_view root = "<recording>",
                      std::string_view close = "</recording>") {
  return std::string(root) + std::string(inner) + std::string(close);
}

TEST(RecordingMetadata, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<RecordingMetadataError> error;
  };
  std::string groups512, nested;
  for (int i = 0; i < 512; ++i) groups512 += "<group group_id=\"g" + std::to_string(i) + "\"/>";
  std::string closing;
  for (int i = 0; i < 15; ++i) {
    nested += "<x>";
    closing += "</x>";
  }
  std::string refs;
  for (int i = 0; i < 513; ++i) refs += "<send>s</send>";
  const Case cases[] = {
      {"no namespace", recording("<datamode>partial</datamode>"), std::nullopt},
      {"recording namespace", recording("", "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">"),
       std::nullopt},
      {"prefix under any namespace", recording("", "<r:recording xmlns:r=\"urn:other\">", "</r:recording>"),
       std::nullopt},
      {"foreign default namespace", recording("", "<recording xmlns=\"urn:other\">"),
       RecordingMetadataError(Kind::NotRecording)},
      {"other root", "<dialog-info/>", RecordingMetadataError(Kind::NotRecording)},
      {"no root", "", RecordingMetadataError(Kind::NotRecording)},
      {"datamode word", recording("<datamode>sometimes</datamode>"),
       RecordingMetadataError(Kind::Malformed, "datamode")},
      {"empty datamode", recording("<datamode/>"), RecordingMetadataError(Kind::Malformed, "datamode")},
      {"participant without id", recording("<participant/>"),
       RecordingMetadataError(Kind::MissingAttribute, "participant_id")},
      {"stream without session", recording("<stream stream_id=\"a\"/>"),
       RecordingMetadataError(Kind::MissingAttribute, "session_id")},
      {"512 groups", recording(groups512), std::nullopt},
      {"513 groups", recording(groups512 + "<group group_id=\"last\"/>"),
       RecordingMetadataError(Kind::TooLarge, "item count")},
      {"second root", "<recording/><recording/>", RecordingMetadataError(Kind::Malformed, "a second root element")},
      {"never closed", "<recording><session session_id=\"s\">",
       RecordingMetadataError(Kind::Malformed, "an element never closed")},
      {"wrong close", "<recording></session>", RecordingMetadataError(Kind::Malformed, "closing tag does not match")},
      {"15 nested below the root", recording(nested + closing), std::nullopt},
      {"16 nested below the root", recording(nested + "<y>"), RecordingMetadataError(Kind::TooLarge, "nesting")},
      {"text too long",
       recording("<stream stream_id=\"a\" session_id=\"s\"><label>" + std::string(700, 'l') + "</label><label>" +
                 std::string(700, 'l') + "</label></stream>"),
       std::nullopt},
      {"513 stream references", recording("<participantstreamassoc participant_id=\"p\">" + refs +
                                          "</participantstreamassoc>"),
       RecordingMetadataError(Kind::TooLarge, "stream references")},
      {"not UTF-8", recording("<datamode>\xff</datamode>"), RecordingMetadataError(Kind::NotUtf8)},
      {"too large", std::string(65537, ' '), RecordingMetadataError(Kind::TooLarge, "document")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_recording_metadata(c.text);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().message();
    }
  }
}

TEST(RecordingMetadata, ReaderKeepsAndSkips) {
  const auto m = read_recording_metadata(recording(
      "<datamode> PARTIAL </datamode>"
      "<session session_id=\"s\">loose text<sipSessionID>a</sipSessionID><sipSessionID>b</sipSessionID>"
      "<other><group-ref>hidden</group-ref></other></session>"
      "<stream stream_id=\"t\" session_id=\"s\"><label>first</label><label>second</label></stream>"
      "<participant participant_id=\"p\"><nameID aor=\"sip:a@x\"><name xml:lang=\"fr\">A</name><name/></nameID>"
      "</participant><unknown><group group_id=\"inside-unknown\"/></unknown>"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->partial);
  EXPECT_EQ(m->sessions.at(0).sip_session_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m->sessions[0].group_ref.has_value());
  EXPECT_EQ(m->streams.at(0).label, std::optional<std::string>("second"));
  const auto& names = m->participants.at(0).name_ids.at(0).names;
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (ParticipantName{"A", "fr"}));
  EXPECT_EQ(names[1], (ParticipantName{"", std::nullopt}));
  EXPECT_TRUE(m->groups.empty());
  // Over 1024 bytes of text for one element.
  const auto long_label = read_recording_metadata(
      recording("<stream stream_id=\"a\" session_id=\"s\"><label>" + std::string(1000, 'l') + "<!-- two runs -->" +
                std::string(30, 'l') + "</label></stream>"));
  ASSERT_FALSE(long_label.has_value());
  EXPECT_EQ(long_label.error(), RecordingMetadataError(Kind::TooLarge, "text"));
}

TEST(RecordingMetadata, ErrorTexts) {
  const std::pair<RecordingMetadataError, const char*> cases[] = {
      {{Kind::Malformed, "datamode"}, "malformed recording metadata: datamode"},
      {{Kind::Refused, "DOCTYPE"}, "refused: DOCTYPE"},
      {{Kind::TooLarge, "text"}, "too large: text"},
      {{Kind::NotUtf8}, "not UTF-8"},
      {{Kind::NotRecording}, "not a recording metadata document"},
      {{Kind::MissingAttribute, "aor"}, "missing attribute aor"},
      {{Kind::UnknownReference, "group-ref"}, "group-ref refers to nothing"},
      {{Kind::IllegalValue, "a control character"}, "illegal value: a control character"},
      {{Kind::UnknownLabel}, "a stream label is not in the SDP"},
      {RecordingMetadataError::multipart(sip::MultipartError(sip::MultipartError::NoParts)),
       "multipart body: multipart body has no part"},
      {{Kind::MissingPart, "application/rs-metadata+xml"}, "no application/rs-metadata+xml part"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace tavrin::ua
