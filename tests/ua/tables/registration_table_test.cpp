// RegistrationTable: accounts inserted, found and erased through every index
// (user part, transport, own stream connection, REGISTER transaction, stream
// wait, held REGISTER, challenge mark, owed refresh, broken flow, probe),
// with check() after each step, check() catching an indexed field
// changed behind the table's back, prefetch leaving every record and
// index as it found them, and a seeded run of 4,000 REGISTER transaction
// steps checked against a map after each.
#include "ua/registration_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tavrin::ua {
namespace {

using transaction::TransactionId;
using transaction::TransactionKind;

sip::SipUri uri(std::string_view text) { return *sip::SipUri::parse(text); }
util::SocketAddress address(std::string_view text) { return *util::SocketAddress::parse(text); }
TransactionId register_transaction(uint32_t index) {
  return TransactionId::of(TransactionKind::NonInviteClient, transaction::SlotHandle{index, 1});
}

// An account of `user` whose requests leave on `transport`; with a stream
// protocol, its own connection goes to 192.0.2.1:5061.
Account account(std::string_view user, uint32_t transport,
                std::optional<sip::TransportProtocol> stream = std::nullopt) {
  std::string name(user);
  return Account::create(uri("sip:" + name + "@example.com"), uri("sip:" + name + "@192.0.2.10:5060"),
                         uri("sip:example.com"), address("192.0.2.1:5061"), transport, stream,
                         util::Duration::zero());
}

void expect_sound(const RegistrationTable& table, std::string_view step) {
  auto checked = table.check();
  EXPECT_TRUE(checked.has_value()) << step << ": " << (checked ? "" : checked.error());
}

TEST(RegistrationTable, InsertFindEraseThroughEveryIndex) {
  RegistrationTable table;
  table.insert(3, account("carol", 7, sip::TransportProtocol::Tcp), Registration{});
  table.insert(1, account("alice", 7), Registration{});
  table.insert(2, account("bob", 8), Registration{});
  expect_sound(table, "three accounts");
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.ids(), (std::vector<AccountId>{1, 2, 3}));
  ASSERT_NE(table.account(2), nullptr);
  EXPECT_EQ(table.account(2)->aor.text(), "sip:bob@example.com");
  ASSERT_NE(table.registration(2), nullptr);
  EXPECT_EQ(table.account(9), nullptr);
  EXPECT_EQ(table.registration(9), nullptr);

  const sip::SipUri bob = uri("sip:bob@example.com");
  EXPECT_EQ(table.named(&bob, nullptr), (std::vector<AccountId>{2}));
  EXPECT_EQ(table.on_transport(7), (std::vector<AccountId>{1, 3}));
  EXPECT_EQ(table.on_transport(8), (std::vector<AccountId>{2}));
  EXPECT_TRUE(table.on_transport(9).empty());
  EXPECT_EQ(table.on_stream(sip::TransportProtocol::Tcp, address("192.0.2.1:5061")), (std::vector<AccountId>{3}));
  EXPECT_TRUE(table.on_stream(sip::TransportProtocol::Tls, address("192.0.2.1:5061")).empty());
  EXPECT_EQ(table.on_connection(8, sip::TransportProtocol::Tcp, address("192.0.2.1:5061")),
            (std::vector<AccountId>{2, 3}));

  // Account 3 gets an entry in every index.
  table.registration(3)->in_flight = register_transaction(30);
  table.assign_register(register_transaction(30), 3);
  table.assign_register(register_transaction(31), 3);
  table.start_stream_wait(3, util::Instant::from_offset(util::Duration::from_nanos(5)));
  table.set_register_waiting(3, register_transaction(31));
  table.note_challenged(3);
  table.set_register_owed(3, true);
  table.add_probe(register_transaction(32), Probe{4, 3, util::Instant::from_offset(util::Duration::from_nanos(6))});
  expect_sound(table, "account 3 in every index");
  EXPECT_EQ(table.register_owner(register_transaction(31)), 3u);
  EXPECT_EQ(table.stream_wait(3), util::Instant::from_offset(util::Duration::from_nanos(5)));
  EXPECT_EQ(table.stream_waiting(), (std::vector<AccountId>{3}));
  EXPECT_TRUE(table.waiting_registers().contains(3));
  EXPECT_TRUE(table.challenged().contains(3));
  EXPECT_EQ(table.owed_on(7), (std::vector<AccountId>{3}));
  EXPECT_TRUE(table.owed_on(8).empty());
  ASSERT_NE(table.probe(register_transaction(32)), nullptr);
  EXPECT_EQ(table.probe(register_transaction(32))->probe, 4u);
  // Its own stream breaks: it waits for it no longer and is marked.
  table.note_flow_broken(3);
  table.note_flow_broken(9);  // no such account
  expect_sound(table, "flow broken");
  EXPECT_FALSE(table.stream_wait(3));
  EXPECT_EQ(table.broken_flows(), (std::set<AccountId>{3}));

  table.erase(3);
  expect_sound(table, "account 3 erased");
  EXPECT_FALSE(table.contains(3));
  const sip::SipUri carol = uri("sip:carol@example.com");
  EXPECT_TRUE(table.named(&carol, nullptr).empty());
  EXPECT_EQ(table.on_transport(7), (std::vector<AccountId>{1}));
  EXPECT_TRUE(table.on_stream(sip::TransportProtocol::Tcp, address("192.0.2.1:5061")).empty());
  EXPECT_FALSE(table.register_owner(register_transaction(30)));
  EXPECT_FALSE(table.register_owner(register_transaction(31)));
  EXPECT_FALSE(table.stream_wait(3));
  EXPECT_TRUE(table.waiting_registers().empty());
  EXPECT_TRUE(table.challenged().empty());
  EXPECT_TRUE(table.owed_on(7).empty());
  EXPECT_TRUE(table.broken_flows().empty());
  // A probe ends with its transaction, not with its account.
  EXPECT_NE(table.probe(register_transaction(32)), nullptr);
  table.erase_probe(register_transaction(32));
  EXPECT_EQ(table.probe(register_transaction(32)), nullptr);

  table.erase(1);
  table.erase(2);
  table.erase(2);
  expect_sound(table, "empty");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.on_transport(7).empty());
  EXPECT_TRUE(table.on_transport(8).empty());
}

TEST(RegistrationTable, IndexedFieldsMoveTheirEntries) {
  RegistrationTable table;
  table.insert(1, account("alice", 7, sip::TransportProtocol::Tls), Registration{});
  table.insert(2, account("bob", 7), Registration{});

  table.set_transport(1, 9);
  expect_sound(table, "transport moved");
  EXPECT_EQ(table.on_transport(7), (std::vector<AccountId>{2}));
  EXPECT_EQ(table.on_transport(9), (std::vector<AccountId>{1}));

  table.set_address(1, address("198.51.100.2:5061"));
  expect_sound(table, "address moved");
  EXPECT_TRUE(table.on_stream(sip::TransportProtocol::Tls, address("192.0.2.1:5061")).empty());
  EXPECT_EQ(table.on_stream(sip::TransportProtocol::Tls, address("198.51.100.2:5061")), (std::vector<AccountId>{1}));
  // An account without a stream protocol has no own connection to file.
  table.set_address(2, address("198.51.100.2:5061"));
  EXPECT_EQ(table.on_stream(sip::TransportProtocol::Tls, address("198.51.100.2:5061")), (std::vector<AccountId>{1}));

  table.set_contact(1, uri("sip:alias@192.0.2.10:5060"));
  expect_sound(table, "contact replaced");
  const sip::SipUri alias = uri("sip:alias@192.0.2.10");
  const sip::SipUri alice = uri("sip:alice@example.com");
  EXPECT_EQ(table.named(&alias, nullptr), (std::vector<AccountId>{1}));
  EXPECT_EQ(table.named(&alice, nullptr), (std::vector<AccountId>{1})) << "still filed by its address of record";

  table.set_register_owed(2, true);
  table.set_register_owed(2, false);
  table.set_register_waiting(2, register_transaction(5));
  table.set_register_waiting(2, std::nullopt);
  expect_sound(table, "marks set and cleared");
  EXPECT_TRUE(table.owed_on(7).empty());
  EXPECT_FALSE(table.registration(2)->register_owed);
  EXPECT_FALSE(table.registration(2)->waiting_for_stream);
  EXPECT_TRUE(table.waiting_registers().empty());

  table.add_probe(register_transaction(8), Probe{1, 2, util::Instant::from_offset(util::Duration::from_nanos(3))});
  table.move_probe(register_transaction(8), register_transaction(9));
  EXPECT_EQ(table.probe(register_transaction(8)), nullptr);
  ASSERT_NE(table.probe(register_transaction(9)), nullptr);
  EXPECT_EQ(table.probe(register_transaction(9))->sent, util::Instant::from_offset(util::Duration::from_nanos(3)));
}

TEST(RegistrationTable, CheckFindsWhatChangedBehindItsBack) {
  const struct {
    const char* name;
    void (*spoil)(RegistrationTable&);
    const char* found;
  } cases[] = {
      {"nothing", [](RegistrationTable&) {}, nullptr},
      {"transport written directly", [](RegistrationTable& t) { t.account(1)->transport = 4; },
       "under a transport it left"},
      {"address written directly",
       [](RegistrationTable& t) { t.account(1)->address = *util::SocketAddress::parse("203.0.113.1:5061"); },
       "under a stream it left"},
      {"contact written directly",
       [](RegistrationTable& t) { t.account(1)->contact = *sip::SipUri::parse("sip:zed@192.0.2.10"); },
       "file by its user parts"},
      {"REGISTER in flight not indexed",
       [](RegistrationTable& t) { t.registration(1)->in_flight = register_transaction(77); }, "REGISTER in flight"},
      {"held REGISTER without its mark",
       [](RegistrationTable& t) { t.registration(1)->waiting_for_stream = register_transaction(78); },
       "held REGISTER"},
      {"owed refresh without its mark", [](RegistrationTable& t) { t.registration(1)->register_owed = true; },
       "refresh owed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationTable table;
    table.insert(1, account("alice", 7, sip::TransportProtocol::Tcp), Registration{});
    c.spoil(table);
    auto checked = table.check();
    if (c.found == nullptr) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.found), std::string::npos) << checked.error();
  }
}

// prefetch only reads: for an account with REGISTER transactions, one with
// none, one without a registrar and an id never inserted, every look-up
// answers as before and check() still passes.
TEST(RegistrationTable, PrefetchChangesNothing) {
  RegistrationTable table;
  table.insert(1, account("alice", 7), Registration{});
  table.insert(2, account("bob", 8, sip::TransportProtocol::Tcp), Registration{});
  table.insert(3,
               Account::create(uri("sip:carol@example.com"), uri("sip:carol@192.0.2.10:5060"), std::nullopt,
                               address("192.0.2.1:5060"), 7, std::nullopt, util::Duration::zero()),
               Registration{});
  table.registration(1)->in_flight = register_transaction(10);
  table.assign_register(register_transaction(10), 1);
  table.assign_register(register_transaction(11), 1);
  table.registration(1)->cseq = 4;
  expect_sound(table, "before");
  for (AccountId id : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(id);
    table.prefetch(id);
    expect_sound(table, "after prefetch");
  }
  EXPECT_EQ(table.ids(), (std::vector<AccountId>{1, 2, 3}));
  EXPECT_EQ(table.register_owner(register_transaction(10)), 1u);
  EXPECT_EQ(table.register_owner(register_transaction(11)), 1u);
  EXPECT_EQ(table.register_owner(register_transaction(12)), std::nullopt);
  ASSERT_NE(table.registration(1), nullptr);
  EXPECT_EQ(table.registration(1)->in_flight, register_transaction(10));
  EXPECT_EQ(table.registration(1)->cseq, 4u);
  EXPECT_EQ(table.account(2)->aor.text(), "sip:bob@example.com");
  EXPECT_FALSE(table.account(3)->registrar.has_value());
  EXPECT_EQ(table.on_transport(7), (std::vector<AccountId>{1, 3}));
  EXPECT_EQ(table.account(4), nullptr);
}

// 4,000 seeded steps over four accounts and twelve transactions: a
// transaction answered to an account (perhaps moving from another), one
// ended, every one of an account dropped, an account erased and inserted
// again. After each, check() passes, every transaction's owner is the one a
// plain map holds, and the registration register_record reaches is the one
// registration() answers for that owner (a write through it shows there);
// every kind of step ran.
TEST(RegistrationTable, RegisterTransactionsFollowAModel) {
  RegistrationTable table;
  for (AccountId id = 1; id <= 4; ++id) table.insert(id, account("user" + std::to_string(id), 7), Registration{});
  std::map<uint32_t, AccountId> model;
  std::mt19937 random(211);
  size_t counts[4] = {};
  for (int step = 0; step < 4000; ++step) {
    const uint32_t transaction = random() % 12;
    const AccountId id = 1 + random() % 4;
    const uint32_t kind = random() % 16;
    if (kind < 8) {
      table.assign_register(register_transaction(transaction), id);
      model[transaction] = id;
      ++counts[0];
    } else if (kind < 12) {
      table.erase_register(register_transaction(transaction));
      model.erase(transaction);
      ++counts[1];
    } else if (kind < 15) {
      table.erase_registers_of(id);
      std::erase_if(model, [&](const auto& entry) { return entry.second == id; });
      ++counts[2];
    } else {
      table.erase(id);
      std::erase_if(model, [&](const auto& entry) { return entry.second == id; });
      table.insert(id, account("user" + std::to_string(id), 7), Registration{});
      ++counts[3];
    }
    auto checked = table.check();
    ASSERT_TRUE(checked.has_value()) << "step " << step << ": " << checked.error();
    for (uint32_t each = 0; each < 12; ++each) {
      auto held = model.find(each);
      std::optional<AccountId> expected = held == model.end() ? std::nullopt : std::optional(held->second);
      ASSERT_EQ(table.register_owner(register_transaction(each)), expected) << "step " << step << ", " << each;
      // The owner read from the transaction's entry is the record the table
      // holds now, also after that account was erased and inserted again.
      auto owner = table.register_record(register_transaction(each));
      ASSERT_EQ(owner.has_value(), expected.has_value()) << "step " << step << ", " << each;
      if (!owner) continue;
      EXPECT_EQ(owner->id, *expected) << "step " << step << ", " << each;
      ASSERT_EQ(owner->registration, table.registration(*expected)) << "step " << step << ", " << each;
      owner->registration->cseq = static_cast<uint32_t>(step);
      EXPECT_EQ(table.registration(*expected)->cseq, static_cast<uint32_t>(step)) << "step " << step;
    }
  }
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 4000u);
  for (size_t count : counts) EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace tavrin::ua
