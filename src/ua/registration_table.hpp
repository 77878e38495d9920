// RegistrationTable: the accounts and their registrations, with every index
// that leads to an account: the user parts of its Contact and address of
// record (for received requests), the transport its requests leave on (for
// transport events and the stream a message came over), the stream protocol
// and server address of its own connection (for a connection that opens),
// its REGISTER client transactions, the accounts waiting for their own
// stream transport, whose REGISTER waits for one, whose REGISTER was
// challenged since the last sweep, whose refresh is owed until their
// transport opens, whose own stream transport broke, the network test's
// probes, and what only follows an account: the location of its server,
// whether a recovery waits for that location, and whether its Contact
// carries a mapped address. Inserting and
// erasing an account keep all of them consistent, so a look-up by transport
// or transaction costs the same whatever the number of accounts.
//
// An account's transport, server address and Contact are filed in indexes:
// they change only through set_transport, set_address and set_contact
// (check() finds one changed behind the table's back). The other fields of
// an account and its registration may be changed through the pointers the
// table hands out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/account.hpp"
#include "ua/account_index.hpp"
#include "ua/account_location.hpp"
#include "ua/agent_event.hpp"
#include "ua/register_transactions.hpp"
#include "ua/registration.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// The network test's OPTIONS to an account's server, by its transaction.
struct Probe {
  ProbeId probe = 0;
  AccountId account = 0;
  util::Instant sent;
};

class RegistrationTable {
 public:
  // --- Accounts ---
  // Stores the account and its registration under the id (replacing a
  // record the id had) and files it in every index.
  void insert(AccountId id, Account account, Registration registration);
  // Takes out the account, its registration and every index entry that
  // names it (its REGISTERs, waits, marks and probes).
  void erase(AccountId id);
  bool contains(AccountId id) const { return records_.contains(id); }
  size_t size() const { return records_.size(); }
  const Account* account(AccountId id) const;
  Account* account(AccountId id);
  const Registration* registration(AccountId id) const;
  Registration* registration(AccountId id);
  // Asks the processor to start loading what an operation on the account
  // reads first (its record, the texts of its address of record, Contact and
  // registrar, its Call-ID and its list of REGISTER transactions), so that the loads run
  // side by side instead of one after another as the operation reaches them.
  // Changes nothing; an unknown id does nothing.
  void prefetch(AccountId id) const;
  // Every account id, ascending.
  std::vector<AccountId> ids() const { return {ordered_.begin(), ordered_.end()}; }
  // The lowest `limit` account ids, ascending.
  std::vector<AccountId> first_ids(size_t limit) const;

  // --- Indexed fields ---
  // Moves the account to the transport; the index by transport follows.
  void set_transport(AccountId id, uint32_t transport);
  // Points the account at another server address; the index by stream
  // destination follows.
  void set_address(AccountId id, const util::SocketAddress& address);
  // Replaces the account's Contact; the index by user part follows.
  void set_contact(AccountId id, sip::SipUri contact);
  // The accounts whose requests leave on the transport, ascending.
  std::vector<AccountId> on_transport(uint32_t transport) const;
  // The accounts whose own connection is of the stream protocol to the
  // address, ascending.
  std::vector<AccountId> on_stream(sip::TransportProtocol protocol, const util::SocketAddress& address) const;
  // The accounts a new connection concerns: those on its transport and
  // those whose own connection it is, ascending and without repeats.
  std::vector<AccountId> on_connection(uint32_t transport, sip::TransportProtocol protocol,
                                       const util::SocketAddress& address) const;
  // The accounts filed under the user part of either URI (null: none),
  // ascending and without repeats.
  std::vector<AccountId> named(const sip::SipUri* first, const sip::SipUri* second) const {
    return by_user_.named(first, second);
  }

  // --- REGISTER client transactions ---
  // Answers the transaction to the account (instead of the one it had).
  void assign_register(const transaction::TransactionId& transaction, AccountId id);
  std::optional<AccountId> register_owner(const transaction::TransactionId& transaction) const {
    const RegisterTransactions::Owner* owner = registers_.owner(transaction);
    return owner == nullptr ? std::nullopt : std::optional(owner->account);
  }
  // The owner of the transaction with its registration, read from the
  // transaction's own entry: the account's record is reached without a
  // look-up by id. None when the transaction is answered to no account.
  struct RegisterOwner {
    AccountId id = 0;
    Registration* registration = nullptr;
  };
  std::optional<RegisterOwner> register_record(const transaction::TransactionId& transaction);
  void erase_register(const transaction::TransactionId& transaction);
  // Drops every REGISTER transaction of the account.
  void erase_registers_of(AccountId id);

  // --- Waits for the account's own stream transport ---
  // The instant the account started waiting; none when it does not wait.
  std::optional<util::Instant> stream_wait(AccountId id) const;
  void start_stream_wait(AccountId id, util::Instant since);
  void end_stream_wait(AccountId id) { stream_waits_.erase(id); }
  bool any_stream_wait() const { return !stream_waits_.empty(); }
  // The waiting accounts, ascending.
  std::vector<AccountId> stream_waiting() const;
  // The account's own stream transport closed or failed: it waits no longer
  // and is marked (until it goes).
  void note_flow_broken(AccountId id);
  // The accounts whose own stream transport broke, ascending.
  const std::set<AccountId>& broken_flows() const { return broken_flows_; }

  // --- REGISTERs held until a stream transport opens ---
  // Marks the registration's REGISTER as held (none clears the mark).
  void set_register_waiting(AccountId id, std::optional<transaction::TransactionId> transaction);
  const std::set<AccountId>& waiting_registers() const { return waiting_registers_; }

  // --- Challenged REGISTERs, for the sweep ---
  void note_challenged(AccountId id);
  void forget_challenged(AccountId id) { challenged_.erase(id); }
  // The accounts noted and not forgotten since, ascending.
  const std::set<AccountId>& challenged() const { return challenged_; }

  // --- Refreshes owed until the account's transport opens ---
  void set_register_owed(AccountId id, bool owed);
  // Of the accounts on the transport, those that owe a refresh, ascending.
  std::vector<AccountId> owed_on(uint32_t transport) const;

  // --- Server location ---
  AccountLocation* location(AccountId id);
  const AccountLocation* location(AccountId id) const;
  // The account's location record, made on first use; the account must exist.
  AccountLocation& location_entry(AccountId id) { return locations_[id]; }
  // The accounts a recovery waits to locate, in the order they started.
  void await_location(AccountId id) { awaiting_location_.push_back(id); }
  // False when the account was not awaited.
  bool stop_awaiting_location(AccountId id) { return std::erase(awaiting_location_, id) > 0; }
  void clear_awaiting_location() { awaiting_location_.clear(); }
  bool any_awaiting_location() const { return !awaiting_location_.empty(); }

  // --- Contacts that carry a mapped (public) address ---
  void set_mapped(AccountId id, bool mapped);
  const std::set<AccountId>& mapped() const { return mapped_; }

  // --- Probes ---
  void add_probe(const transaction::TransactionId& transaction, Probe probe);
  const Probe* probe(const transaction::TransactionId& transaction) const;
  void erase_probe(const transaction::TransactionId& transaction) { probes_.erase(transaction); }
  // The probe follows its request to a new transaction.
  void move_probe(const transaction::TransactionId& old, const transaction::TransactionId& fresh);

  // Every index entry names a live account and agrees with its record,
  // every registration's REGISTER in flight and held REGISTER are indexed,
  // and the sizes agree.
  std::expected<void, std::string> check() const;

 private:
  // The REGISTER list and the registration first: the end of a REGISTER
  // transaction, which finds an account that has been idle for seconds,
  // reads only the record's first line (beside the key of the map's node)
  // and the list's storage.
  struct Record {
    RegisterTransactions::List registers;
    Registration registration;
    Account account;
  };
  // The key of an account's own connection; none without a stream protocol.
  static std::optional<std::string> stream_key(const Account& account);
  static std::string stream_key(sip::TransportProtocol protocol, const util::SocketAddress& address);
  void file(AccountId id, const Account& account);
  void unfile(AccountId id, const Account& account);

  std::unordered_map<AccountId, Record> records_;
  std::set<AccountId> ordered_;
  AccountIndex by_user_;
  std::unordered_map<uint32_t, std::set<AccountId>> by_transport_;
  std::unordered_map<std::string, std::set<AccountId>> by_stream_;
  RegisterTransactions registers_;
  std::unordered_map<AccountId, util::Instant> stream_waits_;
  std::set<AccountId> waiting_registers_;
  std::set<AccountId> challenged_;
  std::set<AccountId> owed_;
  std::set<AccountId> broken_flows_;
  std::unordered_map<transaction::TransactionId, Probe, transaction::TransactionIdHash> probes_;
  std::unordered_map<AccountId, AccountLocation> locations_;
  std::vector<AccountId> awaiting_location_;
  std::set<AccountId> mapped_;
};

}  // namespace tavrin::ua
