// The diagnostic store: records, their rings, the least-recently-used list of
// call records, and the JSON both documents are written in.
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

DiagnosticRecord::DiagnosticRecord(std::shared_ptr<const std::string> call_id, uint64_t limit)
    : call_id_(std::move(call_id)),
      call_id_hash_(call_id_ ? call_id_hash(*call_id_) : 0),
      limit_(std::max<uint64_t>(limit, 1)) {}

void DiagnosticRecord::restart(std::shared_ptr<const std::string> call_id) {
  call_id_ = std::move(call_id);
  call_id_hash_ = call_id_ ? call_id_hash(*call_id_) : 0;
  start_.reset();
  decisions_.clear();
  dropped_ = 0;
}

bool DecisionRing::push(DiagnosticEvent event, uint64_t limit) {
  const uint64_t most = std::max<uint64_t>(limit, 1);
  if (count_ < slots_.size()) {
    const size_t at = head_ + count_;
    slots_[at < slots_.size() ? at : at - slots_.size()] = std::move(event);
    ++count_;
    return false;
  }
  if (slots_.size() < most) {
    // Every slot holds a decision: the oldest goes to the first slot, and
    // the new one takes a new slot after the newest.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.push_back(std::move(event));
    ++count_;
    return false;
  }
  slots_[head_] = std::move(event);
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  return true;
}

void DiagnosticRecord::push_event(util::Instant now, DiagnosticEvent event) {
  if (!start_) start_ = now;
  event.at = now.saturating_since(*start_);
  if (decisions_.push(std::move(event), limit_)) saturating_increment(dropped_);
}

void DiagnosticRecord::write_json(std::string& out) const {
  out += "{\"call_id\":";
  if (call_id_) {
    json::write_json_string(out, utf8_lossy(*call_id_));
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
    : stack_record_(nullptr, decisions_per_record),
      records_limit_(std::max<uint64_t>(records, 1)),
      decisions_per_record_(std::max<uint64_t>(decisions_per_record, 1)) {}

void DiagnosticStore::record_decision(std::optional<util::Instant> now, std::optional<std::string_view> call_id,
                                      DiagnosticEvent event) {
  if (!now) return;
  if (!call_id) {
    stack_record_.push_event(*now, std::move(event));
    return;
  }
  // A Call-ID has one record at most; the search starts at the most recently
  // used, where the decisions of a call in progress file, and compares the
  // bytes only where the hashes agree.
  const size_t hash = call_id_hash(*call_id);
  auto last_used = std::find_if(call_records_.rbegin(), call_records_.rend(), [&](const DiagnosticRecord& record) {
    return record.holds_call_id(*call_id, hash);
  });
  if (last_used != call_records_.rend()) {
    auto found = std::prev(last_used.base());
    std::rotate(found, found + 1, call_records_.end());
  } else if (call_records_.size() >= records_limit_) {
    auto excess = call_records_.size() - (records_limit_ - 1);
    // The oldest go to the back by swaps; the last of them starts over for
    // the new Call-ID, keeping its ring's storage, and the others are
    // dropped there (erasing at the front would move every record left).
    std::rotate(call_records_.begin(), call_records_.begin() + static_cast<ptrdiff_t>(excess), call_records_.end());
    call_records_.erase(call_records_.end() - static_cast<ptrdiff_t>(excess), call_records_.end() - 1);
    for (size_t i = 0; i < excess; ++i) saturating_increment(records_dropped_);
    call_records_.back().restart(std::make_shared<const std::string>(*call_id));
  } else {
    call_records_.emplace_back(std::make_shared<const std::string>(*call_id), decisions_per_record_);
  }
  call_records_.back().push_event(*now, std::move(event));
}

void DiagnosticStore::record_message_decision(std::optional<util::Instant> now, const sip::RawMessage& message,
                                              Direction direction, DecisionReason reason,
                                              const util::SocketAddress& peer, sip::TransportProtocol protocol) {
  if (!now) return;
  DiagnosticEvent event = DiagnosticEvent::of(reason);
  event.message = MessagePart::of(message, direction);
  event.address = peer;
  event.protocol = protocol;
  record_decision(now, decision_call_id(message), std::move(event));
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
  const size_t hash = call_id_hash(call_id);
  for (const DiagnosticRecord& record : call_records_) {
    if (record.holds_call_id(call_id, hash)) return &record;
  }
  return nullptr;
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
