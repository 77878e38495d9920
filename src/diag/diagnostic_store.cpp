// The diagnostic store: records, their rings, the list of call records in
// order of last use with the table that finds them by Call-ID, and the JSON
// both documents are written in.
#include "diag/diagnostic_store.hpp"

#include <algorithm>
#include <functional>

#include "core/sip/raw_message.hpp"
#include "diag/text_scan.hpp"
#include "json/json_value.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

namespace {

void saturating_increment(uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

// Microseconds of a duration, exact for every duration: the seconds' digits
// followed by six digits of microseconds (no product that could overflow).
void append_microseconds(std::string& out, util::Duration at) {
  uint32_t micros = at.subsec_nanos() / 1000u;
  if (at.secs() == 0) {
    util::append_decimal(out, uint64_t{micros});
    return;
  }
  util::append_decimal(out, at.secs());
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(digits, 6);
}

void append_address(std::string& out, const util::SocketAddress& address) {
  if (address.ip.is_v4()) {
    out += address.ip.to_string();
  } else {
    out += '[';
    out += address.ip.to_string();
    if (address.scope_id != 0) {
      out += '%';
      util::append_decimal(out, uint64_t{address.scope_id});
    }
    out += ']';
  }
  out += ':';
  util::append_decimal(out, uint64_t{address.port});
}

void append_member_name(std::string& out, std::string_view name) {
  out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void write_event(std::string& out, const DiagnosticEvent& event) {
  out += "{\"at_us\":";
  append_microseconds(out, event.at);
  append_member_name(out, "reason");
  json::write_json_string(out, decision_reason_name(event.reason));
  if (event.message) {
    append_member_name(out, "direction");
    out += event.message->direction == Direction::In ? "\"in\"" : "\"out\"";
    if (event.message->status) {
      append_member_name(out, "status");
      util::append_decimal(out, uint64_t{*event.message->status});
    } else {
      append_member_name(out, "method");
      json::write_json_string(out, utf8_lossy(event.message->method));
    }
    append_member_name(out, "bytes");
    util::append_decimal(out, event.message->bytes);
  }
  if (event.address) {
    std::string address;
    append_address(address, *event.address);
    append_member_name(out, "address");
    json::write_json_string(out, address);
  }
  if (event.protocol) {
    append_member_name(out, "protocol");
    json::write_json_string(out, sip::transport_name(*event.protocol));
  }
  if (event.size) {
    append_member_name(out, "size");
    util::append_decimal(out, event.size->size);
    append_member_name(out, "limit");
    util::append_decimal(out, uint64_t{event.size->limit});
  }
  out += '}';
}

}  // namespace

MessagePart MessagePart::of(const sip::RawMessage& message, Direction direction) {
  MessagePart part;
  part.direction = direction;
  if (auto status = message.status()) {
    part.status = status->value;
  } else {
    part.method = std::string(message.method_text());
  }
  part.bytes = message.bytes().size();
  return part;
}

size_t call_id_hash(std::string_view call_id) { return std::hash<std::string_view>{}(call_id); }

DiagnosticRecord::DiagnosticRecord(uint64_t limit) : limit_(std::max<uint64_t>(limit, 1)) {}

DiagnosticRecord::DiagnosticRecord(std::string_view call_id, size_t hash, uint64_t limit)
    : call_id_(call_id), has_call_id_(true), call_id_hash_(hash), limit_(std::max<uint64_t>(limit, 1)) {}

void DiagnosticRecord::restart(std::string_view call_id, size_t hash) {
  call_id_.assign(call_id);
  has_call_id_ = true;
  call_id_hash_ = hash;
  start_.reset();
  decisions_.clear();
  dropped_ = 0;
}

bool DecisionRing::push(DiagnosticEvent&& event, uint64_t limit) {
  bool dropped = false;
  push_slot(limit, dropped) = std::move(event);
  return dropped;
}

DiagnosticEvent& DecisionRing::push_slot(uint64_t limit, bool& dropped) {
  const uint64_t most = std::max<uint64_t>(limit, 1);
  dropped = false;
  if (count_ < slots_.size()) {
    const size_t at = head_ + count_;
    ++count_;
    return slots_[at < slots_.size() ? at : at - slots_.size()];
  }
  if (slots_.size() < most) {
    // Every slot holds a decision: the oldest goes to the first slot, and
    // the new one takes a new slot after the newest.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    ++count_;
    return slots_.emplace_back();
  }
  DiagnosticEvent& slot = slots_[head_];
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  dropped = true;
  return slot;
}

void DiagnosticRecord::push_event(util::Instant now, DiagnosticEvent&& event) {
  if (!start_) start_ = now;
  event.at = now.saturating_since(*start_);
  if (decisions_.push(std::move(event), limit_)) saturating_increment(dropped_);
}

DiagnosticEvent& DiagnosticRecord::push_slot(util::Instant now) {
  if (!start_) start_ = now;
  bool dropped = false;
  DiagnosticEvent& slot = decisions_.push_slot(limit_, dropped);
  if (dropped) saturating_increment(dropped_);
  slot.at = now.saturating_since(*start_);
  return slot;
}

void DiagnosticRecord::write_json(std::string& out) const {
  out += "{\"call_id\":";
  if (has_call_id_) {
    json::write_json_string(out, utf8_lossy(call_id_));
  } else {
    out += "null";
  }
  append_member_name(out, "dropped");
  util::append_decimal(out, dropped_);
  append_member_name(out, "decisions");
  out += '[';
  bool first = true;
  for (const DiagnosticEvent& event : decisions_) {
    if (!first) out += ',';
    first = false;
    write_event(out, event);
  }
  out += "]}";
}

DiagnosticStore::DiagnosticStore(uint64_t records, uint64_t decisions_per_record)
    : stack_record_(decisions_per_record),
      records_limit_(std::max<uint64_t>(records, 1)),
      decisions_per_record_(std::max<uint64_t>(decisions_per_record, 1)) {}

uint32_t DiagnosticStore::find_slot(std::string_view call_id, size_t hash) const {
  if (table_.empty()) return kNoSlot;
  const size_t mask = table_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint32_t slot = table_[at];
    if (slot == kNoSlot || records_[slot].holds_call_id(call_id, hash)) return slot;
  }
}

void DiagnosticStore::index_slot(uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t at = records_[slot].hash() & mask;
  while (table_[at] != kNoSlot) at = (at + 1) & mask;
  table_[at] = slot;
}

void DiagnosticStore::unindex_slot(uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t hole = records_[slot].hash() & mask;
  while (table_[hole] != slot) hole = (hole + 1) & mask;
  // Entries after the hole move back into it unless that would put them
  // before their home, so that every probe still reaches its record.
  for (size_t at = (hole + 1) & mask; table_[at] != kNoSlot; at = (at + 1) & mask) {
    const size_t home = records_[table_[at]].hash() & mask;
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = kNoSlot;
}

void DiagnosticStore::make_newest(uint32_t slot) {
  if (slot == newest_) return;
  Link& link = links_[slot];
  if (link.older != kNoSlot) {
    links_[link.older].newer = link.newer;
  } else if (oldest_ == slot) {
    oldest_ = link.newer;
  }
  if (link.newer != kNoSlot) links_[link.newer].older = link.older;
  link.older = newest_;
  link.newer = kNoSlot;
  if (newest_ != kNoSlot) links_[newest_].newer = slot;
  newest_ = slot;
  if (oldest_ == kNoSlot) oldest_ = slot;
}

void DiagnosticStore::record_decision(std::optional<util::Instant> now, std::optional<std::string_view> call_id,
                                      DiagnosticEvent event) {
  if (!now) return;
  DiagnosticRecord& record = call_id ? record_of(*call_id) : stack_record_;
  record.push_event(*now, std::move(event));
}

DiagnosticRecord& DiagnosticStore::record_of(std::string_view call_id) {
  // A Call-ID has one record at most, found through the table; the bytes are
  // compared only where the hashes agree.
  const size_t hash = call_id_hash(call_id);
  uint32_t slot = find_slot(call_id, hash);
  if (slot == kNoSlot) {
    // Slots are numbered in 32 bits: a store allowed more records than that
    // takes over its least recently used one there.
    const uint64_t room = std::min<uint64_t>(records_limit_, kNoSlot);
    if (records_.size() >= room) {
      // The least recently used record starts over for the new Call-ID,
      // keeping its ring's and its Call-ID's storage.
      slot = oldest_;
      unindex_slot(slot);
      saturating_increment(records_dropped_);
      records_[slot].restart(call_id, hash);
    } else {
      slot = static_cast<uint32_t>(records_.size());
      records_.emplace_back(call_id, hash, decisions_per_record_);
      links_.emplace_back();
      if (records_.size() * 2 > table_.size()) {
        // The table doubles and every record enters it again.
        table_.assign(std::max<size_t>(table_.size() * 2, 8), kNoSlot);
        for (uint32_t held = 0; held < slot; ++held) index_slot(held);
      }
    }
    index_slot(slot);
  }
  make_newest(slot);
  return records_[slot];
}

void DiagnosticStore::record_message_decision(std::optional<util::Instant> now, const sip::RawMessage& message,
                                              Direction direction, DecisionReason reason,
                                              const util::SocketAddress& peer, sip::TransportProtocol protocol) {
  if (!now) return;
  // Written straight into its ring slot, whose method text keeps its buffer.
  const std::optional<std::string_view> call_id = decision_call_id(message);
  DiagnosticEvent& event = (call_id ? record_of(*call_id) : stack_record_).push_slot(*now);
  event.reason = reason;
  MessagePart& part = event.message ? *event.message : event.message.emplace();
  part.direction = direction;
  if (auto status = message.status()) {
    part.method.clear();
    part.status = status->value;
  } else {
    part.method.assign(message.method_text());
    part.status.reset();
  }
  part.bytes = message.bytes().size();
  event.address = peer;
  event.protocol = protocol;
  event.size.reset();
}

void DiagnosticStore::record_response(std::optional<util::Instant> now, const sip::RawMessage& message,
                                      RequestFailure failure) {
  if (!now) return;
  DecisionReason reason = DecisionReason::FailureRefused;
  if (failure == RequestFailure::Timeout) reason = DecisionReason::FailureTimeout;
  if (failure == RequestFailure::Transport) reason = DecisionReason::FailureTransport;
  DiagnosticEvent event = DiagnosticEvent::of(reason);
  if (message.is_response()) event.message = MessagePart::of(message, Direction::In);
  record_decision(now, decision_call_id(message), std::move(event));
}

const DiagnosticRecord* DiagnosticStore::find(std::string_view call_id) const {
  const uint32_t slot = find_slot(call_id, call_id_hash(call_id));
  return slot == kNoSlot ? nullptr : &records_[slot];
}

const DiagnosticRecord& DiagnosticStore::CallRecords::operator[](size_t i) const {
  uint32_t slot = store_->oldest_;
  for (; i > 0; --i) slot = store_->links_[slot].newer;
  return store_->records_[slot];
}

std::optional<std::string_view> decision_call_id(const sip::RawMessage& message) {
  auto call_id = message.call_id();
  if (!call_id) return std::nullopt;
  return *call_id;
}

std::string stack_diagnostics_json(const DiagnosticStore& store) {
  std::string out = "{\"records_dropped\":";
  util::append_decimal(out, store.records_dropped());
  append_member_name(out, "records");
  out += '[';
  store.stack_record().write_json(out);
  for (const DiagnosticRecord& record : store.call_records()) {
    out += ',';
    record.write_json(out);
  }
  out += "]}";
  return out;
}

std::string call_record_json(const DiagnosticRecord& record) {
  std::string out;
  record.write_json(out);
  return out;
}

}  // namespace tavrin::diag
