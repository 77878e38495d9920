// The caller presentation of an incoming INVITE: which identities count only
// from a trusted peer, the precedence of the asserted identity, verstat,
// privacy combinations, answer mode and the shortest answer-after, the ring
// source of Alert-Info, and the INVITEs that give no record at all.
#include "ua/caller_presentation.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "presentation_support.hpp"

namespace tavrin::ua {
namespace {

using test::invite;
using test::invite_text;
using util::Duration;

// Turns INVITE texts with chosen header fields into messages, reads them with caller_presentation
// or caller_presentation_unverified, and checks the resulting record. Tests about asserted
// identities pass true for a trusted peer; those about privacy and answering use the unverified
// reading, which shows that these parts need no trust. Most tests are tables whose rows each parse
// a message of their own, so rows do not affect each other. The last test compares whole records
// across spellings of the field names instead of checking each against literals.
const std::string kAssertingInvite =
    "P-Asserted-Identity: \"Cullen Jennings\" <sip:fluffy@cisco.com>\r\n"
    "P-Asserted-Identity: tel:+14085264000\r\n"
    "Remote-Party-ID: \"John Doe\" <sip:jdoe@foo.com>;party=calling;screen=yes\r\n"
    "Privacy: id\r\n"
    "Diversion: <sip:desk@example.com>;reason=no-answer;counter=1\r\n"
    "History-Info: <sip:bob@example.com>;index=1, <sip:desk@example.com>;index=1.1;rc=1\r\n";

// Reads the same header fields once as trusted and then as untrusted, so a difference between the
// records can come only from trust, or from the verstat added to the second message's From.
TEST(CallerPresentation, TrustDecidesWhatIsAssertedOnly) {
  const sip::RawMessage message =
      test::invite(kAssertingInvite);
  // The From carries a verstat too: untrusted, it must not count.
  const sip::RawMessage with_verstat = tavrin::test::parse_message(
      invite_text(kAssertingInvite, "<sip:+15551230000@atlanta.example.com;verstat=TN-Validation-Passed>;tag=1"));

  auto trusted = caller_presentation(message, true);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->trusted);
  // Both fields contribute, in message order. The quotes are gone from the display name, and the
  // tel URI without a name gives an empty string, not a missing party.
  EXPECT_EQ(trusted->asserted,
            (std::vector<Party>{{"sip:fluffy@cisco.com", "Cullen Jennings"}, {"tel:+14085264000", ""}}));
  ASSERT_EQ(trusted->remote_party.size(), 1u);
  // asserted_party returns a null pointer when nobody is asserted, so this must hold before the
  // dereference below.
  ASSERT_NE(trusted->asserted_party(), nullptr);
  EXPECT_EQ(*trusted->asserted_party(), (Party{"sip:fluffy@cisco.com", "Cullen Jennings"}))
      << "P-Asserted-Identity comes before Remote-Party-ID";
  // The From URI comes without its angle brackets and tag.
  EXPECT_EQ(trusted->from_uri, "sip:alice@atlanta.example.com");
  EXPECT_EQ(trusted->from_display, "Alice");
  EXPECT_EQ(trusted->to_uri, "sip:bob@biloxi.example.com");
  EXPECT_EQ(trusted->call_id, "3848276298220188511@atlanta.example.com");
  // A trusted peer alone does not fill in verification.
  EXPECT_FALSE(trusted->verification);

  // The plain message shows that the identity fields are dropped; the one with a verstat in its
  // From shows that this fallback is closed too when there is no trust.
  for (const sip::RawMessage* untrusted_invite : {&message, &with_verstat}) {
    auto untrusted = caller_presentation_unverified(*untrusted_invite);
    ASSERT_TRUE(untrusted);
    EXPECT_FALSE(untrusted->trusted);
    EXPECT_TRUE(untrusted->asserted.empty());
    EXPECT_TRUE(untrusted->remote_party.empty());
    EXPECT_FALSE(untrusted->verstat);
    EXPECT_EQ(untrusted->asserted_party(), nullptr);
    // What the caller says of itself and of the path is read all the same.
    EXPECT_TRUE(untrusted->privacy.id);
    EXPECT_EQ(untrusted->diversions.size(), 1u);
    // One History-Info field with two comma-separated elements counts as two entries.
    EXPECT_EQ(untrusted->history.size(), 2u);
  }
}

TEST(CallerPresentation, AssertedPartyPrecedence) {
  const struct {
    const char* name;
    std::string fields;
    // Empty stands for a null result. In the second row the opening quote is never closed, so that
    // element gives nothing and Carol from the next field is presented. In the third the
    // party=called element is passed over although it comes first.
    std::optional<Party> presented;
  } cases[] = {
      {"first P-Asserted-Identity", "P-Asserted-Identity: <sip:a@example.com>, <sip:b@example.com>\r\n"
                                    "Remote-Party-ID: <sip:r@example.com>\r\n", Party{"sip:a@example.com", ""}},
      {"an unreadable P-Asserted-Identity is skipped", "P-Asserted-Identity: \"x <sip:a@example.com>\r\n"
                                                       "P-Asserted-Identity: Carol <sip:c@example.com>\r\n",
       Party{"sip:c@example.com", "Carol"}},
      {"no P-Asserted-Identity: the first calling Remote-Party-ID",
       "Remote-Party-ID: <sip:called@example.com>;party=called, \"R\" <sip:r@example.com>;party=calling\r\n",
       Party{"sip:r@example.com", "R"}},
      {"only called parties: none", "Remote-Party-ID: <sip:called@example.com>;party=called\r\n", std::nullopt},
      {"nothing asserted", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = caller_presentation(invite(c.fields), true);
    ASSERT_TRUE(identity);
    const Party* presented = identity->asserted_party();
    // Stops the row when just one side has a party, so both dereferences below have a value.
    ASSERT_EQ(presented != nullptr, c.presented.has_value());
    if (presented) {
      EXPECT_EQ(*presented, *c.presented);
    }
  }
}

// The search goes through the asserted identities in order, passing over those without a verstat,
// and turns to the From URI last. In the second row sip:a has none, so Failed comes from the tel
// URI behind it.
TEST(CallerPresentation, Verstat) {
  const struct {
    const char* name;
    std::string from;
    std::string fields;
    // An unknown value gives Other, while an empty one, as in verstat=;user=phone, gives no
    // verstat at all.
    std::optional<Verstat> verstat;
    // Text is expected only with Other. For verstat=Mystery?x=1 the value ends at the question
    // mark, which begins the URI headers, leaving Mystery.
    std::string other;
  } cases[] = {
      {"in the asserted identity", "<sip:alice@a.example.com>;tag=1",
       "P-Asserted-Identity: <sip:+15551230000@example.com;user=phone;verstat=TN-Validation-Passed>\r\n", Verstat::Passed,
       ""},
      {"the first asserted identity that has one", "<sip:alice@a.example.com>;tag=1",
       "P-Asserted-Identity: <sip:a@example.com>, <tel:+15551230000;verstat=TN-Validation-Failed>\r\n", Verstat::Failed,
       ""},
      {"none asserted: the From URI's", "<sip:+15551230000@a.example.com;verstat=No-TN-Validation>;tag=1",
       "P-Asserted-Identity: <sip:a@example.com>\r\n", Verstat::NoValidation, ""},
      {"lower case", "<sip:alice@a.example.com>;tag=1",
       "P-Asserted-Identity: <sip:+1555@example.com;VERSTAT=tn-validation-passed>\r\n", Verstat::Passed, ""},
      {"before the host", "<sip:+1555;verstat=TN-Validation-Passed@a.example.com>;tag=1", "", Verstat::Passed, ""},
      {"another value kept as written", "<sip:+1555@a.example.com;verstat=Mystery?x=1>;tag=1", "", Verstat::Other,
       "Mystery"},
      {"an empty value is none", "<sip:+1555@a.example.com;verstat=;user=phone>;tag=1", "", std::nullopt, ""},
      {"no verstat", "<sip:+1555@a.example.com>;tag=1", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // invite_text takes the extra fields first and the From second, the reverse of the order in
    // the table.
    auto identity = caller_presentation(tavrin::test::parse_message(invite_text(c.fields, c.from)), true);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->verstat, c.verstat);
    // Checked in each row, so a recognised value must leave the text empty.
    EXPECT_EQ(identity->verstat_other, c.other);
  }
}

TEST(CallerPresentation, PrivacyCombinations) {
  // Six positional flags in the order of Privacy's members. "id, header;user" sets the first,
  // third and fourth: commas and semicolons both separate values, and their order in the field
  // does not matter.
  auto flags = [](bool header, bool session, bool user, bool id, bool critical, bool none) {
    return Privacy{header, session, user, id, critical, none};
  };
  const struct {
    std::string fields;
    // Repeated fields add up: "session; critical" followed by "none" sets three flags, and none
    // does not clear the other two. Unknown values are ignored, and idx must not pass for id, so
    // "history;idx; header" sets header alone.
    Privacy privacy;
  } cases[] = {
      {"Privacy: id, header;user\r\n", flags(true, false, true, true, false, false)},
      {"Privacy: Id\r\n", flags(false, false, false, true, false, false)},
      {"Privacy: session; critical\r\nprivacy: none\r\n", flags(false, true, false, false, true, true)},
      {"Privacy: history;idx;\t header \r\n", flags(true, false, false, false, false, false)},
      {"", flags(false, false, false, false, false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto identity = caller_presentation_unverified(invite(c.fields));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->privacy, c.privacy);
  }
}

TEST(CallerPresentation, AnswerModeAndAlerting) {
  const struct {
    const char* name;
    std::string fields;
    // An unknown mode is kept as Other with its text, without the space before the semicolon:
    // "Bogus ; Require" gives Bogus with require set.
    std::optional<AnswerModeField> answer_mode;
    // The first field decides: manual followed by a second field with Auto stays Manual.
    std::optional<AnswerModeField> priv_answer_mode;
    // Empty means no automatic answer; zero means answer at once, so the two must not be mixed up.
    // Of answer-after 10, 4 and soon, the unreadable one is dropped and 4 wins. Answer-Mode Auto
    // gives zero even beside answer-after=4.
    std::optional<Duration> answer_after;
    // The first element that names a source wins, through its URN or its info value. Letter case
    // is ignored, so URN:Alert:Source:Internal before an external one gives Internal.
    RingSource ring_source;
    // URIs keep their spelling and order, including those that name no ring source.
    std::vector<std::string> alert_info;
    // Holds the info values only; a delay next to them shows up in answer_after instead. Empty
    // info values, bare or quoted, are left out.
    std::vector<std::string> alert_info_params;
  } cases[] = {
      {"Auto with require answers at once", "Answer-Mode: Auto;require\r\n", AnswerModeField{AnswerMode::Auto, "", true},
       std::nullopt, Duration::zero(), RingSource::None, {}, {}},
      {"Priv-Answer-Mode Manual; only the first field counts",
       "Priv-Answer-Mode: manual\r\nPriv-Answer-Mode: Auto\r\nAnswer-Mode: Bogus ; Require\r\n",
       AnswerModeField{AnswerMode::Other, "Bogus", true}, AnswerModeField{AnswerMode::Manual, "", false}, std::nullopt,
       RingSource::None, {}, {}},
      {"Call-Info: the shortest answer-after",
       "Call-Info: <http://example.com/a>;answer-after=10, <http://example.com/b>;Answer-After=4,"
       " <http://example.com/c>;answer-after=soon\r\n",
       std::nullopt, std::nullopt, Duration::from_secs(4), RingSource::None, {}, {}},
      {"Answer-Mode Auto beats any answer-after", "Answer-Mode: Auto\r\nCall-Info: <http://example.com/a>;answer-after=4\r\n",
       AnswerModeField{AnswerMode::Auto, "", false}, std::nullopt, Duration::zero(), RingSource::None, {}, {}},
      {"alert-autoanswer without delay", "Alert-Info: <http://example.com/ring>;info=alert-autoanswer\r\n", std::nullopt,
       std::nullopt, Duration::zero(), RingSource::None, {"http://example.com/ring"}, {"alert-autoanswer"}},
      {"alert-autoanswer with a delay", "Alert-Info: <http://example.com/ring>;info=alert-autoanswer;delay=7\r\n",
       std::nullopt, std::nullopt, Duration::from_secs(7), RingSource::None, {"http://example.com/ring"},
       {"alert-autoanswer"}},
      {"parameters without a URI count", "Alert-Info: info=alert-autoanswer;delay=3\r\n", std::nullopt, std::nullopt,
       Duration::from_secs(3), RingSource::None, {}, {"alert-autoanswer"}},
      {"an unreadable delay is no delay", "Alert-Info: <http://example.com/r>;info=alert-autoanswer;delay=x\r\n",
       std::nullopt, std::nullopt, Duration::zero(), RingSource::None, {"http://example.com/r"}, {"alert-autoanswer"}},
      {"the external URN continued", "Alert-Info: <urn:alert:source:external:carrier>\r\n", std::nullopt, std::nullopt,
       std::nullopt, RingSource::External, {"urn:alert:source:external:carrier"}, {}},
      {"internal then external: the first", "Alert-Info: <URN:Alert:Source:Internal>, <urn:alert:source:external>\r\n",
       std::nullopt, std::nullopt, std::nullopt, RingSource::Internal,
       {"URN:Alert:Source:Internal", "urn:alert:source:external"}, {}},
      {"an info value names the source", "Alert-Info: <http://example.com/r>;info=Alert-External, <http://x/y>;info=internal\r\n",
       std::nullopt, std::nullopt, std::nullopt, RingSource::External, {"http://example.com/r", "http://x/y"},
       {"Alert-External", "internal"}},
      {"an empty info is left out", "Alert-Info: <http://example.com/r>;info=;info=\"\"\r\n", std::nullopt, std::nullopt,
       std::nullopt, RingSource::None, {"http://example.com/r"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = caller_presentation_unverified(invite(c.fields));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->answer_mode, c.answer_mode);
    EXPECT_EQ(identity->priv_answer_mode, c.priv_answer_mode);
    // Compares optionals, so an expected zero does not match an empty value.
    EXPECT_EQ(identity->answer_after, c.answer_after);
    EXPECT_EQ(identity->ring_source, c.ring_source);
    EXPECT_EQ(identity->alert_info, c.alert_info);
    EXPECT_EQ(identity->alert_info_params, c.alert_info_params);
  }
}

TEST(CallerPresentation, NoRecordWithoutFromToOrCallId) {
  const std::string good = invite_text("");
  const struct {
    const char* name;
    // The rows hold text, not messages, because a broken INVITE may already be refused by the
    // parser.
    std::string text;
    bool record;
  } cases[] = {
      {"a whole INVITE", good, true},
      {"no Call-ID", invite_text("", "<sip:alice@atlanta.example.com>;tag=1", ""), false},
      {"an unreadable From", invite_text("", "\"Alice <sip:alice@atlanta.example.com>;tag=1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handed to the parser for the header fields and declared before message, so it outlives the
    // message read from it.
    std::vector<sip::HeaderField> fields;
    auto message = sip::RawMessage::parse_default(c.text, fields);
    // A broken INVITE may fail here or parse and then give no record; both outcomes pass. The
    // whole INVITE must get through both steps.
    if (!message) {
      EXPECT_FALSE(c.record) << "only a broken INVITE may fail to parse";
      continue;
    }
    // Trusted on purpose of the check: a missing record then cannot be put down to lack of trust.
    EXPECT_EQ(caller_presentation(*message, true).has_value(), c.record);
  }
}

// Each field the presentation reads, once with its name as usually written
// and then lower-cased, upper-cased and in mixed case: the four INVITEs give
// the same record. The first row, with the usual names, must read every
// field, so that a record left empty cannot pass as equal.
TEST(CallerPresentation, FieldNamesInAnyLetterCase) {
  const struct {
    // Kept apart from the value because only the name is respelled; the values go out unchanged in
    // each spelling.
    std::string name;
    std::string value;
  } fields[] = {
      {"P-Asserted-Identity", "\"Carol\" <sip:+15551230000@example.com;verstat=TN-Validation-Failed>"},
      {"Remote-Party-ID", "<sip:r@example.com>;party=calling"},
      {"Privacy", "user;critical"},
      {"Diversion", "<sip:desk@example.com>;reason=busy;counter=2"},
      {"History-Info", "<sip:bob@example.com>;index=1"},
      {"Answer-Mode", "Manual;require"},
      {"Priv-Answer-Mode", "Other-Mode"},
      {"Alert-Info", "<urn:alert:source:external>;info=alert-autoanswer;delay=9"},
      {"Call-Info", "<http://example.com/a>;answer-after=5"},
  };
  // Puts all the fields into one INVITE, with each name passed through spell, and returns the
  // record. The auto parameter accepts both the lambda below and the function pointers of the
  // table.
  const auto written = [&](auto spell) {
    std::string text;
    for (const auto& field : fields) text += spell(field.name) + ": " + field.value + "\r\n";
    return caller_presentation(invite(text), true);
  };
  const auto usual = written([](std::string name) { return name; });
  ASSERT_TRUE(usual);
  ASSERT_EQ(usual->asserted.size(), 1u);
  // The verstat can come only from the P-Asserted-Identity value here, so it also shows that the
  // URI parameters of that field were read.
  EXPECT_EQ(usual->verstat, Verstat::Failed);
  EXPECT_EQ(usual->remote_party.size(), 1u);
  EXPECT_TRUE(usual->privacy.user && usual->privacy.critical);
  EXPECT_EQ(usual->diversions.size(), 1u);
  EXPECT_EQ(usual->history.size(), 1u);
  EXPECT_EQ(usual->answer_mode, (AnswerModeField{AnswerMode::Manual, "", true}));
  EXPECT_EQ(usual->priv_answer_mode, (AnswerModeField{AnswerMode::Other, "Other-Mode", false}));
  EXPECT_EQ(usual->ring_source, RingSource::External);
  EXPECT_EQ(usual->alert_info, std::vector<std::string>{"urn:alert:source:external"});
  // Alert-Info offers 9 seconds and Call-Info 5, and the shorter wins. Neither answer mode is
  // Auto, which would have given zero. If Call-Info were not read the result would be 9.
  EXPECT_EQ(usual->answer_after, Duration::from_secs(5));

  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture. Each gets its own
    // copy of the name and may change it in place.
    std::string (*spell)(std::string);
  } spellings[] = {
      {"lower case", [](std::string name) { for (char& c : name) c = static_cast<char>(std::tolower(c)); return name; }},
      {"upper case", [](std::string name) { for (char& c : name) c = static_cast<char>(std::toupper(c)); return name; }},
      {"mixed case", [](std::string name) {
         for (size_t i = 0; i < name.size(); i += 2) name[i] = static_cast<char>(std::tolower(name[i]));
         return name;
       }},
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    const auto read = written(spelling.spell);
    // Must hold before the comparisons below dereference the record.
    ASSERT_TRUE(read);
    // From here on the expected side is the record read with the usual names, so changing a value
    // in the table needs no change in these lines.
    EXPECT_EQ(read->asserted, usual->asserted);
    EXPECT_EQ(read->verstat, usual->verstat);
    EXPECT_EQ(read->remote_party, usual->remote_party);
    EXPECT_EQ(read->privacy, usual->privacy);
    EXPECT_EQ(read->diversions, usual->diversions);
    EXPECT_EQ(read->history, usual->history);
    EXPECT_EQ(read->answer_mode, usual->answer_mode);
    EXPECT_EQ(read->priv_answer_mode, usual->priv_answer_mode);
    EXPECT_EQ(read->ring_source, usual->ring_source);
    EXPECT_EQ(read->alert_info, usual->alert_info);
    EXPECT_EQ(read->alert_info_params, usual->alert_info_params);
    EXPECT_EQ(read->answer_after, usual->answer_after);
  }
}

}  // namespace
}  // namespace tavrin::ua
