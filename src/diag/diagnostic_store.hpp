// The flight recorder of the SIP core's decisions. A DiagnosticStore holds a
// stack record (decisions that concern no single call) and, per recent
// Call-ID, a DiagnosticRecord: a bounded ring of the last decisions with the
// time since the record's first one, the message they concern (direction,
// method or status, length), the peer's address, the transport and a size
// checked against a limit. Messages themselves are never kept: only a
// Call-ID once per record and the name of an extension method.
//
// Call records stay where they were made; a list through them keeps their
// order of last use and a table by Call-ID hash finds them, so that a known
// Call-ID files its decision without moving anything, and a new one takes
// over the least recently used record (counted as dropped) when the store is
// full. Nothing is recorded before the
// endpoint has an instant (its first input, send or timer): the caller passes
// that instant, or none.
//
// The records are read back as JSON (stack_diagnostics_json,
// call_record_json): no white space, members in a fixed order, strings
// escaped by json::write_json_string. They are not redacted: they hold no
// message text, only Call-IDs and peer addresses.
//
// No lock: the store lives inside the endpoint, under the stack's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sip/transport.hpp"
#include "diag/decision_reason.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::diag {

enum class Direction : uint8_t { In = 0, Out = 1 };

// What a decision says about a message: received or sent, the request's
// method name or the response's status, and the message's whole length.
struct MessagePart {
  Direction direction = Direction::In;
  // A request's method as its start line names it; empty for a response.
  std::string method;
  // A response's status; none for a request.
  std::optional<uint16_t> status;
  uint64_t bytes = 0;

  // The part of a parsed message: its method text or status and its length.
  static MessagePart of(const sip::RawMessage& message, Direction direction);
};

// A message size and the limit it was measured against.
struct SizeCheck {
  uint64_t size = 0;
  uint32_t limit = 0;
};

struct DiagnosticEvent {
  DecisionReason reason = DecisionReason::TransportSelected;
  // From the record's first decision; filled in when the event is stored.
  util::Duration at;
  std::optional<MessagePart> message;
  std::optional<util::SocketAddress> address;
  std::optional<sip::TransportProtocol> protocol;
  std::optional<SizeCheck> size;

  // A decision with no parts yet; the caller fills what it knows.
  static DiagnosticEvent of(DecisionReason reason) {
    DiagnosticEvent event;
    event.reason = reason;
    return event;
  }
};

// Why a request this end sent failed, as DiagnosticStore::record_response
// records it: "failure.timeout", "failure.transport", "failure.refused".
enum class RequestFailure : uint8_t { Timeout = 0, Transport = 1, Refused = 2 };

// A record's decisions, oldest first: a ring over slots that are kept when
// the record starts over, so that a record reused for another Call-ID fills
// again without allocating. It grows one slot at a time up to the record's
// limit; when full, the newest decision takes the oldest one's slot.
class DecisionRing {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DiagnosticEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = const DiagnosticEvent*;
    using reference = const DiagnosticEvent&;

    Iterator(const DecisionRing* ring, size_t index) : ring_(ring), index_(index) {}
    reference operator*() const { return (*ring_)[index_]; }
    pointer operator->() const { return &(*ring_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const DecisionRing* ring_;
    size_t index_;
  };

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The i-th oldest decision (i below size()).
  const DiagnosticEvent& operator[](size_t i) const {
    const size_t at = head_ + i;
    return slots_[at < slots_.size() ? at : at - slots_.size()];
  }
  const DiagnosticEvent& front() const { return (*this)[0]; }
  const DiagnosticEvent& back() const { return (*this)[count_ - 1]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }

  // Appends the event, keeping at most `limit` (at least one); true when the
  // oldest decision made way for it.
  bool push(DiagnosticEvent&& event, uint64_t limit);
  // The slot of a new newest decision, as push would store it, for the caller
  // to fill in place: it still holds whatever decision last stood there.
  // `dropped` tells whether the oldest decision made way for it.
  DiagnosticEvent& push_slot(uint64_t limit, bool& dropped);
  // No decisions; the slots stay for the next ones.
  void clear() {
    head_ = 0;
    count_ = 0;
  }

  friend void swap(DecisionRing& a, DecisionRing& b) noexcept {
    a.slots_.swap(b.slots_);
    std::swap(a.head_, b.head_);
    std::swap(a.count_, b.count_);
  }

 private:
  std::vector<DiagnosticEvent> slots_;
  size_t head_ = 0;   // the oldest decision's slot
  size_t count_ = 0;  // decisions held; slots past them hold old ones
};

class DiagnosticRecord {
 public:
  // The stack record, of no Call-ID, keeping at most `limit` decisions (at
  // least one).
  explicit DiagnosticRecord(uint64_t limit);
  // A record for the Call-ID, whose hash (`call_id_hash`) is given.
  DiagnosticRecord(std::string_view call_id, size_t hash, uint64_t limit);

  // Starts over for another Call-ID, whose hash is given: no decisions, no
  // start, nothing dropped, the same limit. The ring and the Call-ID's
  // buffer keep their storage.
  void restart(std::string_view call_id, size_t hash);

  // Appends the event at `now`: the first decision sets the record's start,
  // and the event's time is counted from it. When the ring is full its
  // oldest event goes and is counted as dropped.
  void push_event(util::Instant now, DiagnosticEvent&& event);
  // The same for an event written in place: the slot of the new decision,
  // its time already set, every other member left as the slot's last
  // decision had it.
  DiagnosticEvent& push_slot(util::Instant now);

  // The Call-ID's bytes; none for the stack record.
  const std::string* call_id() const { return has_call_id_ ? &call_id_ : nullptr; }
  // The hash of the Call-ID's bytes; 0 for the stack record.
  size_t hash() const { return call_id_hash_; }
  // Whether the record is the one of exactly these bytes, whose hash
  // (`call_id_hash`) is given: a differing hash answers without comparing.
  bool holds_call_id(std::string_view call_id, size_t hash) const {
    return has_call_id_ && call_id_hash_ == hash && call_id_ == call_id;
  }
  const DecisionRing& decisions() const { return decisions_; }
  uint64_t limit() const { return limit_; }
  // Decisions pushed out of the ring, saturating.
  uint64_t dropped() const { return dropped_; }

  // {"call_id":...,"dropped":N,"decisions":[...]}
  void write_json(std::string& out) const;

 private:
  std::string call_id_;
  bool has_call_id_ = false;
  size_t call_id_hash_ = 0;
  std::optional<util::Instant> start_;
  DecisionRing decisions_;
  uint64_t limit_;
  uint64_t dropped_ = 0;
};

class DiagnosticStore {
 public:
  static constexpr uint64_t kDefaultRecords = 32;
  static constexpr uint64_t kDefaultDecisions = 64;

  // An empty store keeping at most `records` call records (at least one) of
  // at most `decisions_per_record` decisions (at least one) each.
  DiagnosticStore(uint64_t records = kDefaultRecords, uint64_t decisions_per_record = kDefaultDecisions);

  // Stores one decision at `now` in the record of the Call-ID, or in the
  // stack record without one. Without an instant nothing is stored or
  // counted. A new Call-ID makes a record, removing the least recently used
  // one when the store is full; a known one becomes the most recently used.
  void record_decision(std::optional<util::Instant> now, std::optional<std::string_view> call_id,
                       DiagnosticEvent event);
  // A decision about a message: its direction, method or status and length,
  // the peer's address and the transport, under the message's Call-ID (the
  // stack record when it has none or several).
  void record_message_decision(std::optional<util::Instant> now, const sip::RawMessage& message,
                               Direction direction, DecisionReason reason, const util::SocketAddress& peer,
                               sip::TransportProtocol protocol);
  // The failure of a request this end sent: the message is the request, or
  // the final response that refused it (then its status is written, as
  // received). No address, transport or size.
  void record_response(std::optional<util::Instant> now, const sip::RawMessage& message, RequestFailure failure);

  // The call record of exactly these bytes, or none.
  const DiagnosticRecord* find(std::string_view call_id) const;
  const DiagnosticRecord& stack_record() const { return stack_record_; }
  DiagnosticRecord& stack_record() { return stack_record_; }
  // The call records in order of last use, least recently used first: a
  // view over the store, good until its next decision.
  class CallRecords {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = DiagnosticRecord;
      using difference_type = std::ptrdiff_t;
      using pointer = const DiagnosticRecord*;
      using reference = const DiagnosticRecord&;

      Iterator(const DiagnosticStore* store, uint32_t slot) : store_(store), slot_(slot) {}
      reference operator*() const { return store_->records_[slot_]; }
      pointer operator->() const { return &store_->records_[slot_]; }
      Iterator& operator++() {
        slot_ = store_->links_[slot_].newer;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }

     private:
      const DiagnosticStore* store_;
      uint32_t slot_;
    };

    explicit CallRecords(const DiagnosticStore* store) : store_(store) {}
    size_t size() const { return store_->records_.size(); }
    bool empty() const { return store_->records_.empty(); }
    // The least recently used, the most recently used (the view not empty).
    const DiagnosticRecord& front() const { return store_->records_[store_->oldest_]; }
    const DiagnosticRecord& back() const { return store_->records_[store_->newest_]; }
    // The i-th least recently used (i below size()), found by walking the
    // list from the least recently used.
    const DiagnosticRecord& operator[](size_t i) const;
    Iterator begin() const { return Iterator(store_, store_->oldest_); }
    Iterator end() const { return Iterator(store_, kNoSlot); }

   private:
    const DiagnosticStore* store_;
  };
  CallRecords call_records() const { return CallRecords(this); }
  // Call records removed to make room, saturating.
  uint64_t records_dropped() const { return records_dropped_; }
  uint64_t records_limit() const { return records_limit_; }
  uint64_t decisions_per_record() const { return decisions_per_record_; }

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // A record's neighbours in the order of last use.
  struct Link {
    uint32_t older = kNoSlot;
    uint32_t newer = kNoSlot;
  };

  // The slot of the record of exactly these bytes, or kNoSlot.
  uint32_t find_slot(std::string_view call_id, size_t hash) const;
  // Enters the record in the slot into the table by its hash.
  void index_slot(uint32_t slot);
  // Takes the record in the slot out of the table.
  void unindex_slot(uint32_t slot);
  // Makes the record in the slot the most recently used.
  void make_newest(uint32_t slot);
  // The record decisions under the Call-ID go to, made or taken over as
  // record_decision does, now the most recently used.
  DiagnosticRecord& record_of(std::string_view call_id);

  DiagnosticRecord stack_record_;
  // Call records in the slots they were made in; links_ runs alongside.
  std::vector<DiagnosticRecord> records_;
  std::vector<Link> links_;
  uint32_t oldest_ = kNoSlot;
  uint32_t newest_ = kNoSlot;
  // Open addressing by Call-ID hash, linear probing: slots of records, or
  // kNoSlot where free. Its size is a power of two at least twice the
  // records held.
  std::vector<uint32_t> table_;
  uint64_t records_limit_;
  uint64_t decisions_per_record_;
  uint64_t records_dropped_ = 0;
};

// The hash a record keeps of its Call-ID's bytes.
size_t call_id_hash(std::string_view call_id);

// The Call-ID a decision about the message files under: the single Call-ID
// field's value trimmed of spaces, tabs, CR and LF; none with no such field
// or with several.
std::optional<std::string_view> decision_call_id(const sip::RawMessage& message);

// {"records_dropped":N,"records":[stack record, call records least recently used first]}
std::string stack_diagnostics_json(const DiagnosticStore& store);
// One record's document.
std::string call_record_json(const DiagnosticRecord& record);

}  // namespace tavrin::diag
