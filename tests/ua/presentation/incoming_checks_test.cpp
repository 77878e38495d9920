// The checks of received requests: option tags of Require this end does not
// take, bodies that must be understood and cannot be (the exact 415 with its
// one field), and the Event of a NOTIFY about a REFER.
#include "ua/incoming_checks.hpp"

#include <gtest/gtest.h>

#include "presentation_support.hpp"
#include "ua/request_dispatch.hpp"

namespace tavrin::ua {
namespace {

using test::invite;

// `extra` holds whole header lines ending in CRLF. The text from invite_text ends with an empty
// body, so everything from its "Content-Length: 0" on is replaced by the real length, the blank
// line and `body`. The length is computed from `body`, so header and body agree when the message
// is parsed. std::string::replace throws if the searched text is not found, so a changed ending in
// invite_text shows at once.
sip::RawMessage with_body(std::string_view extra, std::string_view body) {
  std::string text = test::invite_text(extra);
  text.replace(text.find("Content-Length: 0\r\n\r\n"), std::string::npos,
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  return tavrin::test::parse_message(text);
}

// The expected list keeps the order and the repetitions of the message: x-foo in two Require
// fields comes back twice. Tags are compared whole and without regard to case, so TIMER is taken
// while timer-and-more-x, which only begins with a known tag, is not. The two flags decide on gruu
// and siprec independently: with gruu allowed, siprec is still refused.
TEST(IncomingChecks, UnsupportedOptionTags) {
  const struct {
    const char* name;
    std::string fields;
    bool gruu;
    bool siprec;
    std::vector<std::string> unsupported;
  } cases[] = {
      {"supported tags in capitals", "Require: TIMER, 100REL\r\n", false, false, {}},
      {"every tag taken always", "Require: timer, 100rel, replaces, answermode, norefersub\r\n", false, false, {}},
      {"a tag named twice is listed twice", "Require: timer, x-foo\r\nRequire: x-foo\r\n", false, false, {"x-foo", "x-foo"}},
      {"empty elements skipped, white space trimmed", "Require: ,  x-bar ,\r\n", false, false, {"x-bar"}},
      {"16 bytes beginning with a tag", "Require: timer-and-more-x\r\n", false, false, {"timer-and-more-x"}},
      {"gruu without an instance id", "Require: gruu\r\n", false, false, {"gruu"}},
      {"gruu with one", "Require: gruu\r\n", true, false, {}},
      {"siprec only when recording sessions are taken", "Require: siprec\r\n", true, false, {"siprec"}},
      {"siprec taken", "Require: siprec\r\n", false, true, {}},
      {"no Require", "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsupported_option_tags(invite(c.fields), c.gruu, c.siprec), c.unsupported);
  }
  // The separator goes between elements only, so one element comes back bare and an empty span
  // gives an empty string.
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(join_with_comma(three), "a, b, c");
  EXPECT_EQ(join_with_comma(std::span(three).first(1)), "a");
  EXPECT_EQ(join_with_comma({}), "");
}

// The encoding is judged before the type: a gzip body without Content-Type is refused with
// Accept-Encoding, not Accept. Handling counts as required unless Content-Disposition says
// optional, in any case of letters, and an empty body passes whatever its fields say.
TEST(IncomingChecks, BodyDisposition) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
  const struct {
    const char* name;
    std::string fields;
    std::string body;
    std::optional<std::pair<std::string, std::string>> refusal;  // the 415's one field
  } cases[] = {
      {"SDP", "Content-Type: application/sdp\r\n", sdp, std::nullopt},
      {"SDP in capitals with parameters", "Content-Type: Application/SDP;charset=utf-8\r\n", sdp, std::nullopt},
      {"SDP without Content-Type", "", sdp, std::pair{"Accept", "application/sdp"}},
      {"another type", "Content-Type: text/plain\r\n", "hello", std::pair{"Accept", "application/sdp"}},
      {"gzip encoded", "Content-Type: application/sdp\r\nContent-Encoding: gzip\r\n", sdp,
       std::pair{"Accept-Encoding", "identity"}},
      {"gzip encoded without a type: the encoding first", "Content-Encoding: identity, gzip\r\n", sdp,
       std::pair{"Accept-Encoding", "identity"}},
      {"identity encoding in any case", "Content-Type: application/sdp\r\nContent-Encoding: IDENTITY\r\n", sdp,
       std::nullopt},
      {"gzip whose handling is optional", "Content-Encoding: gzip\r\nContent-Disposition: session;handling=optional\r\n",
       sdp, std::nullopt},
      {"another type whose handling is optional", "Content-Type: text/plain\r\nContent-Disposition: render; HANDLING=Optional\r\n",
       "hello", std::nullopt},
      {"handling required", "Content-Type: text/plain\r\nContent-Disposition: render;handling=required\r\n", "hello",
       std::pair{"Accept", "application/sdp"}},
      {"an empty body whatever the type says", "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = check_body_disposition(with_body(c.fields, c.body));
    // This must stop the test on a mismatch, because the lines below read both optionals after
    // testing just one of them.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 415);
    // Exactly one field, so a refusal never names both Accept and Accept-Encoding; the assertion
    // also guards the indexing that follows.
    ASSERT_EQ(refusal->headers.size(), 1u);
    EXPECT_EQ(refusal->headers[0].name, c.refusal->first);
    EXPECT_EQ(refusal->headers[0].value, c.refusal->second);
  }
}

// The two functions are independent: "refers;id=3" is not a refer event, yet its id is still read
// as 3. An id must be a whole decimal number that fits 32 bits: 4294967295 is read, 4294967296
// gives none, and so does 12a with its trailing letter. A leading plus with digits is accepted, a
// minus is not. Of two Event fields the first one counts.
TEST(IncomingChecks, ReferEventAndItsId) {
  const struct {
    std::string fields;
    bool refer;
    std::optional<uint32_t> id;
  } cases[] = {
      {"Event: refer;id=4711\r\n", true, 4711},
      {"Event: Refer\r\n", true, std::nullopt},
      {"o: REFER ; id=\"93809824\"\r\n", true, 93809824},
      {"Event: refer;id=4294967295\r\n", true, 4294967295u},
      {"Event: refer;id=4294967296\r\n", true, std::nullopt},
      {"Event: refer;id=+7\r\n", true, 7},
      {"Event: refer;id=-7\r\n", true, std::nullopt},
      {"Event: refer;id=+\r\n", true, std::nullopt},
      {"Event: refer;id=12a\r\n", true, std::nullopt},
      {"Event: refers;id=3\r\n", false, 3},
      {"Event: dialog\r\nEvent: refer\r\n", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const sip::RawMessage message = invite(c.fields);
    EXPECT_EQ(is_refer_event(message), c.refer);
    EXPECT_EQ(refer_event_id(message), c.id);
  }
}

}  // namespace
}  // namespace tavrin::ua
