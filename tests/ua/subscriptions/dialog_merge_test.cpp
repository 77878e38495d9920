// Merging dialog-info documents into the dialogs a subscription watches: a
// table of held lists and documents (full and partial, repeated ids,
// terminated dialogs, stale and out-of-sequence versions) with the list,
// version and outcome each leaves, and the 512-dialog bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ua/subscription.hpp"

namespace tavrin::ua {
namespace {

// A dialog by id and phase; `identity` fills the local identity, so that a
// case can show a later dialog does not inherit an earlier one's fields.
WatchedDialog dialog(std::string id, DialogPhase phase, std::optional<std::string> identity = std::nullopt) {
  WatchedDialog out;
  out.id = std::move(id);
  out.phase = phase;
  out.local.identity = std::move(identity);
  return out;
}

// The same dialog with the remote party's target set: a field past every
// other one, so that a dialog differing only there differs at its end.
WatchedDialog with_remote_target(WatchedDialog dialog, std::string target) {
  dialog.remote.target = std::move(target);
  return dialog;
}

DialogInfo document(uint32_t version, bool full, std::vector<WatchedDialog> dialogs) {
  DialogInfo out;
  out.version = version;
  out.full = full;
  out.dialogs = std::move(dialogs);
  return out;
}

struct MergeCase {
  const char* name;
  std::optional<uint32_t> held_version;
  std::vector<WatchedDialog> held;
  DialogInfo document;
  std::vector<WatchedDialog> expected;
  std::optional<uint32_t> expected_version;
  bool taken;
  bool missed;
};

TEST(DialogMerge, HeldListsAndDocuments) {
  using enum DialogPhase;
  const std::vector<MergeCase> cases = {
      {"a full document replaces the list, in its own order",
       5, {dialog("a", Confirmed, "sip:a@example.com"), dialog("b", Early)},
       document(6, true, {dialog("b", Confirmed), dialog("c", Trying)}),
       {dialog("b", Confirmed), dialog("c", Trying)}, 6, true, false},
      {"a full document's later dialog of the same id replaces its earlier one",
       std::nullopt, {dialog("x", Trying, "sip:x@example.com")},
       document(1, true, {dialog("x", Early), dialog("y", Early), dialog("x", Confirmed)}),
       {dialog("x", Confirmed), dialog("y", Early)}, 1, true, false},
      {"a full document repeating the held list keeps it",
       5, {dialog("a", Confirmed, "sip:a@example.com"), dialog("b", Early)},
       document(6, true, {dialog("a", Confirmed, "sip:a@example.com"), dialog("b", Early)}),
       {dialog("a", Confirmed, "sip:a@example.com"), dialog("b", Early)}, 6, true, false},
      {"a full document's dialog in the same place, changed only in its last field, takes the change",
       5, {with_remote_target(dialog("a", Confirmed), "sip:old@example.com"), dialog("b", Early)},
       document(6, true, {with_remote_target(dialog("a", Confirmed), "sip:new@example.com"), dialog("b", Early)}),
       {with_remote_target(dialog("a", Confirmed), "sip:new@example.com"), dialog("b", Early)}, 6, true, false},
      {"a full document with no dialogs empties the list",
       2, {dialog("a", Confirmed), dialog("b", Early)},
       document(3, true, {}),
       {}, 3, true, false},
      {"terminated dialogs of a full document are not kept",
       2, {dialog("a", Confirmed)},
       document(3, true, {dialog("a", Terminated), dialog("b", Early)}),
       {dialog("b", Early)}, 3, true, false},
      {"a partial document removes only the dialogs it ends",
       5, {dialog("a", Confirmed), dialog("b", Early)},
       document(6, false, {dialog("a", Terminated)}),
       {dialog("b", Early)}, 6, true, false},
      {"a partial document replaces and appends",
       5, {dialog("a", Early), dialog("b", Early)},
       document(6, false, {dialog("c", Trying), dialog("a", Confirmed)}),
       {dialog("a", Confirmed), dialog("b", Early), dialog("c", Trying)}, 6, true, false},
      {"a partial document past the next version is merged and asks for full state",
       5, {dialog("a", Early)},
       document(9, false, {dialog("b", Early)}),
       {dialog("a", Early), dialog("b", Early)}, 9, true, true},
      {"a full document past the next version asks for nothing",
       5, {dialog("a", Early)},
       document(9, true, {dialog("b", Early)}),
       {dialog("b", Early)}, 9, true, false},
      {"a stale document changes nothing",
       5, {dialog("a", Early)},
       document(4, true, {}),
       {dialog("a", Early)}, 5, false, false},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WatchedDialog> dialogs = c.held;
    std::optional<uint32_t> version = c.held_version;
    const DialogInfoMerge merged = merge_dialog_info(dialogs, version, c.document);
    EXPECT_EQ(dialogs, c.expected);
    EXPECT_EQ(version, c.expected_version);
    EXPECT_EQ(merged.taken, c.taken);
    EXPECT_EQ(merged.missed, c.missed);
  }
}

TEST(DialogMerge, HoldsAtMost512Dialogs) {
  std::vector<WatchedDialog> many;
  for (int n = 0; n < 600; ++n) many.push_back(dialog("d" + std::to_string(n), DialogPhase::Early));

  // A full document of 600 keeps its first 512, over a longer held list.
  std::vector<WatchedDialog> dialogs = many;
  std::optional<uint32_t> version = 1;
  merge_dialog_info(dialogs, version, document(2, true, many));
  ASSERT_EQ(dialogs.size(), 512u);
  EXPECT_EQ(dialogs.front().id, "d0");
  EXPECT_EQ(dialogs.back().id, "d511");

  // A partial one appends nothing to a full list but still replaces.
  merge_dialog_info(dialogs, version,
                    document(3, false, {dialog("new", DialogPhase::Early), dialog("d7", DialogPhase::Confirmed)}));
  ASSERT_EQ(dialogs.size(), 512u);
  EXPECT_EQ(dialogs[7].phase, DialogPhase::Confirmed);
  EXPECT_EQ(std::ranges::count(dialogs, std::string("new"), &WatchedDialog::id), 0);
}

}  // namespace
}  // namespace tavrin::ua
