// Tests of reading dialog-info documents into one held document in turn:
// whatever the held one kept from the documents before (more or fewer
// dialogs, participants with or without each text, a document refused
// half-way), each read must give exactly what a fresh read gives. Runs a
// fixed sequence of shaped documents and 4,000 random ones, some damaged,
// each random one also read with its end tags spaced (`</state >`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support.hpp"
#include "support/seeded_draws.hpp"
#include "ua/documents/dialog_info.hpp"

namespace tavrin::ua {
namespace {

using test_support::SeededDraws;

void expect_same_document(const DialogInfo& got, const DialogInfo& want) {
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.full, want.full);
  EXPECT_EQ(got.entity, want.entity);
  ASSERT_EQ(got.dialogs.size(), want.dialogs.size());
  for (size_t i = 0; i < want.dialogs.size(); ++i) {
    SCOPED_TRACE("dialog " + std::to_string(i));
    const WatchedDialog& g = got.dialogs[i];
    const WatchedDialog& w = want.dialogs[i];
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.call_id, w.call_id);
    EXPECT_EQ(g.local_tag, w.local_tag);
    EXPECT_EQ(g.remote_tag, w.remote_tag);
    EXPECT_EQ(g.direction, w.direction);
    EXPECT_EQ(g.phase, w.phase);
    EXPECT_EQ(g.ended, w.ended);
    EXPECT_EQ(g.code, w.code);
    EXPECT_EQ(g.duration, w.duration);
    EXPECT_EQ(g.local, w.local);
    EXPECT_EQ(g.remote, w.remote);
  }
}

// Reads `body` fresh and into `held`; both must agree. Counts the outcome.
void read_both(std::string_view body, DialogInfo& held, size_t& accepted, size_t& refused) {
  const auto fresh = read_dialog_info(body);
  const auto into = read_dialog_info_into(body, held);
  ASSERT_EQ(into.has_value(), fresh.has_value()) << (fresh ? "fresh read accepts" : fresh.error().text);
  if (!fresh) {
    EXPECT_EQ(into.error(), fresh.error());
    ++refused;
    return;
  }
  expect_same_document(held, *fresh);
  ++accepted;
}

std::string root(std::string_view inside, std::string_view attributes = " version='1' state='full'") {
  return "<dialog-info xmlns='urn:ietf:params:xml:ns:dialog-info'" + std::string(attributes) + ">" +
         std::string(inside) + "</dialog-info>";
}

TEST(DialogInfoReuse, ShapedSequenceReadsAsFreshDocuments) {
  const std::string full_participants =
      "<dialog id='first-dialog-with-a-long-id' call-id='call-id-longer-than-sixteen' local-tag='local-tag-long-one'"
      " remote-tag='remote-tag-long-one' direction='initiator'>"
      "<state event='remote-bye' code='487'>terminated</state><duration>12</duration>"
      "<local><identity display='Alice Longer Display'>sip:alice@example.com</identity>"
      "<target uri='sip:alice@pc33.example.com'/></local>"
      "<remote><identity display='Bob Longer Display'>sip:bob@example.org</identity>"
      "<target uri='sip:bob@phone21.example.org'/></remote></dialog>";
  const std::vector<std::string> sequence = {
      root(full_participants + full_participants + full_participants, " version='1' state='full' entity='sip:a@b.c'"),
      // Fewer dialogs, each with only some of the texts the records held.
      root("<dialog id='b'><local><identity>sip:only-identity@example.com</identity></local></dialog>"
           "<dialog id='c'><remote><target uri='sip:only-target@example.com'/></remote></dialog>"),
      root(full_participants),
      // The same participants under the other context, and none at all.
      root("<dialog id='d'><remote><identity display='X'>sip:x@example.com</identity></remote>"
           "<local><target uri='sip:y@example.com'/></local></dialog><dialog id='e'/>"),
      root(full_participants),
      // Identity with a reference and display absent; target without uri.
      root("<dialog id='f'><local><identity>sip:&#x61;@example.com</identity><target/></local></dialog>"),
      root(full_participants + full_participants),
      // A dialog inside another takes its place.
      root("<dialog id='outer'><local><identity>sip:outer@example.com</identity></local>"
           "<dialog id='inner'><remote><identity>sip:inner@example.com</identity></remote></dialog></dialog>"),
      root(full_participants + full_participants),
      // Refused half-way through the second dialog, then read again.
      root(full_participants + "<dialog id='g'><local><identity>\xFF</identity></local></dialog>"),
      root("<dialog id='h'/>"),
      root(full_participants),
      root("<dialog call-id='no-id'/>"),
      "<presence/>",
      root(full_participants, " version='9' state='partial'"),
      root(""),
      root(full_participants),
      // Participants outside any dialog go nowhere.
      root("<local><identity>sip:stray@example.com</identity></local><dialog id='i'/>"),
      read_data_file("dialog_full.xml"),
      read_data_file("dialog_partial.xml"),
      read_data_file("dialog_rfc4235.xml"),
      read_data_file("dialog_trying.xml"),
      root(full_participants),
  };
  DialogInfo held;
  size_t accepted = 0, refused = 0;
  for (size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    read_both(sequence[i], held, accepted, refused);
  }
  EXPECT_EQ(accepted, sequence.size() - 3);
  EXPECT_EQ(refused, 3u);
}

// A random dialog: each attribute, state, duration and participant text
// present or not, some long enough to live outside the string itself, some
// with references.
std::string random_dialog(SeededDraws& draws, size_t n) {
  const auto text = [&](std::string_view stem) {
    std::string out(stem);
    out += std::to_string(draws.below(1000));
    if (draws.percent(40)) out += "-and-a-tail-past-sixteen-bytes";
    if (draws.percent(10)) out += "&amp;";
    return out;
  };
  std::string d = "<dialog";
  if (!draws.percent(3)) d += " id='" + text("d" + std::to_string(n)) + "'";
  if (draws.percent(60)) d += " call-id='" + text("c") + "'";
  if (draws.percent(50)) d += " local-tag='" + text("l") + "'";
  if (draws.percent(50)) d += " remote-tag='" + text("r") + "'";
  if (draws.percent(50)) d += draws.percent(50) ? " direction='initiator'" : " direction='recipient'";
  d += ">";
  if (draws.percent(70)) {
    d += "<state";
    if (draws.percent(30)) d += " event='rejected'";
    if (draws.percent(30)) d += " code='" + std::to_string(draws.between(50, 750)) + "'";
    static const char* const kPhases[] = {"trying", "early", "confirmed", "terminated", "odd"};
    d += std::string(">") + kPhases[draws.below(5)] + "</state>";
  }
  if (draws.percent(40)) d += "<duration>" + std::to_string(draws.below(100000)) + "</duration>";
  for (const char* side : {"local", "remote"}) {
    if (!draws.percent(60)) continue;
    d += std::string("<") + side + ">";
    if (draws.percent(70)) {
      d += "<identity";
      if (draws.percent(50)) d += " display='" + text("Name ") + "'";
      d += ">" + (draws.percent(80) ? text("sip:who") : std::string()) + "</identity>";
    }
    if (draws.percent(60)) d += draws.percent(85) ? "<target uri='" + text("sip:at") + "'/>" : "<target/>";
    d += std::string("</") + side + ">";
  }
  if (draws.percent(4)) d += "<dialog id='nested'><local><identity>sip:n@example.com</identity></local></dialog>";
  return d + "</dialog>";
}

// The document with a space before the `>` of every end tag (`</state >`):
// the same tokens, read by the tokenizer's general search for the tag's end
// rather than by the match of the innermost open name.
std::string spaced_end_tags(std::string_view body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t open = body.find("</", at);
    if (open == std::string_view::npos) break;
    size_t end = open + 2;
    while (end < body.size() && (std::isalnum(static_cast<unsigned char>(body[end])) != 0 || body[end] == '-')) ++end;
    out.append(body.substr(at, end - at));
    if (end < body.size() && body[end] == '>' && end > open + 2) out += ' ';
    at = end;
  }
  out.append(body.substr(std::min(at, body.size())));
  return out;
}

TEST(DialogInfoReuse, RandomDocumentsReadIntoOneHeldDocumentAsFresh) {
  const uint64_t seed = SeededDraws::announce_seed(0x64d1);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  SeededDraws draws(seed);
  DialogInfo held;
  size_t accepted = 0, refused = 0, compared_spaced = 0;
  constexpr size_t kRounds = 4000;
  for (size_t round = 0; round < kRounds; ++round) {
    std::string inside;
    const size_t dialogs = draws.below(6);
    for (size_t n = 0; n < dialogs; ++n) inside += random_dialog(draws, n);
    std::string body = root(inside, draws.percent(50) ? " version='2' state='full'" : " state='partial' entity='sip:e@x'");
    bool changed_byte = false;
    if (draws.percent(15) && !body.empty()) {
      // Damage: a cut, or one byte changed (a high byte makes a text not UTF-8).
      if (draws.percent(50)) {
        body.resize(draws.below(body.size()));
      } else {
        changed_byte = true;
        static const char kBytes[] = {'<', '>', '\'', '&', '/', '\xFF', ' '};
        body[draws.below(body.size())] = kBytes[draws.below(sizeof kBytes)];
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + body);
    read_both(body, held, accepted, refused);
    if (::testing::Test::HasFatalFailure()) return;
    // A changed byte may make a `</` of its own, which spacing would alter.
    if (!changed_byte) {
      const auto plain = read_dialog_info(body);
      const auto spaced = read_dialog_info(spaced_end_tags(body));
      ASSERT_EQ(spaced.has_value(), plain.has_value()) << spaced_end_tags(body);
      if (plain) {
        expect_same_document(*spaced, *plain);
      } else {
        EXPECT_EQ(spaced.error(), plain.error());
      }
      ++compared_spaced;
    }
  }
  EXPECT_EQ(accepted + refused, kRounds);
  EXPECT_GT(compared_spaced, kRounds * 8 / 10);
  EXPECT_GT(accepted, kRounds * 6 / 10);
  EXPECT_GT(refused, kRounds / 20);
}

}  // namespace
}  // namespace tavrin::ua
