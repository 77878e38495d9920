// The accounts with their registrations and every index over them.
#include "ua/registration_table.hpp"

#include <algorithm>
#include <iterator>

#include "util/prefetch.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

template <class Map>
auto* find_in(Map& map, AccountId id) {
  auto found = map.find(id);
  return found == map.end() ? nullptr : &found->second;
}

std::string broken(std::string_view what, AccountId id) {
  return util::format("registration table: {} {}", {std::string(what), std::to_string(id)});
}

}  // namespace

namespace {

template <class Key>
void take_out(std::unordered_map<Key, std::set<AccountId>>& index, const Key& key, AccountId id) {
  auto found = index.find(key);
  if (found == index.end()) return;
  found->second.erase(id);
  if (found->second.empty()) index.erase(found);
}

}  // namespace

std::optional<std::string> RegistrationTable::stream_key(const Account& account) {
  if (!account.stream_protocol) return std::nullopt;
  return stream_key(*account.stream_protocol, account.address);
}

std::string RegistrationTable::stream_key(sip::TransportProtocol protocol, const util::SocketAddress& address) {
  return std::to_string(static_cast<unsigned>(protocol)) + " " + address.to_string();
}

void RegistrationTable::file(AccountId id, const Account& account) {
  by_transport_[account.transport].insert(id);
  if (auto key = stream_key(account)) by_stream_[*key].insert(id);
}

void RegistrationTable::unfile(AccountId id, const Account& account) {
  take_out(by_transport_, account.transport, id);
  if (auto key = stream_key(account)) take_out(by_stream_, *key, id);
}

void RegistrationTable::insert(AccountId id, Account account, Registration registration) {
  erase(id);
  by_user_.add(id, account.contact, account.aor);
  file(id, account);
  ordered_.insert(id);
  records_.emplace(id, Record{{}, std::move(registration), std::move(account)});
}

void RegistrationTable::erase(AccountId id) {
  auto found = records_.find(id);
  if (found == records_.end()) return;
  unfile(id, found->second.account);
  registers_.erase_all(found->second.registers);
  ordered_.erase(id);
  records_.erase(found);
  by_user_.remove(id);
  stream_waits_.erase(id);
  waiting_registers_.erase(id);
  challenged_.erase(id);
  owed_.erase(id);
  broken_flows_.erase(id);
  locations_.erase(id);
  std::erase(awaiting_location_, id);
  mapped_.erase(id);
}

const Account* RegistrationTable::account(AccountId id) const {
  const Record* record = find_in(records_, id);
  return record == nullptr ? nullptr : &record->account;
}

Account* RegistrationTable::account(AccountId id) {
  Record* record = find_in(records_, id);
  return record == nullptr ? nullptr : &record->account;
}

const Registration* RegistrationTable::registration(AccountId id) const {
  const Record* record = find_in(records_, id);
  return record == nullptr ? nullptr : &record->registration;
}

Registration* RegistrationTable::registration(AccountId id) {
  Record* record = find_in(records_, id);
  return record == nullptr ? nullptr : &record->registration;
}

namespace {

void prefetch_text(const sip::SipUri& uri) {
  std::string_view text = uri.text();
  if (!text.empty()) __builtin_prefetch(text.data());
}

}  // namespace

void RegistrationTable::prefetch(AccountId id) const {
  const Record* record = find_in(records_, id);
  if (record == nullptr) return;
  if (record->registers.capacity() != 0) __builtin_prefetch(record->registers.data());
  util::prefetch_bytes(record, sizeof(Record));
  prefetch_text(record->account.aor);
  prefetch_text(record->account.contact);
  if (record->account.registrar) prefetch_text(*record->account.registrar);
  // The Call-ID every REGISTER of the account carries: the shared string
  // and, when it does not fit inside it, its characters.
  if (const std::string* call_id = record->registration.call_id.get()) {
    __builtin_prefetch(call_id);
    __builtin_prefetch(call_id->data());
  }
}

std::vector<AccountId> RegistrationTable::first_ids(size_t limit) const {
  std::vector<AccountId> out;
  for (auto id = ordered_.begin(); id != ordered_.end() && out.size() < limit; ++id) out.push_back(*id);
  return out;
}

void RegistrationTable::set_transport(AccountId id, uint32_t transport) {
  Record* record = find_in(records_, id);
  if (record == nullptr || record->account.transport == transport) return;
  unfile(id, record->account);
  record->account.transport = transport;
  file(id, record->account);
}

void RegistrationTable::set_address(AccountId id, const util::SocketAddress& address) {
  Record* record = find_in(records_, id);
  if (record == nullptr || record->account.address == address) return;
  unfile(id, record->account);
  record->account.address = address;
  file(id, record->account);
}

void RegistrationTable::set_contact(AccountId id, sip::SipUri contact) {
  Record* record = find_in(records_, id);
  if (record == nullptr) return;
  record->account.contact = std::move(contact);
  by_user_.add(id, record->account.contact, record->account.aor);
}

std::vector<AccountId> RegistrationTable::on_transport(uint32_t transport) const {
  auto found = by_transport_.find(transport);
  if (found == by_transport_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<AccountId> RegistrationTable::on_stream(sip::TransportProtocol protocol,
                                                    const util::SocketAddress& address) const {
  auto found = by_stream_.find(stream_key(protocol, address));
  if (found == by_stream_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<AccountId> RegistrationTable::on_connection(uint32_t transport, sip::TransportProtocol protocol,
                                                        const util::SocketAddress& address) const {
  std::vector<AccountId> out = on_transport(transport);
  std::vector<AccountId> streamed = on_stream(protocol, address);
  std::vector<AccountId> both;
  both.reserve(out.size() + streamed.size());
  std::set_union(out.begin(), out.end(), streamed.begin(), streamed.end(), std::back_inserter(both));
  return both;
}

void RegistrationTable::assign_register(const transaction::TransactionId& transaction, AccountId id) {
  Record* record = find_in(records_, id);
  if (record == nullptr) return;
  erase_register(transaction);
  registers_.add(transaction, id, record->registers, record->registration);
}

std::optional<RegistrationTable::RegisterOwner> RegistrationTable::register_record(
    const transaction::TransactionId& transaction) {
  const RegisterTransactions::Owner* owner = registers_.owner(transaction);
  if (owner == nullptr) return std::nullopt;
  return RegisterOwner{owner->account, owner->registration};
}

void RegistrationTable::erase_register(const transaction::TransactionId& transaction) {
  const RegisterTransactions::Owner* owner = registers_.owner(transaction);
  if (owner == nullptr) return;
  registers_.erase(transaction, owner->list);
}

void RegistrationTable::erase_registers_of(AccountId id) {
  if (Record* record = find_in(records_, id)) registers_.erase_all(record->registers);
}

std::optional<util::Instant> RegistrationTable::stream_wait(AccountId id) const {
  const util::Instant* since = find_in(stream_waits_, id);
  return since == nullptr ? std::nullopt : std::optional(*since);
}

void RegistrationTable::start_stream_wait(AccountId id, util::Instant since) {
  if (records_.contains(id)) stream_waits_.emplace(id, since);
}

std::vector<AccountId> RegistrationTable::stream_waiting() const {
  std::vector<AccountId> out;
  out.reserve(stream_waits_.size());
  for (const auto& [id, since] : stream_waits_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

void RegistrationTable::note_flow_broken(AccountId id) {
  if (!records_.contains(id)) return;
  stream_waits_.erase(id);
  broken_flows_.insert(id);
}

void RegistrationTable::set_register_waiting(AccountId id, std::optional<transaction::TransactionId> transaction) {
  Record* record = find_in(records_, id);
  if (record == nullptr) return;
  record->registration.waiting_for_stream = transaction;
  if (transaction) {
    waiting_registers_.insert(id);
  } else {
    waiting_registers_.erase(id);
  }
}

void RegistrationTable::note_challenged(AccountId id) {
  if (records_.contains(id)) challenged_.insert(id);
}

void RegistrationTable::set_register_owed(AccountId id, bool owed) {
  Record* record = find_in(records_, id);
  if (record == nullptr) return;
  record->registration.register_owed = owed;
  if (owed) {
    owed_.insert(id);
  } else {
    owed_.erase(id);
  }
}

std::vector<AccountId> RegistrationTable::owed_on(uint32_t transport) const {
  std::vector<AccountId> out;
  for (AccountId id : owed_) {
    if (records_.at(id).account.transport == transport) out.push_back(id);
  }
  return out;
}

AccountLocation* RegistrationTable::location(AccountId id) { return find_in(locations_, id); }

const AccountLocation* RegistrationTable::location(AccountId id) const { return find_in(locations_, id); }

void RegistrationTable::set_mapped(AccountId id, bool mapped) {
  if (!mapped) {
    mapped_.erase(id);
  } else if (records_.contains(id)) {
    mapped_.insert(id);
  }
}

void RegistrationTable::add_probe(const transaction::TransactionId& transaction, Probe probe) {
  probes_.insert_or_assign(transaction, probe);
}

const Probe* RegistrationTable::probe(const transaction::TransactionId& transaction) const {
  auto found = probes_.find(transaction);
  return found == probes_.end() ? nullptr : &found->second;
}

void RegistrationTable::move_probe(const transaction::TransactionId& old, const transaction::TransactionId& fresh) {
  auto found = probes_.find(old);
  if (found == probes_.end()) return;
  Probe moved = found->second;
  probes_.erase(found);
  probes_.insert_or_assign(fresh, moved);
}

std::expected<void, std::string> RegistrationTable::check() const {
  size_t on_transports = 0;
  for (const auto& [transport, ids] : by_transport_) {
    if (ids.empty()) return std::unexpected(broken("keeps an empty transport entry, transport", transport));
    for (AccountId id : ids) {
      const Record* record = find_in(records_, id);
      if (record == nullptr) return std::unexpected(broken("files a gone account by transport:", id));
      if (record->account.transport != transport) {
        return std::unexpected(broken("files an account under a transport it left:", id));
      }
    }
    on_transports += ids.size();
  }
  if (on_transports != records_.size()) return std::unexpected(broken("files by transport accounts:", on_transports));
  size_t on_streams = 0;
  for (const auto& [key, ids] : by_stream_) {
    if (ids.empty()) return std::unexpected("registration table: keeps an empty stream entry " + key);
    for (AccountId id : ids) {
      const Record* record = find_in(records_, id);
      if (record == nullptr) return std::unexpected(broken("files a gone account by stream:", id));
      if (stream_key(record->account) != key) {
        return std::unexpected(broken("files an account under a stream it left:", id));
      }
    }
    on_streams += ids.size();
  }
  size_t streamed = 0;
  for (const auto& [id, record] : records_) streamed += record.account.stream_protocol ? 1 : 0;
  if (on_streams != streamed) return std::unexpected(broken("files by stream accounts:", on_streams));
  if (ordered_.size() != records_.size()) return std::unexpected(broken("orders accounts:", ordered_.size()));
  for (AccountId id : ordered_) {
    if (!records_.contains(id)) return std::unexpected(broken("orders a gone account:", id));
  }
  if (by_user_.size() != records_.size()) return std::unexpected(broken("files by user accounts:", by_user_.size()));
  for (const auto& [id, record] : records_) {
    if (!by_user_.files(id, record.account.contact, record.account.aor)) {
      return std::unexpected(broken("does not file by its user parts account", id));
    }
    const Registration& registration = record.registration;
    if (registration.in_flight && register_owner(*registration.in_flight) != id) {
      return std::unexpected(broken("does not answer the REGISTER in flight to account", id));
    }
    if (registration.waiting_for_stream.has_value() != waiting_registers_.contains(id)) {
      return std::unexpected(broken("disagrees on the held REGISTER of account", id));
    }
    if (registration.register_owed != owed_.contains(id)) {
      return std::unexpected(broken("disagrees on the refresh owed by account", id));
    }
  }
  size_t listed = 0;
  for (const auto& [id, record] : records_) {
    for (const transaction::TransactionId& transaction : record.registers) {
      if (register_owner(transaction) != id) {
        return std::unexpected(broken("lists a REGISTER it does not answer to account", id));
      }
    }
    listed += record.registers.size();
  }
  for (const auto& [transaction, owner] : registers_.owners()) {
    const Record* record = find_in(records_, owner.account);
    if (record == nullptr) return std::unexpected(broken("answers a REGISTER to a gone account:", owner.account));
    if (owner.list != &record->registers || owner.registration != &record->registration) {
      return std::unexpected(broken("answers a REGISTER to another record than that of account", owner.account));
    }
  }
  if (listed != registers_.size()) return std::unexpected(broken("lists REGISTERs:", listed));
  for (const auto& [id, location] : locations_) {
    if (!records_.contains(id)) return std::unexpected(broken("keeps the location of a gone account:", id));
  }
  for (AccountId id : awaiting_location_) {
    if (!records_.contains(id)) return std::unexpected(broken("awaits the location of a gone account:", id));
  }
  for (const auto* ids : {&waiting_registers_, &challenged_, &owed_, &mapped_, &broken_flows_}) {
    for (AccountId id : *ids) {
      if (!records_.contains(id)) return std::unexpected(broken("marks a gone account:", id));
    }
  }
  for (const auto& [id, since] : stream_waits_) {
    if (!records_.contains(id)) return std::unexpected(broken("keeps the stream wait of a gone account:", id));
  }
  return {};
}

}  // namespace tavrin::ua
