// The subscription table: records filed and found by number, by the Call-ID
// and local tag a NOTIFY names (shared by forked siblings), by dialog, by
// client transaction and by account, the challenged marks, erasure through
// every index, and check() after each step (including records changed
// behind the table's back, which check() must report).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ua/subscription_table.hpp"
#include "ua/tables/table_checks.hpp"

namespace tavrin::ua {
namespace {

using tables::client;

Subscription subscription_of(AccountId account, std::string call_id, std::string local_tag) {
  Subscription record(SubscribeRequest::create(*sip::SipUri::parse("sip:bob@example.com"), "presence"), account);
  record.call_id = std::make_shared<const std::string>(std::move(call_id));
  record.local_tag = std::move(local_tag);
  return record;
}

constexpr dialog::DialogHandle kDialog{4, 2};
constexpr dialog::DialogHandle kOtherDialog{5, 1};

TEST(SubscriptionTable, FilesFindsAndErasesThroughEveryIndex) {
  SubscriptionTable table;
  EXPECT_CHECKED(table);
  const SubscriptionId first = table.insert(subscription_of(1, "call-a", "tag-a"));
  // A sibling made for a second notifier of the same SUBSCRIBE.
  const SubscriptionId sibling = table.insert(subscription_of(1, "call-a", "tag-a"));
  const SubscriptionId other = table.insert(subscription_of(2, "call-b", "tag-b"));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(other, 2u);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.ids(), (std::vector<SubscriptionId>{first, sibling, other}));
  EXPECT_CHECKED(table);

  // By the Call-ID and local tag of a NOTIFY, and by account.
  EXPECT_EQ(table.named_by("call-a", "tag-a"), (std::vector<SubscriptionId>{first, sibling}));
  EXPECT_EQ(table.named_by("call-a", "tag-b"), std::vector<SubscriptionId>{});
  EXPECT_EQ(table.of_account(1), (std::vector<SubscriptionId>{first, sibling}));
  EXPECT_EQ(table.accounts(), (std::vector<AccountId>{1, 2}));

  // A new identity moves the record to its new key.
  table.set_identity(other, std::make_shared<const std::string>("call-c"), "tag-c");
  EXPECT_EQ(table.named_by("call-b", "tag-b"), std::vector<SubscriptionId>{});
  EXPECT_EQ(table.named_by("call-c", "tag-c"), std::vector<SubscriptionId>{other});
  EXPECT_EQ(*table.find(other)->call_id, "call-c");
  EXPECT_CHECKED(table);

  // By dialog: whether a subscription other than the one asking holds it.
  table.set_dialog(first, kDialog);
  EXPECT_FALSE(table.dialog_held_by_other(first, kDialog));
  EXPECT_TRUE(table.dialog_held_by_other(sibling, kDialog));
  table.set_dialog(sibling, kDialog);
  EXPECT_TRUE(table.dialog_held_by_other(first, kDialog));
  table.set_dialog(sibling, kOtherDialog);
  EXPECT_FALSE(table.dialog_held_by_other(first, kDialog));
  EXPECT_TRUE(table.dialog_held_by_other(first, kOtherDialog));
  table.set_dialog(sibling, std::nullopt);
  EXPECT_FALSE(table.dialog_held_by_other(first, kOtherDialog));
  table.set_dialog(sibling, kDialog);
  EXPECT_CHECKED(table);

  // By transaction.
  table.track(client(1), first);
  table.track(client(2), sibling);
  table.track(client(2), first);
  table.track(client(3), 9);
  EXPECT_EQ(table.of_transaction(client(1)), first);
  EXPECT_EQ(table.of_transaction(client(2)), first);
  EXPECT_EQ(table.of_transaction(client(3)), std::nullopt);
  table.track(client(4), other);
  table.untrack_all(other);
  EXPECT_EQ(table.of_transaction(client(4)), std::nullopt);
  table.track(client(5), sibling);
  table.untrack(client(5));
  EXPECT_EQ(table.of_transaction(client(5)), std::nullopt);
  table.track(client(6), sibling);
  EXPECT_CHECKED(table);

  // Marks.
  table.wait_for_stream(sibling, client(6));
  table.hold_challenge(first, tables::unauthorized("SUBSCRIBE"));
  EXPECT_TRUE(table.any_waiting());
  EXPECT_EQ(table.challenged(), (std::vector<SubscriptionId>{first, sibling}));
  table.find(sibling)->resend_waiting.reset();
  EXPECT_FALSE(table.any_waiting());
  EXPECT_EQ(table.challenged(), std::vector<SubscriptionId>{first});
  EXPECT_CHECKED(table);

  // The first subscription is in every index: its key (shared with the
  // sibling), its dialog (shared too), two transactions, its account, a mark.
  table.erase(first);
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_EQ(table.named_by("call-a", "tag-a"), std::vector<SubscriptionId>{sibling});
  EXPECT_FALSE(table.dialog_held_by_other(sibling, kDialog));
  EXPECT_EQ(table.of_transaction(client(1)), std::nullopt);
  EXPECT_EQ(table.of_transaction(client(2)), std::nullopt);
  EXPECT_EQ(table.of_transaction(client(6)), sibling);
  EXPECT_EQ(table.of_account(1), std::vector<SubscriptionId>{sibling});
  EXPECT_TRUE(table.challenged().empty());
  EXPECT_CHECKED(table);
  table.erase(first);
  EXPECT_CHECKED(table);

  // The last of a key, a dialog and an account leave no entry behind.
  table.erase(sibling);
  EXPECT_EQ(table.named_by("call-a", "tag-a"), std::vector<SubscriptionId>{});
  EXPECT_FALSE(table.dialog_held_by_other(first, kDialog));
  EXPECT_EQ(table.accounts(), std::vector<AccountId>{2});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.insert(subscription_of(1, "call-d", "tag-d")), 3u);
  EXPECT_CHECKED(table);
}

// Six siblings under one Call-ID and local tag, filed and dropped in an
// order that crosses from the few a key holds in place to the many it
// spills, and back: after each step the key names exactly the held ones,
// ascending.
TEST(SubscriptionTable, AKeyNamesEverySiblingAcrossItsGrowth) {
  SubscriptionTable table;
  for (int n = 0; n < 6; ++n) table.insert(subscription_of(1, "call-a", "tag-a"));
  const SubscriptionId other = table.insert(subscription_of(1, "call-b", "tag-b"));
  EXPECT_EQ(table.named_by("call-a", "tag-a"), (std::vector<SubscriptionId>{0, 1, 2, 3, 4, 5}));
  struct Step {
    const char* what;
    SubscriptionId id;
    bool erase;  // else moved away to call-b
    std::vector<SubscriptionId> named;
  };
  const Step steps[] = {
      {"a middle one erased", 2, true, {0, 1, 3, 4, 5}},
      {"the first moved away", 0, false, {1, 3, 4, 5}},
      {"down to three", 4, true, {1, 3, 5}},
      {"down to two", 1, true, {3, 5}},
      {"the last erased", 5, true, {3}},
      {"none left", 3, true, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.erase) {
      table.erase(step.id);
    } else {
      table.set_identity(step.id, std::make_shared<const std::string>("call-b"), "tag-b");
    }
    EXPECT_EQ(table.named_by("call-a", "tag-a"), step.named);
    EXPECT_CHECKED(table);
  }
  EXPECT_EQ(table.named_by("call-b", "tag-b"), (std::vector<SubscriptionId>{0, other}));

  // Filed again past the few held in place, lower numbers landing ahead of
  // those held (new numbers go on from the last one given).
  for (int n = 0; n < 3; ++n) table.insert(subscription_of(1, "call-a", "tag-a"));
  EXPECT_EQ(table.named_by("call-a", "tag-a"), (std::vector<SubscriptionId>{7, 8, 9}));
  table.set_identity(other, std::make_shared<const std::string>("call-a"), "tag-a");
  EXPECT_EQ(table.named_by("call-a", "tag-a"), (std::vector<SubscriptionId>{6, 7, 8, 9}));
  table.set_identity(0, std::make_shared<const std::string>("call-a"), "tag-a");
  EXPECT_EQ(table.named_by("call-a", "tag-a"), (std::vector<SubscriptionId>{0, 6, 7, 8, 9}));
  EXPECT_EQ(table.named_by("call-b", "tag-b"), std::vector<SubscriptionId>{});
  EXPECT_CHECKED(table);
}

// 30,000 seeded steps of insert, erase and new identity over 600 Call-ID
// and tag pairs, against a plain map of the same lists: the table grows to
// some thousands of records (its key index doubling several times), shrinks
// to none and grows again, so that keys are dropped from every place of
// the index's probe runs, the last of them included. After each step the
// keys the step touched name what the model holds; every 500 steps every
// key does, and check() passes.
TEST(SubscriptionTable, KeysNameTheirSubscriptionsThroughGrowthAndErasure) {
  SubscriptionTable table;
  std::map<std::pair<std::string, std::string>, std::set<SubscriptionId>> model;
  std::map<SubscriptionId, std::pair<std::string, std::string>> held;
  std::mt19937 random(4235);
  const auto key_of = [&](uint32_t n) {
    return std::pair<std::string, std::string>("c" + std::to_string(n % 300) + "@host.example", "t" + std::to_string(n / 300 % 2));
  };
  const auto named = [&](const std::pair<std::string, std::string>& key) {
    auto found = model.find(key);
    return found == model.end() ? std::vector<SubscriptionId>{}
                                : std::vector<SubscriptionId>(found->second.begin(), found->second.end());
  };
  size_t inserted = 0;
  size_t erased = 0;
  size_t moved = 0;
  size_t emptied = 0;
  for (int step = 0; step < 30000; ++step) {
    // Phases: mostly growing, then mostly shrinking to none, then growing.
    const int phase = step < 12000 ? 0 : (step < 26000 ? 1 : 0);
    const uint32_t roll = random() % 100;
    std::pair<std::string, std::string> touched = key_of(random());
    std::optional<std::pair<std::string, std::string>> left;
    if (held.empty() || roll < (phase == 0 ? 60u : 20u)) {
      const SubscriptionId id = table.insert(subscription_of(1, touched.first, touched.second));
      model[touched].insert(id);
      held[id] = touched;
      ++inserted;
    } else {
      auto pick = held.lower_bound(static_cast<SubscriptionId>(random() % (held.rbegin()->first + 1)));
      if (pick == held.end()) pick = held.begin();
      const SubscriptionId id = pick->first;
      left = pick->second;
      model[*left].erase(id);
      if (model[*left].empty()) model.erase(*left);
      if (roll % 3 == 0) {
        table.set_identity(id, std::make_shared<const std::string>(touched.first), touched.second);
        model[touched].insert(id);
        pick->second = touched;
        ++moved;
      } else {
        table.erase(id);
        held.erase(pick);
        ++erased;
        if (held.empty()) ++emptied;
      }
    }
    ASSERT_EQ(table.named_by(touched.first, touched.second), named(touched)) << "step " << step;
    if (left) {
      ASSERT_EQ(table.named_by(left->first, left->second), named(*left)) << "step " << step;
    }
    if (step % 500 == 499) {
      for (uint32_t n = 0; n < 600; ++n) {
        const auto key = key_of(n);
        ASSERT_EQ(table.named_by(key.first, key.second), named(key)) << "step " << step << " key " << n;
      }
      EXPECT_CHECKED(table);
    }
  }
  EXPECT_EQ(table.size(), held.size());
  EXPECT_EQ(inserted + moved + erased, 30000u);
  EXPECT_GT(inserted, 12000u);
  EXPECT_GT(erased, 8000u);
  EXPECT_GT(moved, 4000u);
  EXPECT_GE(emptied, 1u);
}

TEST(SubscriptionTable, CheckFindsFieldsChangedBehindItsBack) {
  struct Case {
    const char* name;
    void (*change)(Subscription&);
    const char* fault;
  };
  const Case cases[] = {
      {"local tag", [](Subscription& record) { record.local_tag = "other"; },
       "subscriptions: the record is not under its Call-ID and local tag (subscription 0)"},
      {"Call-ID", [](Subscription& record) { record.call_id = std::make_shared<const std::string>("x"); },
       "subscriptions: the record is not under its Call-ID and local tag (subscription 0)"},
      {"dialog", [](Subscription& record) { record.dialog = kDialog; },
       "subscriptions: the record is not under its dialog (subscription 0)"},
      {"account", [](Subscription& record) { record.account = 7; },
       "subscriptions: the record is not under its account (subscription 0)"},
      {"challenge", [](Subscription& record) { record.challenge = tables::unauthorized("SUBSCRIBE"); },
       "subscriptions: a challenged record is not marked (subscription 0)"},
      {"resend", [](Subscription& record) { record.resend_waiting = client(1); },
       "subscriptions: a challenged record is not marked (subscription 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionTable table;
    const SubscriptionId id = table.insert(subscription_of(1, "call-a", "tag-a"));
    EXPECT_CHECKED(table);
    c.change(*table.find(id));
    auto checked = table.check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.fault);
  }
}

}  // namespace
}  // namespace tavrin::ua
