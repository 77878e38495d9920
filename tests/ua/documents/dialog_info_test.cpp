// Tests of the dialog-info reader and the busy lamp: documents shaped like
// RFC 4235's examples, the elements the reader picks out and ignores, and
// each refusal at its limit.
#include "ua/documents/dialog_info.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support.hpp"

namespace tavrin::ua {
namespace {

using Kind = DialogInfoError::Kind;

DialogInfo read_ok(std::string_view body) {
  auto info = read_dialog_info(body);
  EXPECT_TRUE(info) << "kind " << (info ? 0 : static_cast<int>(info.error().kind)) << " "
                    << (info ? "" : info.error().text);
  return info ? std::move(*info) : DialogInfo{};
}

std::string wrap(std::string_view dialogs) {
  return "<dialog-info xmlns='urn:ietf:params:xml:ns:dialog-info' version='3' state='full'>" + std::string(dialogs) +
         "</dialog-info>";
}

TEST(DialogInfo, ReadsTheSampleNotificationBodyOfRfc4235) {
  const DialogInfo info = read_ok(read_data_file("dialog_rfc4235.xml"));
  EXPECT_EQ(info.version, 1u);
  EXPECT_TRUE(info.full);
  EXPECT_EQ(info.entity, std::nullopt);
  ASSERT_EQ(info.dialogs.size(), 1u);
  WatchedDialog expected;
  expected.id = "123456";
  expected.phase = DialogPhase::Confirmed;
  expected.duration = util::Duration::from_secs(274);
  expected.local = {"sip:alice@example.com", "Alice", "sip:alice@pc33.example.com"};
  expected.remote = {"sip:bob@example.org", "Bob", "sip:bobster@phone21.example.org"};
  EXPECT_EQ(info.dialogs[0], expected);
  EXPECT_EQ(info.lamp(), DialogPhase::Confirmed);
}

TEST(DialogInfo, ReadsTheTryingExample) {
  const DialogInfo info = read_ok(read_data_file("dialog_trying.xml"));
  EXPECT_EQ(info.version, 0u);
  EXPECT_TRUE(info.full);
  EXPECT_EQ(info.entity, "sip:alice@example.com");
  ASSERT_EQ(info.dialogs.size(), 1u);
  const WatchedDialog& d = info.dialogs[0];
  EXPECT_EQ(d.id, "as7d900as8");
  EXPECT_EQ(d.call_id, "a84b4c76e66710");
  EXPECT_EQ(d.local_tag, "1928301774");
  EXPECT_EQ(d.remote_tag, std::nullopt);
  EXPECT_EQ(d.direction, DialogDirection::Locally);
  EXPECT_EQ(d.phase, DialogPhase::Trying);
  EXPECT_EQ(info.lamp(), DialogPhase::Trying);
}

TEST(DialogInfo, ReadsTheFullExampleAndSkipsWhatItDoesNotHold) {
  const DialogInfo info = read_ok(read_data_file("dialog_full.xml"));
  EXPECT_EQ(info.version, 1u);
  ASSERT_EQ(info.dialogs.size(), 1u);
  WatchedDialog expected;
  expected.id = "as7d900as8";
  expected.call_id = "a84b4c76e66710";
  expected.local_tag = "1928301774";
  expected.remote_tag = "456887766";
  expected.direction = DialogDirection::Remotely;
  expected.phase = DialogPhase::Confirmed;
  expected.duration = util::Duration::from_secs(274);
  expected.local = {"sip:jforsters@home.net", "Jason Forster", "sip:alice@pc33.example.com"};
  expected.remote = {"tel:+1-408-555-1234", "Cathy Jones", "sip:line3@host3.example.com"};
  EXPECT_EQ(info.dialogs[0], expected);
  EXPECT_EQ(info.lamp(), DialogPhase::Confirmed);
}

TEST(DialogInfo, ReadsAPartialDocumentWithAnEndedDialog) {
  const DialogInfo info = read_ok(read_data_file("dialog_partial.xml"));
  EXPECT_EQ(info.version, 2u);
  EXPECT_FALSE(info.full);
  ASSERT_EQ(info.dialogs.size(), 2u);
  EXPECT_EQ(info.dialogs[0].phase, DialogPhase::Terminated);
  EXPECT_EQ(info.dialogs[0].ended, DialogEnded::Rejected);
  EXPECT_EQ(info.dialogs[0].code, 486);
  EXPECT_EQ(info.dialogs[1].phase, DialogPhase::Early);
  EXPECT_EQ(info.dialogs[1].remote.identity, "sip:bob@example.com");
  EXPECT_EQ(info.dialogs[1].remote.display, std::nullopt);
  EXPECT_EQ(info.lamp(), DialogPhase::Early);
}

TEST(DialogInfo, RootAttributes) {
  struct Case {
    const char* root;
    uint32_t version;
    bool full;
  };
  const Case cases[] = {
      {"<dialog-info/>", 0, true},
      {"<dialog-info version='+12' state='PARTIAL'/>", 12, false},
      {"<dialog-info version='4294967296' state='full'/>", 0, true},
      {"<dialog-info version=' 7' state='partial '/>", 0, true},
      {"<d:dialog-info xmlns:d='urn:ietf:params:xml:ns:dialog-info' version='9'></d:dialog-info>", 9, true},
      // Both values decoded through the same scratch text, one after the other.
      {"<dialog-info version='&#49;2' state='p&#x61;rtial'/>", 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const DialogInfo info = read_ok(c.root);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.full, c.full);
    EXPECT_TRUE(info.dialogs.empty());
    EXPECT_EQ(info.lamp(), std::nullopt);
  }
  EXPECT_EQ(read_ok("\xEF\xBB\xBF<dialog-info entity='sip:a@b'/>").entity, "sip:a@b");
  EXPECT_EQ(read_ok("<dialog-info entity='sip:a&amp;b@c'/>").entity, "sip:a&b@c");
}

TEST(DialogInfo, DialogFieldsFromStateDurationAndParticipants) {
  struct Case {
    const char* what;
    std::string dialog;
    std::function<void(const WatchedDialog&)> check;
  };
  const Case cases[] = {
      {"phase trimmed and case-blind", "<dialog id='a'><state> Confirmed </state></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.phase, DialogPhase::Confirmed); }},
      {"unknown phase word", "<dialog id='a'><state>ringing</state></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.phase, DialogPhase::Unknown); }},
      {"state not directly in dialog", "<dialog id='a'><x><state event='error' code='500'>early</state></x></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.phase, DialogPhase::Unknown);
         EXPECT_EQ(d.ended, std::nullopt);
         EXPECT_EQ(d.code, std::nullopt);
       }},
      {"event and code", "<dialog id='a'><state event='remote-bye' code='487'>terminated</state></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.ended, DialogEnded::RemoteBye);
         EXPECT_EQ(d.code, 487);
       }},
      {"event and code both with references",
       "<dialog id='a' direction='&#x72;ecipient'><state event='r&#x65;jected' code='&#52;86'>terminated</state>"
       "</dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.direction, DialogDirection::Remotely);
         EXPECT_EQ(d.ended, DialogEnded::Rejected);
         EXPECT_EQ(d.code, 486);
       }},
      {"code 99", "<dialog id='a'><state code='99'/></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.code, std::nullopt); }},
      {"code 700", "<dialog id='a'><state code='700'/></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.code, std::nullopt); }},
      {"code letters", "<dialog id='a'><state code='abc'/></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.code, std::nullopt); }},
      {"later state overwrites with none",
       "<dialog id='a'><state event='error' code='500'/><state>early</state></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.ended, std::nullopt);
         EXPECT_EQ(d.code, std::nullopt);
         EXPECT_EQ(d.phase, DialogPhase::Early);
       }},
      {"dialog attributes with references", "<dialog id='&#97;' call-id='c&amp;1' local-tag='L' remote-tag='r&#x32;'/>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.call_id, "c&1");
         EXPECT_EQ(d.local_tag, "L");
         EXPECT_EQ(d.remote_tag, "r2");
       }},
      {"direction capitalised", "<dialog id='a' direction='Initiator'/>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.direction, DialogDirection::Locally); }},
      {"direction other word", "<dialog id='a' direction='caller'/>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.direction, std::nullopt); }},
      {"duration 60", "<dialog id='a'><duration> 60 </duration></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.duration, util::Duration::from_secs(60)); }},
      {"duration -5", "<dialog id='a'><duration>-5</duration></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.duration, std::nullopt); }},
      {"duration 1.5", "<dialog id='a'><duration>1.5</duration></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.duration, std::nullopt); }},
      {"duration empty", "<dialog id='a'><duration></duration></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.duration, std::nullopt); }},
      {"identity outside participants", "<dialog id='a'><identity display='X'>sip:x@y</identity></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.local, Participant{});
         EXPECT_EQ(d.remote, Participant{});
       }},
      {"identity in local", "<dialog id='a'><local><identity display='A &amp; B'> sip:a@b </identity></local></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.local.identity, "sip:a@b");
         EXPECT_EQ(d.local.display, "A & B");
         EXPECT_EQ(d.remote, Participant{});
       }},
      {"UTF-8 and references in participants",
       "<dialog id='a'><remote><identity display='Zo\xC3\xAB'>sip:j&#xE9;r\xC3\xB4me@example.org</identity>"
       "<target uri='sip:zo\xC3\xAB&amp;co@example.org'/></remote></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.remote.identity, "sip:j\xC3\xA9r\xC3\xB4me@example.org");
         EXPECT_EQ(d.remote.display, "Zo\xC3\xAB");
         EXPECT_EQ(d.remote.target, "sip:zo\xC3\xAB&co@example.org");
       }},
      {"absent attribute clears",
       "<dialog id='a'><remote><target uri='sip:1'/><identity display='D'/><target/><identity/></remote></dialog>",
       [](const WatchedDialog& d) {
         EXPECT_EQ(d.remote.target, std::nullopt);
         EXPECT_EQ(d.remote.display, std::nullopt);
       }},
      {"later run replaces", "<dialog id='a'><state>early<!-- c -->confirmed</state></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.phase, DialogPhase::Confirmed); }},
      {"text after a child is not captured", "<dialog id='a'><state>early<x/>confirmed</state></dialog>",
       [](const WatchedDialog& d) { EXPECT_EQ(d.phase, DialogPhase::Early); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DialogInfo info = read_ok(wrap(c.dialog));
    ASSERT_EQ(info.dialogs.size(), 1u);
    EXPECT_EQ(info.dialogs[0].id, "a");
    c.check(info.dialogs[0]);
  }
}

TEST(DialogInfo, NestedDialogDropsTheOuterOne) {
  const DialogInfo info = read_ok(wrap("<dialog id='outer'><dialog id='inner'><state>early</state></dialog>"
                                       "<state>confirmed</state></dialog>"));
  ASSERT_EQ(info.dialogs.size(), 1u);
  EXPECT_EQ(info.dialogs[0].id, "inner");
  EXPECT_EQ(info.dialogs[0].phase, DialogPhase::Early);
}

TEST(DialogInfo, ElementsAfterTheRootAreReadAsInsideIt) {
  const DialogInfo info = read_ok("<dialog-info/><dialog id='x'><state>trying</state></dialog>");
  ASSERT_EQ(info.dialogs.size(), 1u);
  EXPECT_EQ(info.dialogs[0].phase, DialogPhase::Trying);
}

TEST(DialogInfo, Lamp) {
  const auto lamp_of = [](std::initializer_list<DialogPhase> phases) {
    DialogInfo info;
    for (DialogPhase phase : phases) {
      WatchedDialog d;
      d.phase = phase;
      info.dialogs.push_back(d);
    }
    return info.lamp();
  };
  EXPECT_EQ(lamp_of({DialogPhase::Early, DialogPhase::Confirmed, DialogPhase::Trying}), DialogPhase::Confirmed);
  EXPECT_EQ(lamp_of({DialogPhase::Trying, DialogPhase::Proceeding}), DialogPhase::Proceeding);
  EXPECT_EQ(lamp_of({DialogPhase::Terminated, DialogPhase::Unknown}), std::nullopt);
  EXPECT_EQ(lamp_of({DialogPhase::Terminated, DialogPhase::Trying, DialogPhase::Unknown}), DialogPhase::Trying);
  EXPECT_EQ(lamp_of({}), std::nullopt);
}

TEST(DialogInfo, Refusals) {
  std::string dialogs512, dialogs513;
  for (int i = 0; i < 513; ++i) {
    const std::string dialog = "<dialog id='d" + std::to_string(i) + "'/>";
    if (i < 512) dialogs512 += dialog;
    dialogs513 += dialog;
  }
  // <dialog-info>, 8190 empty elements, </dialog-info>: 8192 tokens.
  std::string tokens8191 = "<dialog-info>", tokens8192 = "<dialog-info>";
  for (int i = 0; i < 8189; ++i) tokens8191 += "<x/>";
  for (int i = 0; i < 8190; ++i) tokens8192 += "<x/>";
  tokens8191 += "</dialog-info>";
  tokens8192 += "</dialog-info>";
  const std::string depth8 = "<dialog-info><a><b><c><d><e><f><g/></f></e></d></c></b></a></dialog-info>";
  const std::string depth9 = "<dialog-info><a><b><c><d><e><f><g><h/></g></f></e></d></c></b></a></dialog-info>";

  struct Case {
    const char* what;
    std::string body;
    std::optional<DialogInfoError> error;
  };
  const Case cases[] = {
      {"512 dialogs", wrap(dialogs512), std::nullopt},
      {"513 dialogs", wrap(dialogs513), DialogInfoError{Kind::TooLarge, "dialog count"}},
      {"8191 tokens", tokens8191, std::nullopt},
      {"8192 tokens", tokens8192, DialogInfoError{Kind::TooLarge, "element count"}},
      {"depth 8", depth8, std::nullopt},
      {"depth 9", depth9, DialogInfoError{Kind::TooLarge, "nesting"}},
      {"65536 bytes", "<dialog-info>" + std::string(65536 - 27, ' ') + "</dialog-info>", std::nullopt},
      {"65537 bytes", "<dialog-info>" + std::string(65537 - 27, ' ') + "</dialog-info>",
       DialogInfoError{Kind::TooLarge, "document"}},
      {"empty body", "", DialogInfoError{Kind::NotDialogInfo, {}}},
      {"comments only", "<!-- a --><!-- b -->", DialogInfoError{Kind::NotDialogInfo, {}}},
      {"capitalised root", "<Dialog-Info/>", DialogInfoError{Kind::NotDialogInfo, {}}},
      {"other root", "<presence/>", DialogInfoError{Kind::NotDialogInfo, {}}},
      {"dialog without id", wrap("<dialog call-id='x'/>"), DialogInfoError{Kind::Malformed, "a dialog with no id"}},
      {"end with nothing open", "<dialog-info/></dialog-info>",
       DialogInfoError{Kind::Malformed, "closing tag does not match"}},
      {"end of another name", wrap("<dialog id='a'></state>"),
       DialogInfoError{Kind::Malformed, "closing tag does not match"}},
      {"never closed", "<dialog-info><dialog id='a'>", DialogInfoError{Kind::Malformed, "an element never closed"}},
      {"identity not UTF-8", wrap("<dialog id='a'><local><identity>\xFF</identity></local></dialog>"),
       DialogInfoError{Kind::NotUtf8, {}}},
      {"duration not UTF-8", wrap("<dialog id='a'><duration>\xC3</duration></dialog>"),
       DialogInfoError{Kind::NotUtf8, {}}},
      {"phase not checked as UTF-8", wrap("<dialog id='a'><state>\xFF</state></dialog>"), std::nullopt},
      {"id not UTF-8", wrap("<dialog id='\xFF'/>"), DialogInfoError{Kind::NotUtf8, {}}},
      {"version not UTF-8", "<dialog-info version='\xFF'/>", DialogInfoError{Kind::NotUtf8, {}}},
      {"code not UTF-8", wrap("<dialog id='a'><state code='1\xC3'/></dialog>"), DialogInfoError{Kind::NotUtf8, {}}},
      {"state of the root not checked as UTF-8", "<dialog-info state='\xFF'/>", std::nullopt},
      {"event not checked as UTF-8", wrap("<dialog id='a'><state event='\xFF'/></dialog>"), std::nullopt},
      {"direction not checked as UTF-8", wrap("<dialog id='a' direction='\xFF'/>"), std::nullopt},
      {"tokenizer error", wrap("<![CDATA[x]]>"), DialogInfoError{Kind::Refused, "a declaration or CDATA section"}},
      {"reference error in captured text", wrap("<dialog id='a'><state>&nbsp;</state></dialog>"),
       DialogInfoError{Kind::Refused, "an entity reference"}},
      {"reference in ignored text", wrap("<dialog id='a'><note>&nbsp;</note></dialog>"), std::nullopt},
      {"attribute error", "<dialog-info version=1/>", DialogInfoError{Kind::Malformed, "attribute value is not quoted"}},
      {"absent dialog attribute after an attribute error", wrap("<dialog id='a' b=1 call-id='c'/>"),
       DialogInfoError{Kind::Malformed, "attribute value is not quoted"}},
      {"call-id not UTF-8", wrap("<dialog id='a' call-id='\xFF'/>"), DialogInfoError{Kind::NotUtf8, {}}},
      {"entity not UTF-8", "<dialog-info entity='\xC3'/>", DialogInfoError{Kind::NotUtf8, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_dialog_info(c.body);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
    } else {
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
    }
  }
}

}  // namespace
}  // namespace tavrin::ua
