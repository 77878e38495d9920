// Fuzz target for the diagnostic records: Call-IDs of any bytes (the input
// cut at NUL bytes, each piece's first byte naming the decision) go into a
// small store. The store never holds more records or decisions than its
// limits, every record that went is counted, and both JSON documents read
// back with the JSON reader, each Call-ID as its bytes read as UTF-8 with
// U+FFFD for what is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "diag/diagnostic_store.hpp"
#include "diag/text_scan.hpp"
#include "json/json_value.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  diag::DiagnosticStore store(4, 3);
  std::set<std::string> seen;
  uint64_t made = 0;
  uint64_t pushed = 0;
  uint64_t at = 0;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    auto event = diag::DiagnosticEvent::of(static_cast<diag::DecisionReason>(static_cast<uint8_t>(piece[0]) % 30));
    std::string_view call_id = piece.substr(1);
    at += static_cast<uint8_t>(piece[0]) * 997u;
    if (call_id == "-") {
      store.record_decision(util::Instant::from_offset(util::Duration::from_nanos(at)), std::nullopt, event);
      continue;
    }
    if (store.find(call_id) == nullptr) ++made;
    ++pushed;
    store.record_decision(util::Instant::from_offset(util::Duration::from_nanos(at)), call_id, event);
  }
  check(store.call_records().size() <= 4);
  check(store.records_dropped() + store.call_records().size() == made);
  uint64_t held = 0;
  for (const auto& record : store.call_records()) {
    check(record.decisions().size() <= 3 && !record.decisions().empty());
    held += record.decisions().size() + record.dropped();
    check(store.find(*record.call_id()) == &record);
  }
  check(held <= pushed);

  std::string document = diag::stack_diagnostics_json(store);
  auto parsed = json::JsonValue::parse(document);
  check(parsed.has_value());
  const json::JsonValue* records = parsed->get("records");
  check(records != nullptr && records->items().size() == store.call_records().size() + 1);
  check(records->items()[0].get("call_id")->is_null());
  for (size_t i = 0; i < store.call_records().size(); ++i) {
    const diag::DiagnosticRecord& record = store.call_records()[i];
    const json::JsonValue* call_id = records->items()[i + 1].get("call_id");
    check(call_id != nullptr && call_id->string_text() != nullptr);
    check(*call_id->string_text() == diag::utf8_lossy(*record.call_id()));
    auto alone = json::JsonValue::parse(diag::call_record_json(record));
    check(alone.has_value() && *alone == records->items()[i + 1]);
  }
  return 0;
}
