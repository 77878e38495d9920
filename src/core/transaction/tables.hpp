// TransactionTables: the four transaction slabs of an endpoint (INVITE
// client, non-INVITE client, INVITE server, non-INVITE server), the client
// index by branch and method, the server index by TransactionKey, the To tags
// this end chose for its server transactions, and the index of the
// transactions' deadlines. Look-ups by a stale TransactionId answer none.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/transaction/client_key.hpp"
#include "core/transaction/deadline_index.hpp"
#include "core/transaction/hash_index.hpp"
#include "core/transaction/invite_client.hpp"
#include "core/transaction/invite_server.hpp"
#include "core/transaction/non_invite_client.hpp"
#include "core/transaction/non_invite_server.hpp"
#include "core/transaction/server_key.hpp"
#include "core/transaction/slab.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::transaction {

class TransactionTables {
 public:
  // Stores a created client transaction and enters its key in the client index.
  TransactionId insert(InviteClientTransaction&& transaction);
  TransactionId insert(NonInviteClientTransaction&& transaction);
  // Stores a server transaction and enters its key in the server index.
  TransactionId insert(InviteServerTransaction&& transaction);
  TransactionId insert(NonInviteServerTransaction&& transaction);
  // insert(build(...)) of a received request's server transaction, made in
  // its slot with the key moved in once, and indexed under `hashes`, which
  // must be ServerKeyHashes::of the key (the request's look-up worked them out).
  TransactionId insert_invite_server(TransactionKey&& key, const sip::RawMessage& invite,
                                     endpoint::RequestTarget target, TimerValues timers,
                                     const ServerKeyHashes& hashes);
  TransactionId insert_non_invite_server(TransactionKey&& key, const sip::RawMessage& request,
                                         endpoint::RequestTarget target, TimerValues timers,
                                         const ServerKeyHashes& hashes);

  // Empties the slot of a live transaction and drops its index entries and
  // its remembered To tag. False for a stale id.
  bool remove(const TransactionId& id);

  // Write access to a record: the deadline index looks at its timers again
  // before it is next read.
  InviteClientTransaction* invite_client(SlotHandle slot) {
    return touched(TransactionKind::InviteClient, slot, invite_clients_.get(slot));
  }
  NonInviteClientTransaction* non_invite_client(SlotHandle slot) {
    return touched(TransactionKind::NonInviteClient, slot, non_invite_clients_.get(slot));
  }
  InviteServerTransaction* invite_server(SlotHandle slot) {
    return touched(TransactionKind::InviteServer, slot, invite_servers_.get(slot));
  }
  NonInviteServerTransaction* non_invite_server(SlotHandle slot) {
    return touched(TransactionKind::NonInviteServer, slot, non_invite_servers_.get(slot));
  }
  const InviteClientTransaction* invite_client(SlotHandle slot) const { return invite_clients_.get(slot); }
  const NonInviteClientTransaction* non_invite_client(SlotHandle slot) const { return non_invite_clients_.get(slot); }
  const InviteServerTransaction* invite_server(SlotHandle slot) const { return invite_servers_.get(slot); }
  const NonInviteServerTransaction* non_invite_server(SlotHandle slot) const { return non_invite_servers_.get(slot); }
  const Slab<InviteClientTransaction>& invite_clients() const { return invite_clients_; }
  const Slab<NonInviteClientTransaction>& non_invite_clients() const { return non_invite_clients_; }
  const Slab<InviteServerTransaction>& invite_servers() const { return invite_servers_; }
  const Slab<NonInviteServerTransaction>& non_invite_servers() const { return non_invite_servers_; }

  // The earliest armed timer of every live transaction, none when no timer
  // is armed.
  std::optional<util::Instant> earliest_deadline() const;
  // The transactions with a timer not after `now`, in slab order (every
  // INVITE client before any non-INVITE client, then INVITE server, then
  // non-INVITE server; each kind in slot order). `due` is emptied first.
  void take_due(util::Instant now, std::vector<TransactionId>& due);

  // Asks the processor to start loading what the transaction's timers and
  // its end read first (its record and the notes its removal erases by), so
  // that those loads run side by side. Changes nothing; a stale id or one
  // past every slot does nothing.
  void prefetch(const TransactionId& id) const;

  bool is_live(const TransactionId& id) const;
  std::optional<TransactionId> find_client(const ClientKey& key) const;
  // The same look-up by a branch and method read in place (a response's).
  std::optional<TransactionId> find_client(std::string_view branch, std::string_view method) const;
  std::optional<TransactionId> find_server(const TransactionKey& key) const;
  // The same look-up with the key's TransactionKeyHash worked out already.
  std::optional<TransactionId> find_server(const TransactionKey& key, size_t key_hash) const;
  // The server transaction a received CANCEL cancels: the one its key with
  // method INVITE names, else the first non-INVITE server transaction whose
  // key differs only in a method that is not CANCEL.
  std::optional<TransactionId> cancel_target(const sip::RawMessage& cancel) const;

  // The server-side key look-up of a received request, with the retry of an
  // RFC 2543 ACK under its own To tag.
  std::optional<TransactionId> match_request(const sip::RawMessage& request) const;
  // The same look-up with the request's key worked out already
  // (TransactionKey::for_request with keying_method of the request).
  std::optional<TransactionId> match_request(const sip::RawMessage& request, const KeyOrError& key) const;
  // The same with the key's TransactionKeyHash too (unread when the key is an error).
  std::optional<TransactionId> match_request(const sip::RawMessage& request, const KeyOrError& key,
                                             size_t key_hash) const;

  // The destination record and request of a live transaction of any kind.
  const endpoint::RequestTarget* target(const TransactionId& id) const;
  const sip::RawMessage* request(const TransactionId& id) const;

  // The state byte of an INVITE client or non-INVITE server transaction, 255 when stale.
  uint8_t invite_client_state(SlotHandle slot) const;
  uint8_t non_invite_server_state(SlotHandle slot) const;

  // To tags of server transactions; empty tags are never stored.
  void remember_local_tag(const TransactionId& id, std::string_view tag);
  std::optional<std::string> remembered_local_tag(const TransactionId& id) const;
  // The same tag read in place, null when none is remembered; valid until
  // the tag or the transaction changes.
  const std::string* local_tag(const TransactionId& id) const;

  // The live client transactions whose destination record names
  // `transport`: every INVITE client before any non-INVITE client, each kind
  // in slot order. Answered from an index kept on insert and removal (a
  // client's destination record never changes), so a transport's loss costs
  // what it carried, not what the endpoint holds.
  std::vector<TransactionId> clients_on_transport(endpoint::TransportId transport) const;

  // Live server transactions of both kinds (the admission limit).
  uint64_t live_servers() const { return invite_servers_.live() + non_invite_servers_.live(); }

 private:
  template <class T>
  T* touched(TransactionKind kind, SlotHandle slot, T* record) {
    if (record != nullptr) deadlines_.touch(kind, slot.index);
    return record;
  }
  void refresh_deadlines() const;
  // The key a live transaction of the kind holds, null for a stale id.
  const ClientKey* client_key(const TransactionId& id) const;
  const TransactionKey* server_key(const TransactionId& id) const;
  // Enters a stored server transaction in the server index (and a
  // non-INVITE one that is not a CANCEL in the cancelable index).
  void index_server(const TransactionId& id, const ServerKeyHashes& hashes);
  void index_client(endpoint::TransportId transport, const TransactionId& id);
  void unindex_client(endpoint::TransportId transport, const TransactionId& id);
  // What an index holds for each slot, so a removal erases by what it
  // stored rather than working it out again from the record.
  struct SlotNotes {
    size_t key_hash = 0;       // the key's hash in the client or server index
    size_t cancel_hash = 0;    // hash_but_method, non-INVITE servers
    uint32_t transport_position = 0;  // place in clients_by_transport_'s list
    uint32_t tag_generation = 0;      // the transaction local_tag is of
    std::string local_tag;     // empty when none is remembered
  };
  SlotNotes& notes(const TransactionId& id);
  const SlotNotes* notes_of(const TransactionId& id) const;

  // Orders client ids as clients_on_transport answers them.
  struct KindThenSlot {
    bool operator()(const TransactionId& a, const TransactionId& b) const {
      if (a.kind != b.kind) return static_cast<uint32_t>(a.kind) < static_cast<uint32_t>(b.kind);
      return a.index < b.index;
    }
  };

  Slab<InviteClientTransaction> invite_clients_;
  Slab<NonInviteClientTransaction> non_invite_clients_;
  Slab<InviteServerTransaction> invite_servers_;
  Slab<NonInviteServerTransaction> non_invite_servers_;
  // The client and server indexes: a key's hash -> the transaction its key
  // names. The keys live in the records alone: a look-up compares the key of
  // each record under the hash, and at most one record per key is indexed
  // (a later one with an equal key takes the entry over).
  HashIndex client_index_;
  HashIndex server_index_;
  // hash_but_method of a live non-INVITE server transaction's key -> the
  // transactions under it, CANCEL ones left out: what a CANCEL that names no
  // INVITE may cancel, found without a walk over every server transaction.
  HashIndex cancelable_;
  // Transport -> the live client transactions sent over it, in no order (a
  // removal moves the last one into the gap). An emptied list is kept while
  // few transports are known, so a transport's next client needs no node.
  std::unordered_map<endpoint::TransportId, std::vector<TransactionId>> clients_by_transport_;
  // Per kind, per slot index: the notes of the slot's transaction. A slot's
  // notes outlive its transaction, so their strings keep their capacity.
  std::array<std::vector<SlotNotes>, 4> notes_;
  // A cache of the records' deadlines, brought up to date by const queries too.
  mutable DeadlineIndex deadlines_;
};

}  // namespace tavrin::transaction
